"""capsule_box_batch in vector lanes against the scalar routine, byte for byte.

capsule_box_batch takes up to sixteen pairs at a time through AVX2 lanes
where the processor has them (src/native/lanes/capsule_lanes_avx2.cpp): the
box frame and the miss screen four pairs at a time, then the closest point of
the axis for the pairs past the screen gathered four at a time (its end test,
then its search over the breaks for the pairs whose answer is not an end),
each branch of the scalar code a choice by mask; a pair that may touch goes on
in the scalar code from its closest point, and a pair with a NaN or infinite
input or an axis of zero length goes to the scalar routine whole. Pairs of
different kinds next to one another therefore share lanes in ever new
combinations, which the shuffled batches below exercise. The module's switch `_capsule_lanes`
turns the lanes off, and the same call is compared with them on and off in one
process, every output byte, on pairs of every kind the lanes choose between:
misses beyond a face and around the screen's margin, the closest point at an
end, inside the box, crossing a face plane exactly at a break of the slope
(a zero slope there), lying on a face and along an edge (two points), standing
on a face, touching within ulps, tiny and huge scales (where the length takes
hypot), negative half-extents, NaN and infinity. The outputs start filled
with a marker, so the slots a call leaves alone are compared too.
"""

from __future__ import annotations

import numpy as np
import pytest

from capsule_pair_cases import SEED, capsule_box_cases
from golden import _Draws
from helpers import batch_bytes, by_profile, random_rotation

from ravo_physics import _capsule_native as native

LANES_HERE = native._capsule_lanes(None)
KINDS = ("anywhere", "lying", "along edge", "through", "inside", "standing", "end caps",
         "screen margin", "touching", "exact breaks", "axis aligned", "degenerate", "scaled",
         "negative extents", "nan inf")


def _units(rng: np.random.Generator, n: int) -> np.ndarray:
    u = rng.normal(size=(n, 3))
    return u / np.linalg.norm(u, axis=1)[:, None]


def _rotations(rng: np.random.Generator, n: int, exact: bool) -> np.ndarray:
    if exact:  # axis permutations with signs: every product exact
        out = np.zeros((n, 3, 3))
        for i in range(n):
            perm = rng.permutation(3)
            out[i, np.arange(3), perm] = rng.choice([-1.0, 1.0], 3)
        return out
    return np.array([random_rotation(rng) for _ in range(n)])


def pairs_of(kind: str, rng: np.random.Generator, n: int):
    """n pairs (p0, p1, rc, cb, Rb, hb) of one kind, built in the box frame."""
    exact = kind in ("exact breaks", "touching", "axis aligned")
    R = _rotations(rng, n, exact)
    h = rng.uniform(0.2, 1.0, (n, 3))
    cb = rng.uniform(-1, 1, (n, 3))
    rc = rng.uniform(0.05, 0.5, n)
    rows = np.arange(n)
    ax = rng.integers(0, 3, n)
    side = rng.choice([-1.0, 1.0], n)
    l0 = rng.uniform(-1.5, 1.5, (n, 3)) * (h + 0.5)
    l1 = l0 + _units(rng, n) * rng.uniform(0.2, 2.0, (n, 1))
    if kind == "lying":
        # on a face, a little deep or a hair tilted, sometimes past the edges
        height = h[rows, ax] + rc * rng.choice([0.5, 0.9, 0.999, 1.0 - 1e-12], n)
        along = (ax + rng.integers(1, 3, n)) % 3
        l0[rows, ax] = side * height
        l1 = l0.copy()
        l1[rows, along] += rng.choice([-1.0, 1.0], n) * rng.uniform(0.2, 2.5, n)
        l1[rows, ax] += side * rng.choice([0.0, 0.0, 1e-13, 1e-9, 1e-6, 0.05], n) * rc
    elif kind == "along edge":
        # parallel to a box edge, off both faces that meet there
        e = ax
        j1, j2 = (e + 1) % 3, (e + 2) % 3
        off = rc[:, None] * rng.uniform(0.1, 0.7, (n, 2))
        for j, o in ((j1, off[:, 0]), (j2, off[:, 1])):
            s = rng.choice([-1.0, 1.0], n)
            l0[rows, j] = s * (h[rows, j] + o)
        l1 = l0.copy()
        l0[rows, e] = rng.uniform(-2, 1, n) * h[rows, e]
        l1[rows, e] = l0[rows, e] + rng.uniform(0.2, 3, n) * h[rows, e]
        l1[rows, j1] += rng.choice([0.0, 1e-12, 1e-7], n)
    elif kind == "through":
        l0 = rng.uniform(-0.9, 0.9, (n, 3)) * h
        l1 = l0 + _units(rng, n) * rng.uniform(0.5, 3.0, (n, 1))
    elif kind == "inside":
        l0 = rng.uniform(-0.9, 0.9, (n, 3)) * h
        l1 = rng.uniform(-0.9, 0.9, (n, 3)) * h
    elif kind == "standing":
        l0 = rng.uniform(-0.9, 0.9, (n, 3)) * h
        l0[rows, ax] = side * (h[rows, ax] + rng.uniform(-0.2, 0.3, n))
        l1 = l0.copy()
        l1[rows, ax] += side * rng.uniform(0.0, 1.5, n)
    elif kind == "end caps":
        # pointing away from the box beyond a corner region: an end is closest
        u = _units(rng, n)
        l0 = np.sign(u) * (h + rc[:, None] * rng.uniform(0.0, 1.6, (n, 1)) / np.sqrt(3))
        l1 = l0 + np.abs(u) * np.sign(l0) * rng.uniform(0.2, 2, (n, 1))
    elif kind == "screen margin":
        # the whole axis just beyond a face plane: around radius + 1e-9 and
        # the screen's relative margin of 1e-12
        size = np.abs(rc) + (np.abs(l0) + np.abs(l1)).sum(axis=1) + np.abs(h).sum(axis=1)
        gap = (np.maximum(rc, 1e-9) + size * rng.choice([0.0, 0.5e-12, 1e-12, 2e-12, 1e-11], n)
               * rng.choice([-1.0, 1.0], n))
        l0[rows, ax] = side * (h[rows, ax] + gap)
        l1[rows, ax] = side * (h[rows, ax] + gap * rng.choice([1.0, 1.0 + 1e-15, 1.5], n))
    elif kind == "touching":
        # lying at the height of the radius, exact in binary, give or take ulps
        h = rng.integers(1, 8, (n, 3)) / 4.0
        rc = rng.integers(1, 4, n) / 8.0
        l0 = rng.integers(-6, 7, (n, 3)) / 4.0
        height = (h[rows, ax] + rc) * (1 + rng.integers(-2, 3, n) * 2.0 ** -52)
        l0[rows, ax] = side * height
        l1 = l0.copy()
        l1[rows, (ax + 1) % 3] += rng.integers(1, 8, n) / 4.0
    elif kind == "exact breaks":
        # coordinates on a grid of 1/8: breaks land on the face planes exactly
        # and the slope there is often exactly zero
        h = rng.integers(1, 5, (n, 3)) / 4.0
        cb = rng.integers(-4, 5, (n, 3)) / 8.0
        rc = rng.integers(0, 4, n) / 8.0
        l0 = rng.integers(-12, 13, (n, 3)) / 8.0
        l1 = rng.integers(-12, 13, (n, 3)) / 8.0
    elif kind == "axis aligned":
        # along a box axis past the box, beside one face: the other two
        # coordinates stay fixed (no breaks on their axes), one of them
        # within the box's extent and the other just beyond it
        e = ax
        j1, j2 = (e + 1) % 3, (e + 2) % 3
        l0[rows, e] = -h[rows, e] - rng.integers(0, 9, n) / 8.0
        l1 = l0.copy()
        l1[rows, e] = h[rows, e] + rng.integers(0, 9, n) / 8.0
        inside = rng.uniform(-1, 1, n) * h[rows, j1]
        beside = side * (h[rows, j2] + rc * rng.uniform(0.2, 1.5, n))
        for arr in (l0, l1):
            arr[rows, j1] = inside
            arr[rows, j2] = beside
        swap = rng.random(n) < 0.5
        l0[swap], l1[swap] = l1[swap].copy(), l0[swap].copy()
    elif kind == "degenerate":
        pick = rng.integers(0, 4, n)
        l1 = np.where((pick == 0)[:, None], l0, l1)
        l1 = np.where((pick == 1)[:, None], l0 + _units(rng, n) * 1e-160, l1)  # length underflows
        l1 = np.where((pick == 2)[:, None], l0 + _units(rng, n) * 1e-9, l1)
        rc = np.where(pick == 3, 0.0, rc)
    elif kind == "scaled":
        # pairs of the other kinds, scaled: tiny and huge squared lengths (the
        # hypot range), products that overflow (slopes of inf - inf)
        base = [pairs_of(k, rng, n) for k in ("anywhere", "lying", "along edge", "end caps")]
        pick = rng.integers(0, len(base), n)
        p0, p1, rc, cb, R, h = [np.choose(pick[:, None, None] if base[0][q].ndim == 3 else
                                          (pick[:, None] if base[0][q].ndim == 2 else pick),
                                          [b[q] for b in base]) for q in range(6)]
        s = 10.0 ** rng.choice([-160, -150, -100, -20, 20, 100, 145, 150, 160, 200], n)
        s3 = s[:, None]
        return [np.ascontiguousarray(x, dtype=np.float64)
                for x in (p0 * s3, p1 * s3, rc * s, cb * s3, R, h * s3)]
    elif kind == "negative extents":
        h = h * np.where(rng.random((n, 3)) < 0.3, rng.choice([-1.0, 0.0, -0.0], (n, 3)), 1.0)
    p0 = cb + np.einsum("kij,kj->ki", R, l0)
    p1 = cb + np.einsum("kij,kj->ki", R, l1)
    if kind == "nan inf":
        bad = np.array([np.nan, np.inf, -np.inf])
        for arr in (p0, p1, cb, h):
            mask = rng.random((n, 3)) < 0.06
            arr[mask] = rng.choice(bad, mask.sum())
        R.reshape(n, 9)[rng.random((n, 9)) < 0.02] = np.nan
        rc[rng.random(n) < 0.05] = rng.choice(bad)
    c = np.ascontiguousarray
    return [c(x, dtype=np.float64) for x in (p0, p1, rc, cb, R, h)]


# Counts each kind's batch must show: its misses, its one-point and its
# two-point contacts.
EXPECTED_COUNTS = {"anywhere": {0, 1, 2}, "lying": {0, 2}, "along edge": {0, 2}, "through": {1},
                   "inside": {1}, "standing": {0, 1}, "end caps": {0, 1},
                   "screen margin": {0, 2}, "touching": {2}, "exact breaks": {0, 1, 2},
                   "axis aligned": {0, 2}, "scaled": {0, 1, 2}}


def mixed(rng: np.random.Generator, n: int):
    """n pairs of every kind together, shuffled, so that every kind meets
    every lane position and every neighbour."""
    parts = [pairs_of(k, rng, n) for k in KINDS]
    order = rng.permutation(n * len(KINDS))
    return [np.concatenate([p[q] for p in parts])[order].copy() for q in range(6)]


def golden_arrays(scale: int):
    """The capsule digest's seeded capsule_box cases (random poses, lying and
    standing on faces, through the box, zero-length axes, special values) as
    batch rows."""
    rows = [args for _, args in capsule_box_cases(_Draws(SEED + 1), 800 * scale)]
    return [np.array([r[q] for r in rows], dtype=np.float64) for q in range(6)]


def run(arrays, on: bool, pairs=None, threads=1):
    return batch_bytes(native.capsule_box_batch, native._capsule_lanes, on, arrays,
                       pairs=pairs, threads=threads)


def same(on, off):
    assert on[0] == off[0]
    np.testing.assert_array_equal(on[1], off[1])
    assert on[2:] == off[2:]


needs_lanes = pytest.mark.skipif(not LANES_HERE, reason="no AVX2 lanes on this processor or build")


@needs_lanes
@pytest.mark.parametrize("seed", range(by_profile(3, 12)))
def test_lanes_give_the_scalar_bytes_on_every_kind(seed):
    rng = np.random.default_rng(seed)
    arrays = mixed(rng, by_profile(150, 1500))
    same(run(arrays, True), run(arrays, False))
    # over threads, blocks of the pool ending in a short group
    odd = [x[:-3] for x in arrays]
    same(run(odd, True, threads=3), run(odd, False, threads=1))


@needs_lanes
@pytest.mark.parametrize("kind", KINDS)
def test_each_kind_alone_and_its_paths_taken(kind):
    """One kind per call, so a fault on one kind is not hidden by the others'
    counts; the kinds built to give contacts and misses give both, and those
    built for two points give two points."""
    rng = np.random.default_rng(sum(map(ord, kind)))
    arrays = pairs_of(kind, rng, 400)
    on = run(arrays, True)
    same(on, run(arrays, False))
    counts = set(on[1].tolist())
    assert EXPECTED_COUNTS.get(kind, set()) <= counts, (kind, counts)
    if kind in ("through", "inside"):
        assert 0 not in counts, (kind, counts)


@needs_lanes
def test_seeded_digest_cases_through_the_lanes_are_the_single_calls():
    arrays = golden_arrays(by_profile(1, 5))
    on = run(arrays, True)
    same(on, run(arrays, False))
    normals = np.frombuffer(on[2]).reshape(-1, 3)
    points = np.frombuffer(on[3]).reshape(-1, 2, 3)
    depths = np.frombuffer(on[4]).reshape(-1, 2)
    for row in range(len(arrays[0])):
        n, normal, pts, deps = native.capsule_box(*(a[row] for a in arrays[:2]), float(arrays[2][row]),
                                                  *(a[row] for a in arrays[3:]))
        assert on[1][row] == n, row
        if n:
            assert normals[row].tobytes() == np.array(normal).tobytes(), row
            assert points[row, :n].tobytes() == np.array(pts).tobytes(), row
            assert depths[row, :n].tobytes() == np.array(deps).tobytes(), row


@needs_lanes
@pytest.mark.parametrize("k", [1, 2, 3, 5, 7])
@pytest.mark.parametrize("threads", [1, 3])
def test_short_groups_pairs_and_threads(k, threads):
    """Batches that end in a short group, pair indices (a group then gathers
    rows that are not consecutive, some of them twice), several threads."""
    rng = np.random.default_rng(k)
    arrays = mixed(rng, 3)
    m = len(arrays[0])
    pairs = rng.integers(0, m, (k * 5, 2)).astype(np.int64)
    same(run(arrays, True, pairs=pairs, threads=threads),
         run(arrays, False, pairs=pairs, threads=threads))
    sub = [a[:k] for a in arrays]
    same(run(sub, True, threads=threads), run(sub, False, threads=threads))
