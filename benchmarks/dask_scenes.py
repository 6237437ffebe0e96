"""Scenes per second: the scene example on 1, 2 and 4 Dask worker processes
against one process with native threads.

Every configuration computes the same scenes of examples/dask_scenes.py
(same shards, same rows: checked against the first run, bit for bit) and
gathers the rows into this process. The clusters are started before timing
and kept for the whole run, each warmed by one untimed run (workers started,
mesh scattered, modules imported); the configurations are then timed in
turn, round after round, so that a change of load on the machine falls on
all of them alike. The load average is printed with the figures.

Columns:
  process, threads=T  all shards in this process, one after the other, each
                      native call on T threads;
  process, 1 shard, thr=T
                      all scenes as one shard in this process (the fewest, largest
                      calls), each native call on T threads;
  process, T shards   T shards at a time on Python threads in this process
                      (native calls on one thread each, the lock released in them);
  dask, W workers     a LocalCluster of W worker processes, one thread each,
                      shards as tasks, rows gathered here.

    python benchmarks/dask_scenes.py [--scenes 2000] [--rounds 3] [--quick]
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import statistics
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import replace
from pathlib import Path

import numpy as np

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "dask_scenes.py"
_spec = importlib.util.spec_from_file_location("dask_scenes", EXAMPLE)
scenes = importlib.util.module_from_spec(_spec)
sys.modules["dask_scenes"] = scenes
_spec.loader.exec_module(scenes)


def load():
    return "load %.1f %.1f %.1f" % os.getloadavg()


def in_process(n, mesh, cfg, shard, threads):
    c = replace(cfg, threads=threads)
    return scenes.run_serial(n, mesh, c, shard)


def on_python_threads(n, mesh, cfg, shard, workers):
    with ThreadPoolExecutor(workers) as pool:
        parts = pool.map(lambda p: scenes.run_shard(p, mesh, cfg)[0], scenes.shards(n, shard))
        return np.concatenate(list(parts))


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--scenes", type=int, default=2000)
    ap.add_argument("--shard", type=int, default=25, help="scenes per task")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--workers", default="1,2,4", help="worker processes of each cluster (at most 4)")
    ap.add_argument("--quick", action="store_true", help="a small run that checks everything works")
    args = ap.parse_args(argv)
    if args.quick:
        args.scenes, args.rounds, args.workers = 100, 1, "1,2"
    counts = [int(w) for w in args.workers.split(",")]
    if max(counts) > 4:
        ap.error("at most 4 workers: the machine is shared")

    from distributed import Client

    cfg = scenes.Config()
    mesh = scenes.terrain()
    n, shard = args.scenes, args.shard
    print(f"{n} scenes of {cfg.boxes} boxes and {cfg.capsules} capsules, {cfg.frames} frames, "
          f"{shard} scenes per shard; terrain of {len(mesh)} triangles; {os.cpu_count()} cores")
    print("before:", load())

    reference = in_process(n, mesh, cfg, shard, 1)
    runs = {}
    for t in (1, 2, 4):
        runs[f"process, threads={t}"] = lambda t=t: in_process(n, mesh, cfg, shard, t)
    for t in (1, 4):
        runs[f"process, 1 shard, thr={t}"] = lambda t=t: in_process(n, mesh, cfg, 0, t)
    runs["process, 4 shards"] = lambda: on_python_threads(n, mesh, cfg, shard, 4)
    clusters = []
    for w in counts:
        cluster = scenes.local_cluster(w)
        client = Client(cluster)
        client.wait_for_workers(w)
        client.upload_file(str(EXAMPLE))
        future = scenes.scatter(client, mesh)
        clusters.append((cluster, client))

        def on_cluster(client=client, future=future):
            return scenes.gather(client, scenes.submit(client, n, future, cfg, shard))[0]

        on_cluster()  # warm: workers import, the mesh is in place
        runs[f"dask, {w} worker{'s' if w > 1 else ''}"] = on_cluster

    times = {name: [] for name in runs}
    try:
        for r in range(args.rounds):
            for name, run in runs.items():
                start = time.perf_counter()
                rows = run()
                times[name].append(time.perf_counter() - start)
                if rows.tobytes() != reference.tobytes():
                    raise SystemExit(f"{name}: rows differ from the first run")
            print(f"round {r + 1}:", load())
    finally:
        for cluster, client in clusters:
            client.close()
            cluster.close()

    base = statistics.median(times[f"dask, {counts[0]} worker{'s' if counts[0] > 1 else ''}"])
    one = statistics.median(times["process, threads=1"])
    print(f"\n{len(reference)} contacts per run, every run identical to the first\n")
    print(f"| {'configuration':<24} | scenes/s (median) | scenes/s (best) | vs 1 process | "
          f"vs {counts[0]} worker |")
    print(f"|{'-' * 26}|{'-' * 19}|{'-' * 17}|{'-' * 14}|{'-' * 12}|")
    for name, ts in times.items():
        med, best = statistics.median(ts), min(ts)
        print(f"| {name:<24} | {n / med:17.0f} | {n / best:15.0f} | {one / med:11.2f}x | "
              f"{base / med:9.2f}x |")
    print("\nafter:", load())
    return 0


if __name__ == "__main__":
    sys.exit(main())
