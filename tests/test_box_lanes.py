"""The box-box search in vector lanes against the scalar routine, byte for byte.

box_box_batch, box_box_packed and frame_boxes run the separating-axis search
of box pairs in AVX2 lanes where the processor has them
(src/native/lanes). Its twin is the scalar routine itself, so every output
byte must be the scalar one: each module's internal switch `_box_lanes`
turns the lanes off, and the same call is compared with them on and off in
one process, on generated pairs of every kind the lanes treat apart:
separated on a face or an edge axis, resting, edge against edge, parallel
and nearly parallel edges (the parallel test's threshold), NaN and infinite
inputs, zero sizes, huge and tiny scales, matrices that are not rotations.
The clip of touching pairs runs in lanes too: in registers while the polygon
has at most four vertices, in memory for five to eight (the tilted, stacked,
ties and cut kinds reach every count and the reduction of more than four
points, with exact ties for the reduction's picks and the incident face,
and points exactly at the largest kept height). The outputs start filled with
a marker, so the slots a call leaves alone are compared too.
"""

from __future__ import annotations

import numpy as np
import pytest

from helpers import by_profile, switched

import ravo_physics as rp
from ravo_physics import _batch_native, _collide_native, _frame_native

MODULES = {"batch": _batch_native, "frame": _frame_native}
LANES_HERE = all(m._box_lanes(None) for m in MODULES.values())
MARK = np.frombuffer(bytes.fromhex("7ff4deadbeef0001"), np.float64)[0]  # a NaN with a payload


def lanes(module, on: bool):
    return switched(module._box_lanes, on)


def rotations(rng: np.random.Generator, n: int) -> np.ndarray:
    q = rng.normal(size=(n, 4))
    q /= np.linalg.norm(q, axis=1)[:, None]
    w, x, y, z = q.T
    return np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y),
                     2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                     2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)],
                    -1).reshape(n, 3, 3)


def about_z(t: np.ndarray) -> np.ndarray:
    c, s, o, e = np.cos(t), np.sin(t), np.zeros_like(t), np.ones_like(t)
    return np.stack([c, -s, o, s, c, o, o, o, e], -1).reshape(-1, 3, 3)


def kind_random(rng, n):
    """Random boxes near each other: separated on faces and edges, or touching."""
    return (rng.uniform(-1, 1, (n, 3)), rotations(rng, n), rng.uniform(0.05, 1, (n, 3)),
            rng.uniform(-1, 1, (n, 3)) * 1.6, rotations(rng, n), rng.uniform(0.05, 1, (n, 3)))


def kind_resting(rng, n):
    """B on A's top face, turned about the vertical: gaps, exact touching, small sinking."""
    ha, hb = rng.uniform(0.1, 1, (n, 3)), rng.uniform(0.1, 1, (n, 3))
    ca = rng.uniform(-2, 2, (n, 3))
    sink = rng.choice([0.0, 1e-9, -1e-9, 1e-3, -1e-3, 0.05], n)
    cb = ca + np.stack([rng.uniform(-0.5, 0.5, n), rng.uniform(-0.5, 0.5, n),
                        ha[:, 2] + hb[:, 2] - sink], -1)
    turn = np.where(rng.random(n) < 0.3, 0.0, rng.uniform(-np.pi, np.pi, n))
    return ca, about_z(rng.uniform(-np.pi, np.pi, n) * (rng.random(n) < 0.5)), ha, cb, about_z(turn), hb


def kind_edges(rng, n):
    """Edge against edge: A turned about x, B about y, B above A by about the two edges' reach."""
    t = np.full(n, np.pi / 4) + rng.choice([0.0, 1e-3, rng.uniform(-0.3, 0.3)], n)
    c, s, o, e = np.cos(t), np.sin(t), np.zeros(n), np.ones(n)
    Ra = np.stack([e, o, o, o, c, -s, o, s, c], -1).reshape(n, 3, 3)
    Rb = np.stack([c, o, s, o, e, o, -s, o, c], -1).reshape(n, 3, 3)
    ha, hb = rng.uniform(0.2, 1, (n, 3)), rng.uniform(0.2, 1, (n, 3))
    reach = ha[:, 1] * np.sqrt(2) + hb[:, 0] * np.sqrt(2)
    cb = np.stack([rng.uniform(-0.1, 0.1, n), rng.uniform(-0.1, 0.1, n),
                   reach * rng.choice([0.999, 1.0, 1.001, 0.9], n)], -1)
    return np.zeros((n, 3)), Ra, ha, cb, Rb, hb


def kind_parallel(rng, n):
    """Parallel and nearly parallel axes: every edge cross near the parallel test's threshold."""
    Ra = rotations(rng, n)
    tiny = rng.choice([0.0, 1e-10, 5e-10, 1e-9, 1.0000001e-9, 2e-9, 1e-8, 1e-6], n)
    Rb = np.einsum("nij,njk->nik", Ra, about_z(tiny))
    same = rng.random(n) < 0.2
    Rb[same] = Ra[same]
    ha = rng.uniform(0.1, 1, (n, 3))
    hb = np.where(rng.random((n, 1)) < 0.2, ha, rng.uniform(0.1, 1, (n, 3)))
    d = rng.uniform(-1, 1, (n, 3)) * rng.choice([0.0, 1e-12, 1.0, 2.0], (n, 1))
    return np.zeros((n, 3)), Ra, ha, d, Rb, hb


def kind_threshold(rng, n):
    """Crossed edges whose cross product's squared length is exactly the parallel
    test's threshold (1e-9 squared is the double 1e-18) or one step either side:
    at the threshold the edge axis is left out and the boxes touch, above it
    that axis separates them."""
    s = c = np.sqrt(0.5)
    t = rng.choice([1e-9, np.nextafter(1e-9, 1.0), np.nextafter(1e-9, 0.0)], n)
    sign = rng.choice([1.0, -1.0], n)
    o = np.zeros(n)
    Ra = np.broadcast_to(np.array([[1, 0, 0], [0, c, -s], [0, s, c]]), (n, 3, 3))
    Rb = np.stack([o + c, o, o + s, o, sign * t, o, o - s, o, o + c], -1).reshape(n, 3, 3)
    hb = np.stack([o + 1, 1 / t, o + 1], -1)
    D = 2 * np.sqrt(2) * rng.choice([1.0000001, 0.99999, 1.0], n)
    return np.zeros((n, 3)), Ra, np.ones((n, 3)), np.stack([o, o, D], -1), Rb, hb


def kind_degenerate(rng, n):
    """Zero sizes, the same box twice, axis-aligned boxes with signed zeros, non-rotations."""
    ca, Ra, ha, cb, Rb, hb = kind_random(rng, n)
    ha *= rng.random((n, 3)) < 0.7
    hb *= rng.random((n, 3)) < 0.7
    eye = np.where(rng.random((9,)) < 0.5, 0.0, -0.0).reshape(3, 3) + np.eye(3)
    aligned = rng.random(n) < 0.3
    Ra[aligned] = eye
    Rb[aligned & (rng.random(n) < 0.5)] = eye * -1.0
    skew = rng.random(n) < 0.2
    Ra[skew] = rng.normal(size=(int(skew.sum()), 3, 3))
    twice = rng.random(n) < 0.1
    cb[twice], Rb[twice], hb[twice] = ca[twice], Ra[twice], ha[twice]
    return ca, Ra, ha, cb, Rb, hb


def kind_scaled(rng, n):
    """Random pairs scaled to huge, tiny and subnormal sizes, and past overflow."""
    ca, Ra, ha, cb, Rb, hb = kind_random(rng, n)
    s = rng.choice([1e150, 1e-150, 1e300, 1e-300, 5e-310, 1e200], (n, 1))
    return ca * s, Ra, ha * s, cb * s, Rb, hb * s


def kind_stacked(rng, n):
    """B on a box of about A's size, shifted and turned a little: clip passes that
    keep the incident face's four corners, that cut two corners off and add two
    crossings, corners exactly on a side plane (sizes and shifts in powers of
    two), and faces cut into five to eight vertices (turned by up to pi / 4),
    which leave more than four points for the reduction."""
    ha = rng.choice([0.25, 0.5, 1.0], (n, 1)) * np.ones((n, 3))
    hb = ha * rng.choice([1.0, 1.0, 0.5, 2.0, 0.75], (n, 1))
    hb[:, 2] = rng.choice([0.25, 0.5], n)
    shift = np.where(rng.random((n, 2)) < 0.5, rng.choice([0.0, 0.25, -0.25, 0.5, -0.75], (n, 2)),
                     rng.uniform(-0.6, 0.6, (n, 2)) * ha[:, :2])
    sink = rng.choice([0.0, 0.0, 2.0 ** -20, -(2.0 ** -20), 2.0 ** -10], n)
    cb = np.concatenate([shift, (ha[:, 2] + hb[:, 2] - sink)[:, None]], 1)
    turn = rng.choice([0.0, 0.0, 1e-3, np.pi / 4, np.pi / 2], n)
    turn = np.where(rng.random(n) < 0.4, rng.uniform(-0.5, 0.5, n), turn)
    tilt = np.where(rng.random(n) < 0.2, rng.uniform(-0.05, 0.05, n), 0.0)
    c, s, o, e = np.cos(tilt), np.sin(tilt), np.zeros(n), np.ones(n)
    Rb = np.einsum("nij,njk->nik", about_z(turn), np.stack([e, o, o, o, c, -s, o, s, c], -1).reshape(n, 3, 3))
    flip = rng.random(n) < 0.3  # A on top: the reference face is B's
    ca = np.zeros((n, 3))
    ca[flip], cb[flip] = cb[flip], 0.0
    Ra = np.broadcast_to(np.eye(3), (n, 3, 3)).copy()
    return ca, Ra, ha, cb, Rb, hb


def kind_limits(rng, n):
    """B's bottom face sheared (not a rotation) so that two of its corners lie
    exactly the largest kept height above A's top face (ABOVE_PLANE_MAX, 1e-6),
    one step either side of it, or on it, and shifted so that corners lie
    exactly on A's side planes; some lifted clear of A."""
    o, e = np.zeros(n), np.ones(n)
    hx, hy = rng.choice([0.25, 0.5, 1.0], n), rng.choice([0.25, 0.5, 1.0], n)
    rise = rng.choice([1e-6, np.nextafter(1e-6, 1.0), np.nextafter(1e-6, 0.0), 0.0], n)
    Rb = np.stack([e, o, o, o, e, o, o, rise / hy, e], -1).reshape(n, 3, 3)  # rise / hy * hy == rise
    shift = rng.choice([0.0, 1.0, -1.0, 0.25], (n, 2)) * (1.0 - np.stack([hx, hy], -1))
    lift = rng.choice([0.0, 0.0, 0.0, 2.0 ** -18], n)  # a gap past the rise: no contact
    cb = np.concatenate([shift, (0.25 + lift)[:, None]], 1)
    ca = np.broadcast_to([0.0, 0.0, -0.5], (n, 3)).copy()
    Ra = np.broadcast_to(np.eye(3), (n, 3, 3)).copy()
    return ca, Ra, np.broadcast_to([1.0, 1.0, 0.5], (n, 3)).copy(), cb, Rb, np.stack([hx, hy, o + 0.25], -1)


def kind_limits_cut(rng, n):
    """kind_limits on a face cut to five vertices: B's bottom face a diamond
    (axes (1, 1) and (-1, 1) halved, sheared by -rise / 2 and rise / 2) shifted
    over A's side plane x = 1, so that one corner is cut off and the corner
    opposite it lies exactly the largest kept height above A's top face, one
    step either side of it, or on it; more than four points left for the
    reduction; some lifted clear of A."""
    o, e, hf = np.zeros(n), np.ones(n), np.full(n, 0.5)
    rise = rng.choice([1e-6, np.nextafter(1e-6, 1.0), np.nextafter(1e-6, 0.0), 0.0], n)
    Rb = np.stack([hf, -hf, o, hf, hf, o, -rise / 2, rise / 2, e], -1).reshape(n, 3, 3)
    lift = rng.choice([0.0, 0.0, 0.0, 2.0 ** -18], n)
    cb = np.stack([o, rng.choice([0.5, -0.5], n), 0.25 + lift], -1)
    ca = np.broadcast_to([0.0, 0.0, -0.5], (n, 3)).copy()
    Ra = np.broadcast_to(np.eye(3), (n, 3, 3)).copy()
    return ca, Ra, np.broadcast_to([1.0, 1.0, 0.5], (n, 3)).copy(), cb, Rb, np.stack([e, e, o + 0.25], -1)


def kind_scaled_stacks(rng, n):
    """Stacked pairs scaled down until dc * dn of a crossing underflows to zero, and up."""
    ca, Ra, ha, cb, Rb, hb = kind_stacked(rng, n)
    s = rng.choice([1e-155, 1e-160, 1e-170, 1e-300, 1e150], (n, 1))
    return ca * s, Ra, ha * s, cb * s, Rb, hb * s


def kind_tilted(rng, n):
    """B tilted by 2 to 45 degrees about a horizontal axis, its lowest corner put
    on A's top face and sunk into it (1e-9 to 0.3) or held just clear of it, the
    tilted box below for some: incident faces at an angle to the
    contact plane, clipped to three to eight vertices of which the lifted ones
    are dropped, more than four points left for the reduction, and edge axes
    chosen where the tilt is steep."""
    ha, hb = rng.uniform([0.3, 0.3, 0.1], [1.5, 1.5, 1.0], (n, 3)), rng.uniform(0.1, 1, (n, 3))
    tilt = np.radians(np.where(rng.random(n) < 0.5, rng.uniform(2, 10, n), rng.uniform(10, 45, n)))
    tilt *= rng.choice([1.0, -1.0], n)
    c, s, o, e = np.cos(tilt), np.sin(tilt), np.zeros(n), np.ones(n)
    about_x = np.stack([e, o, o, o, c, -s, o, s, c], -1).reshape(n, 3, 3)
    Rb = np.einsum("nij,njk,nkl->nil", about_z(rng.uniform(-np.pi, np.pi, n)), about_x,
                   about_z(rng.uniform(-np.pi, np.pi, n)))
    Ra = about_z(rng.uniform(-np.pi, np.pi, n) * (rng.random(n) < 0.5))
    # B's lowest corner, from its centre, lands on A's top face
    low = np.einsum("nij,nj->ni", Rb, -np.where(Rb[:, 2, :] >= 0, 1.0, -1.0) * hb)
    on_face = np.einsum("nij,nj->ni", Ra, np.concatenate(
        [rng.uniform(-0.9, 0.9, (n, 2)) * ha[:, :2], np.zeros((n, 1))], 1))
    sink = rng.choice([1e-9, 1e-3, 0.02, 0.1, 0.3, -1e-3], n) * np.where(rng.random(n) < 0.5, 1.0, hb.min(1))
    ca = rng.uniform(-2, 2, (n, 3))
    cb = ca + on_face - low + np.stack([o, o, ha[:, 2] - sink], -1)
    flip = rng.random(n) < 0.3  # the centres swapped: the tilted box below
    ca[flip], cb[flip] = cb[flip], ca[flip].copy()
    return ca, Ra, ha, cb, Rb, hb


def kind_ties(rng, n):
    """Exact shapes with ties everywhere, every value dyadic: B's face a diamond
    (axes (1, 1, 0) and (-1, 1, 0) halved, not a rotation) over A's square,
    clipped to an octagon or, shifted, to five to seven vertices whose points
    tie for the largest x and for the farthest; and B balanced on an edge
    (turned 45 degrees, axes halved likewise), whose two faces tie as the
    incident one. Sunk, touching or lifted clear; A on top for some."""
    o, e, hf = np.zeros(n), np.ones(n), np.full(n, 0.5)
    diamond = np.stack([hf, -hf, o, hf, hf, o, o, o, e], -1).reshape(n, 3, 3)
    on_edge = np.stack([hf, o, hf, o, e, o, -hf, o, hf], -1).reshape(n, 3, 3)
    edge = rng.random(n) < 0.35
    Rb = np.where(edge[:, None, None], on_edge, diamond)
    r = rng.choice([1.25, 1.5, 1.75, 2.0, 3.0], n)
    hb = np.stack([r, r, rng.choice([0.25, 0.5], n)], -1)
    # the lowest point of B below its centre: hz for the diamond, (r + hz) / 2 on an edge
    reach = np.where(edge, 0.5 * (hb[:, 0] + hb[:, 2]), hb[:, 2])
    ha = np.stack([e, e, rng.choice([0.25, 0.5], n)], -1)
    shift = rng.choice([0.0, 0.0, 0.25, -0.5, 0.125], (n, 2))
    sink = rng.choice([0.0, 2.0 ** -20, 2.0 ** -6, -(2.0 ** -6)], n)
    cb = np.concatenate([shift, (ha[:, 2] + reach - sink)[:, None]], 1)
    ca = np.zeros((n, 3))
    Ra = np.broadcast_to(np.eye(3), (n, 3, 3)).copy()
    flip = rng.random(n) < 0.3
    ca[flip], cb[flip] = cb[flip], 0.0
    return ca, Ra, ha, cb, Rb, hb


def _one_value_bad(rng, arrays, n):
    """The pairs with one input value each made NaN or infinite."""
    arrays = [np.array(a, dtype=np.float64) for a in arrays]
    flat = [a.reshape(n, -1) for a in arrays]
    which = rng.integers(0, 6, n)
    bad = rng.choice([np.nan, np.inf, -np.inf], n)
    for k in range(n):
        row = flat[which[k]][k]
        row[rng.integers(0, row.size)] = bad[k]
    return tuple(arrays)


def kind_nonfinite(rng, n):
    """Random pairs with one input value made NaN or infinite."""
    return _one_value_bad(rng, kind_random(rng, n), n)


def kind_nonfinite_contacts(rng, n):
    """Resting, stacked and tilted pairs, which reach the clip, with one value made NaN or infinite."""
    third = n // 3
    parts = [kind_resting(rng, third), kind_stacked(rng, third), kind_tilted(rng, n - 2 * third)]
    return _one_value_bad(rng, [np.concatenate(arrays) for arrays in zip(*parts)], n)


def kind_nonfinite_rotations(rng, n):
    """Pairs that reach the clip with a row, a column or the whole of one rotation NaN or infinite.

    A row or the whole matrix leaves no column of that box a number along the normal, which
    only a clip whose face choice accepts no axis sees (one bad value spoils one column)."""
    third = n // 3
    parts = [kind_resting(rng, third), kind_stacked(rng, third), kind_tilted(rng, n - 2 * third)]
    arrays = [np.array(np.concatenate(a), np.float64) for a in zip(*parts)]
    side = rng.integers(0, 2, n)
    shape = rng.integers(0, 3, n)
    bad = rng.choice([np.nan, np.inf, -np.inf], n)
    for k in range(n):
        R = arrays[1 + 3 * side[k]][k]
        at = rng.integers(0, 3)
        if shape[k] == 0:
            R[at, :] = bad[k]
        elif shape[k] == 1:
            R[:, at] = bad[k]
        else:
            R[:, :] = bad[k]
    return tuple(arrays)


KINDS = {k[5:]: f for k, f in globals().items() if k.startswith("kind_")}


def mixed_pairs(seed: int, per_kind: int):
    """Every kind, then shuffled so that lanes of every kind meet in one call."""
    rng = np.random.default_rng(seed)
    parts = [[np.ascontiguousarray(a, np.float64) for a in f(rng, per_kind)] for f in KINDS.values()]
    order = rng.permutation(per_kind * len(parts))
    return tuple(np.ascontiguousarray(np.concatenate([p[i] for p in parts])[order]) for i in range(6))


def batch_bytes(inputs, threads=1) -> bytes:
    m = len(inputs[0])
    counts = np.full(m, -7, np.int32)
    normals, points, depths = np.full((m, 3), MARK), np.full((m, 4, 3), MARK), np.full((m, 4), MARK)
    total = rp.box_box_batch(*inputs, counts, normals, points, depths, threads=threads)
    return b"".join([np.int64(total).tobytes(), counts.tobytes(), normals.tobytes(),
                     points.tobytes(), depths.tobytes()])


def packed_bytes(inputs, pairs=None, threads=1) -> bytes:
    m = len(inputs[0]) if pairs is None else len(pairs)
    out = [np.full((m, 2), -7, np.int32), np.full(m, -7, np.int32), np.full((m, 3), MARK),
           np.full((m, 4, 3), MARK), np.full((m, 4), MARK)]
    n = rp.box_box_packed(*inputs, *out, pairs=pairs, threads=threads)
    return np.int64(n).tobytes() + b"".join(a.tobytes() for a in out)


def compare_paths(module, call) -> None:
    with lanes(module, False):
        assert not module._box_lanes(None)
        scalar = call()
    with lanes(module, True):
        assert module._box_lanes(None) is LANES_HERE
        lane = call()
    assert lane == scalar


@pytest.mark.parametrize("seed", range(by_profile(3, 30)))
def test_batch_lanes_give_the_scalar_bytes_on_mixed_pairs(seed):
    inputs = mixed_pairs(seed, by_profile(3000, 20000))
    compare_paths(_batch_native, lambda: batch_bytes(inputs))


@pytest.mark.parametrize("kind", KINDS)
def test_every_kind_alone_gives_the_scalar_bytes(kind):
    rng = np.random.default_rng(list(KINDS).index(kind))
    inputs = tuple(np.ascontiguousarray(a, np.float64) for a in KINDS[kind](rng, by_profile(4000, 40000)))
    compare_paths(_batch_native, lambda: batch_bytes(inputs))
    # the kind does reach every outcome the lanes tell apart
    counts = np.empty(len(inputs[0]), np.int32)
    rp.box_box_batch(*inputs, counts, np.empty((len(counts), 3)), np.empty((len(counts), 4, 3)),
                     np.empty((len(counts), 4)))
    if not kind.startswith(("scaled", "nonfinite")):
        assert (counts == 0).any() and (counts > 0).any()


@pytest.mark.parametrize("threads", [1, 3])
def test_packed_and_frame_lanes_give_the_scalar_bytes(threads):
    inputs = mixed_pairs(101, by_profile(1500, 10000))
    m = len(inputs[0])
    rng = np.random.default_rng(5)
    # pairs across rows, so that lanes meet rows of other pairs
    pairs = np.ascontiguousarray(rng.integers(0, m, (3 * m, 2)), np.int32)
    compare_paths(_frame_native, lambda: packed_bytes(inputs, threads=threads))
    compare_paths(_frame_native, lambda: packed_bytes(inputs, pairs, threads=threads))

    n = 3000
    c = np.ascontiguousarray(rng.uniform(0, 8, (n, 3)))
    R, h = rotations(rng, n), rng.uniform(0.1, 0.5, (n, 3))

    def frame() -> bytes:
        out = [np.full((8 * n, 2), -7, np.int32), np.full(8 * n, -7, np.int32),
               np.full((8 * n, 3), MARK), np.full((8 * n, 4, 3), MARK), np.full((8 * n, 4), MARK)]
        k = rp.frame_boxes(c, R, h, *out, threads=threads)
        assert 0 < k <= 8 * n
        return np.int64(k).tobytes() + b"".join(a.tobytes() for a in out)

    compare_paths(_frame_native, frame)


def test_lanes_match_the_single_pair_call():
    """The scalar path of the batch is _collide_native.box_box: tie the lanes to it directly."""
    inputs = mixed_pairs(7, 40)
    m = len(inputs[0])
    counts = np.empty(m, np.int32)
    normals, points, depths = np.full((m, 3), MARK), np.full((m, 4, 3), MARK), np.full((m, 4), MARK)
    with lanes(_batch_native, True):
        rp.box_box_batch(*inputs, counts, normals, points, depths)
    for k in range(m):
        cnt, nrm, pts, dep = _collide_native.box_box(*(a[k] for a in inputs))
        assert counts[k] == cnt
        if cnt:
            assert np.asarray(nrm).tobytes() == normals[k].tobytes()
            assert np.asarray(pts).reshape(-1).tobytes() == points[k, :cnt].reshape(-1).tobytes()
            assert np.asarray(dep).reshape(-1).tobytes() == depths[k, :cnt].tobytes()


@pytest.mark.parametrize("module", MODULES.values(), ids=MODULES.keys())
def test_switch_reports_and_refuses(module):
    before = module._box_lanes(None)
    try:
        assert module._box_lanes(False) is before
        assert module._box_lanes(None) is False
        assert module._box_lanes(True) is False
        assert module._box_lanes(None) is LANES_HERE
        with pytest.raises(TypeError, match="bool or None"):
            module._box_lanes(1)
    finally:
        module._box_lanes(before)
