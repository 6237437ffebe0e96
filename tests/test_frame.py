"""Bounding boxes from poses, the broad phase, the packed narrow phase and the frame calls.

The broad phase is checked against a NumPy brute force over every pair of
boxes (the exact set and its order), the packed calls against the rows of the
batch functions that have contacts (bit for bit), and the frame calls against
the three steps run one after the other.
"""

from __future__ import annotations

import copy
import pickle
from fractions import Fraction

import numpy as np
import pytest

import ravo_physics as rp
from helpers import THOROUGH, assert_names, readonly, random_rotation, switched

SENTINEL = -12345.0
THREADS = [1, 2, 3, 8]

# ---- scenes ------------------------------------------------------------------------


def lattice_boxes(n: int, seed: int, spacing: float = 0.75, jitter: float = 0.1):
    """Boxes 0.2 to 1 in size at random orientations on a jittered cubic lattice."""
    rng = np.random.default_rng(seed)
    m = max(1, int(np.ceil(n ** (1.0 / 3.0))))
    grid = np.stack(np.meshgrid(*[np.arange(m)] * 3, indexing="ij"), -1).reshape(-1, 3)[:n]
    c = grid * spacing + rng.uniform(-jitter, jitter, (n, 3))
    R = np.array([random_rotation(rng) for _ in range(n)]).reshape(n, 3, 3)
    h = rng.uniform(0.1, 0.5, (n, 3))
    return np.ascontiguousarray(c), np.ascontiguousarray(R), h


def random_bounds(n: int, seed: int, kind: str):
    rng = np.random.default_rng(seed)
    if kind == "uniform":
        lo = rng.uniform(0.0, 10.0, (n, 3))
        hi = lo + rng.uniform(0.0, 2.0, (n, 3))
    elif kind == "touching":
        # Unit cells of an integer grid: neighbours share a face, an edge or a
        # corner exactly, and closed intervals count them as overlapping.
        lo = rng.integers(0, 5, (n, 3)).astype(float)
        hi = lo + 1.0
    elif kind == "duplicates":
        base_lo = rng.uniform(0.0, 4.0, (max(1, n // 4), 3))
        base_hi = base_lo + rng.uniform(0.0, 1.0, base_lo.shape)
        pick = rng.integers(0, len(base_lo), n)
        lo, hi = base_lo[pick], base_hi[pick]
    elif kind == "points":
        # Zero-size boxes, many at the same place.
        lo = rng.integers(0, 3, (n, 3)).astype(float) * 0.5
        hi = lo.copy()
    elif kind == "flat":
        # Everything in one plane, huge and tiny extents mixed.
        lo = rng.uniform(-1e6, 1e6, (n, 3))
        lo[:, 2] = 0.0
        hi = lo + rng.choice([0.0, 1e-300, 1e5, 1e6], (n, 3))
    elif kind == "extremes":
        # Boxes reaching the largest finite bounds beside small ones: the
        # tree's leaves of fewer than four bodies must pair with none of them
        # through their unused places.
        big = np.finfo(float).max
        lo = rng.uniform(0.0, 3.0, (n, 3))
        hi = lo + 0.5
        wide = rng.random((n, 3)) < 0.3
        lo[wide & (rng.random((n, 3)) < 0.5)] = -big
        hi[wide] = big
        whole = rng.random(n) < 0.25  # the whole finite range on every axis
        lo[whole], hi[whole] = -big, big
    else:
        raise ValueError(kind)
    return np.ascontiguousarray(lo), np.ascontiguousarray(hi)


def brute_pairs(lo, hi):
    """Every (i, j), i < j, whose closed intervals overlap on all axes, by i then j."""
    ov = np.all((lo[:, None, :] <= hi[None, :, :]) & (lo[None, :, :] <= hi[:, None, :]), axis=2)
    i, j = np.nonzero(np.triu(ov, 1))
    return np.stack([i, j], 1).astype(np.int32)


def brute_between(loa, hia, lob, hib):
    ov = np.all((loa[:, None, :] <= hib[None, :, :]) & (lob[None, :, :] <= hia[:, None, :]),
                axis=2)
    i, j = np.nonzero(ov)
    return np.stack([i, j], 1).astype(np.int32)


def pair_buffer(rows: int) -> np.ndarray:
    return np.full((rows, 2), -7, np.int32)


def box_bounds(c, R, h, margin=0.0):
    lo = np.empty((len(c), 3))
    hi = np.empty((len(c), 3))
    rp.aabb_boxes(c, R, h, lo, hi, margin=margin)
    return lo, hi


# ---- bounding boxes ------------------------------------------------------------------


def exact_box_extent(R, h, axis, margin):
    return sum(abs(Fraction(R[axis, k])) * abs(Fraction(h[k])) for k in range(3)) + Fraction(margin)


def ulp(x: float) -> Fraction:
    return Fraction(np.spacing(abs(x)))


BOX_CASES = [
    ("lattice", 1.0, 0.0),
    ("lattice", 1.0, 0.05),
    ("far", 1e12, 0.0),
    ("tiny", 1e-300, 0.0),
    ("subnormal", 1e-310, 1e-320),
    ("mixed", 1e8, 1e-3),
]


@pytest.mark.parametrize("name, scale, margin", BOX_CASES)
def test_box_bounds_contain_the_box_and_are_nearly_tight(name, scale, margin):
    rng = np.random.default_rng(len(name))
    n = 40
    c = rng.uniform(-3.0, 3.0, (n, 3)) * scale
    R = np.array([random_rotation(rng) for _ in range(n)]).reshape(n, 3, 3)
    R[:4] = np.eye(3)  # axis-aligned boxes: products exact
    h = rng.uniform(0.0, 1.0, (n, 3)) * scale
    h[4] = -h[4]  # a half-extent's sign does not matter
    lo, hi = box_bounds(c, R, h, margin)
    for i in range(n):
        for a in range(3):
            e = exact_box_extent(R[i], h[i], a, margin)
            lo_exact = Fraction(c[i, a]) - e
            hi_exact = Fraction(c[i, a]) + e
            assert Fraction(lo[i, a]) <= lo_exact and Fraction(hi[i, a]) >= hi_exact
            # No looser than 2^-49 of the extent and one unit in the last place.
            slack = e * Fraction(1, 2 ** 49) + ulp(lo[i, a]) + ulp(hi[i, a]) + Fraction(4 * 5e-324)
            assert lo_exact - Fraction(lo[i, a]) <= slack
            assert Fraction(hi[i, a]) - hi_exact <= slack


def outward_nearest(x: Fraction, down: bool) -> float:
    """The double next to x on its outer side (x itself when it is one)."""
    f = float(x)
    if down:
        while Fraction(f) > x:
            f = float(np.nextafter(f, -np.inf))
    else:
        while Fraction(f) < x:
            f = float(np.nextafter(f, np.inf))
    return f


@pytest.mark.parametrize("scale", [1.0, 1e-5, 1e15, 1e-305])
def test_sphere_and_capsule_bounds_are_the_tightest_outward(scale):
    rng = np.random.default_rng(3)
    n = 50
    c = rng.uniform(-5.0, 5.0, (n, 3)) * scale
    r = rng.uniform(0.0, 1.0, n) * scale
    r[0] = -r[0]  # taken by magnitude
    lo = np.empty((n, 3))
    hi = np.empty((n, 3))
    rp.aabb_spheres(c, r, lo, hi)
    p1 = c + rng.uniform(-1.0, 1.0, (n, 3)) * scale
    clo = np.empty((n, 3))
    chi = np.empty((n, 3))
    rp.aabb_capsules(c, p1, r, clo, chi)
    for i in range(n):
        w = abs(Fraction(r[i]))
        for a in range(3):
            assert lo[i, a] == outward_nearest(Fraction(c[i, a]) - w, True)
            assert hi[i, a] == outward_nearest(Fraction(c[i, a]) + w, False)
            m0, m1 = sorted([c[i, a], p1[i, a]])
            assert clo[i, a] == outward_nearest(Fraction(m0) - w, True)
            assert chi[i, a] == outward_nearest(Fraction(m1) + w, False)


def test_sphere_bounds_with_margin_contain_the_grown_sphere():
    rng = np.random.default_rng(4)
    n = 60
    c = rng.uniform(-5.0, 5.0, (n, 3))
    r = rng.uniform(0.0, 1.0, n)
    margin = 0.1
    lo = np.empty((n, 3))
    hi = np.empty((n, 3))
    rp.aabb_spheres(c, r, lo, hi, margin=margin)
    for i in range(n):
        w = Fraction(r[i]) + Fraction(margin)
        # Rounded up twice: radius plus margin, then centre plus that.
        slack = ulp(float(w))
        for a in range(3):
            assert Fraction(lo[i, a]) <= Fraction(c[i, a]) - w <= Fraction(lo[i, a]) + slack + ulp(lo[i, a])
            assert Fraction(hi[i, a]) - slack - ulp(hi[i, a]) <= Fraction(c[i, a]) + w <= Fraction(hi[i, a])


def test_bounds_cover_every_box_corner():
    c, R, h = lattice_boxes(200, 5)
    lo, hi = box_bounds(c, R, h)
    signs = np.array([[sx, sy, sz] for sx in (-1, 1) for sy in (-1, 1) for sz in (-1, 1)], float)
    corners = c[:, None, :] + np.einsum("nij,nkj->nki", R, signs[None, :, :] * h[:, None, :])
    assert np.all(corners >= lo[:, None, :]) and np.all(corners <= hi[:, None, :])


@pytest.mark.parametrize("threads", THREADS)
def test_bounds_do_not_depend_on_threads(threads):
    c, R, h = lattice_boxes(9000, 6)
    lo1, hi1 = box_bounds(c, R, h, 0.01)
    lo = np.full((9001, 3), SENTINEL)
    hi = np.full((9001, 3), SENTINEL)
    rp.aabb_boxes(readonly(c), readonly(R), readonly(h), lo, hi, margin=0.01, threads=threads)
    assert np.array_equal(lo[:-1].view(np.uint64), lo1.view(np.uint64))
    assert np.array_equal(hi[:-1].view(np.uint64), hi1.view(np.uint64))
    assert np.all(lo[-1] == SENTINEL) and np.all(hi[-1] == SENTINEL)


def test_non_finite_poses_give_non_finite_bounds():
    c, R, h = lattice_boxes(4, 7)
    c[1, 0] = np.nan
    h[2, 1] = np.inf
    lo, hi = box_bounds(c, R, h)
    assert np.isnan(lo[1, 0]) and np.isnan(hi[1, 0])
    assert np.isinf(hi[2]).any() and np.isinf(lo[2]).any()
    assert np.all(np.isfinite(lo[[0, 3]])) and np.all(np.isfinite(hi[[0, 3]]))


# ---- broad phase ------------------------------------------------------------------------

KINDS = ["uniform", "touching", "duplicates", "points", "flat", "extremes"]
SIZES = [0, 1, 2, 5, 17, 300] + ([2000] if THOROUGH else [])


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("n", SIZES)
def test_broad_pairs_are_exactly_the_overlapping_pairs(kind, n):
    lo, hi = random_bounds(n, n + len(kind), kind)
    expected = brute_pairs(lo, hi)
    for threads in THREADS:
        out = pair_buffer(len(expected) + 3)
        total = rp.broad_pairs(lo, hi, out, threads=threads)
        assert total == len(expected)
        assert np.array_equal(out[:total], expected)
        assert np.all(out[total:] == -7)


@pytest.mark.parametrize("seed, n", [(0, 700), (1, 700), (2, 3000)])
def test_broad_pairs_on_the_lattice_scene(seed, n):
    # 3,000 boxes are enough leaves for the query to run on several threads.
    c, R, h = lattice_boxes(n, seed)
    lo, hi = box_bounds(c, R, h, 0.02)
    expected = brute_pairs(lo, hi)
    for threads in THREADS:
        out = pair_buffer(len(expected))
        assert rp.broad_pairs(readonly(lo), readonly(hi), out, threads=threads) == len(expected)
        assert np.array_equal(out, expected)


def skewed_bounds(n: int, layout: str):
    """Lattice bounds with runs of very unequal length: a ground box under
    every body (first or last index), or clusters of identical boxes."""
    c, R, h = lattice_boxes(n, 5)
    lo, hi = box_bounds(c, R, h)
    if layout.startswith("ground"):
        g = 0 if layout == "ground first" else n - 1
        lo[g], hi[g] = lo.min(axis=0) - 1.0, hi.max(axis=0) + 1.0
    elif layout == "clusters":
        # Groups of 40 share one box: runs of every length up to 39.
        base = np.arange(n) // 40 * 40
        lo, hi = lo[base].copy(), hi[base].copy()
    return np.ascontiguousarray(lo), np.ascontiguousarray(hi)


@pytest.mark.parametrize("n", [1800, 4000])
@pytest.mark.parametrize("layout", ["ground first", "ground last", "clusters"])
def test_broad_pairs_order_with_unequal_runs_on_threads(layout, n):
    # 1,800 bodies: the search runs in parts on several threads, and one
    # thread orders the parts' pairs; 4,000: the order by first index is made
    # in buckets on several threads too. One body overlapping all others
    # gives a run of n - 1 second indices, and most pairs fall in the first
    # bucket, or in none but their own.
    lo, hi = skewed_bounds(n, layout)
    expected = brute_pairs(lo, hi)
    bp = rp.BroadPhase()
    for threads in THREADS:
        out = pair_buffer(len(expected) + 1)
        assert rp.broad_pairs(lo, hi, out, threads=threads) == len(expected)
        assert np.array_equal(out[:-1], expected) and np.all(out[-1] == -7)
        kept = pair_buffer(len(expected))
        assert bp.pairs(lo, hi, kept, threads=threads) == len(expected)
        assert np.array_equal(kept, expected)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("na, nb", [(0, 5), (5, 0), (1, 1), (40, 7), (300, 250), (2000, 60)])
def test_broad_pairs_between_two_sets(kind, na, nb):
    loa, hia = random_bounds(na, na, kind)
    lob, hib = random_bounds(nb, nb + 1, kind)
    expected = brute_between(loa, hia, lob, hib)
    bp = rp.BroadPhase()
    for threads in THREADS:
        out = pair_buffer(len(expected) + 2)
        assert rp.broad_pairs_between(loa, hia, lob, hib, out, threads=threads) == len(expected)
        assert np.array_equal(out[:len(expected)], expected) and np.all(out[len(expected):] == -7)
        out2 = pair_buffer(len(expected))
        assert bp.pairs_between(loa, hia, lob, hib, out2, threads=threads) == len(expected)
        assert np.array_equal(out2, expected)


@pytest.mark.parametrize("capacity", [0, 1, 10, 99])
def test_broad_pairs_capacity_writes_the_first_pairs_and_returns_the_total(capacity):
    lo, hi = random_bounds(60, 1, "touching")
    expected = brute_pairs(lo, hi)
    assert len(expected) > 100
    out = pair_buffer(capacity)
    assert rp.broad_pairs(lo, hi, out, threads=2) == len(expected)
    assert np.array_equal(out, expected[:capacity])


def moving_frames(n: int, frames: int, seed: int, step: float):
    rng = np.random.default_rng(seed)
    lo, hi = random_bounds(n, seed, "uniform")
    for f in range(frames):
        yield f, lo, hi
        d = rng.normal(0.0, step, (n, 3))
        lo, hi = lo + d, hi + d


@pytest.mark.parametrize("step", [0.001, 0.01, 0.5, 20.0])
def test_broad_phase_kept_between_frames_matches_a_fresh_one(step):
    bp = rp.BroadPhase()
    frames = 12
    for f, lo, hi in moving_frames(400, frames, 8, step):
        expected = brute_pairs(lo, hi)
        out = pair_buffer(len(expected))
        assert bp.pairs(lo, hi, out, threads=1 + f % 3) == len(expected)
        assert np.array_equal(out, expected)
    # A coherent scene is refitted, not rebuilt, most frames.
    if step <= 0.01:
        assert bp.builds < frames // 2
    assert bp.builds >= 1


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("jump", [0.05, 3.0])
def test_broad_phase_kept_leaf_pairs_follow_a_body_that_leaves_its_leaf(threads, jump):
    # A still scene refits and searches the leaf pairs kept from an earlier
    # frame; a body that moves off (a little past its leaf's reach, or far)
    # must still meet its new neighbours, and a later still frame too.
    lo, hi = random_bounds(1600, 3, "uniform")  # 400 leaves: 2 of 3 threads search
    rng = np.random.default_rng(4)
    bp = rp.BroadPhase()
    for f in range(7):
        if f in (2, 4):
            k = rng.integers(0, len(lo), 40)
            d = rng.choice([-jump, jump], (len(k), 3))
            lo[k] += d
            hi[k] += d
        expected = brute_pairs(lo, hi)
        out = pair_buffer(len(expected))
        assert bp.pairs(lo, hi, out, threads=threads) == len(expected)
        assert np.array_equal(out, expected)
    assert bp.builds == 1


def test_broad_phase_follows_a_changing_number_of_bodies():
    bp = rp.BroadPhase()
    for n in [10, 300, 0, 1, 300, 299]:
        lo, hi = random_bounds(n, n, "uniform")
        expected = brute_pairs(lo, hi)
        out = pair_buffer(len(expected))
        assert bp.pairs(lo, hi, out) == len(expected)
        assert np.array_equal(out, expected)


@pytest.mark.parametrize("how", ["pickle", "copy", "deepcopy"])
def test_broad_phase_pickles_and_copies(how):
    bp = rp.BroadPhase()
    frames = list(moving_frames(300, 4, 9, 0.05))
    lob, hib = random_bounds(50, 2, "uniform")
    for _, lo, hi in frames[:2]:
        bp.pairs(lo, hi, pair_buffer(10))
        bp.pairs_between(lo, hi, lob, hib, pair_buffer(10))
    twin = {"pickle": lambda b: pickle.loads(pickle.dumps(b)), "copy": copy.copy,
            "deepcopy": copy.deepcopy}[how](bp)
    assert type(twin) is rp.BroadPhase and twin is not bp
    assert twin.__reduce__() == bp.__reduce__()
    for _, lo, hi in frames[2:]:
        a, b = pair_buffer(5000), pair_buffer(5000)
        assert bp.pairs(lo, hi, a) == twin.pairs(lo, hi, b)
        assert np.array_equal(a, b)
        a, b = pair_buffer(5000), pair_buffer(5000)
        assert bp.pairs_between(lo, hi, lob, hib, a) == twin.pairs_between(lo, hi, lob, hib, b)
        assert np.array_equal(a, b)
    # The restored leaf order is the original's: the copy refits as it would.
    assert twin.__reduce__() == bp.__reduce__()


@pytest.mark.parametrize("state", [
    (b"\x00\x00\x00\x00\x00\x00\x00\x00", b"", 0.0, 0.0),  # index 0 twice
    (b"\x05\x00\x00\x00", b"", 0.0, 0.0),  # out of range
    (b"\x00\x00\x00", b"", 0.0, 0.0),  # not whole int32s
    (b"", b""),
    "nope",
])
def test_broad_phase_refuses_a_bad_state(state):
    bp = rp.BroadPhase()
    with pytest.raises(ValueError, match="BroadPhase state"):
        bp.__setstate__(state)
    with pytest.raises(TypeError):
        bp.__setstate__((b"", b"", "x", 0.0))


BAD_BOUNDS = [
    ("nan lo", 0, 1, np.nan, "lo"),
    ("nan hi", 1, 2, np.nan, "hi"),
    ("inf hi", 2, 0, np.inf, "hi"),
    ("-inf lo", 3, 1, -np.inf, "lo"),
    ("lo above hi", 4, 2, 1e9, "lo"),
]


@pytest.mark.parametrize("name, row, axis, value, which", BAD_BOUNDS)
def test_broad_phase_refuses_non_finite_or_inverted_bounds(name, row, axis, value, which):
    lo, hi = random_bounds(6, 0, "uniform")
    (lo if which == "lo" else hi)[row, axis] = value
    out = pair_buffer(40)
    with pytest.raises(ValueError, match=f"row {row} is not a finite box"):
        rp.broad_pairs(lo, hi, out)
    with pytest.raises(ValueError, match=f"row {row} is not a finite box"):
        rp.BroadPhase().pairs(lo, hi, out)
    good_lo, good_hi = random_bounds(3, 1, "uniform")
    with pytest.raises(ValueError, match="lo_b"):
        rp.broad_pairs_between(good_lo, good_hi, lo, hi, out)
    assert np.all(out == -7)


# ---- packed narrow phase ------------------------------------------------------------------


def batch_rows(fn, args, pairs, boxes, threads=1):
    k = len(pairs) if pairs is not None else len(args[0])
    counts = np.full(k, -1, np.int32)
    normals = np.full((k, 3), SENTINEL)
    points = np.full((k, 4, 3) if boxes else (k, 3), SENTINEL)
    depths = np.full((k, 4) if boxes else (k,), SENTINEL)
    kw = {} if pairs is None else {"pairs": pairs}
    fn(*args, counts, normals, points, depths, threads=threads, **kw)
    return counts, normals, points, depths


def packed_rows(fn, args, pairs, boxes, capacity, threads):
    out_pairs = np.full((capacity, 2), -7, np.int32)
    counts = np.full(capacity, -1, np.int32)
    normals = np.full((capacity, 3), SENTINEL)
    points = np.full((capacity, 4, 3) if boxes else (capacity, 3), SENTINEL)
    depths = np.full((capacity, 4) if boxes else (capacity,), SENTINEL)
    kw = {} if pairs is None else {"pairs": pairs}
    total = fn(*args, out_pairs, counts, normals, points, depths, threads=threads, **kw)
    return total, out_pairs, counts, normals, points, depths


def assert_packed_equals_masked(batch, packed, pairs_used, boxes, capacity):
    counts, normals, points, depths = batch
    total, out_pairs, pc, pn, pp, pd = packed
    touching = np.flatnonzero(counts > 0)
    assert total == len(touching)
    m = min(total, capacity)
    rows = touching[:m]
    assert np.array_equal(out_pairs[:m], pairs_used[rows])
    assert np.array_equal(pc[:m], counts[rows])
    assert np.array_equal(pn[:m].view(np.uint64), normals[rows].view(np.uint64))
    for r, k in enumerate(rows):
        n = counts[k]
        if boxes:
            assert np.array_equal(pp[r, :n].view(np.uint64), points[k, :n].view(np.uint64))
            assert np.array_equal(pd[r, :n].view(np.uint64), depths[k, :n].view(np.uint64))
        else:
            assert pp[r].view(np.uint64).tolist() == points[k].view(np.uint64).tolist()
            assert pd[r:r + 1].view(np.uint64)[0] == depths[k:k + 1].view(np.uint64)[0]
    # Rows past the packed ones keep their contents.
    assert np.all(out_pairs[m:] == -7) and np.all(pc[m:] == -1)


def box_scene(n, seed):
    c, R, h = lattice_boxes(n, seed)
    lo, hi = box_bounds(c, R, h, 0.01)
    return (c, R, h), brute_pairs(lo, hi)


def sphere_scene(n, seed):
    rng = np.random.default_rng(seed)
    c = rng.uniform(0.0, 6.0, (n, 3))
    r = rng.uniform(0.1, 0.6, n)
    return c, r


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("index_type", [np.int32, np.int64])
def test_box_box_packed_equals_the_masked_batch(threads, index_type):
    # Enough pairs (about 10,000) for the loop to run on several threads.
    (c, R, h), pairs = box_scene(1500, 11)
    pairs = pairs.astype(index_type)
    args = (c, R, h, c, R, h)
    batch = batch_rows(rp.box_box_batch, args, pairs, True)
    for capacity in [len(pairs), 7]:
        packed = packed_rows(rp.box_box_packed, args, pairs, True, capacity, threads)
        assert_packed_equals_masked(batch, packed, pairs.astype(np.int32), True, capacity)


@pytest.mark.parametrize("threads", THREADS)
def test_sphere_packed_calls_equal_the_masked_batch(threads):
    cs, rs = sphere_scene(800, 12)
    (c, R, h), _ = box_scene(300, 13)
    rng = np.random.default_rng(14)
    # Enough pairs (40,000) for the sphere loops to run on several threads.
    kp = 40_000
    ss = rng.integers(0, 800, (kp, 2)).astype(np.int32)
    # Spheres placed near box centres, so that a fair share touch.
    cb = readonly(c)
    near = c[rng.integers(0, 300, 800)] + rng.normal(0.0, 0.4, (800, 3))
    sb = np.stack([rng.integers(0, 800, kp), rng.integers(0, 300, kp)], 1).astype(np.int64)
    sb[:800, 1] = np.arange(800) % 300
    for fn, bfn, args, pairs in [
        (rp.sphere_sphere_packed, rp.sphere_sphere_batch, (cs, rs, cs, rs), ss),
        (rp.sphere_box_packed, rp.sphere_box_batch, (near, rs, cb, R, h), sb),
    ]:
        batch = batch_rows(bfn, args, pairs, False)
        assert (batch[0] > 0).sum() > 20
        for capacity in [len(pairs), 3]:
            packed = packed_rows(fn, args, pairs, False, capacity, threads)
            assert_packed_equals_masked(batch, packed, pairs.astype(np.int32), False, capacity)


def test_packed_calls_of_either_kind_in_turn_keep_their_rows():
    # The packed calls reuse one set of row buffers: a sphere call that grows
    # it (3 point columns a row) followed by a box call (12) must grow it for
    # the box rows, not write past it (caught by the sanitizer run).
    cs, rs = sphere_scene(3000, 21)
    ss = np.random.default_rng(22).integers(0, 3000, (60_000, 2)).astype(np.int32)
    (c, R, h), pairs = box_scene(1500, 11)
    box_args = (c, R, h, c, R, h)
    box_batch = batch_rows(rp.box_box_batch, box_args, pairs, True)
    sphere_batch = batch_rows(rp.sphere_sphere_batch, (cs, rs, cs, rs), ss, False)
    for _ in range(2):
        packed = packed_rows(rp.sphere_sphere_packed, (cs, rs, cs, rs), ss, False, len(ss), 4)
        assert_packed_equals_masked(sphere_batch, packed, ss, False, len(ss))
        packed = packed_rows(rp.box_box_packed, box_args, pairs, True, len(pairs), 4)
        assert_packed_equals_masked(box_batch, packed, pairs.astype(np.int32), True, len(pairs))


def test_packed_without_pairs_takes_aligned_rows():
    (c, R, h), pairs = box_scene(300, 15)
    a = (c[pairs[:, 0]], R[pairs[:, 0]], h[pairs[:, 0]])
    b = (c[pairs[:, 1]], R[pairs[:, 1]], h[pairs[:, 1]])
    args = a + b
    batch = batch_rows(rp.box_box_batch, args, None, True)
    packed = packed_rows(rp.box_box_packed, args, None, True, len(pairs), 3)
    aligned = np.repeat(np.arange(len(pairs), dtype=np.int32)[:, None], 2, 1)
    assert_packed_equals_masked(batch, packed, aligned, True, len(pairs))


# ---- frame calls ---------------------------------------------------------------------------


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("margin", [0.0, 0.03])
def test_frame_boxes_is_bounds_then_broad_then_packed(threads, margin):
    c, R, h = lattice_boxes(3000 if THOROUGH else 1200, 16)
    lo, hi = box_bounds(c, R, h, margin)
    pairs = brute_pairs(lo, hi)
    args = (c, R, h, c, R, h)
    expected = packed_rows(rp.box_box_packed, args, pairs, True, len(pairs), 1)
    bp = rp.BroadPhase()
    for broad in [None, bp, bp]:
        got = packed_rows(lambda *a, **k: rp.frame_boxes(*a[:3], *a[6:], margin=margin,
                                                         broad=broad, **k),
                          args, None, True, len(pairs), threads)
        assert got[0] == expected[0] > 100
        for x, y in zip(got[1:], expected[1:]):
            assert np.array_equal(x.view(np.uint8), y.view(np.uint8))


def test_stage_clock_changes_no_result_and_times_only_the_stages_run():
    # The benchmarks' stage clock (internal): a frame with it on gives the
    # same bytes, a frame's stages are timed, and a later BroadPhase.pairs
    # call clears the stages it does not run rather than leave the frame's.
    fn = rp._frame_native
    c, R, h = lattice_boxes(600, 18)
    args = (c, R, h, c, R, h)

    def frame():
        return packed_rows(lambda *a, **kw: rp.frame_boxes(*a[:3], *a[6:], **kw), args, None,
                           True, 8 * len(c), 1)

    off = frame()
    with switched(fn._stage_clock, True):
        on = frame()
        after_frame = fn._stage_times()
        lo, hi = box_bounds(c, R, h, 0.0)
        rp.BroadPhase().pairs(lo, hi, pair_buffer(40 * len(c)))
        after_pairs = fn._stage_times()
    assert on[0] == off[0] > 100
    for x, y in zip(on[1:], off[1:]):
        assert np.array_equal(x.view(np.uint8), y.view(np.uint8))
    assert set(after_frame) == {"bounds", "refit", "search", "order", "narrow"}
    assert after_frame["bounds"] > 0 and after_frame["narrow"] > 0
    assert after_pairs["bounds"] == after_pairs["narrow"] == 0.0
    assert after_pairs["search"] > 0


@pytest.mark.parametrize("threads", THREADS)
def test_frame_spheres_is_bounds_then_broad_then_packed(threads):
    c, r = sphere_scene(700, 17)
    lo = np.empty((700, 3))
    hi = np.empty((700, 3))
    rp.aabb_spheres(c, r, lo, hi)
    pairs = brute_pairs(lo, hi)
    expected = packed_rows(rp.sphere_sphere_packed, (c, r, c, r), pairs, False, len(pairs), 1)
    got = packed_rows(lambda *a, **k: rp.frame_spheres(a[0], a[1], *a[4:], **k),
                      (c, r, c, r), None, False, len(pairs), threads)
    assert got[0] == expected[0] > 50
    for x, y in zip(got[1:], expected[1:]):
        assert np.array_equal(x.view(np.uint8), y.view(np.uint8))


def test_frame_capacity_and_total():
    c, R, h = lattice_boxes(300, 18)
    full = packed_rows(lambda *a, **k: rp.frame_boxes(*a[:3], *a[6:], **k),
                       (c, R, h, c, R, h), None, True, 4000, 1)
    small = packed_rows(lambda *a, **k: rp.frame_boxes(*a[:3], *a[6:], **k),
                        (c, R, h, c, R, h), None, True, 10, 3)
    assert small[0] == full[0] > 10
    assert np.array_equal(small[1], full[1][:10]) and np.array_equal(small[2], full[2][:10])


@pytest.mark.parametrize("field, value", [("c", np.nan), ("h", np.inf), ("R", np.nan)])
def test_frame_refuses_a_non_finite_pose_before_writing(field, value):
    c, R, h = lattice_boxes(20, 19)
    {"c": c, "R": R, "h": h}[field].reshape(20, -1)[13, 0] = value
    out = packed_rows(lambda *a, **k: 0, (c,), None, True, 50, 1)
    with pytest.raises(ValueError, match="body 13 has no finite bounding box"):
        rp.frame_boxes(c, R, h, *out[1:])
    assert np.all(out[1] == -7) and np.all(out[2] == -1) and np.all(out[3] == SENTINEL)


@pytest.mark.parametrize("bad_rows", [[15000, 5000], [19999], [4095, 4096]])
@pytest.mark.parametrize("threads", [1, 4])
def test_frame_names_the_first_non_finite_body_of_many(bad_rows, threads):
    # 20,000 bodies: the bounds are made and checked in blocks of 4,096 on
    # the threads; the body named is the first bad one, whichever block
    # finished first.
    c, R, h = lattice_boxes(20000, 23)
    for row in bad_rows:
        c[row, 1] = np.nan
    out = packed_rows(lambda *a, **k: 0, (c,), None, True, 50, 1)
    with pytest.raises(ValueError, match=f"body {min(bad_rows)} has no finite bounding box"):
        rp.frame_boxes(c, R, h, *out[1:], threads=threads)
    assert np.all(out[1] == -7) and np.all(out[2] == -1)


# ---- refused arguments ---------------------------------------------------------------------


def frame_outputs(cap=10, boxes=True):
    return [np.zeros((cap, 2), np.int32), np.zeros(cap, np.int32), np.zeros((cap, 3)),
            np.zeros((cap, 4, 3) if boxes else (cap, 3)), np.zeros((cap, 4) if boxes else cap)]


def refusal_cases():
    c, R, h = lattice_boxes(8, 20)
    lo, hi = box_bounds(c, R, h)
    o = frame_outputs()
    shared = np.zeros((10, 3))
    yield "threads 0", lambda: rp.broad_pairs(lo, hi, o[0], threads=0), ValueError, "threads"
    yield "threads type", lambda: rp.frame_boxes(c, R, h, *o, threads=1.5), TypeError, "threads"
    yield "margin negative", lambda: rp.aabb_boxes(c, R, h, lo.copy(), hi.copy(), margin=-1.0), \
        ValueError, "margin"
    yield "margin nan", lambda: rp.frame_boxes(c, R, h, *o, margin=np.nan), ValueError, "margin"
    yield "margin type", lambda: rp.aabb_spheres(c, h[:, 0].copy(), lo.copy(), hi.copy(),
                                                 margin="x"), TypeError, "margin"
    yield "broad type", lambda: rp.frame_boxes(c, R, h, *o, broad=object()), TypeError, "broad"
    yield "pairs int64 out", lambda: rp.broad_pairs(lo, hi, np.zeros((4, 2), np.int64)), \
        ValueError, "out_pairs"
    yield "pairs shape", lambda: rp.broad_pairs(lo, hi, np.zeros((4, 3), np.int32)), \
        ValueError, "out_pairs"
    yield "lo rows", lambda: rp.broad_pairs(lo, hi[:5], o[0]), ValueError, "same number of rows"
    yield "readonly out", lambda: rp.broad_pairs(lo, hi, readonly(o[0])), (TypeError, ValueError, BufferError), "out_pairs"
    yield "short bounds out", lambda: rp.aabb_boxes(c, R, h, np.zeros((3, 3)), hi.copy()), \
        ValueError, "at least 8 rows"
    yield "bounds out overlap", lambda: rp.aabb_boxes(c, R, h, shared, shared), ValueError, \
        "overlap"
    yield "out over input", lambda: rp.aabb_spheres(shared[:8], np.ones(8), shared, hi.copy()), \
        ValueError, "overlap"
    yield "packed pair out of range", lambda: rp.box_box_packed(
        c, R, h, c, R, h, *o, pairs=np.array([[0, 8]], np.int32)), ValueError, "row 0 is"
    yield "packed points shape", lambda: rp.box_box_packed(
        c, R, h, c, R, h, *o[:3], np.zeros((10, 3)), o[4]), ValueError, "points"
    yield "packed sphere points shape", lambda: rp.sphere_sphere_packed(
        c, h[:, 0].copy(), c, h[:, 0].copy(), *frame_outputs()), ValueError, "points"
    yield "packed outputs overlap", lambda: rp.box_box_packed(
        c, R, h, c, R, h, o[0], o[1], o[2], o[3], o[3].reshape(30, 4)[:10]), ValueError, "overlap"
    yield "frame float32", lambda: rp.frame_boxes(c.astype(np.float32), R, h, *o), ValueError, \
        "float64"
    yield "frame non-contiguous", lambda: rp.frame_boxes(np.asfortranarray(np.tile(c, (1, 2)))[:, :3],
                                                         R, h, *o), (ValueError, BufferError), "'c'"
    yield "positional threads", lambda: rp.broad_pairs(lo, hi, o[0], 2), TypeError, "positional"
    yield "BroadPhase args", lambda: rp.BroadPhase(3), TypeError, "no arguments"


@pytest.mark.parametrize("name, call, error, match", list(refusal_cases()),
                         ids=[case[0] for case in refusal_cases()])
def test_refused_arguments(name, call, error, match):
    with pytest.raises(error) as info:
        call()
    assert_names(info.value, match)


# ---- the README's example ----------------------------------------------------------------


def test_readme_many_pairs_example_runs():
    import re
    from pathlib import Path

    readme = Path(__file__).resolve().parent.parent / "README.md"
    if not readme.exists():
        pytest.skip("no README beside the tests")
    text = readme.read_text()
    section = text[text.index("## Many pairs per frame"):]
    block = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    scope: dict = {}
    exec(compile(block, "README.md", "exec"), scope)
    assert scope["n"] > 0 and len(scope["contact_points"]) == scope["counts"][:scope["n"]].sum()


# ---- interpreter threads ---------------------------------------------------------------


def test_frames_from_several_interpreter_threads():
    """Each thread with a BroadPhase of its own gets the serial result; a
    BroadPhase shared between threads either gives it too or refuses the call
    while another thread is inside, never a wrong one."""
    import threading

    c, R, h = lattice_boxes(2000, 21)
    expected = packed_rows(lambda *a, **k: rp.frame_boxes(*a[:3], *a[6:], **k),
                           (c, R, h, c, R, h), None, True, 12000, 1)
    shared = rp.BroadPhase()
    failures: list = []
    refused = [0]

    def work(own: bool):
        bp = rp.BroadPhase() if own else shared
        for _ in range(4):
            try:
                got = packed_rows(lambda *a, **k: rp.frame_boxes(*a[:3], *a[6:], broad=bp, **k),
                                  (c, R, h, c, R, h), None, True, 12000, 2)
            except RuntimeError as exc:
                assert "in use by another thread" in str(exc)
                refused[0] += 1
                continue
            if got[0] != expected[0] or not all(
                    np.array_equal(x.view(np.uint8), y.view(np.uint8))
                    for x, y in zip(got[1:], expected[1:])):
                failures.append(own)

    threads = [threading.Thread(target=work, args=(k % 2 == 0,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
