"""TriangleMesh.capsule_contacts_exact and its batch: the query against the
plain-Python reference bit for bit (reach rule, exact contact, internal
edges, reduction), a flat floor without seams, a cube whose real edges and
corners keep their normals, the reduction's rules, the batch against single
queries, and refused inputs."""

from __future__ import annotations

import math

import numpy as np
import pytest

from helpers import THOROUGH, bits, by_profile, readonly
from ravo_physics import TriangleMesh

import mesh_reference as R
from test_mesh import MESHES, capsules, grid

SENTINEL = -3.5


def query(mesh, cp0, cp1, radius, capacity=64, index_dtype=np.int64, **kw):
    index = np.full(capacity, -7, index_dtype)
    pts, nrm = np.full((capacity, 3), SENTINEL), np.full((capacity, 3), SENTINEL)
    dep = np.full(capacity, SENTINEL)
    count = mesh.capsule_contacts_exact(np.asarray(cp0, np.float64),
                                        np.asarray(cp1, np.float64), radius, index, pts, nrm,
                                        dep, **kw)
    return count, index, pts, nrm, dep


def flat_floor(n, cell=1.0, z=0.0):
    """An n x n floor of 2 n^2 triangles in the plane z, as (vertices, faces)."""
    xs = np.arange(n + 1) * cell
    X, Y = np.meshgrid(xs, xs)
    V = np.stack([X, Y, np.full_like(X, z)], -1).reshape(-1, 3)
    idx = np.arange(len(V)).reshape(n + 1, n + 1)
    a, b, c, d = idx[:-1, :-1].ravel(), idx[:-1, 1:].ravel(), idx[1:, :-1].ravel(), idx[1:, 1:].ravel()
    faces = np.stack([np.stack([a, b, d], 1), np.stack([a, d, c], 1)], 1).reshape(-1, 3)
    return np.ascontiguousarray(V), np.ascontiguousarray(faces)


def cube():
    """The unit cube [0, 1]^3 as 12 outward-wound triangles (vertices, faces)."""
    V = np.array([[x, y, z] for z in (0.0, 1.0) for y in (0.0, 1.0) for x in (0.0, 1.0)])
    quads = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
    faces = []
    for a, b, c, d in quads:
        faces += [(a, b, c), (a, c, d)]
    return V, np.array(faces, np.int64)


# ---- the query against the reference --------------------------------------------

OPTIONS = [{}, {"max_contacts": None}, {"max_contacts": 1}, {"max_contacts": 7},
           {"internal_edges": False, "max_contacts": None}]


@pytest.mark.parametrize("name", ["grid", "soup", "degenerate-duplicates", "huge", "small",
                                  "subnormal", "far-offset"])
@pytest.mark.parametrize("kw", OPTIONS, ids=[str(k) for k in OPTIONS])
def test_query_equals_the_reference(name, kw):
    verts = MESHES[name][0]()
    mesh = TriangleMesh(verts)
    flags = R.edge_flags(verts, R.soup_ids(verts))
    for cp0, cp1, r in capsules(verts, 7, 30 if THOROUGH else 10):
        want = R.capsule_contacts_exact(verts, flags, cp0, cp1, r,
                                        kw.get("max_contacts", 4), kw.get("internal_edges", True))
        k = len(want[0])
        count, index, pts, nrm, dep = query(mesh, cp0, cp1, r, k + 2, **kw)
        assert count == k, (name, cp0, cp1, r)
        assert index[:k].tolist() == want[0]
        assert bits(pts[:k]) == bits(want[1]) and bits(nrm[:k]) == bits(want[2])
        assert bits(dep[:k]) == bits(want[3])
        assert (dep[k:] == SENTINEL).all() and (index[k:] == -7).all()


def test_indexed_and_soup_forms_find_the_same_internal_edges():
    V, F = flat_floor(6)
    tilt = V.copy()
    tilt[:, 2] = 0.3 * np.sin(V[:, 0]) + 0.1 * V[:, 1] ** 2  # convex and concave folds
    for vertices in (V, tilt):
        a, b = TriangleMesh.from_indexed(vertices, F), TriangleMesh(vertices[F])
        flags = R.edge_flags(vertices[F], F)
        assert flags == R.edge_flags(vertices[F], R.soup_ids(vertices[F]))
        assert 0 < sum(f != 7 for f in flags)
        rng = np.random.default_rng(2)
        for _ in range(40):
            c0 = np.array([rng.uniform(0, 6), rng.uniform(0, 6), rng.uniform(-0.2, 0.8)])
            c1 = c0 + rng.normal(size=3)
            got = [query(m, c0, c1, 0.5, max_contacts=None) for m in (a, b)]
            assert bits(got[0]) == bits(got[1])
            want = R.capsule_contacts_exact(vertices[F], flags, c0, c1, 0.5, None)
            assert got[0][0] == len(want[0])
            assert bits(got[0][3][:got[0][0]]) == bits(want[2])


# ---- internal edges ----------------------------------------------------------------

def fan(spokes, seed):
    """`spokes` triangles around vertex 0 (every half-edge of the mesh meets
    it), rim heights that fold the fan up and down, a few windings flipped
    and one spoke shared by a third triangle; (vertices, faces)."""
    rng = np.random.default_rng(seed)
    a = 2 * np.pi * np.arange(spokes) / spokes
    rim = np.stack([np.cos(a), np.sin(a), rng.choice([0.0, 1e-3, -0.2, 0.3], spokes)], 1)
    V = np.vstack([[0.0, 0.0, 0.0], rim])
    F = np.array([[0, 1 + i, 1 + (i + 1) % spokes] for i in range(spokes)])
    flip = rng.random(spokes) < 0.1
    F[flip] = F[flip][:, ::-1]
    return V, np.vstack([F, [[0, 1, spokes // 2]]])


def state_flags(mesh):
    return list(mesh.__reduce__()[1][6])


@pytest.mark.parametrize("seed", range(3))
def test_edge_flags_equal_the_reference(seed):
    rng = np.random.default_rng(seed)
    # Every edge at one vertex (a large group of half-edges), then a soup of
    # loose triangles inside a welded floor (the position table grows between
    # the floor's halves), with -0.0 for some zeros, repeated vertices and
    # non-manifold edges.
    V, F = fan(60, seed)
    for faces in (F.astype(np.int32), F.astype(np.int64)):
        assert state_flags(TriangleMesh.from_indexed(V, faces)) == R.edge_flags(V[F], F)
    assert state_flags(TriangleMesh(V[F])) == R.edge_flags(V[F], R.soup_ids(V[F]))
    fV, fF = flat_floor(8)
    loose = rng.normal(size=(2000, 3, 3))
    floor = fV[fF]
    verts = np.concatenate([floor[:64], loose, floor[64:], V[F]])
    verts[rng.random(verts.shape) < 0.05] *= -1.0  # -0.0 where a coordinate is 0.0
    dup = rng.integers(0, len(verts), 50)
    verts[dup, 1] = verts[dup, 0]  # a repeated vertex
    flags = R.edge_flags(verts, R.soup_ids(verts))
    assert sum(f != 7 for f in flags) > 100
    assert state_flags(TriangleMesh(verts)) == flags
    ids = R.soup_ids(verts)
    first = np.unique(ids.ravel(), return_index=True)[1]
    vertices = verts.reshape(-1, 3)[first]
    assert state_flags(TriangleMesh.from_indexed(vertices, ids)) == R.edge_flags(vertices[ids], ids)


def test_edge_flags_of_a_large_mesh_equal_the_reference():
    # From 65,536 triangles on, each shared edge computes both windings itself
    # instead of reading them from a table, and a soup of this many vertices
    # starts with the smaller position table: half the vertices flat, the rest
    # on a wave (convex and concave folds).
    V, F = flat_floor(185)
    assert len(F) > 65536
    rng = np.random.default_rng(7)
    wave = 0.3 * np.sin(V[:, 0]) * np.cos(0.7 * V[:, 1])
    V[:, 2] = np.where(rng.random(len(V)) < 0.5, 0.0, wave)
    flags = R.edge_flags(V[F], F)
    assert 0 < sum(f == 7 for f in flags) < len(flags)
    assert state_flags(TriangleMesh.from_indexed(V, F.astype(np.int32))) == flags
    assert state_flags(TriangleMesh(V[F])) == R.edge_flags(V[F], R.soup_ids(V[F]))


def test_a_soup_welds_only_exactly_equal_positions():
    # Floors stacked at integer heights over one integer (x, y) grid, some
    # vertices raised by a half (folds), as one soup: most positions agree
    # with others in two coordinates, and a copy of the first triangles one
    # ulp higher agrees in all but the last bit. Each must keep its own edges.
    V, F = flat_floor(12)
    rng = np.random.default_rng(11)
    floors = []
    for h in range(4):
        W = V.copy()
        W[:, 2] = h + np.where(rng.random(len(V)) < 0.3, 0.5, 0.0)
        floors.append(W[F])
    near = floors[0][:200].copy()
    near[..., 2] = np.nextafter(near[..., 2], np.inf)
    verts = np.concatenate(floors + [near])
    flags = R.edge_flags(verts, R.soup_ids(verts))
    assert 0 < sum(f == 7 for f in flags) < len(flags)
    assert state_flags(TriangleMesh(verts)) == flags


def rough_mesh(rng):
    """A grid of random size with shuffled vertex ids and heights that fold it
    both ways (some flat runs), then flipped, degenerate, repeated and extra
    triangles (a third on an edge, fans around one vertex); (vertices, faces)."""
    gx, gy = rng.integers(4, 30, 2)
    xs, ys = np.meshgrid(np.arange(gx + 1.0), np.arange(gy + 1.0))
    z = np.where(rng.random(xs.shape) < 0.4, 0.0, rng.normal(scale=0.3, size=xs.shape))
    V = np.stack([xs, ys, z], -1).reshape(-1, 3)
    idx = np.arange(len(V)).reshape(gy + 1, gx + 1)
    a, b, c, d = idx[:-1, :-1].ravel(), idx[:-1, 1:].ravel(), idx[1:, :-1].ravel(), idx[1:, 1:].ravel()
    F = np.stack([np.stack([a, b, d], 1), np.stack([a, d, c], 1)], 1).reshape(-1, 3)
    perm = rng.permutation(len(V))
    F = perm[F]
    V = V[np.argsort(perm)]
    t = rng.integers(0, len(F), 4)
    F[t[0]] = F[t[0]][::-1]                      # a flipped winding
    F[t[1], 1] = F[t[1], 0]                      # a repeated id
    extra = [[F[t[2], 0], F[t[2], 1], rng.integers(len(V))], F[t[3]]]  # a third triangle, a copy
    hub = rng.integers(len(V))
    extra += [[hub, rng.integers(len(V)), rng.integers(len(V))] for _ in range(rng.integers(0, 40))]
    return V, np.vstack([F, np.array(extra, F.dtype).reshape(-1, 3)])


@pytest.mark.parametrize("seed", range(by_profile(6, 60)))
def test_a_small_mesh_pairs_its_edges_as_the_sorting_path_does(seed):
    # A mesh of few vertex ids pairs its half-edges through a table; the same
    # faces over vertices padded past 65,535 rows (unused ones) take the path
    # that sorts the half-edges instead. Both must give the reference's flags.
    rng = np.random.default_rng(40 + seed)
    V, F = rough_mesh(rng)
    padded = np.vstack([V, np.zeros((65536 - len(V) + int(rng.integers(0, 3)), 3))])
    want = R.edge_flags(V[F], F)
    assert 0 < sum(f != 7 for f in want)
    assert state_flags(TriangleMesh.from_indexed(V, F)) == want
    assert state_flags(TriangleMesh.from_indexed(padded, F.astype(np.int32))) == want


def test_a_flat_floor_has_no_seams():
    V, F = flat_floor(20)
    mesh = TriangleMesh.from_indexed(V, F)
    rng = np.random.default_rng(4)
    poses = 4000 if THOROUGH else 600
    up = np.array([0.0, 0.0, 1.0])
    seen = 0
    for k in range(poses):
        r = rng.uniform(0.05, 0.6)
        # Mostly above the floor: resting, lying, or with an end sunk in it;
        # never within reach of its boundary, whose edges are real.
        mid = np.array([rng.uniform(2.5, 17.5), rng.uniform(2.5, 17.5), rng.uniform(0.0, 1.2) * r])
        tilt = rng.uniform(0, math.pi / 2) if k % 2 else rng.uniform(0, 0.3)
        phi = rng.uniform(0, 2 * math.pi)
        d = np.array([math.sin(tilt) * math.cos(phi), math.sin(tilt) * math.sin(phi),
                      math.cos(tilt)])
        half = rng.uniform(0, 1.5)
        n, _, _, nrm, dep = query(mesh, mid - half * d, mid + half * d, r, max_contacts=None)
        seen += n
        assert all(bits(list(x)) == bits([0.0, 0.0, 1.0]) or
                   math.acos(min(1.0, float(x @ up))) <= 1e-12 for x in nrm[:n]), (mid, d)
        assert (dep[:n] > 0).all()
    assert seen > poses  # the poses touch the floor


def test_without_internal_edges_the_seams_show():
    V, F = flat_floor(4)
    mesh = TriangleMesh.from_indexed(V, F)
    # An end point just beyond a shared edge: that triangle's contact is on the edge.
    n, _, _, nrm, _ = query(mesh, [1.5, 1.02, 0.3], [1.5, 1.02, 2.0], 0.5, max_contacts=None,
                            internal_edges=False)
    assert n >= 2 and (np.abs(nrm[:n, 1]) > 1e-3).any()
    n, _, _, nrm, _ = query(mesh, [1.5, 1.02, 0.3], [1.5, 1.02, 2.0], 0.5, max_contacts=None)
    assert n >= 2 and (nrm[:n] == [0.0, 0.0, 1.0]).all()


@pytest.mark.parametrize("c0,c1,r,normal", [
    ([1.25, 1.25, 1.25], [2.0, 2.0, 2.0], 0.5, np.ones(3) / math.sqrt(3)),  # corner (1, 1, 1)
    ([1.2, 0.5, 1.2], [2.0, 0.5, 2.0], 0.4, np.array([1.0, 0.0, 1.0]) / math.sqrt(2)),
    ([-0.2, -0.2, 0.5], [-0.2, -0.2, 0.6], 0.4, np.array([-1.0, -1.0, 0.0]) / math.sqrt(2)),
])
def test_real_cube_edges_and_corners_keep_their_normals(c0, c1, r, normal):
    V, F = cube()
    for mesh in (TriangleMesh.from_indexed(V, F), TriangleMesh(V[F])):
        n, _, _, nrm, _ = query(mesh, c0, c1, r, max_contacts=None)
        assert n >= 1
        for x in nrm[:n]:
            assert np.allclose(x, normal, rtol=0, atol=1e-12)


def test_a_concave_fold_is_internal():
    # Two faces meeting in a valley along x = 1: an end point right above the
    # valley's edge gets the face normals, not the edge's.
    V = np.array([[0, 0, 1], [1, 0, 0], [1, 1, 0], [0, 1, 1], [2, 0, 1], [2, 1, 1]], float)
    F = np.array([[0, 1, 2], [0, 2, 3], [1, 4, 5], [1, 5, 2]])
    mesh = TriangleMesh.from_indexed(V, F)
    n, index, _, nrm, _ = query(mesh, [1.0, 0.5, 0.2], [1.0, 0.5, 2.0], 0.5, max_contacts=None)
    assert n >= 2
    for i, x in zip(index[:n], nrm[:n]):
        w = np.cross(V[F[i, 1]] - V[F[i, 0]], V[F[i, 2]] - V[F[i, 0]])
        assert np.allclose(x, w / np.linalg.norm(w), rtol=0, atol=1e-15)


# ---- the reduction -------------------------------------------------------------------

def lying_across(verts):
    lo, hi = verts.reshape(-1, 3).min(0), verts.reshape(-1, 3).max(0)
    mid = 0.5 * (lo + hi)
    c0 = np.array([lo[0] + 1.0, mid[1] - 0.4, 0.0])
    c1 = np.array([hi[0] - 1.0, mid[1] + 0.5, 0.0])
    return c0, c1, 0.3


def test_reduction_keeps_the_deepest_and_spreads_the_rest():
    verts = grid(40, 30)
    mesh = TriangleMesh(verts)
    c0, c1, r = lying_across(verts)
    full = query(mesh, c0, c1, r, 4096, max_contacts=None)
    assert full[0] > 50
    n, index, pts, _, dep = query(mesh, c0, c1, r)
    assert n == 4
    assert dep[:n].max() == full[4][:full[0]].max()
    assert sorted(index[:n].tolist()) == index[:n].tolist()
    assert set(index[:n].tolist()) <= set(full[1][:full[0]].tolist())
    # Spread: the kept points span most of the full contact area's extent.
    span = np.ptp(full[2][:full[0]], axis=0).max()
    assert np.ptp(pts[:n], axis=0).max() > 0.8 * span
    # Deterministic: the same query gives the same bits.
    assert bits(query(mesh, c0, c1, r)) == bits((n, index, pts, _, dep))


# ---- the batch -----------------------------------------------------------------------

@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
def test_batch_equals_one_query_per_capsule(threads, index_dtype):
    verts = grid(30, 30)
    mesh = TriangleMesh(verts)
    caps = capsules(verts, 3, 40)
    M, C = len(caps), 6
    cp0 = np.array([c[0] for c in caps])
    cp1 = np.array([c[1] for c in caps])
    rad = np.array([c[2] for c in caps])
    counts = np.full(M + 2, -1, np.int32)
    index = np.full((M + 2, C), -7, index_dtype)
    pts, nrm = np.full((M + 2, C, 3), SENTINEL), np.full((M + 2, C, 3), SENTINEL)
    dep = np.full((M + 2, C), SENTINEL)
    total = mesh.capsule_contacts_exact_batch(readonly(cp0), cp1, rad, counts, index, pts, nrm,
                                              dep, max_contacts=5, threads=threads)
    assert total == sum(min(int(c), C) for c in counts[:M])
    assert (counts[M:] == -1).all()
    for i, (c0, c1, r) in enumerate(caps):
        one = query(mesh, c0, c1, r, C, index_dtype, max_contacts=5)
        assert counts[i] == one[0]
        assert bits([index[i], pts[i], nrm[i], dep[i]]) == bits(list(one[1:]))


# ---- refused inputs ------------------------------------------------------------------

MESH = TriangleMesh(grid(3, 3))


def outs(c=4):
    return np.zeros(c, np.int64), np.zeros((c, 3)), np.zeros((c, 3)), np.zeros(c)


BAD = [
    ({"max_contacts": 0}, ValueError, "max_contacts"),
    ({"max_contacts": -2}, ValueError, "max_contacts"),
    ({"max_contacts": 2.0}, TypeError, "max_contacts"),
    ({"max_contacts": True}, TypeError, "max_contacts"),
    ({"internal_edges": 1}, TypeError, "internal_edges"),
    ({"threads": 2}, TypeError, "threads"),
]


@pytest.mark.parametrize("kw,exc,words", BAD)
def test_bad_options_are_refused(kw, exc, words):
    with pytest.raises(exc, match=words):
        MESH.capsule_contacts_exact(np.zeros(3), np.ones(3), 0.5, *outs(), **kw)


def test_short_outputs_and_wrong_types_are_refused():
    i, p, n, d = outs(4)
    with pytest.raises(ValueError, match="at least 4 rows"):
        MESH.capsule_contacts_exact(np.zeros(3), np.ones(3), 0.5, i, p[:3], n, d)
    with pytest.raises(TypeError, match="positional"):
        MESH.capsule_contacts_exact(np.zeros(3), np.ones(3), 0.5, i, p, n, d, 4)
    cp = np.zeros((2, 3))
    with pytest.raises(ValueError, match="int32"):
        MESH.capsule_contacts_exact_batch(cp, cp, np.zeros(2), np.zeros(2, np.int64),
                                          np.zeros((2, 3), np.int64), np.zeros((2, 3, 3)),
                                          np.zeros((2, 3, 3)), np.zeros((2, 3)))
    with pytest.raises(ValueError, match="at least 2 rows"):
        MESH.capsule_contacts_exact_batch(cp, cp, np.zeros(2), np.zeros(1, np.int32),
                                          np.zeros((2, 3), np.int64), np.zeros((2, 3, 3)),
                                          np.zeros((2, 3, 3)), np.zeros((2, 3)))
    with pytest.raises(ValueError, match="threads"):
        MESH.capsule_contacts_exact_batch(cp, cp, np.zeros(2), np.zeros(2, np.int32),
                                          np.zeros((2, 3), np.int64), np.zeros((2, 3, 3)),
                                          np.zeros((2, 3, 3)), np.zeros((2, 3)), threads=0)


def test_larger_outputs_and_an_empty_mesh():
    i, p, n, d = outs(8)
    big = np.full((20, 3), SENTINEL)
    c = MESH.capsule_contacts_exact(np.array([0.7, 0.7, 0.3]), np.array([0.7, 0.7, 2.0]), 0.5,
                                    i[:2], big, n, d)
    assert 1 <= c and (big[2:] == SENTINEL).all()
    empty = TriangleMesh(np.zeros((0, 3, 3)))
    assert empty.capsule_contacts_exact(np.zeros(3), np.ones(3), 1.0, *outs()) == 0
