"""sphere_sphere and sphere_box on worked cases, signs of zeros included."""

import math

import numpy as np
import pytest

from ravo_physics import sphere_box, sphere_sphere

from helpers import bits, random_rotation, v

NAN = float("nan")
R2 = math.sqrt(2.0)


MISS = (0, (0.0, 0.0, 0.0), [], [])


@pytest.mark.parametrize(
    "ca, ra, cb, rb, expected",
    [
        pytest.param(v(0, 0, 0), 1.0, v(3, 0, 0), 1.5, MISS, id="apart"),
        pytest.param(v(0, 0, 0), 1.0, v(2, 0, 0), 1.0, MISS, id="touching-is-apart"),
        pytest.param(v(0, 0, 0), -1.0, v(0, 0, 0), 0.5, MISS, id="negative-radius-sum"),
        pytest.param(v(0, 0, 0), 1.0, v(2, 0, 0), 1.5,
                     (1, (1.0, 0.0, 0.0), [(0.75, 0.0, 0.0)], [0.5]), id="overlap"),
        pytest.param(v(2, 0, 0), 1.5, v(0, 0, 0), 1.0,
                     (1, (-1.0, 0.0, 0.0), [(0.75, 0.0, 0.0)], [0.5]), id="swapped"),
        pytest.param(v(1, 2, 3), 1.0, v(1, 2, 3), 0.5,
                     (1, (0.0, 1.0, 0.0), [(1.0, 2.25, 3.0)], [1.5]), id="coincident"),
        pytest.param(v(0, 0, 0), 1.0, v(0, 0, 4), 4.0,
                     (1, (0.0, 0.0, 1.0), [(0.0, 0.0, 0.5)], [1.0]), id="along-z"),
    ],
)
def test_sphere_sphere_exact(ca, ra, cb, rb, expected):
    assert bits(sphere_sphere(ca, ra, cb, rb)) == bits(expected)


def test_sphere_sphere_near_coincident_centres_take_the_fallback_normal():
    count, normal, points, depths = sphere_sphere(v(0, 0, 0), 1.0, v(5e-10, 0, 0), 1.0)
    assert (count, bits(normal)) == (1, bits((0.0, 1.0, 0.0)))
    assert depths == [pytest.approx(2.0 - 5e-10, rel=0, abs=1e-15)]
    assert points[0][0] == 0.0 and points[0][2] == 0.0
    assert points[0][1] == pytest.approx(2.5e-10, rel=1e-6)


def test_sphere_sphere_huge_separation_does_not_overflow():
    # the sum of squares overflows; the length is recovered without it
    count, normal, points, depths = sphere_sphere(v(0, 0, 0), 1e201, v(1e200, 0, 0), 1e201)
    assert (count, bits(normal)) == (1, bits((1.0, 0.0, 0.0)))
    assert depths[0] == pytest.approx(1.9e201, rel=1e-15)
    assert points[0][0] == pytest.approx(5e199, rel=1e-13)  # after cancellation


def test_sphere_sphere_nan_reports_a_contact_with_the_fallback_normal():
    count, normal, points, depths = sphere_sphere(v(NAN, 0, 0), 1.0, v(0, 0, 0), 1.0)
    assert (count, bits(normal)) == (1, bits((0.0, 1.0, 0.0)))
    assert math.isnan(depths[0]) and math.isnan(points[0][1])


def test_no_contact_results_share_the_cached_normal_but_not_the_lists():
    first = sphere_sphere(v(0, 0, 0), 1.0, v(3, 0, 0), 1.0)
    second = sphere_box(v(5, 0, 0), 1.0, v(0, 0, 0), np.eye(3), v(1, 1, 1))
    assert first == second == MISS
    assert first[1] is second[1]
    assert first[2] is not second[2] and first[3] is not second[3]
    hit = sphere_sphere(v(0, 0, 0), 1.0, v(1, 0, 0), 1.0)
    assert hit[1] is not sphere_sphere(v(0, 0, 0), 1.0, v(1, 0, 0), 1.0)[1]


EYE = np.eye(3)
UNIT = v(1, 1, 1)
ORIGIN = v(0, 0, 0)
QUARTER_Z = np.array([[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]])


@pytest.mark.parametrize(
    "cs, rs, cb, Rb, hb, expected",
    [
        pytest.param(v(2.5, 0, 0), 1.0, ORIGIN, EYE, UNIT, MISS, id="apart"),
        pytest.param(v(1.5, 0, 0), 1.0, ORIGIN, EYE, UNIT,
                     (1, (-1.0, -0.0, -0.0), [(1.0, 0.0, 0.0)], [0.5]), id="face"),
        pytest.param(v(2, 0, 0), 1.0, ORIGIN, EYE, UNIT,
                     (1, (-1.0, -0.0, -0.0), [(1.0, 0.0, 0.0)], [0.0]), id="touching-is-contact"),
        pytest.param(v(2, 2, 0), 1.5, ORIGIN, EYE, UNIT,
                     (1, (-(1 / R2), -(1 / R2), -0.0), [(1.0, 1.0, 0.0)], [1.5 - R2]), id="edge"),
        pytest.param(v(0.5, 0.2, 0), 0.1, ORIGIN, EYE, UNIT,
                     (1, (-1.0, -0.0, -0.0), [(0.5, 0.2, 0.0)], [0.6]), id="inside"),
        pytest.param(v(-0.5, 0, 0), 0.25, ORIGIN, EYE, UNIT,
                     (1, (1.0, -0.0, -0.0), [(-0.5, 0.0, 0.0)], [0.75]), id="inside-negative-side"),
        pytest.param(v(0, 0, 0), 0.25, ORIGIN, EYE, UNIT,
                     (1, (-1.0, -0.0, -0.0), [(0.0, 0.0, 0.0)], [1.25]), id="centre-tie-axis-0"),
        pytest.param(v(0, 0.5, -0.5), 0.1, ORIGIN, EYE, UNIT,
                     (1, (-0.0, -1.0, -0.0), [(0.0, 0.5, -0.5)], [0.6]), id="tie-axis-1-over-2"),
        pytest.param(v(0, 0, 0), 0.5, ORIGIN, EYE, v(0, 0, 0),
                     (1, (-1.0, -0.0, -0.0), [(0.0, 0.0, 0.0)], [0.5]), id="point-box"),
        pytest.param(v(0, 2.5, 0), 1.0, ORIGIN, QUARTER_Z, v(2, 1, 1),
                     (1, (-0.0, -1.0, -0.0), [(0.0, 2.0, 0.0)], [0.5]), id="rotated"),
        pytest.param(v(11.5, 20, 30), 1.0, v(10, 20, 30), EYE, UNIT,
                     (1, (-1.0, -0.0, -0.0), [(11.0, 20.0, 30.0)], [0.5]), id="offset-box"),
    ],
)
def test_sphere_box_exact(cs, rs, cb, Rb, hb, expected):
    assert bits(sphere_box(cs, rs, cb, Rb, hb)) == bits(expected)


def test_sphere_box_just_outside_the_face_is_continuous():
    # within 1e-9 of the face the nearest face is used, beyond it the nearest point
    near = sphere_box(v(1 + 5e-10, 0, 0), 1.0, ORIGIN, EYE, UNIT)
    far = sphere_box(v(1 + 2e-9, 0, 0), 1.0, ORIGIN, EYE, UNIT)
    for count, normal, points, depths in (near, far):
        assert (count, bits(normal), bits(points)) == (
            1, bits((-1.0, -0.0, -0.0)), bits([(1.0, 0.0, 0.0)]))
    assert near[3][0] == pytest.approx(1 - 5e-10, rel=0, abs=1e-15)
    assert far[3][0] == pytest.approx(1 - 2e-9, rel=0, abs=1e-15)


@pytest.mark.parametrize("seed", range(3))
def test_sphere_box_normal_points_from_sphere_into_box(seed):
    rng = np.random.default_rng(seed)
    for _ in range(200):
        Rb = random_rotation(rng)
        cb, hb = rng.normal(size=3), rng.uniform(0.1, 2.0, size=3)
        cs = cb + Rb @ (hb * rng.uniform(-2.0, 2.0, size=3))
        rs = rng.uniform(0.05, 1.5)
        count, normal, points, depths = sphere_box(cs, rs, cb, Rb, hb)
        local = Rb.T @ (cs - cb)
        outside = np.any(np.abs(local) > hb)
        gap = np.linalg.norm(local - np.clip(local, -hb, hb))
        if gap > rs + 1e-12:
            assert count == 0
            continue
        if gap < rs - 1e-12:
            assert count == 1
        if count == 0:
            continue
        n, p = np.array(normal), np.array(points[0])
        assert abs(np.linalg.norm(n) - 1.0) < 1e-12
        assert depths[0] >= -1e-12
        # the point lies on or in the box, and the normal leads into the box
        assert np.all(np.abs(Rb.T @ (p - cb)) <= hb + 1e-9)
        if outside and gap > 1e-6:
            # along the line from the centre to the nearest box point
            assert np.allclose(cs + n * gap, p, atol=1e-9)
            assert depths[0] == pytest.approx(rs - gap, abs=1e-9)
        elif not outside:
            # out through the nearest face: the centre moves by the face distance
            face_gap = np.min(hb - np.abs(local))
            assert depths[0] == pytest.approx(rs + face_gap, abs=1e-9)
            assert np.all(np.abs(Rb.T @ (cs - n * face_gap - cb)) <= hb + 1e-9)
