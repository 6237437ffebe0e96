"""The stable box-box manifold: hand cases with known answers, its invariants,
the native module against the reference, the batch against the single pair,
and the inputs it refuses."""

from __future__ import annotations

import itertools
import math

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import ravo_physics
from ravo_physics import _manifold_native as native
from ravo_physics import collide

import strategies as gen
from helpers import (THOROUGH, assert_names, bits, from_quaternion, readonly, rot_x, rot_y,
                     rot_z, v)

SETTINGS = settings(max_examples=400 if THOROUGH else 60, deadline=None, derandomize=True,
                    database=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                           HealthCheck.filter_too_much])
MODULES = [native, collide]
IDS = ["native", "reference"]
I3 = np.eye(3)
HALF = v(0.5, 0.5, 0.5)
EDGE_IDS = collide.STABLE_EDGE_IDS


def stable(module, ca, Ra, ha, cb, Rb, hb, margin=0.0):
    return module.box_box_stable(np.asarray(ca, float), np.asarray(Ra, float),
                                 np.asarray(ha, float), np.asarray(cb, float),
                                 np.asarray(Rb, float), np.asarray(hb, float), margin=margin)


def polygon_area(pts, normal):
    """Area of a convex polygon given in any order, projected along normal."""
    pts = np.asarray(pts, float)
    if len(pts) < 3:
        return 0.0
    n = np.asarray(normal, float)
    c = pts.mean(axis=0)
    u = pts[0] - c
    if np.linalg.norm(u) == 0.0:
        u = pts[1] - c
    u = u / np.linalg.norm(u)
    w = np.cross(n, u)
    ang = np.arctan2((pts - c) @ w, (pts - c) @ u)
    q = pts[np.argsort(ang)]
    return 0.5 * abs(sum(np.dot(np.cross(q[i], q[(i + 1) % len(q)]), n) for i in range(len(q))))


# ---- hand cases ------------------------------------------------------------------


@pytest.mark.parametrize("module", MODULES, ids=IDS)
def test_aligned_stack_gives_the_four_corners_of_the_top_face(module):
    n, normal, pts, deps, feats, info = stable(module, [0, 0, 0], I3, [1, 1, 1],
                                               [0.25, 0.0, 1.9], I3, [1, 1, 1])
    assert n == 4 and normal == (0.0, 0.0, 1.0) and info == 2
    # B's bottom face clipped to A's top face: x in [-0.75, 1], y in [-1, 1].
    assert sorted(pts) == sorted([(1.0, 1.0, 1.0), (-0.75, 1.0, 1.0), (-0.75, -1.0, 1.0),
                                  (1.0, -1.0, 1.0)])
    assert deps == pytest.approx([0.1] * 4, abs=1e-15)
    assert len(set(feats)) == 4 and all(0 <= f < EDGE_IDS for f in feats)


@pytest.mark.parametrize("module", MODULES, ids=IDS)
@pytest.mark.parametrize("yaw", [0.3, math.pi / 4, -0.7])
@pytest.mark.parametrize("tilt", [1e-7, 2e-3])
def test_yawed_stack_keeps_a_face_normal_the_deepest_point_and_the_spread(module, yaw, tilt):
    # B turned about z (an octagon of candidates) and tilted about x: with a
    # tilt of pose noise every corner may be taken, and the kept four span the
    # largest area any four do; with a real tilt the deepest is kept and the
    # other three span the largest area with it.
    Rb = rot_z(yaw) @ rot_x(tilt)
    cb = [0.01, -0.02, 0.997]
    n, normal, pts, deps, feats, info = stable(module, [0, 0, 0], I3, HALF, cb, Rb, HALF)
    assert normal == (0.0, 0.0, 1.0) and info == 2 and n == 4
    assert all(p[2] == 0.5 for p in pts)  # on A's top face
    ref_pts, ref_deps = _clip_polygon(Rb, np.array(cb))
    assert len(ref_pts) == 8
    assert deps[0] == pytest.approx(max(ref_deps), abs=1e-5 * 0.5)
    kept = polygon_area(pts, normal)
    deepest = ref_pts[int(np.argmax(ref_deps))]
    quads = list(itertools.combinations(ref_pts, 4))
    if tilt > 1e-6:
        quads = [q for q in quads if deepest in q]
    best = max(polygon_area(q, normal) for q in quads)
    assert kept == pytest.approx(best, rel=1e-9)


def _clip_polygon(Rb, cb):
    """The polygon of B's bottom face (B half 0.5) inside A's top face [-0.5, 0.5]^2,
    by brute force: vertices of B's face inside A, A's corners inside B's face,
    and edge crossings; each with its depth below z = 0.5."""
    corners = [cb + Rb @ np.array([sx * 0.5, sy * 0.5, -0.5])
               for sx, sy in [(1, 1), (-1, 1), (-1, -1), (1, -1)]]
    pts = [p for p in corners if abs(p[0]) <= 0.5 and abs(p[1]) <= 0.5]
    # crossings of B's face edges with A's side lines
    for i in range(4):
        p, q = corners[i], corners[(i + 1) % 4]
        for axis in (0, 1):
            for side in (0.5, -0.5):
                if (p[axis] - side) * (q[axis] - side) < 0:
                    t = (side - p[axis]) / (q[axis] - p[axis])
                    x = p + t * (q - p)
                    if abs(x[1 - axis]) <= 0.5 + 1e-12:
                        pts.append(x)
    deps = [0.5 - p[2] for p in pts]
    return [(p[0], p[1], 0.5) for p in pts], deps


@pytest.mark.parametrize("module", MODULES, ids=IDS)
@pytest.mark.parametrize("tilt", [0.05, -0.2])
def test_box_on_an_edge_gives_the_two_ends_of_that_edge(module, tilt):
    # B tilted about x rests on one bottom edge, 0.01 deep in A's top face.
    Rb = rot_x(tilt)
    low = 0.5 * (math.cos(tilt) + math.sin(abs(tilt)))
    cz = 0.5 + low - 0.01
    n, normal, pts, deps, feats, info = stable(module, [0, 0, 0], I3, [2, 2, 0.5],
                                               [0.0, 0.0, cz], Rb, HALF)
    assert n == 2 and normal == (0.0, 0.0, 1.0) and info == 2
    assert deps == pytest.approx([0.01, 0.01], abs=1e-12)
    # The lowest edge of B: local y on the side the tilt lowers.
    edge_y = -0.5 * math.copysign(math.cos(tilt), tilt) + 0.5 * math.sin(tilt)
    assert [p[1] for p in pts] == pytest.approx([edge_y, edge_y], abs=1e-12)
    assert sorted(p[0] for p in pts) == pytest.approx([-0.5, 0.5], abs=1e-12)
    assert all(p[2] == 0.5 for p in pts)


@pytest.mark.parametrize("module", MODULES, ids=IDS)
@pytest.mark.parametrize("shift", [(0.0, 0.0), (0.2, -0.1), (-0.3, 0.25)])
def test_crossing_edges_give_one_point_between_the_edges(module, shift):
    # A turned 45 degrees about x has a top edge along x at z = sqrt(1/2);
    # B turned 45 degrees about y has a bottom edge along y; the edges cross
    # at (sx, sy) and overlap by 0.01 along z.
    r = math.sqrt(0.5)
    sx, sy = shift
    ca = [0.0, sy, 0.0]
    cb = [sx, 0.0, 2 * r - 0.01]
    n, normal, pts, deps, feats, info = stable(module, ca, rot_x(math.pi / 4), HALF, cb,
                                               rot_y(math.pi / 4), HALF)
    assert n == 1 and info == collide.STABLE_INFO_EDGE + 3 * 0 + 1
    assert normal == pytest.approx((0.0, 0.0, 1.0), abs=1e-15)
    assert deps[0] == pytest.approx(0.01, abs=1e-12)
    assert pts[0] == pytest.approx((sx, sy, r - 0.005), abs=1e-12)
    assert feats[0] >= EDGE_IDS


@pytest.mark.parametrize("module", MODULES, ids=IDS)
@pytest.mark.parametrize("gap, margin, count", [
    (0.05, 0.0, 0), (0.05, 0.04, 0), (0.05, 0.1, 4), (0.0, 0.0, 4), (-0.02, 0.0, 4),
    (0.0, 0.1, 4),
])
def test_margin_reports_separated_faces_with_negative_depth(module, gap, margin, count):
    cb = [0.1, 0.0, 1.0 + gap]
    n, normal, pts, deps, feats, info = stable(module, [0, 0, 0], I3, HALF, cb, I3, HALF,
                                               margin)
    assert n == count
    if count:
        assert normal == (0.0, 0.0, 1.0)
        assert deps == pytest.approx([-gap] * 4, abs=1e-15)


@pytest.mark.parametrize("module", MODULES, ids=IDS)
def test_touching_boxes_make_contact_as_the_exact_manifold_says(module):
    # Exactly touching faces: contact with depth +0.0, the exact rule.
    exact = ravo_physics.box_box(v(0, 0, 0), I3, HALF, v(0.2, 0.1, 1.0), I3, HALF)
    got = stable(module, [0, 0, 0], I3, HALF, [0.2, 0.1, 1.0], I3, HALF)
    assert exact[0] == got[0] == 4
    assert bits(got[3]) == bits([0.0] * 4)


@pytest.mark.parametrize("module", MODULES, ids=IDS)
def test_edge_to_edge_separation_within_the_margin_is_a_speculative_edge_point(module):
    r = math.sqrt(0.5)
    cb = [0.0, 0.0, 2 * r + 0.03]
    assert stable(module, [0, 0, 0], rot_x(math.pi / 4), HALF, cb, rot_y(math.pi / 4),
                  HALF)[0] == 0
    n, normal, pts, deps, feats, info = stable(module, [0, 0, 0], rot_x(math.pi / 4), HALF,
                                               cb, rot_y(math.pi / 4), HALF, 0.05)
    assert n == 1 and info >= collide.STABLE_INFO_EDGE
    assert deps[0] == pytest.approx(-0.03, abs=1e-12)


@pytest.mark.parametrize("module", MODULES, ids=IDS)
def test_equal_faces_keep_a_as_reference_and_b_needs_a_clear_lead(module):
    # Same boxes, aligned: A's and B's face axes tie; A is the reference.
    n, normal, _, _, feats, info = stable(module, [0, 0, 0], I3, HALF, [0, 0, 0.99], I3, HALF)
    assert info == 2 and normal == (0.0, 0.0, 1.0)
    # B slightly turned: B's axis overlaps a little less, but not by the
    # tolerance, so A stays the reference.
    Rb = rot_x(1e-4)
    assert stable(module, [0, 0, 0], I3, HALF, [0, 0, 0.99], Rb, HALF)[5] == 2
    # B flat, A tilted by 0.2 rad: B's bottom face is clearly the better axis,
    # and the normal is bitwise B's column, from A to B.
    Ra = rot_x(0.2)
    n, normal, _, _, _, info = stable(module, [0, 0, 0], Ra, HALF, [0, 0, 1.05], I3, HALF)
    assert info == collide.STABLE_INFO_B_FACE + 2 and bits(normal) == bits((0.0, 0.0, 1.0))


@pytest.mark.parametrize("module", MODULES, ids=IDS)
def test_on_a_near_tie_the_first_box_is_the_reference_whichever_lies_on_top(module):
    Rb = rot_z(0.4) @ rot_x(1e-3)
    top = ([0.05, 0.0, 0.995], Rb, HALF)
    low = ([0, 0, 0], I3, HALF)
    ab = stable(module, *low, *top)
    ba = stable(module, *top, *low)
    assert ab[5] == 2 and ba[5] == 2
    # Each normal is the first box's column, pointing to the second box.
    assert bits(ab[1]) == bits((0.0, 0.0, 1.0))
    assert bits(ba[1]) == bits(tuple(-Rb[:, 2]))
    # The points lie on the first box's face: z = 0.5, or on the top box's
    # bottom face.
    assert all(p[2] == 0.5 for p in ab[2])
    for p in ba[2]:
        assert abs((Rb.T @ (np.array(p) - top[0]))[2] + 0.5) < 1e-15


@pytest.mark.parametrize("module", MODULES, ids=IDS)
def test_a_nearly_flat_rest_keeps_the_face_where_the_exact_search_takes_an_edge(module):
    # B tilted by 1e-4 rad about a diagonal: an edge axis overlaps a hair less
    # than the face axis, and the exact manifold takes it.
    Rb = np.array(from_quaternion([1.0, 5e-5, 5e-5, 0.0])) @ rot_z(0.3)
    cb = v(0.02, 0.01, 0.998)
    exact = ravo_physics.box_box(v(0, 0, 0), I3, HALF, cb, Rb, HALF)
    got = stable(module, [0, 0, 0], I3, HALF, cb, Rb, HALF)
    assert got[5] in (2, collide.STABLE_INFO_B_FACE + 2)
    column = [Rb[:, 2], I3[:, 2]][got[5] == 2]
    assert bits(got[1]) in (bits(tuple(column)), bits(tuple(-column)))
    assert got[0] == 4 and exact[0] >= 1


@pytest.mark.parametrize("module", MODULES, ids=IDS)
def test_separated_and_nan_boxes_make_no_contact(module):
    empty = (0, (0.0, 0.0, 0.0), [], [], [], -1)
    assert stable(module, [0, 0, 0], I3, HALF, [0, 0, 1.2], I3, HALF) == empty
    assert stable(module, [0, 0, 0], I3, HALF, [math.nan, 0, 0.9], I3, HALF) == empty
    assert stable(module, [0, 0, 0], I3, [math.nan, 0.5, 0.5], [0, 0, 0.9], I3, HALF) == empty


# ---- invariants over random poses -------------------------------------------------


def _inside(box, p, tol):
    c, R, h = (np.asarray(x, float) for x in box)
    local = np.abs(R.T @ (np.asarray(p) - c))
    return bool(np.all(local <= h + tol))


@SETTINGS
@given(st.one_of(gen.stacked_box_pairs(), gen.box_pairs(), gen.touching_box_pairs()))
def test_face_points_lie_on_both_boxes_and_the_deepest_is_kept(args):
    ca, Ra, ha, cb, Rb, hb = args
    n, normal, pts, deps, feats, info = native.box_box_stable(*args)
    if n == 0:
        return
    size = max(max(ha), max(hb))
    assert len(set(feats)) == n
    if info >= collide.STABLE_INFO_EDGE:
        assert n == 1 and feats[0] >= EDGE_IDS
        assert math.isclose(float(np.linalg.norm(normal)), 1.0, rel_tol=1e-12)
        return
    # A face contact: the normal is a signed column of the reference box, bit
    # for bit, and every point lies on the reference box's surface.
    ref = (ca, Ra, ha) if info < collide.STABLE_INFO_B_FACE else (cb, Rb, hb)
    col = np.asarray(ref[1], float)[:, info % 3]
    assert bits(normal) in (bits(tuple(col)), bits(tuple(-col)))
    # Rounding of the coordinates themselves aside (a few ulps of the centre).
    tol = 1e-12 * size + 8 * np.finfo(float).eps * (float(np.max(np.abs(ref[0]))) + size)
    for p in pts:
        assert _inside(ref, p, tol)
    # The first point is the deepest kept.
    assert deps[0] >= max(deps) - collide.STABLE_DEEPEST_TIE * size


@SETTINGS
@given(gen.stacked_box_pairs())
def test_feature_ids_hold_under_a_tiny_motion(args):
    ca, Ra, ha, cb, Rb, hb = args
    first = native.box_box_stable(*args)
    moved = [x + 1e-13 for x in cb]
    second = native.box_box_stable(ca, Ra, ha, moved, Rb, hb)
    if first[0] == 0 or second[0] != first[0]:
        return
    # The same features make the same points, wherever the points moved to.
    if sorted(first[4]) == sorted(second[4]):
        for f, p in zip(first[4], first[2]):
            q = second[2][second[4].index(f)]
            assert np.allclose(p, q, atol=1e-9)


# ---- the native module against the reference ------------------------------------

_MARGINS = st.sampled_from([0.0, 0.0, 1e-7, 0.01, 0.3])


@SETTINGS
@given(st.one_of(gen.box_pairs(), gen.touching_box_pairs(), gen.stacked_box_pairs(),
                 gen.exact_box_pairs(), gen.edge_box_pairs(), gen.nonfinite_box_pairs()),
       _MARGINS)
def test_native_and_reference_agree_bit_for_bit(args, margin):
    arrays = [np.asarray(a, float) for a in args]
    assert bits(native.box_box_stable(*arrays, margin=margin)) == bits(
        collide.box_box_stable(*args, margin=margin))


def test_sequences_and_arrays_give_the_same_result():
    Rb = rot_z(0.3)
    args = ([0, 0, 0], I3.tolist(), [0.5, 0.5, 0.5], (0.1, 0.0, 0.95), Rb.tolist(),
            [0.5, 0.5, 0.5])
    arrays = [np.asarray(a, float) for a in args]
    assert bits(native.box_box_stable(*args)) == bits(native.box_box_stable(*arrays))
    # Longer sequences: the leading elements are read, as by the reference.
    longer = ([0, 0, 0, 9], [[1, 0, 0, 9], [0, 1, 0], [0, 0, 1]]) + args[2:]
    assert bits(native.box_box_stable(*longer)) == bits(collide.box_box_stable(*longer))


def test_the_exact_manifold_keeps_its_bits_beside_the_stable_one():
    # The stable routine lives in its own source; box_box answers as before.
    from ravo_physics import _collide_native as exact
    args = (v(0, 0, 0), I3, HALF, v(0.1, 0, 0.99), rot_z(0.3), HALF)
    assert bits(exact.box_box(*args)) == bits(collide.box_box(*args))


# ---- the batch ---------------------------------------------------------------------

SENTINEL = -7.0


def _scene(seed: int, m: int):
    rng = np.random.default_rng(seed)
    c = rng.uniform(-1.5, 1.5, size=(m, 3))
    R = np.array([from_quaternion(q) for q in rng.normal(size=(m, 4))])
    # A few exact rests: every fourth box on top of the previous one.
    for i in range(1, m, 4):
        c[i] = c[i - 1] + [0.01, 0.0, 0.99]
        R[i] = R[i - 1] @ rot_z(0.2)
    h = rng.uniform(0.2, 0.8, size=(m, 3))
    h[1::4] = h[0::4][: len(h[1::4])]
    return c, R, h


def _outputs(k: int, extra: int = 2):
    return (np.full(k + extra, -3, np.int32), np.full((k + extra, 3), SENTINEL),
            np.full((k + extra, 4, 3), SENTINEL), np.full((k + extra, 4), SENTINEL),
            np.full((k + extra, 4), -5, np.int32), np.full(k + extra, -5, np.int32))


def _run(module, c, R, h, pairs, margin=0.0, threads=1, with_ids=True):
    k = len(pairs) if pairs is not None else len(c)
    counts, normals, points, depths, feats, info = _outputs(k)
    kw = dict(margin=margin, pairs=pairs, threads=threads)
    if with_ids:
        kw.update(features=feats, info=info)
    total = module.box_box_stable_batch(c, R, h, c, R, h, counts, normals, points, depths,
                                        **kw)
    return total, [counts, normals, points, depths, feats, info]


def _all_pairs(m: int, dtype) -> np.ndarray:
    return np.array([(i, j) for i in range(m) for j in range(i + 1, m)], dtype=dtype)


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
@pytest.mark.parametrize("margin", [0.0, 0.2])
def test_batch_rows_are_the_single_pair_results(dtype, margin):
    c, R, h = _scene(3, 14)
    pairs = _all_pairs(14, dtype)
    total, (counts, normals, points, depths, feats, info) = _run(native, c, R, h, pairs,
                                                                 margin)
    assert total == int(counts[:len(pairs)].sum()) > 0
    for k, (i, j) in enumerate(pairs):
        n, nrm, pts, deps, fs, inf = native.box_box_stable(c[i], R[i], h[i], c[j], R[j], h[j],
                                                           margin=margin)
        assert counts[k] == n
        if n == 0:
            assert np.all(normals[k] == SENTINEL) and np.all(feats[k] == -5) and info[k] == -5
            continue
        assert bits(normals[k]) == bits(list(nrm)) and info[k] == inf
        assert bits(points[k, :n]) == bits([list(p) for p in pts])
        assert bits(depths[k, :n]) == bits(deps) and feats[k, :n].tolist() == fs
        assert np.all(points[k, n:] == SENTINEL) and np.all(feats[k, n:] == -5)
    # Rows past K are never touched.
    assert np.all(counts[len(pairs):] == -3) and np.all(info[len(pairs):] == -5)


def test_batch_native_and_reference_agree_bit_for_bit():
    c, R, h = _scene(5, 10)
    pairs = _all_pairs(10, np.int64)
    got = _run(native, c, R, h, pairs, 0.05)
    ref = _run(collide, c, R, h, pairs, 0.05)
    assert got[0] == ref[0]
    assert all(bits(a) == bits(b) for a, b in zip(got[1], ref[1]))


@pytest.mark.parametrize("threads", [2, 3, 8, 1000, None])
def test_batch_bits_do_not_depend_on_threads(threads):
    c, R, h = _scene(7, 60)
    pairs = _all_pairs(60, np.int32)  # 1770 pairs: several chunks
    one = _run(native, c, R, h, pairs, 0.01, 1)
    many = _run(native, c, R, h, pairs, 0.01, threads)
    assert one[0] == many[0]
    assert all(bits(a) == bits(b) for a, b in zip(one[1], many[1]))


def test_batch_without_ids_aligned_rows_and_readonly_inputs():
    c, R, h = _scene(9, 12)
    shifted = c + [0.0, 0.0, 0.9]
    counts, normals, points, depths, _, _ = _outputs(12)
    total = native.box_box_stable_batch(readonly(c), readonly(R), readonly(h),
                                        readonly(shifted), readonly(R), readonly(h),
                                        counts, normals, points, depths)
    assert total == int(counts[:12].sum())
    for k in range(12):
        assert counts[k] == native.box_box_stable(c[k], R[k], h[k], shifted[k], R[k], h[k])[0]


# ---- refused inputs ----------------------------------------------------------------


@pytest.mark.parametrize("module", MODULES, ids=IDS)
@pytest.mark.parametrize("margin, error", [(-1e-9, ValueError), (math.nan, ValueError),
                                           ("0.1", TypeError)])
def test_a_negative_nan_or_text_margin_is_refused(module, margin, error):
    with pytest.raises(error):
        stable(module, [0, 0, 0], I3, HALF, [0, 0, 0.9], I3, HALF, margin)


def test_single_pair_refuses_none_and_short_vectors():
    with pytest.raises(TypeError):
        native.box_box_stable(None, I3, HALF, HALF, I3, HALF)
    with pytest.raises(ValueError, match="at least 3"):
        native.box_box_stable([0, 0], I3, HALF, HALF, I3, HALF)
    with pytest.raises(ValueError, match="3 x 3"):
        native.box_box_stable(HALF, [[1, 0, 0], [0, 1, 0]], HALF, HALF, I3, HALF)
    with pytest.raises(TypeError):
        native.box_box_stable(HALF, I3, HALF, HALF, I3, HALF, 0.1)  # margin is keyword-only


def _call(**change):
    c, R, h = _scene(1, 4)
    pairs = _all_pairs(4, np.int32)
    counts, normals, points, depths, feats, info = _outputs(len(pairs))
    args = dict(ca=c, Ra=R, ha=h, cb=c, Rb=R, hb=h, counts=counts, normals=normals,
                points=points, depths=depths)
    kw = dict(features=feats, info=info, pairs=pairs, margin=0.0, threads=1)
    for key, value in change.items():
        (args if key in args else kw)[key] = value
    return native.box_box_stable_batch(*args.values(), **kw)


@pytest.mark.parametrize("change, error, text", [
    (dict(features=np.zeros((6, 4), np.int64)), ValueError, "features"),
    (dict(features=np.zeros((6, 3), np.int32)), ValueError, "features"),
    (dict(features=np.zeros((5, 4), np.int32)), ValueError, "at least 6"),
    (dict(info=np.zeros(5, np.int32)), ValueError, "info"),
    (dict(info=np.zeros(6, np.float64)), ValueError, "info"),
    (dict(counts=np.zeros(6, np.int64)), ValueError, "counts"),
    (dict(points=np.zeros((6, 3)), ), ValueError, "points"),
    (dict(margin=-0.5), ValueError, "margin"),
    (dict(margin=math.nan), ValueError, "margin"),
    (dict(threads=0), ValueError, "threads"),
    (dict(threads=1.5), TypeError, "threads"),
    (dict(pairs=np.array([[0, 4]], np.int32)), ValueError, "pairs"),
    (dict(pairs=np.array([[0, 1]], np.float64)), ValueError, "pairs"),
    (dict(ha=np.zeros((3, 3))), ValueError, "same number of rows"),
    (dict(Ra=np.zeros((4, 3, 3), np.float32)), ValueError, "Ra"),
    (dict(features=readonly(np.zeros((6, 4), np.int32))), (ValueError, TypeError), "features"),
])
def test_batch_refuses_bad_arguments(change, error, text):
    with pytest.raises(error) as info:
        _call(**change)
    assert_names(info.value, text)


def test_batch_refuses_outputs_sharing_memory():
    buf = np.zeros((6, 4), np.int32)
    with pytest.raises(ValueError, match="overlap"):
        _call(features=buf, info=buf.reshape(-1)[:6])


def test_batch_refuses_extra_positionals_and_unknown_keywords():
    with pytest.raises(TypeError):
        _call(colour=1)
    c = np.zeros((1, 3))
    with pytest.raises(TypeError, match="positional"):
        native.box_box_stable_batch(c, np.zeros((1, 3, 3)), c, c, np.zeros((1, 3, 3)), c,
                                    np.zeros(1, np.int32), c, np.zeros((1, 4, 3)),
                                    np.zeros((1, 4)), np.zeros((1, 4), np.int32))


def test_public_names_are_exported():
    assert ravo_physics.box_box_stable is native.box_box_stable
    assert ravo_physics.box_box_stable_batch is native.box_box_stable_batch
    assert {"box_box_stable", "box_box_stable_batch"} <= set(ravo_physics.__all__)
    assert {"box_box_stable", "box_box_stable_batch"} <= set(collide.__all__)
