"""Box pairs per kind: ns per pair of box_box_batch and box_box_packed, 1 thread.

Kinds: scene.py's overlapping pairs at N = 10,000 (all of them, the touching
ones, the others), and the generated kinds of tests/test_box_lanes.py
(random, tilted, resting, stacked), 10,000 pairs each. Every call writes
its contacts into arrays; the median of the rounds, each round one call of
every column in turn.

Columns: lanes (the default where the processor has AVX2), scalar (the same
call with the lanes off) and, with --against DIR, the same calls of another
build (DIR holds its _batch_native*.so and _frame_native*.so, e.g. copied
from a build directory before a change), interleaved with this one in the
same process.

    python benchmarks/box_kinds.py [--rounds 41] [--against DIR]
"""

from __future__ import annotations

import argparse
import glob
import importlib.util
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import scene  # noqa: E402
import test_box_lanes as kinds_of  # noqa: E402

from ravo_physics import _batch_native, _frame_native  # noqa: E402


def load_build(folder: str, name: str):
    path = glob.glob(os.path.join(folder, f"{name}*.so"))[0]
    spec = importlib.util.spec_from_file_location(f"other_build.{name}", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def kinds(rng: np.random.Generator, n: int) -> dict[str, tuple]:
    c, R, h = scene.scene(10_000)
    rv = scene.Ravo(c, R, h)
    rv.aabb()
    rv.broad_phase()
    pairs = rv.candidates[:rv.k].copy()
    counts = np.empty(len(pairs), np.int32)
    _batch_native.box_box_batch(c, R, h, c, R, h, counts, np.empty((len(pairs), 3)),
                                np.empty((len(pairs), 4, 3)), np.empty((len(pairs), 4)),
                                pairs=pairs)

    def take(p):
        i, j = p[:, 0], p[:, 1]
        return c[i].copy(), R[i].copy(), h[i].copy(), c[j].copy(), R[j].copy(), h[j].copy()

    out = {"scene": take(pairs), "scene touching": take(pairs[counts > 0]),
           "scene not touching": take(pairs[counts == 0])}
    for name in ("random", "tilted", "resting", "stacked"):
        out[name] = getattr(kinds_of, "kind_" + name)(rng, n)
    return out


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=41)
    ap.add_argument("--pairs", type=int, default=10_000, help="pairs of each generated kind")
    ap.add_argument("--against", default=None, help="folder of another build's modules")
    args = ap.parse_args(argv)

    builds = {"": (_batch_native, _frame_native)}
    if args.against:
        builds["other "] = (load_build(args.against, "_batch_native"),
                            load_build(args.against, "_frame_native"))
    data = kinds(np.random.default_rng(5), args.pairs)

    print(f"ns per pair, 1 thread, median of {args.rounds} rounds; packed = box_box_packed "
          f"(touching pairs only, packed rows), batch = box_box_batch (a row per pair)")
    cols = [f"{b}{call} {mode}" for b in builds for call in ("batch", "packed")
            for mode in ("lanes", "scalar")]
    print(f"{'kind':>20} {'pairs':>7} " + " ".join(f"{c:>21}" for c in cols))
    for name, v in data.items():
        m = len(v[0])
        rows = (np.empty(m, np.int32), np.empty((m, 3)), np.empty((m, 4, 3)), np.empty((m, 4)))
        packed = (np.empty((m, 2), np.int32),) + rows
        times: dict[str, list[float]] = {c: [] for c in cols}
        for _ in range(args.rounds):
            for b, (batch, frame) in builds.items():
                for mode in ("lanes", "scalar"):
                    before = (batch._box_lanes(mode == "lanes"), frame._box_lanes(mode == "lanes"))
                    t = time.perf_counter()
                    batch.box_box_batch(*v, *rows)
                    times[f"{b}batch {mode}"].append((time.perf_counter() - t) / m)
                    t = time.perf_counter()
                    frame.box_box_packed(*v, *packed)
                    times[f"{b}packed {mode}"].append((time.perf_counter() - t) / m)
                    batch._box_lanes(before[0])
                    frame._box_lanes(before[1])
        print(f"{name:>20} {m:>7} " + " ".join(f"{np.median(times[c]) * 1e9:>21.1f}" for c in cols))
    return 0


if __name__ == "__main__":
    sys.exit(main())
