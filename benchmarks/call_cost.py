"""Per-call cost of the single-pair functions, against another build.

    python benchmarks/call_cost.py --against /path/to/other/_collide_native*.so

loads a second build of ``ravo_physics._collide_native`` (for example one
installed from an earlier commit into another venv) beside the installed one,
and times both in one process, interleaved: each round times a loop of calls
of every function on both builds, in alternating order. It prints the median
and the best per-call time of each build over the rounds and their ratio.
Without ``--against`` it times the installed build alone. The figures include
the binding (argument parsing, array views, result objects), which is what a
change to the binding layer can move.
"""

import argparse
import importlib.util
import os
import statistics
import time

import numpy as np

import ravo_physics._collide_native as installed


def _rotation(rng):
    q, r = np.linalg.qr(rng.standard_normal((3, 3)))
    return np.ascontiguousarray(q * np.sign(np.diag(r)))


def cases():
    """Touching pairs of every function, the arguments as a caller passes them."""
    rng = np.random.default_rng(1)
    box = (np.zeros(3), _rotation(rng), np.full(3, 0.5), np.array([0.6, 0.2, 0.1]),
           _rotation(rng), np.full(3, 0.4))
    spheres = (np.zeros(3), 0.5, np.array([0.7, 0.1, 0.0]), 0.4)
    sphere_box = (np.array([0.0, 0.0, 0.8]), 0.5, np.zeros(3), _rotation(rng), np.full(3, 0.5))
    n = 16
    verts = np.ascontiguousarray(rng.uniform(-1.0, 1.0, (n, 3, 3)))
    capsule = (np.array([-0.5, 0.0, 0.0]), np.array([0.5, 0.1, 0.2]), 0.3, verts,
               np.zeros(n, np.uint8), np.zeros((n, 3)), np.zeros((n, 3)), np.zeros(n))
    return {"box_box": box, "sphere_sphere": spheres, "sphere_box": sphere_box,
            "capsule_triangles": capsule}


def load(path):
    spec = importlib.util.spec_from_file_location("ravo_physics._collide_native", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def per_call(f, args, calls):
    t0 = time.perf_counter_ns()
    for _ in range(calls):
        f(*args)
    return (time.perf_counter_ns() - t0) / calls


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--against", help="path of another build's _collide_native extension")
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--quick", action="store_true", help="few rounds, for a smoke run")
    ap.add_argument("--cpu", type=int, default=None, help="pin the process to this CPU")
    opts = ap.parse_args()
    if opts.quick:
        opts.rounds, opts.calls = 5, 200
    if opts.cpu is not None and hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {opts.cpu})
    builds = {"installed": installed}
    if opts.against:
        builds = {"other": load(opts.against), "installed": installed}
    work = cases()
    times = {(b, name): [] for b in builds for name in work}
    names = list(builds)
    for r in range(opts.rounds):
        order = names if r % 2 == 0 else names[::-1]
        for name, args in work.items():
            for b in order:
                times[b, name].append(per_call(getattr(builds[b], name), args, opts.calls))
    load_avg = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    print(f"{opts.rounds} rounds of {opts.calls} calls, interleaved; load {load_avg:.1f}")
    head = "| function |" + "".join(f" {b} median ns | {b} best ns |" for b in names)
    if len(names) == 2:
        head += " median ratio | best ratio |"
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    for name in work:
        row = f"| {name} |"
        med = {b: statistics.median(times[b, name]) for b in names}
        best = {b: min(times[b, name]) for b in names}
        for b in names:
            row += f" {med[b]:.1f} | {best[b]:.1f} |"
        if len(names) == 2:
            row += f" {med['installed'] / med['other']:.3f} | {best['installed'] / best['other']:.3f} |"
        print(row)


if __name__ == "__main__":
    main()
