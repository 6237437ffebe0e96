"""The rigid-body example (examples/box_sim.py): its solver holds a stack, does
not depend on the order of the points a manifold lists, and its pieces do
what they say."""

import sys
from pathlib import Path

import numpy as np
import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
if not (EXAMPLES / "box_sim.py").exists():
    pytest.skip("the examples are not beside the tests", allow_module_level=True)
sys.path.insert(0, str(EXAMPLES))
import box_sim as bs  # noqa: E402

RUNS = [("exact", "nearest"), ("stable", "feature")]
# The same, with the stable manifold's speculative contacts screened too.
SCREENED = RUNS + [("stable", "feature", "miss"), ("stable", "feature", "approach")]


def _run(world, steps):
    for _ in range(steps):
        world.step()
    return world


def _rolled(call):
    """call, with each pair's points (and depths, features) listed from the
    second one on: the same contacts in another order."""

    def wrapped(*args, **kwargs):
        out = call(*args, **kwargs)
        counts, points, depths = args[6], args[8], args[9]
        features = kwargs.get("features")
        for k in np.flatnonzero(counts > 1):
            n = counts[k]
            points[k, :n] = np.roll(points[k, :n], -1, axis=0)
            depths[k, :n] = np.roll(depths[k, :n], -1)
            if features is not None:
                features[k, :n] = np.roll(features[k, :n], -1)
        return out

    return wrapped


@pytest.mark.parametrize("run", SCREENED, ids="/".join)
def test_the_order_of_the_points_changes_no_bit(run, monkeypatch):
    # A yawed 4-stack falling into place: contacts appear, move and persist.
    scene = bs.stack(4, np.random.default_rng(3), gap=0.01)
    options = dict(zip(("manifold", "warm", "speculative"), run))
    plain = _run(bs.World(*scene, **options), 40)
    monkeypatch.setattr(bs, "box_box_batch", _rolled(bs.box_box_batch))
    monkeypatch.setattr(bs, "box_box_stable_batch", _rolled(bs.box_box_stable_batch))
    rolled = _run(bs.World(*scene, **options), 40)
    for name in ("x", "q", "v", "w"):
        np.testing.assert_array_equal(getattr(rolled, name), getattr(plain, name), err_msg=name)


@pytest.mark.parametrize("run", SCREENED, ids="/".join)
def test_ten_stack_comes_to_rest(run):
    # The scene the per-point sweep could not hold: it rocked at 13-40 mm/s.
    # Screening the speculative contacts must not take away those that hold it.
    world = bs.World(*bs.stack(10, np.random.default_rng(10)),
                     **dict(zip(("manifold", "warm", "speculative"), run)))
    speeds = [world.rms_speed() for _ in range(90) if world.step() is None]
    assert max(speeds[-30:]) <= 0.005, speeds[-30:]
    # Nothing sank through: every box still sits on the one below.
    assert np.all(np.diff(world.x[1:, 2]) > 0.99)


def test_resting_cube_splits_its_weight_evenly():
    # A centred cube touching the floor: the four corners share m g dt.
    world = bs.World(np.array([[0.0, 0.0, 0.5]]), np.array([[1.0, 0.0, 0.0, 0.0]]),
                     np.full((1, 3), 0.5), manifold="stable", warm="feature")
    world.step()
    P = world._previous["P"]
    assert P.shape == (4, 3)
    share = world.mass[1] * 9.81 * world.dt / 4.0
    np.testing.assert_allclose(P[:, 2], share, rtol=1e-7)
    np.testing.assert_allclose(P[:, :2], 0.0, atol=1e-12 * share)
    assert np.abs(world.v[1]).max() < 1e-9 and np.abs(world.w[1]).max() < 1e-9


@pytest.mark.parametrize("manifold,warm", RUNS)
def test_no_contact_ends_a_step_with_more_friction_than_its_normal_impulse(manifold, warm):
    # Eight boxes falling into a heap: contacts slide, open and close. Each
    # tangent impulse stays within friction x normal impulse after the step,
    # also where the last sweep lowered the normal impulse (to zero, for a
    # speculative contact whose gap stays open).
    world = bs.World(*bs.pile(8, np.random.default_rng(30), spacing=1.5), manifold=manifold,
                     warm=warm)
    tol = 1e-9 * world.mass[1:].max() * 9.81 * world.dt
    sliding = 0
    for _ in range(60):
        world.step()
        c = world._previous
        if c is None:
            continue
        t1, t2 = bs.tangents(c["n"])
        normal = np.einsum("ij,ij->i", c["P"], c["n"])
        for t in (t1, t2):
            tangent = np.abs(np.einsum("ij,ij->i", c["P"], t))
            assert np.all(tangent <= world.friction * normal + tol)
            at_bound = (normal > tol) & (tangent >= world.friction * normal - tol)
            sliding += int(np.sum(at_bound))
    assert sliding > 0  # loaded contacts did reach the bound: friction was at work


def _corner_over_edge(reference, vx, vz, speculative, gap=0.005, inset=0.002):
    """A slab on the floor and a small tilted cube whose lowest corner hovers
    gap above the slab's top face, inset from its +x edge, moving at
    (vx, 0, vz) before gravity's step. reference "A" lists the slab first
    (its face is then A's), "B" second. Returns the world and the cube's
    index."""
    q = bs.quat_mul(bs.quat_about([1, 0, 0], 0.5), bs.quat_about([0, 1, 0], 0.4))
    h = np.full(3, 0.1)
    signs = np.array([[sx, sy, sz] for sx in (-1, 1) for sy in (-1, 1) for sz in (-1, 1)])
    corners = (signs * h) @ bs.quat_to_mat(q[None])[0].T
    low = corners[np.argmin(corners[:, 2])]
    slab = ([0.0, 0.0, 0.25], [1.0, 0.0, 0.0, 0.0], [1.0, 1.0, 0.25])
    cube = (np.array([1.0 - inset, 0.0, 0.5 + gap]) - low, q, h)
    parts = [slab, cube] if reference == "A" else [cube, slab]
    world = bs.World(*(np.array([p[i] for p in parts]) for i in range(3)),
                     speculative=speculative)
    i = 2 if reference == "A" else 1
    world.v[i] = (vx, 0.0, vz)
    return world, i


@pytest.mark.parametrize("reference", ["A", "B"])
@pytest.mark.parametrize("vx,vz,gap,misses", [
    # Falling at 1.08 m/s a 5 mm gap closes in 4.6 ms; the corner is 2 mm in.
    (1.0, -1.0, 0.005, True),    # 4.6 mm out by then, past the edge: it misses
    (0.3, -1.0, 0.005, False),   # 1.4 mm out when it lands (2.5 mm at the step's end)
    (0.0, -1.0, 0.005, False),
    (-1.0, -1.0, 0.005, False),  # moving in
    (0.0, -0.3, 0.005, False),   # too slow to land within the step; over the face
    # A gap within the slack is kept: the corner, 0.1 mm in, would be 0.46 mm
    # out when it lands.
    (1.0, -1.0, 0.0005, False),
])
def test_a_corner_that_passes_the_face_edge_takes_no_impulse(reference, vx, vz, gap, misses):
    inset = 0.002 if gap > bs.SPECULATIVE_SLACK else 0.0001
    world, i = _corner_over_edge(reference, vx, vz, "miss", gap, inset)
    c = world._contacts(world._candidate_pairs())
    cube = (c["a"] == i) | (c["b"] == i)
    hovering = cube & (c["d"] < 0.0)
    assert hovering.sum() == 1  # the corner, the one speculative contact
    assert (c["info"][hovering][0] >= bs.STABLE_INFO_B_FACE) == (reference == "B")
    free = world.v[i] + bs.GRAVITY * world.dt
    world.step()
    assert world.dropped == int(misses)
    lands = vz == -1.0
    if misses:
        # The cube flies on untouched...
        np.testing.assert_array_equal(world.v[i], free)
        np.testing.assert_array_equal(world.w[i], 0.0)
        # ...where keeping every speculative contact stops it, for a gap that
        # never closes.
        kept, _ = _corner_over_edge(reference, vx, vz, "all", gap, inset)
        kept.step()
        assert kept.v[i, 2] > free[2] + 0.1 and kept.dropped == 0
    elif lands:
        assert world.v[i, 2] > free[2] + 0.1  # stopped by the face


@pytest.mark.parametrize("height,vz,kept", [
    (0.0, 0.0, 4),      # resting: the gaps are of rounding size
    (0.0005, 0.0, 4),   # within the slack
    (0.01, 0.0, 0),     # hovering, not moving: nothing to close the gap
    (0.01, -2.0, 4),    # falling: 2 m/s closes 1 cm within 1/120 s
    (0.01, -1.0, 0),    # too slow: 1 m/s closes 8.3 mm
])
def test_the_approach_rule_keeps_the_gaps_that_can_close(height, vz, kept):
    world = bs.World(np.array([[0.0, 0.0, 0.5 + height]]), np.array([[1.0, 0.0, 0.0, 0.0]]),
                     np.full((1, 3), 0.5), speculative="approach")
    world.v[1, 2] = vz - bs.GRAVITY[2] * world.dt  # vz once gravity is added
    world.step()
    assert world.last_contacts == kept and world.dropped == 4 - kept


def test_speculative_rule_is_checked():
    with pytest.raises(ValueError, match="speculative"):
        bs.World(*bs.stack(1, np.random.default_rng(1)), speculative="some")


def _random_problems(rng, k):
    """k (4, 4) positive semi-definite matrices, some of rank 3 as a face's
    four points make them, and right-hand sides of both signs."""
    J = rng.normal(size=(k, 4, 6))
    J[: k // 2, 3] = J[: k // 2, :3].sum(axis=1) * 0.5 - J[: k // 2, 0]  # rank 3
    A = np.einsum("kid,kjd->kij", J, J)
    return A, rng.normal(size=(k, 4))


def test_pair_problem_is_complementary_and_ignores_row_order():
    rng = np.random.default_rng(11)
    A, q = _random_problems(rng, 400)
    x = bs._lcp4(A, q)
    w = np.einsum("kij,kj->ki", A, x) + q
    scale = 1.0 + np.abs(q).max(axis=1, keepdims=True)
    assert np.all(x >= 0.0)
    assert np.all(w >= -1e-6 * scale)
    assert np.all(np.abs(x * w) <= 1e-6 * scale * (1.0 + x))
    full = np.linalg.matrix_rank(A) == 4
    assert 100 < full.sum() < 400
    for perm in ([3, 2, 1, 0], [2, 0, 3, 1]):
        back = np.argsort(perm)
        xp = bs._lcp4(A[:, perm][:, :, perm], q[:, perm])[:, back]
        # With a unique answer (full rank) the impulses agree; with a face's
        # rank 3 the split may not be unique, but what it does to the bodies is.
        np.testing.assert_allclose(xp[full], x[full], rtol=1e-6, atol=1e-9)
        np.testing.assert_allclose(np.einsum("kij,kj->ki", A, xp),
                                   np.einsum("kij,kj->ki", A, x), atol=1e-6)


def test_levels_keep_the_order_of_contacts_sharing_a_body():
    rng = np.random.default_rng(5)
    a = rng.integers(0, 12, size=300)
    b = rng.integers(1, 12, size=300)
    level = bs.World._levels(a, b, 12)
    for body in range(1, 12):
        mine = level[(a == body) | (b == body)]
        assert np.all(np.diff(mine) > 0), body  # strictly later, in order
    # The floor (body 0) holds no contact back; a shared box does.
    np.testing.assert_array_equal(
        bs.World._levels(np.array([0, 0, 0, 1, 0]), np.array([1, 2, 3, 2, 1]), 4),
        [0, 0, 0, 1, 2])


def test_new_feature_ids_fall_back_to_the_nearest_point():
    world = _run(bs.World(*bs.stack(3, np.random.default_rng(2)), manifold="stable",
                          warm="feature"), 30)
    c = world._contacts(world._candidate_pairs())
    by_id = world._warm_impulses(c)
    world.warm = "nearest"
    nearest = world._warm_impulses(c)
    assert np.any(nearest != 0.0)
    np.testing.assert_array_equal(by_id, nearest)  # at rest both find the same
    world.warm = "feature"
    world._previous["f"] = np.full_like(world._previous["f"], bs.FEATURE_SPAN - 1)  # no id
    np.testing.assert_array_equal(world._warm_impulses(c), nearest)


def test_example_writes_its_pictures(tmp_path):
    pytest.importorskip("matplotlib")
    bs.main(["--seconds", "0.05", "--out", str(tmp_path)])
    for name in ("boxes_final.png", "boxes_energy.png"):
        assert (tmp_path / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
