"""The exact capsule-triangle contact (capsule_triangle_exact): hand cases, the
native module against its twin bit for bit, contact flags against the exact
rational answer, depths and normals against the extended-precision reference,
invariance under scaling, degenerate triangles and refused inputs."""

from __future__ import annotations

import math

import numpy as np
import pytest

import extended as X  # benchmarks/extended.py (pytest's pythonpath)
from helpers import THOROUGH, bits, readonly, v
from ravo_physics import _mesh_native as native
from ravo_physics import capsule_triangles, collide

import capsule_cases as CC

N = 400 if THOROUGH else 60

TRI = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])
exact = native.capsule_triangle_exact


# ---- hand cases -------------------------------------------------------------------

HAND = [
    # (p0, p1, radius, normal, point, depth): dyadic inputs with exact answers
    ("upright over the face", (0.25, 0.25, 0.5), (0.25, 0.25, 2.0), 1.0,
     (0.0, 0.0, 1.0), (0.25, 0.25, 0.0), 0.5),
    ("below the face", (0.25, 0.25, -0.5), (0.25, 0.25, -2.0), 1.0,
     (0.0, 0.0, -1.0), (0.25, 0.25, 0.0), 0.5),
    ("upper end nearer", (0.25, 0.25, 3.0), (0.25, 0.25, 0.25), 0.5,
     (0.0, 0.0, 1.0), (0.25, 0.25, 0.0), 0.25),
    ("beside edge 0, parallel to it", (0.25, -0.5, 0.0), (0.75, -0.5, 0.0), 1.0,
     (0.0, -1.0, 0.0), (0.25, 0.0, 0.0), 0.5),
    ("beyond vertex 0 on the line of edge 0", (-0.5, 0.0, 0.0), (-2.0, 0.0, 0.0), 1.0,
     (-1.0, 0.0, 0.0), (0.0, 0.0, 0.0), 0.5),
    ("lying over the face, ends outside", (-1.0, 0.25, 0.5), (2.0, 0.25, 0.5), 1.0,
     (0.0, 0.0, 1.0), None, 0.5),
    ("crossing edge 1 above it", (1.0, 1.0, 0.5), (0.0, 0.0, 0.5), 1.0,
     (0.0, 0.0, 1.0), None, 0.5),
    ("a point capsule (sphere) over the face", (0.25, 0.5, 0.25), (0.25, 0.5, 0.25), 0.5,
     (0.0, 0.0, 1.0), (0.25, 0.5, 0.0), 0.25),
]


@pytest.mark.parametrize("name,p0,p1,r,normal,point,depth", HAND, ids=[h[0] for h in HAND])
def test_hand_cases(name, p0, p1, r, normal, point, depth):
    for fn in (exact, collide.capsule_triangle_exact):
        n, nrm, pts, deps = fn(v(*p0), v(*p1), r, TRI)
        assert n == 1, name
        assert nrm == normal and deps == [depth], (name, nrm, deps)
        if point is not None:
            assert pts == [point], (name, pts)


def test_just_outside_and_exactly_touching_give_nothing():
    for h in (1.0, 1.5):
        assert exact(v(0.25, 0.25, h), v(0.25, 0.25, 3.0), 1.0, TRI)[0] == 0
    assert exact(v(0.25, 0.25, math.nextafter(1.0, 0.0)), v(0.25, 0.25, 3.0), 1.0, TRI)[0] == 1


# The axis crosses the interior but both end points' feet are outside: the old
# routine misses these; the exact one always reports, by least overlap.
PIERCING = [
    ((-1.75, 0.25, -2.0), (2.25, 0.25, 2.0)),
    ((0.25, -1.75, -2.0), (0.25, 2.25, 2.0)),
    ((-3.0, -3.0, -1.0), (3.5, 3.5, 1.0)),
]


@pytest.mark.parametrize("p0,p1", PIERCING)
@pytest.mark.parametrize("r", [0.0, 1e-9, 0.05])
def test_piercing_with_feet_outside_always_gives_the_least_overlap(p0, p1, r):
    ref = X.capsule_triangle(v(*p0)[None], v(*p1)[None], np.array([r]), TRI[0][None],
                             TRI[1][None], TRI[2][None])
    assert ref.pierces[0]
    n, nrm, pts, deps = exact(v(*p0), v(*p1), r, TRI)
    assert n == 1
    assert abs(deps[0] - float(ref.depth[0])) <= 1e-15
    assert float(X.angle_deg(np.array(nrm), ref.normal[0].astype(float))) < 1e-10
    assert pts[0][2] == 0.0  # where the axis crosses the plane


# ---- degenerate and sliver triangles ----------------------------------------------

DEGENERATE = [
    ("collinear", [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [2.0, 0.0, 0.0]]),
    ("two equal vertices", [[0.0, 0.0, 0.0], [2.0, 0.0, 0.0], [2.0, 0.0, 0.0]]),
    ("a point", [[1.0, 0.0, 0.0], [1.0, 0.0, 0.0], [1.0, 0.0, 0.0]]),
]


@pytest.mark.parametrize("name,tri", DEGENERATE, ids=[d[0] for d in DEGENERATE])
def test_degenerate_triangles_are_their_segment_or_point(name, tri):
    tri = np.array(tri)
    lo, hi = tri[np.argmin(tri[:, 0])], tri[np.argmax(tri[:, 0])]
    rng = np.random.default_rng(3)
    for _ in range(50):
        p0 = rng.uniform(-1, 3, size=3)
        p1 = p0 + rng.normal(size=3)
        r = 0.8
        d2, meets = X.segment_triangle_exact(p0, p1, lo, hi, hi)
        n, nrm, pts, deps = exact(p0, p1, r, tri)
        dist = math.sqrt(d2)
        if abs(dist - r) < 1e-12:
            continue
        assert n == (1 if dist < r else 0), (name, p0, p1)
        if n and not meets:
            assert abs(deps[0] - (r - dist)) < 1e-14
            assert abs(np.linalg.norm(nrm) - 1) < 1e-15


def test_a_reached_sliver_gives_a_contact_that_the_old_routine_skips():
    tri = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.5, 1e-10, 0.0]])
    p0, p1 = v(0.5, 0.0, 0.25), v(0.5, 0.0, 2.0)
    hit = np.zeros(1, np.uint8)
    out = np.zeros((1, 3)), np.zeros((1, 3)), np.zeros(1)
    capsule_triangles(p0, p1, 0.5, tri[None], hit, *out)
    assert hit[0] == 0
    n, nrm, _, deps = exact(p0, p1, 0.5, tri)
    assert n == 1 and abs(deps[0] - 0.25) < 1e-15 and abs(nrm[2] - 1.0) < 1e-12


# ---- random cases by category -----------------------------------------------------

def all_cases(scale: float = 1.0, n: int = N, seed: int = 5):
    rng = np.random.default_rng(seed)
    return [(kind, c) for kind in CC.CATEGORIES for c in CC.cases(rng, n, kind, scale)]


@pytest.mark.parametrize("kind", CC.CATEGORIES)
def test_native_equals_the_twin_bit_for_bit(kind):
    rng = np.random.default_rng(11)
    for p0, p1, r, tri in CC.cases(rng, N, kind):
        assert bits(exact(p0, p1, r, tri)) == bits(
            collide.capsule_triangle_exact(p0, p1, r, tri)), (kind, p0, p1, r, tri)


@pytest.mark.parametrize("kind", CC.CATEGORIES)
def test_flags_equal_the_exact_rational_answer(kind):
    rng = np.random.default_rng(17)
    for p0, p1, r, tri in CC.cases(rng, N, kind):
        d2, meets = X.segment_triangle_exact(p0, p1, *tri)
        dist = math.sqrt(d2)
        if not meets and abs(dist - r) <= 1e-12:
            continue  # within rounding of touching
        want = 1 if (meets or dist < r) else 0
        assert exact(p0, p1, r, tri)[0] == want, (kind, p0, p1, r, tri, dist, meets)


@pytest.mark.parametrize("kind", CC.CATEGORIES)
def test_depth_and_normal_equal_the_extended_reference(kind):
    rng = np.random.default_rng(23)
    cs = CC.cases(rng, N, kind)
    ref = X.capsule_triangle(*(np.array([c[i] for c in cs]) for i in (0, 1, 2)),
                             *(np.array([c[3][k] for c in cs]) for k in range(3)))
    for i, (p0, p1, r, tri) in enumerate(cs):
        n, nrm, _, deps = exact(p0, p1, r, tri)
        if n == 0 or ref.pierces[i] or ref.distance[i] == 0:
            continue
        tol = 1e-10 if kind == "slivers" else 1e-14
        assert abs(deps[0] - float(ref.depth[i])) <= tol, (kind, i, deps[0], ref.depth[i])
        if float(ref.distance[i]) > 1e-3:
            angle = math.radians(float(X.angle_deg(np.array(nrm), ref.normal[i])))
            assert angle <= (1e-7 if kind == "slivers" else 1e-12), (kind, i, angle)


@pytest.mark.parametrize("k", [-10, 10, -30])
def test_scaling_by_a_power_of_two_scales_every_result_exactly(k):
    s = 2.0 ** k
    for kind, (p0, p1, r, tri) in all_cases(n=max(N // 3, 10), seed=29):
        a = exact(p0, p1, r, tri)
        b = exact(p0 * s, p1 * s, r * s, tri * s)
        assert b[0] == a[0] and bits(b[1]) == bits(a[1]), kind
        assert bits(b[2]) == bits([tuple(x * s for x in p) for p in a[2]]), kind
        assert bits(b[3]) == bits([d * s for d in a[3]]), kind


def test_both_windings_give_the_same_contact_off_the_plane():
    rng = np.random.default_rng(31)
    for kind in ("upright", "lying", "edges and vertices"):
        for p0, p1, r, tri in CC.cases(rng, N, kind):
            a = exact(p0, p1, r, tri)
            b = exact(p0, p1, r, tri[::-1].copy())
            assert a[0] == b[0]
            if a[0]:
                assert np.allclose(a[1], b[1], rtol=0, atol=1e-12)
                assert abs(a[3][0] - b[3][0]) < 1e-14


# ---- refused inputs -----------------------------------------------------------------

BAD = [
    (lambda a: a.__setitem__(2, "x"), TypeError, "real number"),
    (lambda a: a.__setitem__(3, TRI[:2]), ValueError, "(3, 3)"),
    (lambda a: a.__setitem__(3, TRI.astype(np.float32)), ValueError, "float64"),
    (lambda a: a.__setitem__(0, v(1.0, 2.0)), ValueError, "(3,)"),
    (lambda a: a.__setitem__(1, None), TypeError, "None"),
    (lambda a: a.__setitem__(3, np.asfortranarray(np.arange(9.0).reshape(3, 3))),
     Exception, "contiguous"),
]


@pytest.mark.parametrize("change,exc,words", BAD)
def test_bad_arguments_are_refused(change, exc, words):
    args = [v(0.0, 0.0, 0.5), v(0.0, 0.0, 1.0), 1.0, TRI.copy()]
    change(args)
    with pytest.raises(exc, match=words.replace("(", r"\(").replace(")", r"\)")):
        exact(*args)


def test_keywords_and_read_only_inputs():
    a = exact(readonly(v(0.25, 0.25, 0.5)), readonly(v(0.25, 0.25, 2.0)), 1.0, readonly(TRI))
    b = exact(cp0=v(0.25, 0.25, 0.5), cp1=v(0.25, 0.25, 2.0), radius=1.0, tri=TRI)
    assert bits(a) == bits(b)
    assert exact(v(0, 0, 0.5), v(0, 0, 1.0), -1.0, TRI) == (0, (0.0, 0.0, 0.0), [], [])
    assert exact(v(0, 0, 0.5), v(0, 0, 1.0), math.nan, TRI)[0] == 0
