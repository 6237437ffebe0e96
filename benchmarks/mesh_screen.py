"""What the capsule query's early miss screen leaves to the contact routine.

Run on its own: ``python benchmarks/mesh_screen.py [--quick] [--poses P]``.

For the cold capsule poses of ``mesh.py --cold`` (the same grid, radii, axes
and random feet), it counts per query, in numpy:

- the triangles whose boxes are within the capsule's reach box;
- those the screen of ``mesh_tree.cpp`` keeps (its ball and plane tests,
  modelled here without their rounding margin);
- the hits (``capsule_contacts`` itself);
- the kept misses, which pay the full contact routine for nothing;
- of those, how many two further certain-miss tests would drop: the capsule
  beyond one edge in the triangle's plane, and, with both end points on one
  side of the plane, the plane distance and that edge distance together.

A further test pays only when it drops more routine work than it costs on
every triangle it is tried on, the hits included: it would be tried on every
kept triangle, and the figures say how many of those it would drop.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import scenarios as S  # noqa: E402

# The cold cases of mesh.py: radius, axis (c1 - c0).
CASES = {"few": (0.15, np.array([0.12, 0.07, 0.58])),
         "many": (0.3, np.array([2.0, 0.9, 0.0]))}


def _rows_sum(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    return np.einsum("ij,ij->i", a, b)


def screen_counts(t: np.ndarray, c0: np.ndarray, c1: np.ndarray, radius: float,
                  hit: np.ndarray) -> dict[str, int]:
    """Counts for one capsule over the triangles t (K, 9) within its reach box;
    hit (K,) marks those capsule_contacts reports."""
    v0, v1, v2 = t[:, 0:3], t[:, 3:6], t[:, 6:9]
    m = (v0 + v1 + v2) / 3.0
    extent = np.sqrt(np.max([_rows_sum(v - m, v - m) for v in (v0, v1, v2)], axis=0))
    d = c1 - c0
    dd = float(d @ d)
    s = np.clip(((m - c0) @ d) / dd, 0.0, 1.0) if dd > 0 else np.zeros(len(t))
    on_axis = c0 + s[:, None] * d
    ball_clear = np.sqrt(_rows_sum(m - on_axis, m - on_axis)) > radius + extent
    face = np.cross(v1 - v0, v2 - v0)
    h0 = _rows_sum(c0 - v0, face)
    h1 = _rows_sum(c1 - v0, face)
    same_side = ((h0 > 0) & (h1 > 0)) | ((h0 < 0) & (h1 < 0))
    kept = ~(ball_clear & same_side)
    # The largest in-plane distance beyond an edge, over the three edges.
    beyond = np.full(len(t), -np.inf)
    for a, b in ((v0, v1), (v1, v2), (v2, v0)):
        w = np.cross(b - a, face)
        sep = np.minimum(_rows_sum(c0 - a, w), _rows_sum(c1 - a, w))
        beyond = np.maximum(beyond, sep / np.linalg.norm(w, axis=1))
    edge = beyond > radius
    plane = np.minimum(np.abs(h0), np.abs(h1)) / np.linalg.norm(face, axis=1)
    both = edge | (same_side & (beyond > 0) & (plane ** 2 + beyond ** 2 > radius ** 2))
    missed = kept & ~hit
    return {"in box": len(t), "kept": int(kept.sum()), "hits": int(hit.sum()),
            "kept misses": int(missed.sum()), "edge drops": int((missed & edge).sum()),
            "plane+edge drops": int((missed & both).sum())}


def main() -> None:
    from ravo_physics import TriangleMesh

    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="200,000 triangles, not 2,000,000")
    ap.add_argument("--poses", type=int, default=40, help="capsule poses per case")
    args = ap.parse_args()
    n = 200_000 if args.quick else 2_000_000
    nx, ny = S.grid_shape(n)
    g = S.Grid(nx, ny)
    tris = np.asarray(g.verts, dtype=np.float64).reshape(-1, 9)
    mesh = TriangleMesh(g.verts)
    lo = np.minimum(np.minimum(tris[:, 0:3], tris[:, 3:6]), tris[:, 6:9])
    hi = np.maximum(np.maximum(tris[:, 0:3], tris[:, 3:6]), tris[:, 6:9])
    rng = np.random.default_rng(1)
    rx, ry = 0.45 * nx * S.CELL, 0.45 * ny * S.CELL
    capacity = 1 << 14
    index = np.zeros(capacity, np.int64)
    points = np.zeros((capacity, 3))
    normals = np.zeros((capacity, 3))
    depths = np.zeros(capacity)
    print(f"grid of {len(tris):,} triangles; per query, mean of {args.poses} poses")
    for kind, (radius, axis) in CASES.items():
        total: dict[str, float] = {}
        for _ in range(args.poses):
            x, y = rng.uniform(-rx, rx), rng.uniform(-ry, ry)
            z = float(S.terrain_height(np.array(x), np.array(y))) + radius - 0.05
            c0 = np.array([x, y, z])
            c1 = c0 + axis
            within = np.all((lo - radius <= np.maximum(c0, c1)) &
                            (np.minimum(c0, c1) <= hi + radius), axis=1)
            ids = np.nonzero(within)[0]
            k = mesh.capsule_contacts(c0, c1, radius, index, points, normals, depths)
            hit = np.isin(ids, index[:min(k, capacity)])
            for key, val in screen_counts(tris[ids], c0, c1, radius, hit).items():
                total[key] = total.get(key, 0.0) + val
        print(f"  {kind:<4} " + ", ".join(f"{key} {val / args.poses:.2f}"
                                         for key, val in total.items()))


if __name__ == "__main__":
    main()
