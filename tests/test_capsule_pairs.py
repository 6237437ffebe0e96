"""Capsule against sphere, capsule and box: hand cases with known answers, the
native module against the reference bit for bit, the zero-length axis against
the sphere functions, the batches against single calls for every thread
count, and refused input.
"""

from __future__ import annotations

import math

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import ravo_physics
from ravo_physics import _capsule_native as native
from ravo_physics import collide

from helpers import THOROUGH, bits, random_rotation, readonly, v
SETTINGS = settings(max_examples=400 if THOROUGH else 60, deadline=None, derandomize=True,
                    database=None, suppress_health_check=[HealthCheck.too_slow])
I3 = np.eye(3)
O3 = v(0, 0, 0)


def approx_result(result, count, normal, points, depths, tol=1e-12):
    n, nrm, pts, deps = result
    assert n == count, result
    assert len(pts) == len(deps) == n
    if n == 0:
        assert nrm == (0.0, 0.0, 0.0)
        return
    assert np.allclose(nrm, normal, atol=tol, rtol=0), result
    assert np.allclose(pts, points, atol=tol, rtol=0), result
    assert np.allclose(deps, depths, atol=tol, rtol=0), result


# ---- hand cases ------------------------------------------------------------------------

CAPSULE_SPHERE = [
    # id, p0, p1, rc, cs, rs, count, normal, points, depths
    ("side", (0, 0, 0), (2, 0, 0), 0.5, (1, 0.75, 0), 0.5, 1, (0, 1, 0), [(1, 0.375, 0)], [0.25]),
    ("end cap", (0, 0, 0), (2, 0, 0), 0.5, (2.5, 0, 0), 0.25, 1, (1, 0, 0), [(2.375, 0, 0)],
     [0.25]),
    ("touching is apart", (0, 0, 0), (2, 0, 0), 0.5, (1, 1, 0), 0.5, 0, None, [], []),
    ("apart", (0, 0, 0), (2, 0, 0), 0.5, (1, 2, 0), 0.5, 0, None, [], []),
    ("centre on the axis", (0, 0, 0), (2, 0, 0), 0.5, (1, 0, 0), 0.5, 1, (0, 1, 0),
     [(1, 0, 0)], [1.0]),
    ("zero-length axis", (1, 1, 1), (1, 1, 1), 0.5, (1, 1, 1.5), 0.25, 1, (0, 0, 1),
     [(1, 1, 1.375)], [0.25]),
]


@pytest.mark.parametrize("case", CAPSULE_SPHERE, ids=[c[0] for c in CAPSULE_SPHERE])
@pytest.mark.parametrize("module", [native, collide], ids=["native", "reference"])
def test_capsule_sphere_hand_cases(module, case):
    _, p0, p1, rc, cs, rs, count, normal, points, depths = case
    approx_result(module.capsule_sphere(v(*p0), v(*p1), rc, v(*cs), rs), count, normal,
                  points, depths)


CAPSULE_CAPSULE = [
    ("crossing", (0, 0, 0), (2, 0, 0), 0.5, (1, 0.75, -1), (1, 0.75, 1), 0.5, 1, (0, 1, 0),
     [(1, 0.375, 0)], [0.25]),
    ("parallel overlapping", (0, 0, 0), (2, 0, 0), 0.5, (1, 0.75, 0), (3, 0.75, 0), 0.5, 2,
     (0, 1, 0), [(1, 0.375, 0), (2, 0.375, 0)], [0.25, 0.25]),
    ("antiparallel inside", (0, 0, 0), (4, 0, 0), 0.5, (3, 0, 0.5), (1, 0, 0.5), 0.25, 2,
     (0, 0, 1), [(1, 0, 0.375), (3, 0, 0.375)], [0.25, 0.25]),
    ("parallel disjoint, end to end", (0, 0, 0), (1, 0, 0), 0.5, (1.5, 0, 0), (3, 0, 0), 0.5,
     1, (1, 0, 0), [(1.25, 0, 0)], [0.5]),
    ("parallel, ends just meet", (0, 0, 0), (1, 0, 0), 0.5, (1, 0.5, 0), (2, 0.5, 0), 0.5, 1,
     (0, 1, 0), [(1, 0.25, 0)], [0.5]),
    ("parallel touching is apart", (0, 0, 0), (2, 0, 0), 0.5, (0, 1, 0), (2, 1, 0), 0.5, 0,
     None, [], []),
    ("axes cross", (0, 0, 0), (2, 0, 0), 0.5, (1, 0, -1), (1, 0, 1), 0.25, 1, (0, -1, 0),
     [(1, -0.125, 0)], [0.75]),
    ("end caps", (0, 0, 0), (1, 0, 0), 0.5, (1.5, 0.5, 0), (1.5, 2, 0), 0.5, 1,
     (math.sqrt(0.5), math.sqrt(0.5), 0), [(1.25, 0.25, 0)],
     [1 - math.sqrt(0.5)]),
    ("zero-length against segment", (1, 0.5, 0), (1, 0.5, 0), 0.25, (0, 0, 0), (2, 0, 0), 0.5,
     1, (0, -1, 0), [(1, 0.375, 0)], [0.25]),
]


@pytest.mark.parametrize("case", CAPSULE_CAPSULE, ids=[c[0] for c in CAPSULE_CAPSULE])
@pytest.mark.parametrize("module", [native, collide], ids=["native", "reference"])
def test_capsule_capsule_hand_cases(module, case):
    _, a0, a1, ra, b0, b1, rb, count, normal, points, depths = case
    got = module.capsule_capsule(v(*a0), v(*a1), ra, v(*b0), v(*b1), rb)
    approx_result(got, count, normal, points, depths)


H = (1.0, 1.0, 0.5)
CAPSULE_BOX = [
    ("lying on the top face", (-0.5, 0, 0.6), (0.5, 0, 0.6), 0.2, 2, (0, 0, -1),
     [(-0.5, 0, 0.5), (0.5, 0, 0.5)], [0.1, 0.1]),
    ("lying past the edge: clipped", (0, 0.2, 0.6), (3, 0.2, 0.6), 0.2, 2, (0, 0, -1),
     [(0, 0.2, 0.5), (1, 0.2, 0.5)], [0.1, 0.1]),
    ("lying, tilted", (-0.5, 0, 0.6), (0.5, 0, 0.65), 0.2, 2, (0, 0, -1),
     [(-0.5, 0, 0.5), (0.5, 0, 0.5)], [0.1, 0.05]),
    ("tilted, upper end out of reach", (-0.5, 0, 0.6), (0.5, 0, 0.9), 0.2, 1, (0, 0, -1),
     [(-0.5, 0, 0.5)], [0.1]),
    ("standing on the face", (0.25, 0.25, 0.6), (0.25, 0.25, 2), 0.2, 1, (0, 0, -1),
     [(0.25, 0.25, 0.5)], [0.1]),
    ("beside a side face", (1.5, 0, 0), (1.5, 0, 2), 0.6, 2, (-1, 0, 0),
     [(1, 0, 0), (1, 0, 0.5)], [0.1, 0.1]),
    ("along an edge", (1.5, -0.5, 1), (1.5, 0.5, 1), 0.8, 2,
     (-math.sqrt(0.5), 0, -math.sqrt(0.5)), [(1, -0.5, 0.5), (1, 0.5, 0.5)],
     [0.8 - math.sqrt(0.5), 0.8 - math.sqrt(0.5)]),
    ("along an edge, past its end: clipped", (1.5, 0.5, 1), (1.5, 3, 1), 0.8, 2,
     (-math.sqrt(0.5), 0, -math.sqrt(0.5)), [(1, 0.5, 0.5), (1, 1, 0.5)],
     [0.8 - math.sqrt(0.5), 0.8 - math.sqrt(0.5)]),
    ("across an edge, one point", (1.5, 0, 0.5), (1.5, 0.5, 1.5), 0.8, 1,
     (-1, 0, 0), [(1, 0, 0.5)], [0.3]),
    ("touching counts", (-0.5, 0, 0.7), (0.5, 0, 0.7), 0.2, 2, (0, 0, -1),
     [(-0.5, 0, 0.5), (0.5, 0, 0.5)], [0.0, 0.0]),
    ("apart", (-0.5, 0, 0.75), (0.5, 0, 0.75), 0.2, 0, None, [], []),
    ("axis enters the top face", (-0.5, 0, 0.3), (0.5, 0, 0.9), 0.2, 1, (0, 0, -1),
     [(-0.5, 0, 0.5)], [0.4]),
    ("axis through the box", (-3, 0.1, 0.2), (3, 0.1, 0.2), 0.1, 2, (0, 0, -1),
     [(-1, 0.1, 0.5), (1, 0.1, 0.5)], [0.4, 0.4]),
    ("axis in the box, end out of the top", (0, 0.5, 0.4), (0.1, 0.5, 1.5), 0.2, 1,
     (0, 0, -1), [(0, 0.5, 0.5)], [0.3]),
]


@pytest.mark.parametrize("case", CAPSULE_BOX, ids=[c[0] for c in CAPSULE_BOX])
@pytest.mark.parametrize("module", [native, collide], ids=["native", "reference"])
def test_capsule_box_hand_cases(module, case):
    _, p0, p1, rc, count, normal, points, depths = case
    approx_result(module.capsule_box(v(*p0), v(*p1), rc, O3, I3, v(*H)), count, normal,
                  points, depths)


TURNED = [c for c in CAPSULE_BOX if 0.0 not in c[-1]]


@pytest.mark.parametrize("case", TURNED, ids=[c[0] for c in TURNED])
def test_capsule_box_turned_with_the_box(case):
    # The same cases with box and capsule moved and turned together (not the
    # depth-0 ones: there rounding decides).
    _, p0, p1, rc, count, normal, points, depths = case
    R = random_rotation(np.random.default_rng(len(case[0])))
    c = v(0.3, -1.2, 2.0)
    got = native.capsule_box(c + R @ v(*p0), c + R @ v(*p1), rc, c, R, v(*H))
    approx_result(got, count, None if normal is None else R @ v(*normal),
                  [c + R @ v(*p) for p in points], depths, tol=1e-12)


def test_resting_capsule_keeps_two_points_under_pose_noise():
    # A capsule resting 1% of its radius deep on a box, its pose disturbed by
    # 1e-9 rad and 1e-9 in position: always two points, depths within 1e-8.
    rng = np.random.default_rng(5)
    frames = 2000 if THOROUGH else 300
    counts = set()
    for _ in range(frames):
        w = rng.normal(size=3) * 1e-9
        K = np.array([[0, -w[2], w[1]], [w[2], 0, -w[0]], [-w[1], w[0], 0]])
        R = np.eye(3) + K  # within 1e-18 of a rotation
        jitter = rng.normal(size=3) * 1e-9
        p0 = R @ v(-0.4, 0.3, 0.698) + jitter
        p1 = R @ v(0.4, 0.3, 0.698) + jitter
        n, _, _, deps = native.capsule_box(p0, p1, 0.2, O3, I3, v(*H))
        counts.add(n)
        assert np.allclose(deps, 0.002, atol=1e-8)
    assert counts == {2}


# ---- zero-length axes are spheres ----------------------------------------------------------

coordinate = st.floats(-3.0, 3.0, allow_nan=False)
vec = st.lists(coordinate, min_size=3, max_size=3).map(np.array)
radius = st.floats(0.0, 2.0)


@SETTINGS
@given(p=vec, rc=radius, cs=vec, rs=radius)
def test_zero_length_capsule_sphere_is_sphere_sphere(p, rc, cs, rs):
    assert bits(native.capsule_sphere(p, p.copy(), rc, cs, rs)) == \
        bits(ravo_physics.sphere_sphere(p.copy(), rc, cs.copy(), rs))


@SETTINGS
@given(p=vec, rc=radius, b0=vec, b1=vec, rb=radius)
def test_zero_length_capsule_against_a_point_is_sphere_sphere(p, rc, b0, b1, rb):
    assert bits(native.capsule_capsule(p, p.copy(), rc, b0, b0.copy(), rb)) == \
        bits(ravo_physics.sphere_sphere(p.copy(), rc, b0.copy(), rb))


@SETTINGS
@given(p=vec, rc=radius, cb=vec, seed=st.integers(0, 2**32 - 1),
       h=st.lists(st.floats(0.0, 2.0), min_size=3, max_size=3).map(np.array))
def test_zero_length_capsule_box_is_sphere_box(p, rc, cb, seed, h):
    R = random_rotation(np.random.default_rng(seed))
    assert bits(native.capsule_box(p, p.copy(), rc, cb, R, h)) == \
        bits(ravo_physics.sphere_box(p.copy(), rc, cb.copy(), R.copy(), h.copy()))


@SETTINGS
@given(p0=vec, p1=vec, rc=radius, cs=vec, rs=radius)
def test_end_cap_capsule_sphere_is_sphere_sphere_at_the_end(p0, p1, rc, cs, rs):
    # Whenever the sphere centre projects beyond an end, the end is the sphere.
    d = p1 - p0
    t = float(np.dot(cs - p0, d))
    end = p0 if t <= 0 else p1 if t >= float(np.dot(d, d)) else None
    if end is None:
        return
    assert bits(native.capsule_sphere(p0, p1, rc, cs, rs)) == \
        bits(ravo_physics.sphere_sphere(end.copy(), rc, cs.copy(), rs))


# ---- native against reference ---------------------------------------------------------------

special = st.sampled_from([0.0, -0.0, 1e-12, -1e-12, math.nan, math.inf, 1e-300])
any_coord = st.one_of(coordinate, special, st.integers(-8, 8).map(lambda k: k / 4.0))
any_vec = st.lists(any_coord, min_size=3, max_size=3).map(np.array)
any_radius = st.one_of(radius, special, st.just(-0.5))


@st.composite
def near_parallel(draw):
    """a0, a1 and a second axis along the first, turned by a hair or not at all."""
    a0, a1 = draw(vec), draw(vec)
    off = draw(vec) * 0.2
    s = draw(st.sampled_from([1.0, -1.0, 0.5, 2.0]))
    hair = draw(st.sampled_from([0.0, 1e-15, 1e-9, 9.9e-7, 1.01e-6, 1e-4]))
    b0 = a0 + off
    b1 = b0 + s * (a1 - a0) + hair * draw(vec)
    return a0, a1, b0, b1


@SETTINGS
@given(a=st.one_of(st.tuples(any_vec, any_vec, any_vec, any_vec), near_parallel()),
       ra=any_radius, rb=any_radius)
def test_capsule_capsule_native_is_the_reference(a, ra, rb):
    a0, a1, b0, b1 = a
    assert bits(native.capsule_capsule(a0, a1, ra, b0, b1, rb)) == \
        bits(collide.capsule_capsule(a0, a1, ra, b0, b1, rb))


@SETTINGS
@given(p0=any_vec, p1=any_vec, rc=any_radius, cs=any_vec, rs=any_radius)
def test_capsule_sphere_native_is_the_reference(p0, p1, rc, cs, rs):
    assert bits(native.capsule_sphere(p0, p1, rc, cs, rs)) == \
        bits(collide.capsule_sphere(p0, p1, rc, cs, rs))


@st.composite
def capsule_near_box(draw):
    """A box and a capsule given in its frame: anywhere, lying on a face
    (tilted by a hair), or through it."""
    R = random_rotation(np.random.default_rng(draw(st.integers(0, 2**32 - 1))))
    h = np.array(draw(st.lists(st.floats(0.05, 1.5), min_size=3, max_size=3)))
    c = draw(vec)
    rc = draw(st.floats(0.0, 1.0))
    kind = draw(st.integers(0, 2))
    l0, l1 = draw(vec), draw(vec)
    if kind == 1:
        k = draw(st.integers(0, 2))
        sg = draw(st.sampled_from([1.0, -1.0]))
        hgt = h[k] + rc * draw(st.sampled_from([1.0, 0.99, 0.5, 1.0 - 1e-12]))
        l0[k] = sg * hgt
        l1[k] = sg * (hgt + draw(st.sampled_from([0.0, 1e-9, 1e-6, 0.1])))
    elif kind == 2:
        l0 = l0 * 0.1
    return c + R @ l0, c + R @ l1, rc, c, R, h


@SETTINGS
@given(args=capsule_near_box(), spoil=st.one_of(st.none(), st.tuples(st.integers(0, 5),
                                                                       any_coord)))
def test_capsule_box_native_is_the_reference(args, spoil):
    args = [a.copy() if isinstance(a, np.ndarray) else a for a in args]
    if spoil is not None:
        i, x = spoil
        if isinstance(args[i], np.ndarray):
            args[i].reshape(-1)[0] = x
        else:
            args[i] = x
    assert bits(native.capsule_box(*args)) == bits(collide.capsule_box(*args))


# ---- the native shortcuts past a square root or a division ---------------------------------
# The native code decides "the axes cross" (closest points 1e-9 or less apart) from the
# squared distance where it lies 1 % clear of 1e-18, and an end cap of the closest point on
# a segment from the sign or size of the projection before dividing; the reference
# computes the length and the quotient. At the edges of both, the bits must agree.

@pytest.mark.parametrize("gap", [0.0, 5e-10, 0.99e-9, 0.995e-9, 0.998e-9, 1e-9, 1.002e-9,
                                 1.005e-9, 1.01e-9, 2e-9, math.nan])
@pytest.mark.parametrize("centre", [0.0, 1e-3, 1e3], ids=["origin", "near", "far"])
def test_axes_crossing_near_the_direction_length_match_the_reference(gap, centre):
    rng = np.random.default_rng(5)
    R = random_rotation(rng)
    c = v(centre, 2 * centre, -centre)
    args = (c + R @ v(-1, 0, 0), c + R @ v(1, 0, 0), 0.25,
            c + R @ v(0, -1, gap), c + R @ v(0, 1, gap), 0.5)
    assert bits(native.capsule_capsule(*args)) == bits(collide.capsule_capsule(*args))


TINY = 5e-324
ULP2 = 2.0 ** -51  # half an ulp of 2 is 2 ** -52


@pytest.mark.parametrize("x", [-1.0, -TINY, -0.0, 0.0, TINY, 1e-300, 2 - ULP2, 2.0, 2 + ULP2,
                               3.0, 1e300, math.inf, -math.inf, math.nan])
@pytest.mark.parametrize("end", [2.0, 1e200, math.inf], ids=["2", "1e200", "inf"])
def test_capsule_sphere_end_caps_without_the_division_match_the_reference(x, end):
    # A sphere centre projecting just before, on and beyond either end of p0-p1; an
    # axis of length 1e200 has an infinite squared length, which takes the division.
    p0, p1 = v(0, 0, 0), v(end, 0, 0)
    cs = v(x, 0.25, 0)
    assert bits(native.capsule_sphere(p0, p1, 0.5, cs, 0.5)) == \
        bits(collide.capsule_sphere(p0, p1, 0.5, cs, 0.5))


def _edge_normal(result):
    """Whether a capsule_box result (box axis-aligned) took an edge direction."""
    return result[0] > 0 and sum(abs(x) > 1e-12 for x in result[1]) > 1


def test_axis_in_box_near_an_edge_tie_matches_the_reference():
    # An axis through the box, moved along w by lam: where the reference switches
    # between a face and an edge direction (found by bisection), the native code's
    # screen of the edge directions must change no bit a hair to either side.
    found = 0
    for seed in range(6):
        rng = np.random.default_rng(seed)
        h = rng.uniform(0.5, 1.5, 3)
        d = rng.normal(size=3)
        d *= 2.0 / np.linalg.norm(d)
        w = rng.normal(size=3)
        w /= np.linalg.norm(w)
        rc = float(rng.uniform(0.05, 0.3))

        def args(lam, d=d, w=w, rc=rc, h=h):
            p0 = lam * w - 0.5 * d
            return (p0, p0 + d, rc, O3, I3, h)

        grid = np.linspace(-1.0, 1.0, 201)
        kinds = [_edge_normal(collide.capsule_box(*args(lam))) for lam in grid]
        for i in [i for i in range(200) if kinds[i] != kinds[i + 1]]:
            found += 1
            lo, hi = grid[i], grid[i + 1]
            for _ in range(80):
                mid = 0.5 * (lo + hi)
                if _edge_normal(collide.capsule_box(*args(mid))) == kinds[i]:
                    lo = mid
                else:
                    hi = mid
            for off in (0.0, 1e-15, 1e-13, 1e-11, 1e-9, 1e-7):
                for lam in (lo - off, hi + off):
                    a = args(lam)
                    assert bits(native.capsule_box(*a)) == bits(collide.capsule_box(*a)), \
                        (seed, lam, off)
    assert found >= 4  # the families do cross between faces and edges


# ---- end points taken as themselves ------------------------------------------------------------
# Where a closest parameter clamps to an end, the point is that end itself, not p0 + t d:
# the two differ in the sign of a zero coordinate (-0.0 + 0.0 is 0.0), which reaches the
# normal through q - p. Two crossing capsules whose closest points are ends with -0.0 in y.

@pytest.mark.parametrize("a_end", [0, 1], ids=["A at p0", "A at p1"])
@pytest.mark.parametrize("b_end", [0, 1], ids=["B at b0", "B at b1"])
def test_clamped_ends_keep_their_signed_zeros(a_end, b_end):
    p_end, p_far = v(0.0, -0.0, 0.0), v(-1.0, 0.0, 0.0)
    q_end, q_far = v(0.5, -0.0, 0.0), v(0.5, 0.0, 1.0)
    a0, a1 = (p_end, p_far) if a_end == 0 else (p_far, p_end)
    b0, b1 = (q_end, q_far) if b_end == 0 else (q_far, q_end)
    got = native.capsule_capsule(a0, a1, 0.3, b0, b1, 0.3)
    assert bits(got) == bits(collide.capsule_capsule(a0, a1, 0.3, b0, b1, 0.3))
    # From A's end to B's: along +x, its y exactly +0.0 (-0.0 - -0.0).
    assert bits(got[1]) == bits((1.0, 0.0, 0.0)) and got[0] == 1


# ---- the native early miss test of capsule_box ---------------------------------------------
# The native capsule_box answers "no contact" at once for a capsule whose box-frame
# axis lies wholly beyond a face plane by more than its radius (and the 1e-9 direction
# length) plus a margin; the reference has no such step. Right at the edge of that
# margin, far from the origin, with radii at or below the direction length, a negative
# half-extent, a NaN radius and a non-finite value on another axis, both must still
# agree bit for bit.

GAPS = [-1e-9, -1e-12, -1e-15, 0.0, 1e-15, 1e-13, 1e-12, 3e-12, 1e-11, 1e-9, 1e-6]


@pytest.mark.parametrize("offset", [0.0, 1e6], ids=["at the origin", "far away"])
@pytest.mark.parametrize("rc", [0.0, 1e-10, 1e-9, 0.25])
def test_capsule_box_early_miss_changes_no_result(rc, offset):
    rng = np.random.default_rng(11)
    R = random_rotation(rng)
    c = v(offset, -0.5 * offset, 0.25 * offset)
    base_h = v(0.3, 0.5, 0.7)
    counts = set()
    for k in range(3):
        for sg in (1.0, -1.0):
            for gap in GAPS:
                for spoil in ("none", "negative half-extent", "nan elsewhere", "inf elsewhere",
                              "nan radius"):
                    h = base_h.copy()
                    l0 = rng.uniform(-1, 1, 3)
                    l1 = rng.uniform(-1, 1, 3)
                    # Both ends beyond face k by the radius (at least 1e-9) and the gap,
                    # scaled with the coordinates; the second a little farther out.
                    reach = max(rc, 1e-9) + gap * (1.0 + offset)
                    l0[k] = sg * (h[k] + reach)
                    l1[k] = sg * (h[k] + reach + rng.choice([0.0, 1e-12, 0.3]))
                    if spoil == "negative half-extent":
                        h[k] = -h[k]
                    elif spoil in ("nan elsewhere", "inf elsewhere"):
                        h[(k + 1) % 3] = math.nan if spoil == "nan elsewhere" else math.inf
                    r = math.nan if spoil == "nan radius" else rc
                    args = (c + R @ l0, c + R @ l1, r, c, R, h)
                    got = native.capsule_box(*args)
                    assert bits(got) == bits(collide.capsule_box(*args)), (k, sg, gap, spoil)
                    counts.add(got[0] > 0)
    assert counts == {True, False}  # the table straddles the edge


# ---- batches -------------------------------------------------------------------------------

def scene(rng, m):
    """m capsules, m spheres, m boxes, close enough that about half touch."""
    p0 = rng.uniform(-1, 1, (m, 3))
    p1 = p0 + rng.uniform(-1, 1, (m, 3))
    p1[::7] = p0[::7]  # zero-length axes
    rc = rng.uniform(0.0, 0.5, m)
    cs = rng.uniform(-2, 2, (m, 3))
    rs = rng.uniform(0.0, 0.5, m)
    R = np.array([random_rotation(rng) for _ in range(m)]).reshape(m, 3, 3)
    h = rng.uniform(0.1, 0.8, (m, 3))
    other = tuple(np.roll(x, 1, axis=0).copy() for x in (p0, p1, rc))
    return {"capsule": (p0, p1, rc), "other capsule": other, "sphere": (cs, rs),
            "box": (cs, R, h)}


BATCHES = {
    "capsule_sphere_batch": ("capsule_sphere", "sphere"),
    "capsule_capsule_batch": ("capsule_capsule", "other capsule"),
    "capsule_box_batch": ("capsule_box", "box"),
}


def outputs(k, extra=2):
    return (np.full(k + extra, -3, np.int32), np.full((k + extra, 3), -7.0),
            np.full((k + extra, 2, 3), -7.0), np.full((k + extra, 2), -7.0))


def expected(single, a_rows, b_rows, pairs, k, extra=2):
    counts, normals, points, depths = outputs(k, extra)
    total = 0
    for r, (i, j) in enumerate(pairs):
        n, nrm, pts, deps = single(*[x[i] for x in a_rows], *[x[j] for x in b_rows])
        counts[r] = n
        total += n
        if n:
            normals[r] = nrm
            points[r, :n] = pts
            depths[r, :n] = deps
    return total, (counts, normals, points, depths)


@pytest.mark.parametrize("fname", sorted(BATCHES))
@pytest.mark.parametrize("aligned", [True, False], ids=["aligned", "pairs"])
def test_batch_equals_single_calls_for_every_thread_count(fname, aligned):
    sname, bkind = BATCHES[fname]
    rng = np.random.default_rng(21)
    m = 3000
    bodies = scene(rng, m)
    a_rows, b_rows = bodies["capsule"], bodies[bkind]
    if aligned:
        pairs = None
        index = [(k, k) for k in range(m)]
    else:
        pairs = rng.integers(0, m, (2 * m, 2)).astype(np.int64)
        pairs[::5] = pairs[::5, ::-1]
        index = [tuple(p) for p in pairs]
    total, want = expected(getattr(native, sname), a_rows, b_rows, index, len(index))
    assert 0 < int((want[0] > 0).sum()) < len(index)
    for threads in (1, 2, 3, 4, 8, None):
        got = outputs(len(index))
        n = getattr(native, fname)(*a_rows, *b_rows, *got, pairs=pairs, threads=threads)
        assert n == total
        for g, w in zip(got, want):
            assert bits(g) == bits(w), (fname, threads)


@pytest.mark.parametrize("fname", sorted(BATCHES))
def test_batch_reference_equals_native(fname):
    sname, bkind = BATCHES[fname]
    rng = np.random.default_rng(3)
    bodies = scene(rng, 40)
    a_rows, b_rows = bodies["capsule"], bodies[bkind]
    pairs = rng.integers(0, 40, (60, 2)).astype(np.int32)
    got_n, got_c = outputs(60), outputs(60)
    a = getattr(native, fname)(*a_rows, *b_rows, *got_n, pairs=pairs, threads=2)
    b = getattr(collide, fname)(*a_rows, *b_rows, *got_c, pairs=pairs, threads=2)
    assert a == b
    for x, y in zip(got_n, got_c):
        assert bits(x) == bits(y)


@pytest.mark.parametrize("fname", sorted(BATCHES))
def test_batch_takes_readonly_inputs_and_empty_batches(fname):
    sname, bkind = BATCHES[fname]
    bodies = scene(np.random.default_rng(4), 5)
    a_rows = [readonly(x) for x in bodies["capsule"]]
    b_rows = [readonly(x) for x in bodies[bkind]]
    out = outputs(5)
    assert getattr(native, fname)(*a_rows, *b_rows, *out) == int(out[0][:5].sum())
    empty = outputs(0, 0)
    assert getattr(native, fname)(*a_rows, *b_rows, *empty,
                                  pairs=np.zeros((0, 2), np.int32)) == 0


def _bad(fname, what):
    sname, bkind = BATCHES[fname]
    bodies = scene(np.random.default_rng(6), 4)
    a_rows = list(bodies["capsule"])
    b_rows = list(bodies[bkind])
    out = list(outputs(4, 0))
    kw = {}
    if what == "float32 p0":
        a_rows[0] = a_rows[0].astype(np.float32)
    elif what == "radius shape":
        a_rows[2] = a_rows[2][:, None].copy()
    elif what == "rows disagree":
        a_rows[1] = a_rows[1][:3].copy()
    elif what == "aligned lengths differ":
        b_rows = [x[:3].copy() for x in b_rows]
    elif what == "pair out of range":
        kw["pairs"] = np.array([[0, 4]], np.int32)
    elif what == "negative pair":
        kw["pairs"] = np.array([[-1, 0]], np.int64)
    elif what == "points shape":
        out[2] = np.zeros((4, 4, 3))
    elif what == "depths shape":
        out[3] = np.zeros(4)
    elif what == "counts dtype":
        out[0] = np.zeros(4, np.int64)
    elif what == "outputs short":
        out = [x[:3].copy() for x in out]
    elif what == "outputs overlap":
        out[2] = out[1][:, None, :2]
        out[2] = np.zeros((4, 2, 3))
        out[3] = out[2][:, 0, :2]
    elif what == "output is an input":
        out[1] = a_rows[0]
    elif what == "read-only output":
        out[1] = readonly(out[1])
    elif what == "threads 0":
        kw["threads"] = 0
    elif what == "threads float":
        kw["threads"] = 2.0
    elif what == "strided input":
        a_rows[0] = np.zeros((4, 6))[:, ::2]
    return a_rows, b_rows, out, kw


BAD = [
    ("float32 p0", ValueError, "'p0'"),
    ("radius shape", ValueError, "'rc'"),
    ("rows disagree", ValueError, "same number of rows"),
    ("aligned lengths differ", ValueError, "without 'pairs'"),
    ("pair out of range", ValueError, "'pairs' row 0"),
    ("negative pair", ValueError, "'pairs' row 0"),
    ("points shape", ValueError, "'points'"),
    ("depths shape", ValueError, "'depths'"),
    ("counts dtype", ValueError, "'counts'"),
    ("outputs short", ValueError, "at least 4"),
    ("outputs overlap", ValueError, ""),
    ("output is an input", ValueError, ""),
    ("read-only output", ValueError, ""),
    ("threads 0", ValueError, "'threads'"),
    ("threads float", TypeError, "'threads'"),
    ("strided input", BufferError, ""),
]


@pytest.mark.parametrize("fname", sorted(BATCHES))
@pytest.mark.parametrize("what, exc, fragment", BAD, ids=[b[0] for b in BAD])
def test_bad_batch_input_is_refused_before_anything_is_written(fname, what, exc, fragment):
    a_rows, b_rows, out, kw = _bad(fname, what)
    if fname == "capsule_capsule_batch" and what == "radius shape":
        fragment = "'ra'"
    if fname == "capsule_capsule_batch" and what == "float32 p0":
        fragment = "'a0'"
    before = [x.copy() for x in out]
    with pytest.raises((exc, ValueError, BufferError)) as info:
        getattr(native, fname)(*a_rows, *b_rows, *out, **kw)
    assert isinstance(info.value, exc) or exc is BufferError
    assert fname in str(info.value) or fragment == ""
    assert fragment in str(info.value)
    for x, y in zip(out, before):
        if x.shape == y.shape:
            assert bits(x) == bits(y)


SINGLE_BAD = [
    ("capsule_sphere", lambda: native.capsule_sphere(O3, O3, 0.5, O3), TypeError, "'rs'"),
    ("capsule_sphere", lambda: native.capsule_sphere(O3, v(1, 2), 0.5, O3, 1.0), ValueError,
     "'p1' must have at least 3"),
    ("capsule_sphere", lambda: native.capsule_sphere(O3, O3, "a", O3, 1.0), TypeError, ""),
    ("capsule_capsule", lambda: native.capsule_capsule(O3, None, 0.5, O3, O3, 1.0), TypeError,
     "'a1'"),
    ("capsule_capsule", lambda: native.capsule_capsule(O3, O3.astype(np.float32), 0.5, O3, O3,
                                                       1.0), ValueError, "'a1'"),
    ("capsule_box", lambda: native.capsule_box(O3, O3, 0.5, O3, np.eye(2), O3), ValueError,
     "'Rb' must be at least 3 x 3"),
    ("capsule_box", lambda: native.capsule_box(O3, O3, 0.5, O3, O3, O3), ValueError, "'Rb'"),
    ("capsule_box", lambda: native.capsule_box(O3, O3, 0.5, O3, I3, O3, 1), TypeError,
     "positional"),
    ("capsule_box", lambda: native.capsule_box(O3, O3, 0.5, O3, I3, hb=O3, cb=O3), TypeError,
     "multiple values"),
]


@pytest.mark.parametrize("fname, call, exc, fragment", SINGLE_BAD)
def test_bad_single_input_is_refused(fname, call, exc, fragment):
    with pytest.raises(exc) as info:
        call()
    assert fname in str(info.value) or exc is TypeError and fragment == ""
    assert fragment in str(info.value)


def test_single_calls_take_keywords_wide_rotations_and_readonly_vectors():
    Rw = np.zeros((4, 5))
    Rw[:3, :3] = I3
    args = (v(-0.5, 0, 0.6), v(0.5, 0, 0.6), 0.2, O3, I3, v(*H))
    want = bits(native.capsule_box(*args))
    assert bits(native.capsule_box(p0=args[0], p1=args[1], rc=0.2, cb=O3, Rb=Rw,
                                   hb=readonly(args[5]))) == want
    assert bits(native.capsule_box(*args[:4], Rw, args[5])) == want


def test_functions_are_reexported():
    for name in ("capsule_sphere", "capsule_capsule", "capsule_box", "capsule_sphere_batch",
                 "capsule_capsule_batch", "capsule_box_batch"):
        assert getattr(ravo_physics, name) is getattr(native, name)
        assert name in ravo_physics.__all__


# ---- against the extended-precision reference -------------------------------------------

import extended as X  # noqa: E402  benchmarks/extended.py (pytest's pythonpath)


def _angle(u, w):
    return float(np.arctan2(X.norm(np.cross(X.ld(u), X.ld(w))), X.dot(X.ld(u), X.ld(w))))


def _check_against_reference(got, ref, touch_counts, depth_tol=1e-12, angle_tol=1e-9):
    n, normal, _, deps = got
    depth = float(ref.depth)
    if abs(depth) < 1e-9:  # within rounding of touching: either answer
        return
    assert (n > 0) == (depth > 0 or touch_counts and depth >= 0), (got, ref)
    if n == 0:
        return
    # No point deeper than the true penetration depth.
    assert max(deps) <= depth + depth_tol, (got, ref)
    if float(ref.distance) > 1e-6:
        assert max(deps) >= depth - depth_tol, (got, ref)
        assert _angle(normal, ref.normal) <= angle_tol, (got, ref)


@SETTINGS
@given(p0=vec, p1=vec, rc=radius, cs=vec, rs=radius)
def test_capsule_sphere_against_the_extended_reference(p0, p1, rc, cs, rs):
    _check_against_reference(native.capsule_sphere(p0, p1, rc, cs, rs),
                             X.capsule_sphere_ref(p0, p1, rc, cs, rs), False)


@SETTINGS
@given(a=st.one_of(st.tuples(vec, vec, vec, vec), near_parallel()), ra=radius, rb=radius)
def test_capsule_capsule_against_the_extended_reference(a, ra, rb):
    a0, a1, b0, b1 = a
    d1, d2 = a1 - a0, b1 - b0
    cross = float(np.dot(np.cross(d1, d2), np.cross(d1, d2)))
    nearly = cross <= 1e-10 * float(np.dot(d1, d1)) * float(np.dot(d2, d2))
    # Nearly parallel axes take the overlap's ends: within the tilt of the
    # deepest point, and the normal within the tilt.
    _check_against_reference(native.capsule_capsule(a0, a1, ra, b0, b1, rb),
                             X.capsule_capsule_ref(a0, a1, ra, b0, b1, rb), False,
                             depth_tol=1e-5 if nearly else 1e-12,
                             angle_tol=1e-4 if nearly else 1e-9)


@SETTINGS
@given(args=capsule_near_box())
def test_capsule_box_against_the_extended_reference(args):
    # Lying on a face, the normal is the face's: up to 1e-6 rad from the true
    # direction (CAPSULE_FACE_SINE_SQUARED).
    _check_against_reference(native.capsule_box(*args), X.capsule_box_ref(*args), True,
                             angle_tol=2e-6)


# ---- short offsets against exact rationals ---------------------------------------------
#
# Closest points 1e-9 to 1e-3 of the size apart: the long-double reference
# itself is off by about 1e-19 of the size there, so the true offset is
# computed in exact rationals from the float64 inputs.

from fractions import Fraction as Q  # noqa: E402


def _exact_offset(kind, args):
    """The exact offset from A's closest point to B's, for the pairs below
    (whose closest points are interior to the axes named)."""
    f = [[Q(float(c)) for c in x] for x in args]

    def sub(p, q):
        return [a - b for a, b in zip(p, q)]

    def dot(p, q):
        return sum(a * b for a, b in zip(p, q))

    def along(p, t, d):
        return [a + t * b for a, b in zip(p, d)]

    if kind == "capsule_sphere":
        p0, p1, x = f
        d = sub(p1, p0)
        return sub(x, along(p0, dot(sub(x, p0), d) / dot(d, d), d))
    a0, a1, b0, b1 = f
    d1, d2, r = sub(a1, a0), sub(b1, b0), sub(a0, b0)
    if kind == "b's end beside a":
        return sub(b0, along(a0, dot(sub(b0, a0), d1) / dot(d1, d1), d1))
    aa, bb, e, c, g = dot(d1, d1), dot(d1, d2), dot(d2, d2), dot(d1, r), dot(d2, r)
    den = aa * e - bb * bb
    s = (bb * g - c * e) / den
    t = (aa * g - bb * c) / den
    return sub(along(b0, t, d2), along(a0, s, d1))


def short_offset_pairs(kind, seed):
    """Pairs of size about 10 whose closest points are 1e-9 to 1e-3 of the
    size apart: a sphere centre beside the axis, crossing axes, and B's axis
    starting beside A's and leaving at a right angle."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(40):
        a0 = rng.uniform(-10, 10, 3)
        d = rng.normal(size=3)
        d *= rng.uniform(5, 20) / np.linalg.norm(d)
        side = np.cross(d, rng.normal(size=3))
        side /= np.linalg.norm(side)
        gap = 10.0 ** rng.uniform(-9, -3) * 10.0
        mid = a0 + rng.uniform(0.1, 0.9) * d
        if kind == "capsule_sphere":
            out.append((a0, a0 + d, mid + gap * side))
        elif kind == "crossing":
            e = np.cross(d, side)
            e = (e / np.linalg.norm(e) + rng.uniform(-2, 2) * d / np.linalg.norm(d)) * rng.uniform(3, 9)
            b0 = mid + gap * side - rng.uniform(0.2, 0.8) * e
            out.append((a0, a0 + d, b0, b0 + e))
        else:
            b0 = mid + gap * side
            out.append((a0, a0 + d, b0, b0 + rng.uniform(1, 5) * side))
    return out


@pytest.mark.parametrize("module", [native, collide], ids=["native", "reference"])
@pytest.mark.parametrize("kind", ["capsule_sphere", "crossing", "b's end beside a"])
def test_short_offsets_give_the_normal_and_depth_of_the_exact_offset(module, kind):
    ra, rb = 0.25, 0.5
    for args in short_offset_pairs(kind, sum(map(ord, kind))):
        args = tuple(np.ascontiguousarray(x, dtype=np.float64) for x in args)
        if kind == "capsule_sphere":
            got = module.capsule_sphere(args[0], args[1], ra, args[2], rb)
        else:
            got = module.capsule_capsule(args[0], args[1], ra, args[2], args[3], rb)
        w = _exact_offset(kind, args)
        dist = math.sqrt(float(sum(c * c for c in w)))
        u = np.array([float(c) for c in w])
        n, normal, _, deps = got
        assert n == 1, (kind, args, got)
        assert _angle(normal, u) <= 1e-13, (kind, args, got, _angle(normal, u))
        assert abs(deps[0] - ((ra + rb) - dist)) <= 1e-14 * 10.0, (kind, args, got)


def test_error_free_sum_and_product_are_exact():
    # The twin's two-sum and Dekker product (the native ones give the same
    # bits through the cases above): hi + lo is the exact sum or product.
    rng = np.random.default_rng(21)
    xs = rng.normal(size=400) * 10.0 ** rng.integers(-30, 30, 400)
    for a, b in zip(xs[::2], xs[1::2]):
        a, b = float(a), float(b)
        s, e = collide._two_sum(a, b)
        assert Q(s) + Q(e) == Q(a) + Q(b), (a, b)
        p, e = collide._two_product(a, b)
        assert Q(p) + Q(e) == Q(a) * Q(b), (a, b)
