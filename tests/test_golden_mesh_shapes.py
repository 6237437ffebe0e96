"""Every result bit of a fixed, seeded set of sphere-triangle and box-triangle
inputs, as one digest of its own (beside the main one in test_golden_digest.py).

Each case is first compared between the native module and the reference, so
a disagreement names its case; then the digest of the results must be the
committed one. The internal-edge rule (internal_edges=True, which has no
single-triangle entry) has a digest of its own over mesh queries. The inputs come from golden.py's draws (``random()`` only,
arithmetic only), so they are the same doubles everywhere.
"""

from __future__ import annotations

import hashlib
from typing import Iterator, List

import numpy as np
import pytest

from ravo_physics import _mesh_native as native
from ravo_physics import collide

import golden
from helpers import bits, by_profile

DIGEST = "791d78f379ad408ad47292ab238ce82b91e48db54e4e2d9faa1d9571c4f410a1"

SHAPE_SPECIALS = [float("nan"), float("inf"), float("-inf"), 0.0, -0.0]


def _sliver(rng: golden._Draws, grid: bool) -> List[List[float]]:
    """Nearly degenerate: the third vertex a hair off the first edge's line."""
    a = golden._vec(rng, 1.0, grid)
    d = golden._vec(rng, 1.0, grid)
    t = rng.uniform(-0.5, 1.5)
    off = rng.choice([0.0, 1e-14, 1e-11, 1e-9, 1e-6])
    return [a, [a[k] + d[k] for k in range(3)],
            [a[0] + t * d[0] + off, a[1] + t * d[1], a[2] + t * d[2] - off]]


def _tri(rng: golden._Draws, i: int) -> List[List[float]]:
    grid = i % 2 == 1
    return _sliver(rng, grid) if i % 6 == 5 else golden._triangle(rng, grid)


def cases(scale: int = 1) -> Iterator[golden.Case]:
    rng = golden._Draws(golden.SEED + 23)
    for i in range(300 * scale):
        grid = i % 2 == 1
        tri = _tri(rng, i)
        c = golden._vec(rng, 1.5, grid)
        r = rng.randint(0, 8) / 4.0 if grid else rng.uniform(-0.1, 1.5)
        args = [c, r, tri]
        if i % 10 == 0:
            args = golden._spoil(rng, args, SHAPE_SPECIALS)
        yield "sphere_triangle", tuple(args)
    for i in range(300 * scale):
        grid = i % 2 == 1
        tri = _tri(rng, i)
        R = golden._rotation(rng)
        h = [rng.randint(0, 8) / 4.0 if grid else rng.uniform(0.05, 1.0) for _ in range(3)]
        c = golden._vec(rng, 1.2, grid)
        args = [c, R, h, tri]
        if i % 10 == 0:
            args = golden._spoil(rng, args, SHAPE_SPECIALS)
        yield "box_triangle", tuple(args)


def run(module, name: str, args: tuple):
    return bits(getattr(module, name)(*(np.array(a, dtype=np.float64) if isinstance(a, list)
                                        else a for a in args)))


def digest(module, scale: int = 1, on_case=None) -> str:
    h = hashlib.sha256()
    for name, args in cases(scale):
        result = run(module, name, args)
        if on_case is not None:
            on_case(name, args, result)
        h.update(repr((name, result)).encode())
    return h.hexdigest()


def test_native_and_reference_agree_on_every_case():
    scale = by_profile(1, 10)

    def compare(name, args, result):
        assert run(collide, name, args) == result, (name, args)

    digest(native, scale, on_case=compare)


@pytest.mark.parametrize("module", [native, collide], ids=["native", "reference"])
def test_results_hash_to_the_committed_digest(module):
    assert digest(module) == DIGEST, (
        "the sphere/box-triangle digest moved: some result bit changed; if intended, "
        "put the digest this test prints into DIGEST in tests/test_golden_mesh_shapes.py: "
        + digest(module))


# ---- the internal-edge rule --------------------------------------------------------

EDGES_DIGEST = "f1310faf545393829dbd2f88c41d07dad63079cca82ffefc607588df31319249"


def edge_mesh(rng: golden._Draws, n: int = 6) -> np.ndarray:
    """A seeded n x n grid of 2 n^2 triangles with heights in eighths: flat
    stretches, ridges and valleys, so its triangles carry every edge mask."""
    z = [[rng.randint(-2, 2) / 8.0 if rng.uniform(0.0, 1.0) < 0.5 else 0.0
          for _ in range(n + 1)] for _ in range(n + 1)]
    p = [[[i / 2.0 - n / 4.0, j / 2.0 - n / 4.0, z[i][j]] for j in range(n + 1)]
         for i in range(n + 1)]
    tris = []
    for i in range(n):
        for j in range(n):
            a, b, c, d = p[i][j], p[i + 1][j], p[i + 1][j + 1], p[i][j + 1]
            tris += [[a, b, c], [a, c, d]]
    return np.array(tris, np.float64)


def edge_cases(scale: int = 1) -> Iterator[tuple]:
    rng = golden._Draws(golden.SEED + 2301)
    for i in range(60 * scale):
        grid = i % 2 == 1
        c = golden._vec(rng, 1.2, grid)
        c[2] = c[2] / 4.0
        if i % 2 == 0:
            yield "sphere", (c, rng.randint(1, 6) / 8.0 if grid else rng.uniform(0.05, 0.8))
        else:
            h = [rng.randint(1, 4) / 8.0 if grid else rng.uniform(0.05, 0.5) for _ in range(3)]
            # Rotations that are one (the query's reach takes them to be).
            R = (golden._signed_permutation(rng) if grid else
                 golden.from_quaternion([rng.uniform(-1.0, 1.0) for _ in range(4)]))
            yield "box", (c, R, h)


def native_edge_rows(mesh, kind: str, args: tuple) -> list:
    cap = 512
    index, pts, nrm, dep = np.zeros(cap, np.int64), np.zeros((cap, 3)), np.zeros((cap, 3)), \
        np.zeros(cap)
    arrays = [np.array(a, np.float64) if isinstance(a, list) else a for a in args]
    query = mesh.sphere_contacts if kind == "sphere" else mesh.box_contacts
    n = query(*arrays, index, pts, nrm, dep, internal_edges=True)
    return [(int(index[k]), tuple(pts[k]), tuple(nrm[k]), float(dep[k])) for k in range(n)]


def twin_edge_rows(verts: np.ndarray, flags: List[int], kind: str, args: tuple) -> list:
    rows = []
    for i, tri in enumerate(verts.tolist()):
        normal = [0.0] * 3
        if kind == "sphere":
            point, depth = [0.0] * 3, [0.0]
            n = collide._sphere_triangle(args[0], float(args[1]), *tri, normal, point, depth,
                                         active=flags[i])
            rows += [(i, tuple(point), tuple(normal), depth[0])] * n
        else:
            flat, deps = [0.0] * 12, [0.0] * 4
            R = [x for row in args[1] for x in row]
            n = collide._box_triangle(args[0], R, args[2], *tri, normal, flat, deps,
                                      active=flags[i])
            rows += [(i, tuple(flat[3 * k:3 * k + 3]), tuple(normal), deps[k])
                     for k in range(n)]
    return rows


def edge_digest(rows_of, scale: int = 1) -> str:
    h = hashlib.sha256()
    for kind, args in edge_cases(scale):
        h.update(repr((kind, bits(rows_of(kind, args)))).encode())
    return h.hexdigest()


def test_internal_edge_rule_native_and_twin_hash_to_the_committed_digest():
    import mesh_reference
    from ravo_physics import TriangleMesh

    verts = edge_mesh(golden._Draws(golden.SEED + 2302))
    flags = mesh_reference.edge_flags(verts, mesh_reference.soup_ids(verts))
    assert len(set(flags)) >= 4
    mesh = TriangleMesh(verts)
    for kind, args in edge_cases(by_profile(1, 10)):
        assert bits(native_edge_rows(mesh, kind, args)) == \
            bits(twin_edge_rows(verts, flags, kind, args)), (kind, args)
    got = edge_digest(lambda kind, args: native_edge_rows(mesh, kind, args))
    assert got == edge_digest(lambda kind, args: twin_edge_rows(verts, flags, kind, args))
    assert got == EDGES_DIGEST, (
        "the internal-edge digest moved: some result bit changed; if intended, put the "
        "digest this test prints into EDGES_DIGEST in tests/test_golden_mesh_shapes.py: "
        + got)
