"""capsule_capsule_batch in vector lanes against the scalar routine, byte for byte.

capsule_capsule_batch runs four pairs at a time in AVX2 lanes where the
processor has them (src/native/lanes/capsule_lanes_avx2.cpp); pairs off the
lanes' path go to the scalar routine one by one. The module's internal switch
`_capsule_lanes` turns the lanes off, and the same call is compared with them
on and off in one process, every output byte, on generated pairs of every
kind the lanes treat apart: crossing axes, end caps on either axis, parallel
and nearly parallel at the threshold, touching within a few ulps, zero-length
and tiny axes, axes that cross within the direction screen, huge and tiny
scales, inputs at the lanes' magnitude bound, NaN and infinity. The outputs
start filled with a marker, so the slots a call leaves alone are compared
too; the kinds are shuffled together so that every lane position meets every
kind, and batch lengths that are not multiples of four leave short groups.
"""

from __future__ import annotations

import numpy as np
import pytest

from helpers import batch_bytes, by_profile

from ravo_physics import _capsule_native as native

LANES_HERE = native._capsule_lanes(None)
KINDS = ("crossing", "end caps", "parallel", "parallel apart", "parallel one end",
         "end to end", "nearly parallel", "touching", "degenerate", "crossing axes", "scaled",
         "bound", "nan inf", "short offsets")


def _units(rng: np.random.Generator, n: int) -> np.ndarray:
    u = rng.normal(size=(n, 3))
    return u / np.linalg.norm(u, axis=1)[:, None]


def pairs_of(kind: str, rng: np.random.Generator, n: int):
    """n pairs (a0, a1, ra, b0, b1, rb) of one kind."""
    a0 = rng.uniform(-1, 1, (n, 3))
    d = _units(rng, n) * rng.uniform(0.2, 2.0, (n, 1))
    a1 = a0 + d
    ra = rng.uniform(0.05, 0.5, n)
    rb = rng.uniform(0.05, 0.5, n)
    t = rng.uniform(-0.5, 1.5, (n, 1))
    b0 = a0 + t * d + _units(rng, n) * ((ra + rb) * rng.uniform(0.2, 1.4, n))[:, None]
    b1 = b0 + _units(rng, n) * rng.uniform(0.2, 2.0, (n, 1))
    if kind == "end caps":
        # B's axis beyond A's ends and pointing away, so both clamps are at an end
        t = np.where(rng.random((n, 1)) < 0.5, rng.uniform(-2, -1, (n, 1)), rng.uniform(2, 3, (n, 1)))
        b0 = a0 + t * d + _units(rng, n) * 0.1
        b1 = b0 + np.sign(t - 0.5) * d * rng.uniform(0.1, 1, (n, 1))
    elif kind == "parallel":
        b1 = b0 + d * rng.choice([-1.0, 0.5, 1.0, 3.0], (n, 1))
    elif kind == "parallel apart":
        # parallel, B wholly beyond one end of A along the axis: one point or none
        along = np.where(rng.random((n, 1)) < 0.5, rng.uniform(1.01, 1.6, (n, 1)),
                         rng.uniform(-1.6, -0.01, (n, 1)) - rng.uniform(0.2, 1, (n, 1)))
        side = np.cross(d, _units(rng, n))
        side *= ((ra + rb) * rng.uniform(0.1, 0.9, n) / np.linalg.norm(side, axis=1))[:, None]
        b0 = a0 + along * d + side
        b1 = b0 + d * rng.choice([-0.2, 0.2, 0.6], (n, 1))
    elif kind == "parallel one end":
        # within the parallel tolerance, tilted so that the distance crosses
        # ra + rb along the overlap: one end touches, the other does not (or,
        # a little closer, both touch)
        side = np.cross(d, _units(rng, n))
        side /= np.linalg.norm(side, axis=1)[:, None]
        tilt = side * (rng.uniform(-3e-7, 3e-7, (n, 1)) * np.linalg.norm(d, axis=1)[:, None])
        mid = a0 + rng.uniform(0.3, 0.7, (n, 1)) * d + side * ((ra + rb) * rng.choice([0.9, 1.0], n))[:, None]
        e = d * rng.uniform(0.5, 1.5, (n, 1)) + tilt
        b0 = mid - 0.5 * e
        b1 = b0 + e
    elif kind == "end to end":
        # axis-aligned, B starting exactly where A ends (an overlap of one
        # point), beside it or reversed, with coordinates exact in binary
        ax = rng.integers(0, 3, n)
        length = rng.integers(1, 4, n).astype(float)
        a0 = rng.integers(-4, 4, (n, 3)) / 4.0
        a1 = a0.copy()
        a1[np.arange(n), ax] += length
        off = np.zeros((n, 3))
        off[np.arange(n), (ax + 1) % 3] = ((ra + rb) * rng.choice([0.0, 0.5, 1.0, 1.5], n))
        b0 = np.where((rng.random(n) < 0.5)[:, None], a1, a0) + off
        b1 = b0 + np.where((rng.random(n) < 0.5)[:, None], a1 - a0, a0 - a1)
    elif kind == "nearly parallel":
        # angles around the parallel threshold (sine 1e-6)
        off = _units(rng, n) * (rng.uniform(0.5, 1.5, (n, 1)) * 10.0 ** rng.uniform(-7, -5, (n, 1)))
        b1 = b0 + (d + off * np.linalg.norm(d, axis=1)[:, None])
    elif kind == "touching":
        # closest points rb + ra apart, give or take a few ulps
        n_ = np.cross(d, b1 - b0)
        n_ /= np.linalg.norm(n_, axis=1)[:, None]
        mid = a0 + rng.uniform(0.1, 0.9, (n, 1)) * d
        off = n_ * (ra + rb)[:, None] * (1 + rng.integers(-4, 5, (n, 1)) * 2.0 ** -52)
        e = b1 - b0
        b0 = mid + off - 0.5 * e
        b1 = b0 + e
    elif kind == "degenerate":
        pick = rng.integers(0, 4, n)
        a1 = np.where((pick == 0)[:, None], a0, a1)
        b1 = np.where((pick == 1)[:, None], b0, b1)
        a1 = np.where((pick == 2)[:, None], a0 + d * 1e-160, a1)  # squared length underflows
        b1 = np.where((pick == 3)[:, None], b0 + _units(rng, n) * 1e-9, b1)
    elif kind == "crossing axes":
        # closest points within and around the direction screen (1e-9)
        n_ = np.cross(d, b1 - b0)
        n_ /= np.linalg.norm(n_, axis=1)[:, None]
        mid = a0 + rng.uniform(0.1, 0.9, (n, 1)) * d
        gap = rng.choice([0.0, 0.99e-9, 1e-9, 1.004e-9, 1.006e-9, 1.01e-9, 2e-9], (n, 1))
        e = b1 - b0
        b0 = mid + n_ * gap - rng.uniform(0.1, 0.9, (n, 1)) * e
        b1 = b0 + e
    elif kind == "scaled":
        s = (10.0 ** rng.choice([-150, -100, -20, -5, 5, 20, 29, 35, 75], n))[:, None]
        a0, a1, b0, b1 = a0 * s, a1 * s, b0 * s, b1 * s
        ra, rb = ra * s[:, 0], rb * s[:, 0]
    elif kind == "bound":
        # coordinates at and next to the lanes' magnitude bound 2^100
        edge = 2.0 ** 100 * np.array([1 - 2.0 ** -53, 1.0, 1 + 2.0 ** -52])
        for arr in (a0, a1, b0, b1):
            arr[rng.random(n) < 0.3, rng.integers(0, 3)] = rng.choice(edge) * rng.choice([-1, 1])
        ra[rng.random(n) < 0.2] = rng.choice(edge)
    elif kind == "nan inf":
        bad = np.array([np.nan, np.inf, -np.inf])
        for arr in (a0, a1, b0, b1):
            mask = rng.random((n, 3)) < 0.08
            arr[mask] = rng.choice(bad, mask.sum())
        ra[rng.random(n) < 0.05] = np.nan
        rb[rng.random(n) < 0.05] = np.inf
    elif kind == "short offsets":
        # closest points short against the coordinates, where the scalar
        # routine recomputes their offset, and around that bound (a squared
        # share of 1e-4 of the size): crossing axes, B's axis starting beside
        # A's and leaving at a right angle, and parallel axes side by side
        n_ = np.cross(d, b1 - b0)
        n_ /= np.linalg.norm(n_, axis=1)[:, None]
        mid = a0 + rng.uniform(0.1, 0.9, (n, 1)) * d
        size = np.sqrt((a0 * a0).sum(1) + (a1 * a1).sum(1) + 2 * (mid * mid).sum(1))[:, None]
        gap = size * rng.choice([1e-9, 1e-6, 1e-3, 0.0099, 0.01, 0.0101, 0.02], (n, 1))
        e = b1 - b0
        way = rng.integers(0, 3, (n, 1))
        b0 = np.where(way == 0, mid + n_ * gap - rng.uniform(0.1, 0.9, (n, 1)) * e, mid + n_ * gap)
        b1 = b0 + np.where(way == 0, e, np.where(way == 1, n_ * rng.uniform(0.2, 2.0, (n, 1)),
                                                  d * rng.choice([-1.0, 0.5, 1.0], (n, 1))))
    c = np.ascontiguousarray
    return [c(x, dtype=np.float64) for x in (a0, a1, ra, b0, b1, rb)]


def mixed(rng: np.random.Generator, n: int):
    """n pairs of every kind together, shuffled."""
    parts = [pairs_of(k, rng, n) for k in KINDS]
    order = rng.permutation(n * len(KINDS))
    return [np.concatenate([p[q] for p in parts])[order].copy() for q in range(6)]


def run(arrays, on: bool, pairs=None, threads=1):
    return batch_bytes(native.capsule_capsule_batch, native._capsule_lanes, on, arrays,
                       pairs=pairs, threads=threads)


needs_lanes = pytest.mark.skipif(not LANES_HERE, reason="no AVX2 lanes on this processor or build")


@needs_lanes
@pytest.mark.parametrize("seed", range(by_profile(3, 12)))
def test_lanes_give_the_scalar_bytes_on_every_kind(seed):
    rng = np.random.default_rng(seed)
    arrays = mixed(rng, by_profile(200, 2000))
    on, off = run(arrays, True), run(arrays, False)
    assert on[0] == off[0]
    np.testing.assert_array_equal(on[1], off[1])
    assert on[2:] == off[2:]
    # over threads, blocks of the pool ending in a short group
    odd = [x[:-1] for x in arrays]
    on, off = run(odd, True, threads=3), run(odd, False, threads=1)
    np.testing.assert_array_equal(on[1], off[1])
    assert on[2:] == off[2:]


@needs_lanes
@pytest.mark.parametrize("kind", KINDS)
def test_each_kind_alone_and_every_path_taken(kind):
    """One kind per call, so a fault on one kind is not hidden by the others'
    counts; each kind's batch has contacts and misses (the touching and
    degenerate kinds included)."""
    rng = np.random.default_rng(sum(map(ord, kind)))
    arrays = pairs_of(kind, rng, 400)
    on, off = run(arrays, True), run(arrays, False)
    np.testing.assert_array_equal(on[1], off[1])
    assert on[2:] == off[2:]
    if kind not in ("nan inf", "scaled", "bound", "end caps"):
        assert 0 < on[0] < 2 * 400, kind
    if kind in ("parallel", "parallel one end", "short offsets"):
        assert {1, 2} <= set(on[1].tolist()), kind


@needs_lanes
@pytest.mark.parametrize("k", [1, 2, 3, 5, 7])
@pytest.mark.parametrize("threads", [1, 3])
def test_short_groups_pairs_and_threads(k, threads):
    """Batches that end in a short group, pair indices (a group then gathers
    rows that are not consecutive, some of them twice), and several threads:
    the scalar bytes."""
    rng = np.random.default_rng(k)
    arrays = mixed(rng, 3)
    m = len(arrays[0])
    pairs = rng.integers(0, m, (k * 5, 2)).astype(np.int64)
    on = run(arrays, True, pairs=pairs, threads=threads)
    off = run(arrays, False, pairs=pairs, threads=threads)
    assert on[2:] == off[2:] and on[0] == off[0]
    np.testing.assert_array_equal(on[1], off[1])
    sub = [a[:k] for a in arrays]
    on, off = run(sub, True, threads=threads), run(sub, False, threads=threads)
    assert on[2:] == off[2:] and on[0] == off[0]


def test_switch_reports_and_refuses():
    before = native._capsule_lanes(None)
    assert native._capsule_lanes(False) is before
    assert native._capsule_lanes(None) is False
    assert native._capsule_lanes(True) is False
    assert native._capsule_lanes(None) is LANES_HERE
    native._capsule_lanes(before)
    with pytest.raises(TypeError, match="must be bool or None"):
        native._capsule_lanes(1)


def _closest_at_b_start(k: float, m: float, h: float):
    """Axes at right angles whose common perpendicular meets B exactly at its
    start: B's parameter has a numerator of exactly 0, so neither clamp of it
    may act, and A's parameter is the lines' own rather than A's closest to
    B's start (the two differ in the last bit for these sizes)."""
    a0 = np.array([0.1, 0.2, 0.0])
    a1 = a0 + np.array([3 * m, 4 * m, 0.0])
    d1 = a1 - a0
    b0 = np.array([a0[0] + k * d1[0], a0[1] + k * d1[1], a0[2] + h])
    b1 = b0 + np.array([-4.0, 3.0, 0.0])
    return a0, a1, 0.2, b0, b1, 0.3


AT_B_START = [(0.13, 1.1, 0.3), (0.2, 1.1, 0.1), (0.61, 0.7, 0.3), (0.61, 1.7, 0.25),
              (0.1, 0.9, 0.25)]


def test_closest_point_exactly_at_b_start_keeps_the_lines_parameter():
    from ravo_physics import collide

    cases = [_closest_at_b_start(*c) for c in AT_B_START]
    arrays = [np.array([c[q] for c in cases], dtype=float) for q in range(6)]
    on, off = run(arrays, True), run(arrays, False)
    np.testing.assert_array_equal(on[1], off[1])
    assert on[2:] == off[2:]
    normals = np.frombuffer(on[2]).reshape(-1, 3)
    points = np.frombuffer(on[3]).reshape(-1, 2, 3)
    for row, case in enumerate(cases):
        single = native.capsule_capsule(*case)
        twin = collide.capsule_capsule(*case)
        assert single == twin, row
        count, normal, pts, _ = twin
        assert count == 1 and on[1][row] == 1
        assert tuple(normals[row]) == normal and tuple(points[row, 0]) == pts[0], row


# ---- capsule against sphere ------------------------------------------------------

SPHERE_KINDS = ("beside", "end caps", "touching", "on the axis", "near the axis", "short offsets",
                "zero length", "scaled", "bound", "nan inf")


def sphere_pairs_of(kind: str, rng: np.random.Generator, n: int):
    """n capsule-sphere pairs (p0, p1, rc, cs, rs) of one kind."""
    p0 = rng.uniform(-1, 1, (n, 3))
    d = _units(rng, n) * rng.uniform(0.2, 2.0, (n, 1))
    p1 = p0 + d
    rc = rng.uniform(0.05, 0.5, n)
    rs = rng.uniform(0.05, 0.5, n)
    side = np.cross(d, _units(rng, n))
    side /= np.linalg.norm(side, axis=1)[:, None]
    t = rng.uniform(0.02, 0.98, (n, 1))
    gap = ((rc + rs) * rng.uniform(0.2, 1.4, n))[:, None]
    cs = p0 + t * d + side * gap
    if kind == "end caps":
        # beyond either end, along the axis or off it: the closest point an end
        t = np.where(rng.random((n, 1)) < 0.5, rng.uniform(-0.6, 0.0, (n, 1)),
                     rng.uniform(1.0, 1.6, (n, 1)))
        t[rng.random(n) < 0.2] = rng.choice([0.0, 1.0])
        cs = p0 + t * d + side * gap * rng.choice([0.0, 0.5, 1.0], (n, 1))
    elif kind == "touching":
        # the centre ra + rb from the axis, give or take a few ulps
        cs = p0 + t * d + side * ((rc + rs)[:, None] * (1 + rng.integers(-4, 5, (n, 1)) * 2.0 ** -52))
    elif kind == "on the axis":
        # exactly on an axis along a coordinate (the fixed normal), and on
        # the axis's line beyond its ends
        ax = rng.integers(0, 3, n)
        p0 = rng.integers(-4, 4, (n, 3)) / 4.0
        p1 = p0.copy()
        p1[np.arange(n), ax] += rng.integers(1, 4, n)
        cs = p0 + rng.choice([-0.5, 0.0, 0.25, 0.5, 1.0, 1.5], (n, 1)) * (p1 - p0)
    elif kind == "near the axis":
        # within and around the direction screen (1e-9)
        cs = p0 + t * d + side * rng.choice([0.0, 0.99e-9, 1e-9, 1.004e-9, 1.006e-9, 1.01e-9,
                                             2e-9], (n, 1))
    elif kind == "short offsets":
        # offsets short against the axis and its closest point, around the
        # bound where the scalar routine recomputes them (a squared share of
        # 1e-4 of the size), inside the axis and at its ends
        far = rng.uniform(-40, 40, (n, 3))
        p0, p1 = p0 + far, p1 + far
        q = p0 + t * d
        size = np.sqrt((d * d).sum(1) + (q * q).sum(1))[:, None]
        share = rng.choice([1e-9, 1e-6, 1e-3, 0.0099, 0.01, 0.0101, 0.02], (n, 1))
        at_end = rng.random(n) < 0.3
        q[at_end] = np.where((rng.random(at_end.sum()) < 0.5)[:, None], p0[at_end], p1[at_end])
        cs = q + side * size * share
        rc = rc * size[:, 0] * 0.01
        rs = rs * size[:, 0] * 0.01
    elif kind == "zero length":
        pick = rng.integers(0, 3, n)
        p1 = np.where((pick == 0)[:, None], p0, p1)
        p1 = np.where((pick == 1)[:, None], p0 + d * 1e-160, p1)  # squared length underflows
        cs = np.where((pick == 2)[:, None], p0, cs)
    elif kind == "scaled":
        s = (10.0 ** rng.choice([-150, -100, -20, -5, 5, 20, 29, 35, 75], n))[:, None]
        p0, p1, cs = p0 * s, p1 * s, cs * s
        rc, rs = rc * s[:, 0], rs * s[:, 0]
    elif kind == "bound":
        edge = 2.0 ** 100 * np.array([1 - 2.0 ** -53, 1.0, 1 + 2.0 ** -52])
        for arr in (p0, p1, cs):
            arr[rng.random(n) < 0.3, rng.integers(0, 3)] = rng.choice(edge) * rng.choice([-1, 1])
        rc[rng.random(n) < 0.2] = rng.choice(edge)
    elif kind == "nan inf":
        bad = np.array([np.nan, np.inf, -np.inf])
        for arr in (p0, p1, cs):
            mask = rng.random((n, 3)) < 0.08
            arr[mask] = rng.choice(bad, mask.sum())
        rc[rng.random(n) < 0.05] = np.nan
        rs[rng.random(n) < 0.05] = np.inf
    c = np.ascontiguousarray
    return [c(x, dtype=np.float64) for x in (p0, p1, rc, cs, rs)]


def sphere_run(arrays, on: bool, pairs=None, threads=1):
    return batch_bytes(native.capsule_sphere_batch, native._capsule_lanes, on, arrays,
                       pairs=pairs, threads=threads)


@needs_lanes
@pytest.mark.parametrize("kind", SPHERE_KINDS)
def test_capsule_sphere_lanes_give_the_scalar_bytes(kind):
    """Each kind alone (with contacts and misses where the kind has both),
    then all kinds shuffled together so that every lane meets every kind,
    with a short last group, pair indices and threads."""
    rng = np.random.default_rng(sum(map(ord, kind)) + 1)
    arrays = sphere_pairs_of(kind, rng, 400)
    on, off = sphere_run(arrays, True), sphere_run(arrays, False)
    assert on[0] == off[0]
    np.testing.assert_array_equal(on[1], off[1])
    assert on[2:] == off[2:]
    if kind in ("beside", "end caps", "touching", "zero length", "short offsets"):
        assert 0 < on[0] < 400, kind
    parts = [sphere_pairs_of(k, rng, 25) for k in SPHERE_KINDS]
    order = rng.permutation(25 * len(SPHERE_KINDS))[:-1]
    mixed_ = [np.concatenate([p[q] for p in parts])[order].copy() for q in range(5)]
    pairs = rng.integers(0, len(order), (203, 2)).astype(np.int64)
    for kw in ({}, {"threads": 3}, {"pairs": pairs, "threads": 2}):
        on, off = sphere_run(mixed_, True, **kw), sphere_run(mixed_, False, **kw)
        np.testing.assert_array_equal(on[1], off[1])
        assert on[2:] == off[2:] and on[0] == off[0]


def test_capsule_sphere_batch_is_the_single_pair_function():
    """Lanes on: every pair of the mixed kinds against capsule_sphere itself
    (a fault shared by the lanes and the batch's scalar path shows here)."""
    rng = np.random.default_rng(21)
    parts = [sphere_pairs_of(k, rng, 12) for k in SPHERE_KINDS]
    arrays = [np.concatenate([p[q] for p in parts]) for q in range(5)]
    total, counts, normals, points, depths = sphere_run(arrays, True)
    normals = np.frombuffer(normals).reshape(-1, 3)
    points = np.frombuffer(points).reshape(-1, 2, 3)
    depths = np.frombuffer(depths).reshape(-1, 2)
    for k in range(len(counts)):
        n, normal, pts, dep = native.capsule_sphere(*(x[k] for x in arrays))
        assert counts[k] == n, k
        if n:
            assert normals[k].tobytes() == np.array(normal).tobytes(), k
            assert points[k, :1].tobytes() == np.array(pts).reshape(1, 3).tobytes(), k
            assert depths[k, :1].tobytes() == np.array(dep).tobytes(), k
