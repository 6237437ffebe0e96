"""Sphere against one triangle and box against one triangle: hand cases by
region, the native routines against their twins in collide.py bit for bit,
exact scaling, slivers, and depths against the extended-precision reference
(benchmarks/extended.py)."""

from __future__ import annotations

import math

import numpy as np
import pytest

import extended as X  # benchmarks/extended.py (pytest's pythonpath)
from helpers import THOROUGH, bits, random_rotation, rot_x, rot_z
from ravo_physics import _mesh_native as native
from ravo_physics import collide

N = 3000 if THOROUGH else 300

TRI = np.array([[0.0, 0.0, 0.0], [2.0, 0.0, 0.0], [0.0, 2.0, 0.0]])
UP = np.array([0.0, 0.0, 1.0])


def both(name, *args):
    """The native result, after checking that the twin gives the same bits."""
    got = getattr(native, name)(*args)
    assert bits(got) == bits(getattr(collide, name)(*args)), (name, args)
    return got


# ---- sphere ---------------------------------------------------------------------

# (centre, expected closest triangle point): every region of the triangle.
SPHERE_REGIONS = {
    "interior above": ([0.5, 0.5, 0.3], [0.5, 0.5, 0.0]),
    "interior below": ([0.5, 0.5, -0.3], [0.5, 0.5, 0.0]),
    "edge v0-v1": ([1.0, -0.3, 0.2], [1.0, 0.0, 0.0]),
    "edge v1-v2": ([1.3, 1.3, 0.1], [1.0, 1.0, 0.0]),
    "edge v2-v0": ([-0.4, 1.0, -0.1], [0.0, 1.0, 0.0]),
    "vertex v0": ([-0.3, -0.3, 0.2], [0.0, 0.0, 0.0]),
    "vertex v1": ([2.4, -0.2, 0.0], [2.0, 0.0, 0.0]),
    "vertex v2": ([-0.1, 2.3, 0.3], [0.0, 2.0, 0.0]),
}


@pytest.mark.parametrize("region", SPHERE_REGIONS)
def test_sphere_contact_in_every_region(region):
    c, q = (np.array(x) for x in SPHERE_REGIONS[region])
    dist = float(np.linalg.norm(c - q))
    r = dist + 0.25
    n, normal, points, depths = both("sphere_triangle", c, r, TRI)
    assert n == 1
    np.testing.assert_allclose(points[0], q, atol=1e-15)
    np.testing.assert_allclose(normal, (c - q) / dist, atol=1e-15)
    assert depths[0] == pytest.approx(0.25, abs=1e-15)
    # Just out of reach, and exactly touching, are no contact.
    assert both("sphere_triangle", c, dist * (1 - 1e-12), TRI)[0] == 0


def test_sphere_touching_a_face_exactly_is_no_contact():
    assert both("sphere_triangle", np.array([0.5, 0.5, 0.25]), 0.25, TRI)[0] == 0


@pytest.mark.parametrize("z", [0.0, -0.0])
def test_centre_on_the_plane_inside_takes_the_winding_normal(z):
    for tri in (TRI, TRI[::-1].copy()):
        winding = np.cross(tri[1] - tri[0], tri[2] - tri[0])
        n, normal, points, depths = both("sphere_triangle", np.array([0.5, 0.5, z]), 0.5, tri)
        assert n == 1 and depths == [0.5]
        assert list(normal) == list(winding / np.linalg.norm(winding))


@pytest.mark.parametrize("kind", ["collinear", "coincident two", "point"])
def test_sphere_on_a_degenerate_triangle_meets_its_segment_or_point(kind):
    a, b = np.array([0.0, 0.0, 0.0]), np.array([2.0, 0.0, 0.0])
    tri = {"collinear": [a, b, (a + b) / 2], "coincident two": [a, b, b],
           "point": [a, a, a]}[kind]
    tri = np.array(tri)
    c = np.array([0.7, 0.3, 0.4])
    q = X.closest_on_segment(c, tri[0], tri[1]).astype(np.float64)
    n, normal, points, depths = both("sphere_triangle", c, 1.0, tri)
    assert n == 1
    np.testing.assert_allclose(points[0], q, atol=1e-15)
    assert depths[0] == pytest.approx(1.0 - np.linalg.norm(c - q), abs=1e-15)


def test_sphere_depths_and_normals_match_the_extended_reference():
    rng = np.random.default_rng(23)
    worst_d = worst_n = 0.0
    seen = 0
    for _ in range(N):
        tri = rng.uniform(-1, 1, (3, 3))
        c = rng.uniform(-1, 1, 3)
        r = rng.uniform(0.05, 1.0)
        n, normal, points, depths = both("sphere_triangle", c, r, tri)
        d, nr, _ = X.sphere_triangle(c[None], r, tri[None, 0], tri[None, 1], tri[None, 2])
        assert n == (d[0] > 0) or abs(d[0]) < 1e-12
        if n and np.all(np.isfinite(nr)):
            seen += 1
            worst_d = max(worst_d, abs(float(d[0]) - depths[0]))
            worst_n = max(worst_n, float(np.linalg.norm(np.asarray(normal) - nr[0])))
    assert seen > N // 10
    assert worst_d < 1e-14 and worst_n < 1e-9, (worst_d, worst_n)


# ---- box ----------------------------------------------------------------------------

BIG = np.array([[-5.0, -5.0, 0.0], [5.0, -5.0, 0.0], [0.0, 5.0, 0.0]])
HALF = np.array([0.2, 0.3, 0.4])


def test_box_resting_on_a_large_triangle_gives_its_four_corners():
    c = np.array([0.1, -0.2, 0.4 - 0.01])
    n, normal, points, depths = both("box_triangle", c, np.eye(3), HALF, BIG)
    assert n == 4 and list(normal) == [0.0, 0.0, 1.0]
    assert depths == pytest.approx([0.01] * 4, abs=1e-15)
    corners = {(c[0] + sx * HALF[0], c[1] + sy * HALF[1]) for sx in (1, -1) for sy in (1, -1)}
    assert {(round(p[0], 12), round(p[1], 12)) for p in points} == \
        {(round(x, 12), round(y, 12)) for x, y in corners}
    assert all(p[2] == 0.0 for p in points)


def test_small_triangle_under_a_box_face_gives_its_vertices():
    tri = np.array([[0.0, 0.0, 0.0], [0.1, 0.0, 0.0], [0.0, 0.1, 0.0]])
    c = np.array([0.0, 0.0, HALF[2] - 0.02])
    n, normal, points, depths = both("box_triangle", c, np.eye(3), HALF, tri)
    assert n == 3 and list(normal) == [0.0, 0.0, 1.0]
    np.testing.assert_allclose(points, tri, atol=1e-15)
    assert depths == pytest.approx([0.02] * 3, abs=1e-15)


def test_box_from_below_is_pushed_down():
    c = np.array([0.0, 0.0, -(HALF[2] - 0.01)])
    n, normal, _, depths = both("box_triangle", c, np.eye(3), HALF, BIG)
    assert n == 4 and normal[2] == -1.0 and max(depths) == pytest.approx(0.01, abs=1e-15)


def test_box_on_an_edge_gives_the_edge_segment():
    R = rot_x(math.pi / 4)
    h = np.array([0.2, 0.2, 0.2])
    c = np.array([0.0, 0.0, 0.2 * math.sqrt(2) - 0.01])
    n, normal, points, depths = both("box_triangle", c, R, h, BIG)
    assert n == 2
    np.testing.assert_allclose(normal, UP, atol=1e-15)
    np.testing.assert_allclose(sorted(p[0] for p in points), [-0.2, 0.2], atol=1e-15)
    assert depths == pytest.approx([0.01, 0.01], abs=1e-15)


def test_box_edge_across_a_triangle_edge_is_an_edge_contact():
    # A triangle standing in x = 0 with its top edge along y, and the box's
    # lower edge along x crossing it from above.
    tri = np.array([[0.0, -1.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, -1.0]])
    R = rot_x(math.pi / 4)
    h = np.array([0.5, 0.2, 0.2])
    c = np.array([0.0, 0.3, 0.2 * math.sqrt(2) - 0.01])
    n, normal, points, depths = both("box_triangle", c, R, h, tri)
    assert n == 1
    ref = X.box_triangle_depth(c[None], R[None], h[None], *(tri[None, k] for k in range(3)))
    assert ref.axis[0] >= 4  # the reference agrees that an edge cross wins
    assert depths[0] == pytest.approx(float(ref.depth[0]), abs=1e-15)
    np.testing.assert_allclose(normal, ref.normal[0].astype(float), atol=1e-15)
    assert points[0][0] == pytest.approx(0.0, abs=1e-15)


def test_separated_box_and_touching_box_give_nothing():
    assert both("box_triangle", np.array([0.0, 0.0, 0.5]), np.eye(3), HALF, BIG)[0] == 0
    assert both("box_triangle", np.array([0.0, 0.0, 0.4]), np.eye(3), HALF, BIG)[0] == 0


@pytest.mark.parametrize("kind", ["collinear", "coincident", "point", "nearly flat"])
def test_box_on_a_sliver_is_not_skipped(kind):
    a, b = np.array([-1.0, 0.05, 0.0]), np.array([1.0, 0.05, 0.0])
    third = {"collinear": (a + b) / 2, "coincident": b, "point": a,
             "nearly flat": (a + b) / 2 + np.array([0.0, 1e-13, 0.0])}[kind]
    if kind == "point":
        a = third = np.array([0.1, 0.05, 0.0])
    tri = np.array([a, b if kind != "point" else a, third])
    c = np.array([0.0, 0.0, HALF[2] - 0.03])
    n, normal, points, depths = both("box_triangle", c, np.eye(3), HALF, tri)
    assert n >= 1 and list(normal) == [0.0, 0.0, 1.0]
    assert max(depths) == pytest.approx(0.03, abs=1e-15)


def _random_box_case(rng):
    tri = rng.uniform(-1, 1, (3, 3))
    R = random_rotation(rng)
    h = rng.uniform(0.05, 0.8, 3)
    c = rng.uniform(-0.8, 0.8, 3)
    return c, R, h, tri


def test_box_depth_is_the_extended_least_overlap():
    rng = np.random.default_rng(7)
    hits = 0
    worst = 0.0
    for _ in range(N):
        c, R, h, tri = _random_box_case(rng)
        n, normal, points, depths = both("box_triangle", c, R, h, tri)
        ref = X.box_triangle_depth(c[None], R[None], h[None], *(tri[None, k] for k in range(3)))
        exact = float(ref.depth[0])
        if abs(exact) < 1e-12:
            continue
        assert (n > 0) == (exact > 0)
        if n == 0:
            continue
        hits += 1
        size = math.sqrt(max(float(np.sum((tri[i] - tri[j]) ** 2))
                             for i, j in ((0, 1), (1, 2), (2, 0)))) + float(h.sum())
        # The deepest point never exceeds the least overlap; an edge contact's
        # one point carries it, and a face contact's deepest point reaches it
        # when the clip keeps that point. The overlap itself is the reference's,
        # up to the margin that favours face axes.
        assert max(depths) <= exact + 1e-12 * size
        np.testing.assert_allclose(np.dot(normal, ref.normal[0].astype(float)), 1.0,
                                   atol=1e-9)
        worst = max(worst, abs(exact - max(depths)) / size)
    assert hits > N // 10


@pytest.mark.parametrize("scale", [2.0 ** -10, 2.0 ** 10])
def test_results_scale_exactly_by_powers_of_two(scale):
    # Every tolerance is relative to the shapes' size, so scaling all inputs
    # by a power of two scales every result by it, bit for bit.
    rng = np.random.default_rng(11)
    for _ in range(N // 3):
        c, R, h, tri = _random_box_case(rng)
        n, normal, points, depths = native.box_triangle(c, R, h, tri)
        m = native.box_triangle(c * scale, R, h * scale, tri * scale)
        assert bits(m) == bits((n, normal, [tuple(scale * x for x in p) for p in points],
                                [d * scale for d in depths]))
        r = float(h[0])
        s1 = native.sphere_triangle(c, r, tri)
        s2 = native.sphere_triangle(c * scale, r * scale, tri * scale)
        assert bits(s2) == bits((s1[0], s1[1], [tuple(scale * x for x in p) for p in s1[2]],
                                 [d * scale for d in s1[3]]))


@pytest.mark.parametrize("seed", range(3))
def test_native_and_twin_agree_on_random_and_turned_cases(seed):
    rng = np.random.default_rng(100 + seed)
    for i in range(N):
        c, R, h, tri = _random_box_case(rng)
        if i % 4 == 0:  # grid-like: flat triangle, box turned about z
            tri[:, 2] = 0.0
            R = rot_z(rng.uniform(0, 2 * math.pi))
        if i % 9 == 0:
            tri[2] = tri[0] + rng.uniform(-1, 2) * (tri[1] - tri[0])
        both("box_triangle", c, R, h, tri)
        both("sphere_triangle", c, float(h[1]), tri)


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_non_finite_input_gives_no_contact_and_agrees(value):
    for k in range(9):
        tri = BIG.copy()
        tri.flat[k] = value
        # A NaN is no contact; an infinite vertex only has to agree (the mesh
        # refuses both).
        n = both("box_triangle", np.array([0.0, 0.0, 0.3]), np.eye(3), HALF, tri)[0]
        assert n == 0 or not math.isnan(value)
        both("sphere_triangle", np.array([0.0, 0.0, 0.3]), 0.5, tri)
    both("sphere_triangle", np.array([0.0, value, 0.3]), 0.5, BIG)
    both("box_triangle", np.array([0.0, 0.0, 0.3]), np.eye(3), np.array([0.2, value, 0.3]), BIG)


@pytest.mark.parametrize("name,args,message", [
    ("sphere_triangle", (np.zeros(3), 1.0, np.zeros((2, 3))), "shape"),
    ("sphere_triangle", (np.zeros(2), 1.0, np.zeros((3, 3))), "shape"),
    ("sphere_triangle", (np.zeros(3), "1", np.zeros((3, 3))), "real number|float"),
    ("box_triangle", (np.zeros(3), np.eye(3).astype(np.float32), np.ones(3), np.zeros((3, 3))),
     "float64"),
    ("box_triangle", (np.zeros(3), np.eye(3), np.ones(3), np.zeros((3, 3), np.int64)),
     "float64"),
])
def test_single_calls_refuse_wrong_input(name, args, message):
    with pytest.raises((TypeError, ValueError), match=message):
        getattr(native, name)(*args)
