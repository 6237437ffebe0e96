"""What a TriangleMesh costs to travel: build, pickle, load, copy.

On a rolling grid of about 1,000,000 triangles (``--quick``: 20,000), each
step timed in turn, round after round, best and median of the rounds:

  build           TriangleMesh(triangles): the copy of the triangles and the tree;
  dumps           pickle.dumps(mesh, protocol 5): triangles, leaf order and nodes as bytes;
  loads           pickle.loads of that: the bytes copied in, the tree checked;
  deepcopy        copy.deepcopy(mesh) (dumps and loads in one);
  rebuild route   what loading would cost if only the triangles travelled:
                  pickle.loads of the triangle array, then TriangleMesh() on it.

Every loaded mesh is checked to answer a batch of capsule queries with the
bits of the built one.

    python benchmarks/mesh_travel.py [--cells 708] [--rounds 5] [--quick]
"""

from __future__ import annotations

import argparse
import copy
import os
import pickle
import statistics
import sys
import time

import numpy as np

from ravo_physics import TriangleMesh


def grid(cells):
    xs = np.linspace(0.0, 100.0, cells + 1)
    X, Y = np.meshgrid(xs, xs, indexing="ij")
    V = np.stack([X, Y, 0.1 * np.sin(X) * np.cos(Y)], -1).reshape(-1, 3)
    i = (np.arange(cells)[:, None] * (cells + 1) + np.arange(cells)[None, :]).ravel()
    f = np.concatenate([np.stack([i, i + cells + 1, i + 1], 1),
                        np.stack([i + 1, i + cells + 1, i + cells + 2], 1)])
    return np.ascontiguousarray(V[f])


def answers(mesh, m=2000, cap=16):
    rng = np.random.default_rng(1)
    cp0 = np.column_stack([rng.uniform(0, 100, (m, 2)), rng.uniform(-0.2, 0.2, m)])
    cp1 = cp0 + rng.normal(0, 0.3, (m, 3))
    out = (np.zeros(m, np.int32), np.zeros((m, cap), np.int64), np.zeros((m, cap, 3)),
           np.zeros((m, cap, 3)), np.zeros((m, cap)))
    mesh.capsule_contacts_batch(cp0, cp1, np.full(m, 0.2), *out)
    return b"".join(a.tobytes() for a in out)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cells", type=int, default=708, help="grid cells per side (2 triangles each)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args(argv)
    if args.quick:
        args.cells, args.rounds = 100, 2
    tris = grid(args.cells)
    mesh = TriangleMesh(tris)
    want = answers(mesh)
    blob = pickle.dumps(mesh, protocol=5)
    tri_blob = pickle.dumps(tris, protocol=5)
    print(f"{len(mesh)} triangles, mesh {mesh.nbytes / 1e6:.1f} MB, pickle {len(blob) / 1e6:.1f} MB; "
          "load %.1f %.1f %.1f" % os.getloadavg())
    steps = {
        "build": lambda: TriangleMesh(tris),
        "dumps": lambda: pickle.dumps(mesh, protocol=5),
        "loads": lambda: pickle.loads(blob),
        "deepcopy": lambda: copy.deepcopy(mesh),
        "rebuild route": lambda: TriangleMesh(pickle.loads(tri_blob)),
    }
    times = {k: [] for k in steps}
    for _ in range(args.rounds):
        for name, step in steps.items():
            start = time.perf_counter()
            out = step()
            times[name].append(time.perf_counter() - start)
            if isinstance(out, TriangleMesh) and answers(out) != want:
                raise SystemExit(f"{name}: the mesh answers differently")
            del out
    build = statistics.median(times["build"])
    print(f"\n| {'step':<14} | best (ms) | median (ms) | median / build |")
    print(f"|{'-' * 16}|{'-' * 11}|{'-' * 13}|{'-' * 16}|")
    for name, ts in times.items():
        med = statistics.median(ts)
        print(f"| {name:<14} | {min(ts) * 1e3:9.1f} | {med * 1e3:11.1f} | {med / build:14.2f} |")
    print("\nload %.1f %.1f %.1f" % os.getloadavg())
    return 0


if __name__ == "__main__":
    sys.exit(main())
