"""A plain-Python reference of TriangleMesh.capsule_contacts_exact: the reach
rule over every triangle, the exact contact's twin (collide.py), the internal
edges of the mesh (edge_flags.cpp) and the reduction (reduce.hpp), written
out step for step so that the native query can be compared bit for bit.
Also used by tools/ and, for the reduction, by any other mesh query."""

from __future__ import annotations

import math
from typing import Dict, List, Sequence, Tuple

import numpy as np

from ravo_physics import collide

FLAT_EDGE_ANGLE = 1e-2  # edge_flags.hpp kFlatEdgeAngle
ALL_ACTIVE = 7


def _winding(v: Sequence[Sequence[float]]) -> List[float]:
    e1 = [v[1][k] - v[0][k] for k in range(3)]
    e2 = [v[2][k] - v[0][k] for k in range(3)]
    return [e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
            e1[0] * e2[1] - e1[1] * e2[0]]


def _dot(a, b) -> float:
    return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]


def soup_ids(verts: np.ndarray) -> np.ndarray:
    """Equal ids for exactly equal positions, in order of first appearance."""
    seen: Dict[Tuple[float, float, float], int] = {}
    ids = []
    for p in verts.reshape(-1, 3).tolist():
        ids.append(seen.setdefault((p[0], p[1], p[2]), len(seen)))
    return np.array(ids, np.int64).reshape(-1, 3)


def edge_flags(verts: np.ndarray, ids: np.ndarray) -> List[int]:
    """Bit k set when edge k (vertex k to k + 1) of the triangle is active."""
    tris = verts.tolist()
    ids_l = ids.tolist()
    half: Dict[Tuple[int, int], List[Tuple[int, int]]] = {}
    for t, tv in enumerate(ids_l):
        for k in range(3):
            half.setdefault((tv[k], tv[(k + 1) % 3]), []).append((t, k))
    flags = [ALL_ACTIVE] * len(tris)
    cos_sq = math.cos(FLAT_EDGE_ANGLE) ** 2
    for t, tv in enumerate(ids_l):
        nt = _winding(tris[t])
        ntt = _dot(nt, nt)
        for k in range(3):
            a, b = tv[k], tv[(k + 1) % 3]
            if a == b or not ntt > 0.0:
                continue
            twins = half.get((b, a), [])
            if len(twins) != 1 or len(half[(a, b)]) != 1 or twins[0][0] <= t:
                continue
            u, q = twins[0]
            nu = _winding(tris[u])
            nuu = _dot(nu, nu)
            if not nuu > 0.0:
                continue
            far = tris[u][(q + 2) % 3]
            rel = [far[j] - tris[t][k][j] for j in range(3)]
            c = _dot(nt, nu)
            if _dot(rel, nt) > 0.0 or (c > 0.0 and c * c >= cos_sq * (ntt * nuu)):
                flags[t] &= ~(1 << k)
                flags[u] &= ~(1 << q)
    return flags


def vertex_active(f: int, k: int) -> bool:
    return bool((f >> k) & 1) or bool((f >> ((k + 2) % 3)) & 1)


def reduce_contacts(points: Sequence[Sequence[float]], depths: Sequence[float],
                    max_keep: int) -> List[int]:
    """reduce.hpp: the deepest, then the farthest from those kept; increasing order."""
    n = len(depths)
    if max_keep <= 0 or max_keep >= n:
        return list(range(n))
    deepest = 0
    for i in range(1, n):
        if depths[i] > depths[deepest]:
            deepest = i
    keep = [deepest]
    while len(keep) < max_keep:
        pick, pick_d2 = -1, -1.0
        for i in range(n):
            if i in keep:
                continue
            least = -1.0
            for j, kj in enumerate(keep):
                d2 = collide._dist2(points[i], points[kj])
                if j == 0 or d2 < least:
                    least = d2
            if least > pick_d2:
                pick, pick_d2 = i, least
        if pick < 0:
            break
        keep.append(pick)
    return sorted(keep)


def within_reach(verts: np.ndarray, cp0, cp1, radius: float) -> np.ndarray:
    cp0, cp1 = np.asarray(cp0, np.float64), np.asarray(cp1, np.float64)
    if not radius >= 0.0 or np.isnan(cp0).any() or np.isnan(cp1).any():
        return np.zeros(len(verts), bool)
    lo, hi = verts.min(axis=1), verts.max(axis=1)
    alo, ahi = np.minimum(cp0, cp1), np.maximum(cp0, cp1)
    with np.errstate(invalid="ignore"):
        return np.all((lo - radius <= ahi) & (alo <= hi + radius), axis=1)


def capsule_contacts_exact(verts: np.ndarray, flags: Sequence[int], cp0, cp1, radius: float,
                           max_contacts: int | None = 4, internal_edges: bool = True):
    """(index, points, normals, depths) lists of the exact query."""
    c0, c1 = [float(x) for x in cp0], [float(x) for x in cp1]
    rows = []
    for i in np.flatnonzero(within_reach(verts, cp0, cp1, radius)).tolist():
        v = verts[i].tolist()
        out = collide.TriangleContact()
        if collide._capsule_triangle_exact(c0, c1, radius, v[0], v[1], v[2], out) == 0:
            continue
        f = flags[i]
        if not any(x != 0.0 for x in out.face_normal):
            as_face = False
        elif out.feature >= collide.FEATURE_VERTEX:
            as_face = not vertex_active(f, out.feature - collide.FEATURE_VERTEX)
        elif out.feature >= collide.FEATURE_EDGE:
            as_face = not (f >> (out.feature - collide.FEATURE_EDGE)) & 1
        else:
            as_face = out.pierced == 0 and collide._dot3(out.normal, out.face_normal) < 0.0
        if internal_edges and as_face:
            rows.append((i, list(out.point), list(out.face_normal), out.face_depth))
        else:
            rows.append((i, list(out.point), list(out.normal), out.depth))
    keep = reduce_contacts([r[1] for r in rows], [r[3] for r in rows], max_contacts or 0)
    rows = [rows[k] for k in keep]
    return ([r[0] for r in rows], [r[1] for r in rows], [r[2] for r in rows],
            [r[3] for r in rows])
