"""The capsule queries' per-triangle lanes against the scalar routine, byte for byte.

TriangleMesh.capsule_contacts and capsule_contacts_batch take the contacts of
four candidate triangles at a time in AVX2 lanes where the processor has them
(src/native/lanes/triangle_lanes_avx2.cpp); a capsule off the lanes' path
(an axis of squared length at most 1e-9, a bound of 2^100 on the inputs,
NaN or infinity) takes the scalar routine for the whole query, and a triangle
off it takes the scalar routine alone. The module's internal switch
`_triangle_lanes` turns the lanes off, and the same queries are compared with
them on and off in one process, every output byte, on generated meshes and
capsules of every kind the lanes treat apart. The outputs start filled with a
marker, so the rows a query leaves alone are compared too.
"""

from __future__ import annotations

import numpy as np
import pytest

from helpers import by_profile, switched

from ravo_physics import TriangleMesh
from ravo_physics import _mesh_native as native

LANES_HERE = native._triangle_lanes(None)
MARK = np.frombuffer(bytes.fromhex("7ff4deadbeef0003"), np.float64)[0]  # a NaN with a payload
needs_lanes = pytest.mark.skipif(not LANES_HERE, reason="no AVX2 lanes on this processor or build")


def lanes(on: bool):
    return switched(native._triangle_lanes, on)


def _units(rng: np.random.Generator, n: int) -> np.ndarray:
    u = rng.normal(size=(n, 3))
    return u / np.linalg.norm(u, axis=1)[:, None]


# ---- meshes ---------------------------------------------------------------------

def _grid(rng: np.random.Generator, nx: int, ny: int, cell: float, bump: float) -> np.ndarray:
    xs, ys = np.arange(nx + 1) * cell, np.arange(ny + 1) * cell
    X, Y = np.meshgrid(xs, ys)
    Z = bump * np.sin(X / cell) * np.cos(0.7 * Y / cell) if bump else np.zeros_like(X)
    V = np.stack([X, Y, Z], -1).reshape(-1, 3)
    idx = np.arange(len(V)).reshape(ny + 1, nx + 1)
    a, b, c, d = (idx[:-1, :-1].ravel(), idx[:-1, 1:].ravel(), idx[1:, :-1].ravel(),
                  idx[1:, 1:].ravel())
    faces = np.stack([np.stack([a, b, d], 1), np.stack([a, d, c], 1)], 1).reshape(-1, 3)
    return V[faces]


def _tilted(v: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    return v @ q.T


def mesh_of(kind: str, rng: np.random.Generator) -> np.ndarray:
    """The (n, 3, 3) triangles of one kind of mesh."""
    if kind == "flat grid":
        v = _grid(rng, 24, 20, 0.25, 0.0)
    elif kind == "terrain":
        v = _grid(rng, 24, 20, 0.25, 0.08)
    elif kind == "tilted grid":
        v = _tilted(_grid(rng, 24, 20, 0.25, 0.03), rng) + rng.uniform(-3, 3, 3)
    elif kind == "soup":
        v = rng.uniform(-1.5, 1.5, (800, 1, 3)) + rng.uniform(-0.3, 0.3, (800, 3, 3))
    elif kind == "degenerate":
        # normal triangles mixed with zero-area, collinear, point and sliver
        # triangles, edges at and around the point-edge length (1e-9 squared),
        # and faces at the degenerate-face length
        k = 67  # triangles of each sort below
        v = rng.uniform(-1, 1, (9 * k, 1, 3)) + rng.uniform(-0.3, 0.3, (9 * k, 3, 3))
        v[1::9, 1] = v[1::9, 0]
        v[2::9, 2] = 0.5 * (v[2::9, 0] + v[2::9, 1])
        v[3::9] = v[3::9, :1]
        v[4::9, 2] = v[4::9, 1] + 1e-9 * _units(rng, k)
        near = np.sqrt(1e-9) * rng.choice([0.999, 1.0, 1.001], k)
        v[5::9, 1] = v[5::9, 0] + near[:, None] * _units(rng, k)
        v[6::9, 2] = v[6::9, 0] + 1e-6 * (v[6::9, 1] - v[6::9, 0]) + 1e-16 * _units(rng, k)
        v[7::9, 2] = v[7::9, 1] + 3e-5 * _units(rng, k)
        # exactly at the two lengths: an edge of squared length 1e-9 and a
        # face of length 1e-9, stacked in z
        z = rng.uniform(-1, 1, 24)
        o = np.zeros(24)
        edge = np.stack([np.stack([o, o, z], 1), np.stack([o + np.sqrt(1e-9), o, z], 1),
                         np.stack([o, o + 0.5, z + 0.5], 1)], 1)
        face = np.stack([np.stack([o, o, z], 1), np.stack([o + 1.0, o, z], 1),
                         np.stack([o, o + 1e-9, z], 1)], 1)
        v = np.concatenate([v, edge, face])
    elif kind.startswith("scaled"):
        v = _tilted(_grid(rng, 12, 10, 0.25, 0.05), rng) * float(kind.split()[1])
    elif kind == "bound":
        # vertices just below and at the lanes' bound of 2^100, so that
        # groups of four mix triangles on and off the lanes
        v = _grid(rng, 12, 10, 0.25, 0.05) * 2.0**97
        v[::3, 0, 0] = np.where(rng.random(len(v[::3])) < 0.5, 2.0**100, np.nextafter(2.0**100, 0))
    else:
        raise AssertionError(kind)
    return np.ascontiguousarray(v, np.float64)


def capsules_of(kind: str, v: np.ndarray, rng: np.random.Generator, n: int):
    """n capsules (c0, c1, radius) about the mesh v, of one kind."""
    flat = v.reshape(-1, 3)
    lo, hi = flat.min(0), flat.max(0)
    size = float(np.max(hi - lo))
    tri = v[rng.integers(0, len(v), n)]
    w = rng.dirichlet([1, 1, 1], n)
    on = np.einsum("ni,nij->nj", w, tri)  # points on triangles
    face = np.cross(tri[:, 1] - tri[:, 0], tri[:, 2] - tri[:, 0])
    with np.errstate(invalid="ignore", divide="ignore"):
        up = face / np.linalg.norm(face, axis=1)[:, None]
    up = np.where(np.isfinite(up), up, _units(rng, n))
    cell = size / 24
    r = cell * rng.uniform(0.2, 3.0, n)
    axis = _units(rng, n) * (cell * rng.uniform(0.5, 6.0, n))[:, None]
    c0 = on + up * (r * rng.uniform(-1.2, 1.2, n))[:, None]
    if kind == "across planes":
        # end points on either side of the triangle under them
        c0 = on + up * (cell * rng.uniform(0.05, 2.0, n))[:, None]
        c1 = on - up * (cell * rng.uniform(0.05, 2.0, n))[:, None] + 0.3 * axis
    elif kind == "lying":
        # the axis nearly in the plane of the triangle under it
        side = np.cross(up, _units(rng, n))
        c1 = c0 + side * (cell * rng.uniform(1, 8, n))[:, None]
    elif kind == "end on plane":
        # the first end point exactly on a triangle's plane, or its vertex
        c0 = np.where(rng.random((n, 1)) < 0.5, on, tri[:, 0])
        c1 = c0 + axis
    elif kind == "short":
        # axes around the point-axis length, sqrt(1e-9), and below it
        length = np.sqrt(1e-9) * rng.choice([0.5, 0.9999999, 1.0, 1.0000001, 2.0], n)
        c1 = c0 + _units(rng, n) * length[:, None]
    elif kind == "touching":
        # radius the distance to the triangle's plane, give or take an ulp
        h = cell * rng.uniform(0.1, 1.0, n)
        c0 = on + up * h[:, None]
        c1 = c0 + np.cross(up, _units(rng, n)) * cell
        r = np.array([np.nextafter(x, x + d) for x, d in zip(h, rng.choice([-1.0, 0.0, 1.0], n))])
    elif kind == "odd":
        # rejected and scalar-only capsules: NaN, infinite, at the bound, zero radius
        c1 = c0 + axis
        pick = rng.integers(0, 6, n)
        c0 = np.where((pick == 0)[:, None], np.nan, c0)
        c1 = np.where((pick == 1)[:, None], c1 + np.array([np.inf, 0, 0]), c1)
        r = np.where(pick == 2, np.inf, r)
        r = np.where(pick == 3, 0.0, r)
        r = np.where(pick == 4, np.nan, r)
        c1 = np.where((pick == 5)[:, None], c0 + np.array([2.0**100, 0, 0]), c1)
    else:
        c1 = c0 + axis
    return [(np.ascontiguousarray(a), np.ascontiguousarray(b), float(x))
            for a, b, x in zip(c0, c1, r)]


MESH_KINDS = ("flat grid", "terrain", "tilted grid", "soup", "degenerate", "scaled 1e-3",
              "scaled 1e4", "scaled 1e28", "bound")
CAPSULE_KINDS = ("plain", "across planes", "lying", "end on plane", "short", "touching", "odd")


def _outputs(capacity: int, index_dtype=np.int64):
    return (np.full(capacity, -7, index_dtype), np.full((capacity, 3), MARK),
            np.full((capacity, 3), MARK), np.full(capacity, MARK))


def _bytes(count, outs):
    return (count,) + tuple(a.tobytes() for a in outs)


def query_bytes(mesh, caps, on: bool, capacity: int = 96, index_dtype=np.int64):
    got = []
    with lanes(on), np.errstate(all="ignore"):
        for c0, c1, r in caps:
            outs = _outputs(capacity, index_dtype)
            got.append(_bytes(mesh.capsule_contacts(c0, c1, r, *outs), outs))
    return got


# ---- lanes on and off -------------------------------------------------------------

@needs_lanes
@pytest.mark.parametrize("mesh_kind", MESH_KINDS)
def test_query_gives_the_scalar_bytes_on_every_kind(mesh_kind):
    rng = np.random.default_rng(MESH_KINDS.index(mesh_kind))
    v = mesh_of(mesh_kind, rng)
    mesh = TriangleMesh(v)
    n = by_profile(40, 400)
    caps = [c for kind in CAPSULE_KINDS for c in capsules_of(kind, v, rng, n)]
    rng.shuffle(caps)
    on, off = query_bytes(mesh, caps, True), query_bytes(mesh, caps, False)
    assert on == off
    # the cases reach contacts, and queries of many candidates, not only misses
    counts = [b[0] for b in on]
    assert sum(c > 0 for c in counts) > len(caps) // 8
    assert max(counts) >= 5


@needs_lanes
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("threads", [1, 3])
def test_batch_and_capacity_overflow_give_the_scalar_bytes(threads, index_dtype):
    """The batch form over many capsules, on threads, with a capacity below
    some queries' contact counts (the counts past it still add up)."""
    rng = np.random.default_rng(23)
    v = mesh_of("terrain", rng)
    mesh = TriangleMesh(v)
    caps = [c for kind in ("plain", "lying", "across planes")
            for c in capsules_of(kind, v, rng, 60)]
    c0 = np.array([c[0] for c in caps])
    c1 = np.array([c[1] for c in caps])
    r = np.array([c[2] for c in caps])
    results = []
    cap = 4
    for on in (True, False):
        m = len(caps)
        idx = np.full((m, cap), -7, index_dtype)
        pts, nrm = np.full((m, cap, 3), MARK), np.full((m, cap, 3), MARK)
        dep = np.full((m, cap), MARK)
        counts = np.full(m, -1, np.int32)
        with lanes(on):
            total = mesh.capsule_contacts_batch(c0, c1, r, counts, idx, pts, nrm, dep,
                                                threads=threads)
        results.append((total, counts.tobytes(), idx.tobytes(), pts.tobytes(), nrm.tobytes(),
                        dep.tobytes()))
        assert counts.max() > cap  # some query overflows its rows
    assert results[0] == results[1]


@needs_lanes
@pytest.mark.parametrize("k", [1, 2, 3, 4, 5, 7, 33])
def test_short_groups_and_chunks(k):
    """Queries with k candidates, all of them contacts: a last group of one to
    three lanes, and a query longer than one chunk of 32."""
    v = _grid(np.random.default_rng(0), 40, 1, 0.1, 0.0)[: 2 * k]
    v = np.ascontiguousarray(v[: k])
    mesh = TriangleMesh(v)
    c0 = np.array([-0.05, 0.05, 0.02])
    c1 = np.array([0.1 * k + 0.05, 0.05, 0.03])
    on, off = query_bytes(mesh, [(c0, c1, 0.04)], True), query_bytes(mesh, [(c0, c1, 0.04)], False)
    assert on == off
    assert on[0][0] == k


def test_switch_reports_and_refuses():
    assert native._triangle_lanes(None) is LANES_HERE
    before = native._triangle_lanes(False)
    try:
        assert native._triangle_lanes(None) is False
        assert native._triangle_lanes(True) is False
        assert native._triangle_lanes(None) is LANES_HERE
    finally:
        native._triangle_lanes(before)
    with pytest.raises(TypeError, match=r"_triangle_lanes\(\) argument must be bool or None"):
        native._triangle_lanes(1)
