"""box_box: worked contacts, the four-point reduction, and physical properties."""

import math

import numpy as np
import pytest

from ravo_physics import box_box

from helpers import bits, names, random_rotation, rot_x, rot_y, rot_z, v

R2 = math.sqrt(2.0)
ORIGIN = np.zeros(3)
EYE = np.eye(3)
HALF = np.full(3, 0.5)


def near(x):
    return pytest.approx(x, abs=1e-12)


def assert_points(got, expected):
    """Same points in the same order; plain floats must match exactly."""
    assert len(got) == len(expected)
    for p, e in zip(got, expected):
        assert all(a == b for a, b in zip(p, e)), (got, expected)


FACE_X = [(0.5, 0.5, 0.5), (0.5, -0.5, 0.5), (0.5, -0.5, -0.5), (0.5, 0.5, -0.5)]
S10, C10 = math.sin(math.radians(10)), math.cos(math.radians(10))
TILT_Y = 0.5 * (S10 - C10)
TILT_DEPTH = 0.5 * (S10 + C10) - 0.45
SLAB = v(2, 2, 0.5)
EDGE_A, EDGE_B = rot_z(math.pi / 4), rot_y(math.pi / 4)

# (A centre, A rotation, A half, B centre, B rotation, B half), count, normal
# (bit exact), points, depths. Plain floats are exact, near() within rounding.
WORKED = [
    pytest.param(ORIGIN, EYE, HALF, v(0.9, 0, 0), EYE, HALF,
                 4, (1.0, 0.0, 0.0), FACE_X, [near(0.1)] * 4, id="face"),
    # The axis is negated, so its zero components become -0.0.
    pytest.param(ORIGIN, EYE, HALF, v(-0.9, 0, 0), EYE, HALF,
                 4, (-1.0, -0.0, -0.0), [(-x, y, z) for x, y, z in FACE_X],
                 [near(0.1)] * 4, id="mirrored"),
    pytest.param(ORIGIN, EYE, HALF, v(1.0, 0, 0), EYE, HALF,
                 4, (1.0, 0.0, 0.0), FACE_X, [0.0] * 4, id="touching"),
    # Every face axis ties at 1.0; the first one, A's x axis, is kept.
    pytest.param(ORIGIN, EYE, HALF, ORIGIN, EYE, HALF,
                 4, (1.0, 0.0, 0.0), FACE_X, [1.0] * 4, id="coincident"),
    # A is the reference on the tie, so B's top face is cut to A's footprint.
    pytest.param(v(0, 0, 0.9), EYE, HALF, ORIGIN, EYE, SLAB,
                 4, (-0.0, -0.0, -1.0),
                 [(-0.5, 0.5, near(0.4)), (-0.5, -0.5, near(0.4)),
                  (0.5, -0.5, near(0.4)), (0.5, 0.5, near(0.4))],
                 [near(0.1)] * 4, id="cube-on-slab"),
    # The slab's axis is better aligned, so the slab is the reference: of the
    # tilted bottom face only the two corners below the slab's top remain.
    pytest.param(v(0, 0, 0.95), rot_x(math.radians(10)), HALF, ORIGIN, EYE, SLAB,
                 2, (-0.0, -0.0, -1.0),
                 [(-0.5, near(TILT_Y), 0.5), (0.5, near(TILT_Y), 0.5)],
                 [near(TILT_DEPTH)] * 2, id="tilted-cube-on-slab"),
    # Edge against edge: the clipped face lies far above the tilted contact
    # plane, so the one contact is the midpoint of the centres.
    pytest.param(ORIGIN, EDGE_A, HALF, v(1.4, 0, 0), EDGE_B, HALF,
                 1, (1.0, -0.0, -0.0), [(0.7, 0.0, 0.0)], [near(R2 - 1.4)],
                 id="edge-edge-midpoint"),
    pytest.param(ORIGIN, EYE, HALF, v(1.5, 0, 0), EYE, HALF,
                 0, (0.0, 0.0, 0.0), [], [], id="separated"),
    pytest.param(ORIGIN, EYE, HALF, v(1.0000001, 0, 0), EYE, HALF,
                 0, (0.0, 0.0, 0.0), [], [], id="just-separated"),
    pytest.param(ORIGIN, EDGE_A, HALF, v(1.45, 0, 0), EDGE_B, HALF,
                 0, (0.0, 0.0, 0.0), [], [], id="edge-edge-separated"),
]


@pytest.mark.parametrize("ca, Ra, ha, cb, Rb, hb, count, normal, points, depths", WORKED)
def test_worked_cases(ca, Ra, ha, cb, Rb, hb, count, normal, points, depths):
    got = box_box(ca, Ra, ha, cb, Rb, hb)
    assert got[0] == count
    assert bits(got[1]) == bits(normal)
    assert_points(got[2], points)
    assert got[3] == depths
    # Depth 0 means exactly +0.0, never a negative zero.
    assert all(math.copysign(1.0, d) == 1.0 for d in got[3])


def test_keywords_equal_positional_and_inputs_stay_unchanged():
    for args in [(ORIGIN, EYE, HALF, v(0.9, 0.1, 0), rot_z(0.3), HALF),
                 (ORIGIN, EDGE_A, HALF, v(1.4, 0, 0), EDGE_B, HALF)]:
        args = tuple(a.copy() for a in args)
        before = [a.tobytes() for a in args]
        keys = names("box_box")
        positional = box_box(*args)
        assert bits(box_box(**dict(zip(keys, args)))) == bits(positional)
        assert bits(box_box(*args[:2], **dict(zip(keys[2:], args[2:])))) == bits(positional)
        assert [a.tobytes() for a in args] == before


A_OCT = R2 / 2 - 0.5  # where B's turned bottom face crosses A's top face edges


def test_octagon_is_reduced_to_a_square_of_its_vertices():
    # B's bottom face, turned 45 degrees, is a square of circumradius sqrt(2)/2
    # over A's top face; cut to A's face it is the regular octagon with
    # vertices (+-0.5, +-a) and (+-a, +-0.5), all 0.05 below B's face.
    got = box_box(ORIGIN, EYE, HALF, v(0, 0, 0.95), rot_z(math.pi / 4), HALF)
    count, normal, points, depths = got
    assert count == 4
    assert bits(normal) == bits((0.0, 0.0, 1.0))
    assert depths == [near(0.05)] * 4
    octagon = [(sx * 0.5, sy * A_OCT) for sx in (1, -1) for sy in (1, -1)]
    octagon += [(y, x) for x, y in octagon]
    p = np.array(points)
    assert np.all(p[:, 2] == 0.5)
    for q in p:
        assert min(math.dist(q[:2], o) for o in octagon) < 1e-12
    # First the vertex with the largest x (two share it; rounding decides),
    # then the farthest from it, the opposite one; then the largest sum of
    # distances to those two, a quarter turn away; last the one opposite that.
    assert p[0, 0] == near(0.5)
    assert p[1, :2] == near(-p[0, :2])
    assert float(p[2, :2] @ p[0, :2]) == near(0.0)
    assert p[3, :2] == near(-p[2, :2])


def test_repeated_pick_is_dropped_from_a_hexagon():
    # In A's frame (A turned by phi about z) B is a long bar of half-width w
    # along the diagonal, so the contact region is A's face cut to the strip
    # |x - y| <= k, k = w*sqrt(2): the hexagon V0 (0.5, 0.5), V1 (0.5-k, 0.5),
    # V2 (-0.5, -0.5+k), V3 (-0.5, -0.5), V4 (-0.5+k, -0.5), V5 (0.5, 0.5-k).
    # Picks: largest world x is V5 (turning by phi favours the lower of the
    # two x = 0.5 vertices); farthest from V5 is V3; the largest sum of
    # distances to V5 and V3 is V0 (k + sqrt 2, against 1.52 for V1); the
    # farthest from V0 is V3 again, a repeat, so three contacts remain.
    phi, w = 0.3, 0.1
    k = w * R2
    got = box_box(ORIGIN, rot_z(phi), HALF, v(0, 0, 0.95), rot_z(phi + math.pi / 4),
                  v(2.0, w, 0.5))
    c, s = math.cos(phi), math.sin(phi)
    frame = [(0.5, 0.5 - k), (-0.5, -0.5), (0.5, 0.5)]
    expected = [(near(c * x - s * y), near(s * x + c * y), 0.5) for x, y in frame]
    assert got[0] == 3
    assert_points(got[2], expected)
    assert got[3] == [near(0.05)] * 3


@pytest.mark.parametrize("above, kept", [(5e-7, 4), (2e-6, 2)])
def test_points_barely_above_the_contact_plane(above, kept):
    # The cube tilted by 10 degrees is lowered until the upper edge of its
    # bottom face lies `above` over the slab's top: within the slack that
    # edge's corners count, with depth 0.0; beyond it they are dropped.
    cz = 0.5 + 0.5 * C10 - 0.5 * S10 + above
    count, normal, points, depths = box_box(v(0, 0, cz), rot_x(math.radians(10)), HALF,
                                            ORIGIN, EYE, SLAB)
    upper = [(0.5, near(0.5 * (S10 + C10)), 0.5), (-0.5, near(0.5 * (S10 + C10)), 0.5)]
    lower = [(-0.5, near(TILT_Y), 0.5), (0.5, near(TILT_Y), 0.5)]
    assert count == kept
    assert bits(normal) == bits((-0.0, -0.0, -1.0))
    assert_points(points, (upper if kept == 4 else []) + lower)
    lower_depth = pytest.approx(S10 - above, abs=1e-9)
    assert depths == ([0.0, 0.0] if kept == 4 else []) + [lower_depth] * 2
    assert all(math.copysign(1.0, d) == 1.0 for d in depths)


def test_rotation_rows_wider_than_three_read_the_left_block():
    R = rot_x(math.radians(10))
    wide = np.hstack([R, np.full((3, 1), np.nan)])
    args = (v(0, 0, 0.95), R, HALF, ORIGIN, EYE, SLAB)
    expected = box_box(*args)
    assert expected[0] == 2
    assert bits(box_box(args[0], wide, *args[2:])) == bits(expected)


@pytest.mark.parametrize("position, arg", [(0, v(0.0, 0.0)), (5, v(0.5, 0.5)),
                                           (1, np.eye(3)[:2].copy()),
                                           (4, np.zeros((3, 2)))])
def test_short_arguments_are_refused(position, arg):
    args = [ORIGIN, EYE, HALF, v(0.9, 0, 0), EYE, HALF]
    args[position] = arg
    with pytest.raises(ValueError):
        box_box(*args)


# ---- properties over many orientations ---------------------------------------


def random_pairs(seed, n):
    """Box pairs near contact: freely turned, sharing a rotation, or turned
    about one shared axis, so that face, edge and full four-point contacts
    all occur."""
    rng = np.random.default_rng(seed)
    for i in range(n):
        Ra = random_rotation(rng)
        kind = i % 3
        if kind == 0:
            Rb = random_rotation(rng)
        elif kind == 1:
            Rb = Ra.copy()
        else:
            Rb = Ra @ rot_z(rng.uniform(-math.pi, math.pi))
        ha, hb = rng.uniform(0.1, 1.0, 3), rng.uniform(0.1, 1.0, 3)
        ca = rng.uniform(-1, 1, 3)
        cb = ca + rng.normal(size=3) * rng.uniform(0.2, 1.5)
        yield ca, Ra, ha, cb, Rb, hb


def sphere_directions(n):
    """n unit vectors spread evenly over the sphere (Fibonacci lattice)."""
    i = np.arange(n) + 0.5
    z = 1 - 2 * i / n
    r = np.sqrt(1 - z * z)
    t = math.pi * (1 + 5 ** 0.5) * i
    return np.stack([r * np.cos(t), r * np.sin(t), z], axis=1)


def overlaps(U, ca, Ra, ha, cb, Rb, hb):
    """Overlap of the two boxes' projections on each row of U."""
    return np.abs(U @ Ra) @ ha + np.abs(U @ Rb) @ hb - np.abs(U @ (cb - ca))


def separating_axis_candidates(Ra, Rb):
    """Face normals and edge-pair directions: some of them separates two
    disjoint boxes (the separating axis theorem)."""
    axes = [Ra[:, k] for k in range(3)] + [Rb[:, k] for k in range(3)]
    for i in range(3):
        for j in range(3):
            cr = np.cross(Ra[:, i], Rb[:, j])
            if np.linalg.norm(cr) > 1e-6:
                axes.append(cr / np.linalg.norm(cr))
    return np.array(axes)


DIRECTIONS = sphere_directions(4000)
TOL = 1e-9


def on_face(points, c, R, h, outward):
    """Every point inside the box and on its face whose outward normal is
    `outward`."""
    local = (np.asarray(points) - c) @ R
    height = (np.asarray(points) - c) @ outward
    face_height = np.abs(outward @ R) @ h
    return bool(np.all(np.abs(local) <= h + TOL) and np.all(np.abs(height - face_height) < TOL))


def test_contact_properties_over_random_orientations():
    kinds = {"separated": 0, "face": 0, "other": 0, "four": 0}
    for ca, Ra, ha, cb, Rb, hb in random_pairs(2024, 600):
        count, normal, points, depths = box_box(ca, Ra, ha, cb, Rb, hb)
        least = overlaps(separating_axis_candidates(Ra, Rb), ca, Ra, ha, cb, Rb, hb).min()
        if count == 0:
            kinds["separated"] += 1
            assert least < TOL
            assert bits(normal) == bits((0.0, 0.0, 0.0)) and points == [] and depths == []
            continue
        assert least > -TOL
        assert 1 <= count <= 4 and len(points) == len(depths) == count
        kinds["four"] += count == 4
        n = np.array(normal)
        assert abs(np.linalg.norm(n) - 1.0) < 1e-12
        assert n @ (cb - ca) >= -1e-12  # from A towards B
        assert min(depths) >= 0.0
        # The normal is the direction of least overlap, and no point lies
        # deeper than the boxes overlap along any direction.
        sampled = overlaps(DIRECTIONS, ca, Ra, ha, cb, Rb, hb)
        along_n = overlaps(n[None, :], ca, Ra, ha, cb, Rb, hb)[0]
        assert along_n <= sampled.min() + TOL
        assert max(depths) <= along_n + TOL
        assert np.all(sampled >= max(depths) - TOL)
        # A face normal of one box only: the contacts lie on that face.
        a_face = np.abs(n @ Ra).max() > 1 - 1e-12
        b_face = np.abs(n @ Rb).max() > 1 - 1e-12
        if a_face != b_face:
            kinds["face"] += 1
            if a_face:
                assert on_face(points, ca, Ra, ha, n)
            else:
                assert on_face(points, cb, Rb, hb, -n)
        else:
            kinds["other"] += 1
    # The sample must exercise every branch it checks.
    assert min(kinds.values()) >= 30, kinds
