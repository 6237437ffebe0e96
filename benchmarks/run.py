"""Benchmarks of ravo_physics against its Python reference and other libraries.

    pip install ".[bench]" && python benchmarks/run.py            # full run
    python benchmarks/run.py --quick                              # seconds, for CI

Prints a table and writes results.json and results.png into benchmarks/results/
(or --out DIR). Every figure is the median over repeated samples, each sample
a calibrated loop of calls lasting about --target-ms, after warm-up samples,
the implementations of one scenario sampled in turn;
the spread is given as the interquartile range (IQR) and the median absolute
deviation (MAD) of the samples. Time figures are nanoseconds per call (per
triangle for capsule_triangles where stated).

Benchmarks only print figures: nothing here asserts a speed.
"""

from __future__ import annotations

import argparse
import datetime as _dt
import gc
import importlib.util
import json
import os
import platform
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import timeit
from pathlib import Path
from typing import Any

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.dont_write_bytecode = True  # keep the source tree free of caches

import batch
import mesh as mesh_bench
import others
import scenarios as S
from others import Item, Skipped, version_of

# The geometry-only loop is meson.build's geometry_bench target: the geometry
# library the modules link, compiled with the flags written there only.
KIND = {"box_box": 0, "sphere_sphere": 1, "sphere_box": 2, "capsule_triangles": 3}


# ---- statistics and the timing loop ---------------------------------------------

def summarize(samples_ns: list[float]) -> dict[str, float]:
    xs = sorted(samples_ns)
    med = statistics.median(xs)
    if len(xs) >= 2:
        q1, _, q3 = statistics.quantiles(xs, n=4, method="inclusive")
    else:
        q1 = q3 = med
    mad = statistics.median(abs(x - med) for x in xs)
    return {"median_ns": med, "q1_ns": q1, "q3_ns": q3, "iqr_ns": q3 - q1, "mad_ns": mad,
            "min_ns": xs[0], "max_ns": xs[-1]}


class Config:
    def __init__(self, args: argparse.Namespace) -> None:
        self.quick = args.quick
        self.target_s = args.target_ms / 1000.0
        self.samples = args.samples
        self.warmup = args.warmup
        self.budget_s = args.budget_s


def calibrate(timer: timeit.Timer, cfg: Config) -> tuple[int, int]:
    """Loop count so that one sample lasts at least the target, and the
    number of samples: statements slower than the target run once per
    sample and get fewer samples when the per-figure time budget would be
    exceeded (at least three)."""
    loops = 1
    while True:
        t = timer.timeit(loops)
        if t >= cfg.target_s or loops >= 1 << 30:
            break
        # aim 10% past the target, at least doubling, at most ten times more
        grow = 10.0 if t <= 0 else min(10.0, max(2.0, 1.1 * cfg.target_s / t))
        loops = int(loops * grow)
    samples = cfg.samples
    if t * (samples + cfg.warmup) > cfg.budget_s:
        samples = max(3, int(cfg.budget_s / max(t, 1e-9)) - cfg.warmup)
    return loops, samples


def measure_interleaved(stmts: list[tuple[str, dict[str, Any]]], cfg: Config) -> list[dict[str, Any]]:
    """Median time per execution of each statement, in ns.

    Uses timeit's compiled loop (the statement inlined in a for loop, the
    garbage collector off during a sample). The statements of one scenario
    are sampled in turn, one sample each per round, so that a change of the
    machine's load during the run touches all of them alike and their ratios
    stay fair.
    """
    timers = [timeit.Timer(stmt, globals=env) for stmt, env in stmts]
    plan = [calibrate(t, cfg) for t in timers]
    for t, (loops, _) in zip(timers, plan):
        for _ in range(cfg.warmup):
            t.timeit(loops)
    xs: list[list[float]] = [[] for _ in timers]
    for r in range(max((n for _, n in plan), default=0)):
        for i, (t, (loops, n)) in enumerate(zip(timers, plan)):
            if r < n:
                xs[i].append(t.timeit(loops) / loops * 1e9)
    out = []
    for (loops, n), x in zip(plan, xs):
        fig: dict[str, Any] = summarize(x)
        fig.update(loops=loops, samples=n)
        out.append(fig)
    return out


# ---- the geometry-only loop -----------------------------------------------------

def meson_flags() -> Any:
    """tools/meson_flags.py, which sets up and reads meson builds of the tree."""
    spec = importlib.util.spec_from_file_location("meson_flags", ROOT / "tools" / "meson_flags.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def build_geometry_bench(outdir: Path, cxx: str | None) -> tuple[Path | None, dict[str, Any]]:
    """Build the timing loop with meson (meson.build's geometry_bench target,
    linked with the modules' geometry library). Returns (path to the
    executable or None, what was built: the compile commands and the geometry
    sources, or the reason it failed)."""
    mf = meson_flags()
    build = outdir / "meson"
    for step, proc in (("setup", lambda: mf.setup(build, env={"CXX": cxx} if cxx else None)),
                       ("compile", lambda: mf.meson("compile", "-C", str(build), "geometry_bench"))):
        done = proc()
        if done.returncode != 0:
            return None, {"reason": f"meson {step} failed (pip install meson ninja):\n"
                                    f"{(done.stdout + done.stderr)[-2000:]}"}
    sources = mf.library_sources(build)
    loop = mf.source_flags(build, "benchmarks/geometry_bench.cpp")
    geometry = mf.source_flags(build, Path(sources[0]).name) if sources else []
    return build / "geometry_bench", {
        "sources": [Path(p).name for p in sources],
        "build": f"meson target geometry_bench; loop: {' '.join(loop[0]) if loop else '?'}; "
                 f"geometry library: {' '.join(geometry[0]) if geometry else '?'}",
    }


def write_geometry_inputs(path: Path, records: list[tuple[str, str, np.ndarray]]) -> None:
    with open(path, "wb") as f:
        f.write(b"RAVOBNCH")
        f.write(struct.pack("<I", len(records)))
        for group, name, data in records:
            b = name.encode()
            d = np.ascontiguousarray(data, dtype="<f8")
            f.write(struct.pack("<II", KIND[group], len(b)))
            f.write(b)
            f.write(struct.pack("<Q", d.size))
            f.write(d.tobytes())


def run_geometry_bench(exe: Path, inputs: Path, cfg: Config) -> dict[str, dict[str, Any]]:
    proc = subprocess.run([str(exe), str(inputs), str(cfg.target_s * 1e9), str(cfg.samples),
                           str(cfg.warmup)], capture_output=True, text=True, check=True)
    out: dict[str, dict[str, Any]] = {}
    for line in proc.stdout.splitlines():
        name, count, loops, samples = line.split("\t")
        xs = [float(x) for x in samples.split(",")]
        r: dict[str, Any] = summarize(xs)
        r.update(loops=int(loops), samples=len(xs), contacts=int(count))
        out[name] = r
    return out


def run_geometry_threads(exe: Path, inputs: Path, name: str, threads: int, calls: int,
                         samples: int) -> list[float]:
    proc = subprocess.run([str(exe), str(inputs), "-", str(samples), "1", "threads", name,
                           str(threads), str(calls)], capture_output=True, text=True, check=True)
    return [float(x) for x in proc.stdout.strip().split(",")]


# ---- building the timed items ---------------------------------------------------

def native_items(mod: Any, impl: str, boxes: list[S.BoxPair], spheres: list[S.SpherePair],
                 sboxes: list[S.SphereBox], caps: list[S.CapsuleCase],
                 cap_note: str = "") -> list[Item]:
    """The module's four functions (native, or the reference with the same
    signatures) on the shared inputs."""
    items = []
    for b in boxes:
        env = dict(f=mod.box_box, ca=b.ca, Ra=b.Ra, ha=b.ha, cb=b.cb, Rb=b.Rb, hb=b.hb)
        n = env["f"](b.ca, b.Ra, b.ha, b.cb, b.Rb, b.hb)[0]
        items.append(Item("box_box", b.name, impl, "f(ca, Ra, ha, cb, Rb, hb)", env, n))
    for s in spheres:
        env = dict(f=mod.sphere_sphere, ca=s.ca, ra=s.ra, cb=s.cb, rb=s.rb)
        n = env["f"](s.ca, s.ra, s.cb, s.rb)[0]
        items.append(Item("sphere_sphere", s.name, impl, "f(ca, ra, cb, rb)", env, n))
    for s in sboxes:
        env = dict(f=mod.sphere_box, cs=s.cs, rs=s.rs, cb=s.cb, Rb=s.Rb, hb=s.hb)
        n = env["f"](s.cs, s.rs, s.cb, s.Rb, s.hb)[0]
        items.append(Item("sphere_box", s.name, impl, "f(cs, rs, cb, Rb, hb)", env, n))
    for c in caps:
        hit, points, normals, depths = c.outputs()
        env = dict(f=mod.capsule_triangles, cp0=c.cp0, cp1=c.cp1, r=c.radius, verts=c.grid.verts,
                   hit=hit, points=points, normals=normals, depths=depths)
        mod.capsule_triangles(c.cp0, c.cp1, c.radius, c.grid.verts, hit, points, normals, depths)
        items.append(Item("capsule_triangles", c.name, impl,
                          "f(cp0, cp1, r, verts, hit, points, normals, depths)", env,
                          int(hit.sum()), per=c.n, note=cap_note))
    return items


def geometry_records(boxes: list[S.BoxPair], spheres: list[S.SpherePair],
                     sboxes: list[S.SphereBox], caps: list[S.CapsuleCase]
                     ) -> list[tuple[str, str, np.ndarray]]:
    recs = []
    for b in boxes:
        recs.append(("box_box", f"box_box/{b.name}",
                     np.concatenate([b.ca, b.Ra.ravel(), b.ha, b.cb, b.Rb.ravel(), b.hb])))
    for s in spheres:
        recs.append(("sphere_sphere", f"sphere_sphere/{s.name}",
                     np.concatenate([s.ca, [s.ra], s.cb, [s.rb]])))
    for s in sboxes:
        recs.append(("sphere_box", f"sphere_box/{s.name}",
                     np.concatenate([s.cs, [s.rs], s.cb, s.Rb.ravel(), s.hb])))
    for c in caps:
        recs.append(("capsule_triangles", f"capsule_triangles/{c.name}",
                     np.concatenate([c.cp0, c.cp1, [c.radius], c.grid.verts.ravel()])))
    return recs


# ---- thread scaling -------------------------------------------------------------

def thread_scaling(f: Any, case: S.CapsuleCase, counts: list[int], cfg: Config,
                   sample_s: float) -> list[dict[str, Any]]:
    """Throughput of capsule_triangles with T threads calling it at once, each
    on its own output arrays (the triangles are shared, read only). A sample
    is the wall time from releasing all threads together until the last one
    has made its calls."""
    outs = [case.outputs() for _ in range(max(counts))]
    args = (case.cp0, case.cp1, case.radius, case.grid.verts)
    t0 = time.perf_counter()
    f(*args, *outs[0])
    one = time.perf_counter() - t0
    for _ in range(3):
        t0 = time.perf_counter()
        f(*args, *outs[0])
        one = min(one, time.perf_counter() - t0)
    calls = max(2, int(sample_s / max(one, 1e-9)))

    def sample(t: int) -> float:
        start = threading.Barrier(t + 1)

        def worker(i: int) -> None:
            h, p, nrm, d = outs[i]
            start.wait()
            for _ in range(calls):
                f(*args, h, p, nrm, d)

        ths = [threading.Thread(target=worker, args=(i,)) for i in range(t)]
        for th in ths:
            th.start()
        start.wait()
        t0 = time.perf_counter()
        for th in ths:
            th.join()
        return time.perf_counter() - t0

    rows = []
    base = None
    nsamples = max(3, min(cfg.samples, 9))
    for t in counts:
        sample(t)  # warm-up
        walls = sorted(sample(t) for _ in range(nsamples))
        tput = [t * calls * case.n / w for w in walls]  # triangles per second
        med = statistics.median(tput)
        q = statistics.quantiles(tput, n=4, method="inclusive") if len(tput) > 1 else [med] * 3
        if base is None:
            base = med
        rel = med / base
        rows.append({"threads": t, "calls_per_thread": calls, "triangles_per_call": case.n,
                     "samples": nsamples, "median_triangles_per_s": med,
                     "iqr_triangles_per_s": q[2] - q[0], "relative": rel,
                     "efficiency": rel / t})
    return rows


# ---- goals ----------------------------------------------------------------------

def evaluate_goals(results: list[dict[str, Any]], threads: list[dict[str, Any]],
                   libs: list[str], cores: int) -> list[dict[str, Any]]:
    def get(group: str, case: str, impl: str) -> dict[str, Any] | None:
        for r in results:
            if (r["group"], r["case"], r["impl"]) == (group, case, impl):
                return r
        return None

    goals: list[dict[str, Any]] = []

    def add(name: str, value: float | None, target: str, met: bool | None, detail: str = "") -> None:
        goals.append({"goal": name, "value": value, "target": target,
                      "status": "not measured" if met is None else ("met" if met else "missed"),
                      "detail": detail})

    for case in ("face_4pt", "turned_45"):
        nat = get("box_box", case, "native")
        ref = get("box_box", case, "reference")
        if nat and ref:
            ratio = ref["median_ns"] / nat["median_ns"]
            add(f"box_box {case}: native vs reference", ratio, ">= 100x", ratio >= 100)
        else:
            add(f"box_box {case}: native vs reference", None, ">= 100x", None)
        for lib in libs:
            o = get("box_box", case, lib)
            if nat and o:
                ratio = o["median_ns"] / nat["median_ns"]
                add(f"box_box {case}: native vs {lib}", ratio, ">= 3x", ratio >= 3,
                    f"{lib} returned {o['contacts']} contact(s), native {nat['contacts']}")
            else:
                add(f"box_box {case}: native vs {lib}", None, ">= 3x", None, "skipped")
    for group in ("sphere_sphere", "sphere_box"):
        for case in ("contact", "no_contact"):
            nat = get(group, case, "native")
            for lib in libs:
                o = get(group, case, lib)
                if o is None and lib.endswith("_patch"):
                    continue  # a variant that exists for box_box only
                if nat and o:
                    ratio = o["median_ns"] / nat["median_ns"]
                    add(f"{group} {case}: native vs {lib}", ratio, ">= 3x", ratio >= 3)
                else:
                    add(f"{group} {case}: native vs {lib}", None, ">= 3x", None, "skipped")
    n10k = get("capsule_triangles", "N=10,000", "native")
    n1m = get("capsule_triangles", "N=1,000,000", "native")
    if n10k:
        v = n10k["ns_per_triangle"]
        add("capsule_triangles N=10,000: ns per triangle", v, "<= 30 ns", v <= 30)
    else:
        add("capsule_triangles N=10,000: ns per triangle", None, "<= 30 ns", None)
    if n10k and n1m:
        v = n1m["ns_per_triangle"] / n10k["ns_per_triangle"]
        add("capsule_triangles N=1,000,000 vs N=10,000, per triangle", v, "<= 1.2x", v <= 1.2,
            f"{n1m['ns_per_triangle']:.1f} ns vs {n10k['ns_per_triangle']:.1f} ns")
    else:
        add("capsule_triangles N=1,000,000 vs N=10,000, per triangle", None, "<= 1.2x", None)
    for row in threads:
        t = row["threads"]
        if t == 1:
            continue
        detail = f"efficiency {row['efficiency']:.2f}"
        if "geometry_relative" in row:
            detail += f"; geometry alone on native threads {row['geometry_relative']:.2f}x"
        add(f"thread scaling N={row['triangles_per_call']:,}, {t} threads", row["relative"],
            f">= {0.8 * t:.1f}x", row["relative"] >= 0.8 * t, detail)
    if threads and max(r["threads"] for r in threads) < cores:
        add(f"thread scaling, {cores} threads", None, f">= {0.8 * cores:.1f}x", None)
    return goals


# ---- output ---------------------------------------------------------------------

def fmt_ns(x: float | None) -> str:
    if x is None:
        return "-"
    if x >= 1e9:
        return f"{x / 1e9:.3g} s"
    if x >= 1e6:
        return f"{x / 1e6:.3g} ms"
    if x >= 1e4:
        return f"{x / 1e3:.3g} us"
    return f"{x:.1f} ns" if x < 100 else f"{x:.0f} ns"


def print_table(report: dict[str, Any]) -> None:
    res = report["results"]
    geo = report["geometry"].get("figures", {})
    p = print
    m = report["meta"]
    p(f"ravo_physics benchmarks  ({'quick' if m['quick'] else 'full'} run, {m['date']})")
    p(f"python {m['python']}, {m['cores']} cores, {m['machine']}; "
      f"samples of >= {m['target_ms']} ms, median of up to {m['samples']} samples, spread = IQR")
    if m.get("load_average_start") is not None:
        p(f"load average (1 min) at start {m['load_average_start'][0]:.1f}, at end "
          f"{m['load_average_end'][0]:.1f}: other processes running during the run skew the figures")
    p("versions: " + ", ".join(f"{k} {v}" for k, v in m["versions"].items()))
    for lib, why in report["skipped"].items():
        p(f"SKIPPED {lib}: {why}")
    p("")
    hdr = (f"{'scenario':<18} {'case':<12} {'impl':<10} {'median':>10} {'IQR':>9} {'per tri':>9} "
           f"{'contacts':>8} {'vs native':>10}  note")
    p(hdr)
    p("-" * len(hdr))
    last = None
    for r in res:
        key = (r["group"], r["case"])
        if last is not None and key[0] != last[0]:
            p("")
        last = key
        per_tri = fmt_ns(r.get("ns_per_triangle")) if r["group"] == "capsule_triangles" else ""
        rel = r.get("vs_native")
        rel_s = "" if r["impl"] == "native" or rel is None else (
            f"{rel:.1f}x slower" if rel >= 1 else f"{1 / rel:.1f}x faster")
        p(f"{r['group']:<18} {r['case']:<12} {r['impl']:<10} {fmt_ns(r['median_ns']):>10} "
          f"{fmt_ns(r['iqr_ns']):>9} {per_tri:>9} {str(r['contacts']):>8} {rel_s:>10}  {r.get('note', '')}")
        if r["impl"] == "native":
            g = geo.get(f"{r['group']}/{r['case']}")
            if g:
                b = r["median_ns"] - g["median_ns"]
                if abs(b) <= r["iqr_ns"] + g["iqr_ns"]:
                    share = (f"boundary {fmt_ns(b) if b > 0 else '0 ns'}: within the spread "
                             "of the two figures")
                else:
                    share = f"boundary share {100 * g['boundary_share']:.0f}% ({fmt_ns(b)} of the call)"
                p(f"{'':<18} {'':<12} {'geometry':<10} {fmt_ns(g['median_ns']):>10} "
                  f"{fmt_ns(g['iqr_ns']):>9} {'':>9} {g['contacts']:>8} {'':>10}  {share}")
    if report["geometry"].get("skipped"):
        p(f"\ngeometry-only loop SKIPPED: {report['geometry']['skipped']}")
    for tn in dict.fromkeys(t["triangles_per_call"] for t in report["threads"]):
        p(f"\ncapsule_triangles thread scaling (N={tn:,} per call, own outputs per thread)")
        p(f"{'threads':>7} {'Mtri/s':>9} {'IQR':>7} {'vs 1':>6} {'efficiency':>10}"
          f"   | geometry alone, native threads: {'Mtri/s':>7} {'vs 1':>6} {'efficiency':>10}")
        for t in report["threads"]:
            if t["triangles_per_call"] != tn:
                continue
            g = ""
            if "geometry_triangles_per_s" in t:
                g = (f"   | {'':>31} {t['geometry_triangles_per_s'] / 1e6:>7.1f} "
                     f"{t['geometry_relative']:>6.2f} {t['geometry_efficiency']:>10.2f}")
            p(f"{t['threads']:>7} {t['median_triangles_per_s'] / 1e6:>9.1f} "
              f"{t['iqr_triangles_per_s'] / 1e6:>7.1f} {t['relative']:>6.2f} {t['efficiency']:>10.2f}{g}")
    if report.get("batch"):
        batch.print_section(report["batch"])
    p("\ngoals")
    for g in report["goals"]:
        v = g["value"]
        vs = "-" if v is None else f"{v:.2f}"
        p(f"  [{g['status']:^12}] {g['goal']:<58} {vs:>9}  (target {g['target']}) {g['detail']}")


_IMPL_COLOURS = {
    "native": "C0", "reference": "C1", "fcl": "C2", "coal": "C3", "coal_patch": "C4",
    "mujoco": "C5", "mujoco_out": "C6", "pybullet": "C9", "native geometry only": "C7",
}


def _triangles_of(case: str) -> int:
    """The nominal triangle count of a capsule case named like 'N=10,000'."""
    return int("".join(ch for ch in case if ch.isdigit()))


def _triangles_measured(row: dict[str, Any]) -> int:
    return int(row.get("triangles_measured") or _triangles_of(row["case"]))


def plot(report: dict[str, Any], path: Path) -> str | None:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except Exception as exc:
        return f"no chart: cannot import matplotlib ({exc})"
    res = list(report["results"])
    for name, g in report["geometry"].get("figures", {}).items():
        group, case = name.split("/", 1)
        res.append({"group": group, "case": case, "impl": "native geometry only",
                    "median_ns": g["median_ns"], "q1_ns": g["q1_ns"], "q3_ns": g["q3_ns"],
                    "ns_per_triangle": g.get("ns_per_triangle")})
    impls = []
    for r in res:
        if r["impl"] not in impls:
            impls.append(r["impl"])
    # Fixed colours for the known implementations, so that charts of runs
    # with different libraries installed still agree; others take the rest.
    color = {impl: c for impl, c in _IMPL_COLOURS.items() if impl in impls}
    spare = [f"C{i}" for i in range(10) if f"C{i}" not in _IMPL_COLOURS.values()]
    for i, impl in enumerate(x for x in impls if x not in color):
        color[impl] = spare[i % len(spare)] if spare else f"C{i % 10}"
    fig, axes = plt.subplots(1, 3, figsize=(19, 7), gridspec_kw={"width_ratios": [3, 1.4, 1.2]})
    ax = axes[0]
    cases = []
    for r in res:
        k = (r["group"], r["case"])
        if r["group"] != "capsule_triangles" and k not in cases:
            cases.append(k)
    width = 0.8 / max(1, len(impls))
    for j, impl in enumerate(impls):
        xs, ys, es = [], [], []
        for i, k in enumerate(cases):
            for r in res:
                if (r["group"], r["case"], r["impl"]) == (*k, impl):
                    xs.append(i + (j - (len(impls) - 1) / 2) * width)
                    ys.append(r["median_ns"])
                    es.append([[r["median_ns"] - r["q1_ns"]], [r["q3_ns"] - r["median_ns"]]])
        if xs:
            err = np.hstack(es) if es else None
            ax.bar(xs, ys, width, yerr=err, label=impl, capsize=2, color=color[impl])
    ax.set_yscale("log")
    ax.set_xticks(range(len(cases)))
    ax.set_xticklabels([f"{g}\n{c}" for g, c in cases], rotation=60, ha="right", fontsize=8)
    ax.set_ylabel("ns per call (median, IQR bars)")
    ax.set_title("pair queries: ns per call, lower is better")
    ax.legend(fontsize=8)
    ax.grid(axis="y", which="both", alpha=0.3)

    ax = axes[1]
    caps = [r for r in res if r["group"] == "capsule_triangles"]
    ns = []
    for r in caps:
        if r["case"] not in ns:
            ns.append(r["case"])
    extrapolated = False
    for impl in impls:
        rows = [r for r in caps if r["impl"] == impl]
        if not rows:
            continue
        xs = [ns.index(r["case"]) for r in rows]
        ys = [r["ns_per_triangle"] for r in rows]
        ax.plot(xs, ys, "-", label=impl, color=color[impl])
        # A figure taken on fewer triangles than the case has is scaled up to
        # it: an open marker, so that it does not pass for a measurement.
        scaled = [_triangles_measured(r) < _triangles_of(r["case"]) for r in rows]
        extrapolated = extrapolated or any(scaled)
        for x, y, open_marker in zip(xs, ys, scaled):
            ax.plot([x], [y], "o", color=color[impl], markerfacecolor="white" if open_marker
                    else color[impl])
    if extrapolated:
        ax.plot([], [], "o", color="0.4", markerfacecolor="white",
                label="open: extrapolated from fewer triangles")
    ax.axhline(30, color="k", ls=":", lw=1, label="30 ns goal")
    ax.set_yscale("log")
    ax.set_xticks(range(len(ns)))
    ax.set_xticklabels(ns, fontsize=8)
    ax.set_ylabel("ns per triangle of the grid")
    ax.set_title("capsule vs grid: ns per triangle, lower is better\n"
                 "(trees and height fields cull)")
    ax.legend(fontsize=7)
    ax.grid(which="both", alpha=0.3)

    ax = axes[2]
    th = report["threads"]
    if th:
        # The implementations keep their colours; batch sizes differ by marker.
        module_colour = color.get("native", "C0")
        geometry_colour = color.get("native geometry only", "0.45")
        for k, tn in enumerate(dict.fromkeys(r["triangles_per_call"] for r in th)):
            rows = [r for r in th if r["triangles_per_call"] == tn]
            t = [r["threads"] for r in rows]
            marker = "osD^v"[k % 5]
            ax.plot(t, [r["relative"] for r in rows], marker + "-", color=module_colour,
                    label=f"native module, Python threads, N={tn:,}")
            if all("geometry_relative" in r for r in rows):
                ax.plot(t, [r["geometry_relative"] for r in rows], marker + "--",
                        color=geometry_colour, label=f"native geometry only, native threads, N={tn:,}")
        t = sorted({r["threads"] for r in th})
        ax.plot(t, t, "k--", lw=1, label="ideal")
        ax.plot(t, [0.8 * x for x in t], "k:", lw=1, label="0.8 x threads")
        ax.set_xlabel("threads")
        ax.set_ylabel("throughput relative to 1 thread")
        ax.legend(fontsize=8)
        ax.grid(alpha=0.3)
    ax.set_title("capsule_triangles thread scaling:\nthroughput, higher is better")
    m = report["meta"]
    load = ""
    if m.get("load_average_start") and m.get("load_average_end"):
        load = (f", load average {m['load_average_start'][0]:.2f} at the start and "
                f"{m['load_average_end'][0]:.2f} at the end (1 min)")
    fig.suptitle(f"ravo_physics {m['versions'].get('ravo_physics', '')}, python {m['python']}, "
                 f"{m['cores']} cores{load} ({'quick' if m['quick'] else 'full'} run)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return None


# ---- main -----------------------------------------------------------------------

def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="tiny configuration (seconds), for CI")
    ap.add_argument("--out", type=Path, default=HERE / "results", help="output folder")
    ap.add_argument("--target-ms", type=float, default=None, help="length of one sample")
    ap.add_argument("--samples", type=int, default=None, help="samples per figure")
    ap.add_argument("--warmup", type=int, default=None, help="warm-up samples")
    ap.add_argument("--budget-s", type=float, default=None,
                    help="time budget per figure; slow items get fewer samples (at least 3)")
    ap.add_argument("--sizes", default=None, help="capsule triangle counts, comma separated")
    ap.add_argument("--ref-max-n", type=int, default=None,
                    help="largest N on which the reference capsule test is measured")
    ap.add_argument("--threads", default=None, help="thread counts, comma separated")
    ap.add_argument("--thread-n", default=None,
                    help="triangles per call for the thread scaling, comma separated")
    ap.add_argument("--libs", default=",".join(others.LIBRARIES),
                    help="other libraries to compare (comma separated; empty for none)")
    ap.add_argument("--mesh-sizes", default=None,
                    help="TriangleMesh triangle counts, comma separated")
    ap.add_argument("--cxx", default=None, help="C++ compiler for the geometry-only loop")
    args = ap.parse_args(argv)

    cores = os.cpu_count() or 1
    q = args.quick
    args.target_ms = args.target_ms or (2.0 if q else 20.0)
    args.samples = args.samples or (5 if q else 25)
    args.warmup = args.warmup if args.warmup is not None else (1 if q else 3)
    args.budget_s = args.budget_s or (1.0 if q else 8.0)
    sizes = [int(x) for x in (args.sizes or ("100,10000" if q else "100,10000,1000000")).split(",")]
    ref_max_n = args.ref_max_n or (1000 if q else 10000)
    if args.threads:
        counts = [int(x) for x in args.threads.split(",")]
    elif q:
        counts = [1, 2]
    else:
        counts = sorted({1, 2, 4, *[1 << k for k in range(3, 8) if (1 << k) < cores], cores})
    thread_ns = [int(x) for x in (args.thread_n or ("10000" if q else "10000,100000")).split(",")]
    cfg = Config(args)
    libs = [x for x in args.libs.split(",") if x]

    out: Path = args.out
    out.mkdir(parents=True, exist_ok=True)
    started = time.time()
    load_start = os.getloadavg() if hasattr(os, "getloadavg") else None

    try:
        import ravo_physics
        from ravo_physics import _collide_native as native
    except ImportError as exc:
        print(f"cannot import the native module: {exc}\n"
              "install the package first: pip install '.[bench]'", file=sys.stderr)
        return 2
    skipped: dict[str, str] = {}
    try:
        from ravo_physics import collide as reference
        for fn in ("box_box", "sphere_sphere", "sphere_box", "capsule_triangles"):
            getattr(reference, fn)
    except (ImportError, AttributeError) as exc:
        reference = None
        skipped["reference"] = f"ravo_physics.collide unusable: {exc}"

    boxes, spheres, sboxes = S.box_box_cases(), S.sphere_sphere_cases(), S.sphere_box_cases()
    caps = [S.capsule_case(n) for n in sizes]

    items: list[Item] = native_items(native, "native", boxes, spheres, sboxes, caps)
    ref_measured: dict[int, S.CapsuleCase] = {}
    if reference is not None:
        items += native_items(reference, "reference", boxes, spheres, sboxes, [])
        for c in caps:
            n_ref = min(c.n, ref_max_n)
            if n_ref not in ref_measured:
                ref_measured[n_ref] = c if c.n == n_ref else S.capsule_case(n_ref)
            rc = ref_measured[n_ref]
            note = "" if rc.n == c.n else f"measured at N={rc.n:,}, reported per triangle"
            it = native_items(reference, "reference", [], [], [], [rc], note)[0]
            it.case = c.name
            items.append(it)
    for lib in libs:
        if lib not in others.LIBRARIES:
            skipped[lib] = "unknown library name"
            continue
        dist, setup = others.LIBRARIES[lib]
        try:
            items += setup(boxes, spheres, sboxes, caps)
        except Skipped as exc:
            skipped[lib] = str(exc)
            if version_of(dist) == "not installed" and lib in others.NOT_INSTALLED_HINT:
                skipped[lib] += f" ({others.NOT_INSTALLED_HINT[lib]})"
        except Exception as exc:  # a library that imports but fails to set up
            skipped[lib] = f"set-up failed: {type(exc).__name__}: {exc}"

    for it in [it for it in items if it.skipped]:
        skipped[f"{it.impl} {it.group} {it.case}"] = it.skipped
    items = [it for it in items if not it.skipped]

    # Time everything; the reference capsule figure for several N may come
    # from one measurement, which is then timed once.
    results: list[dict[str, Any]] = []
    figs: dict[int, dict[str, Any]] = {}  # id(item) -> figure
    done: dict[tuple[str, int], dict[str, Any]] = {}
    gc.collect()

    def shared_key(it: Item) -> tuple[str, int] | None:
        return (it.impl, id(it.env["verts"])) if it.impl == "reference" and "verts" in it.env else None

    scenarios_in_order = list(dict.fromkeys((it.group, it.case) for it in items))
    for group, case in scenarios_in_order:
        todo = []
        for it in items:
            if (it.group, it.case) != (group, case):
                continue
            key = shared_key(it)
            if key is not None and key in done:
                figs[id(it)] = dict(done[key])
            else:
                todo.append(it)
        for it, fig in zip(todo, measure_interleaved([(it.stmt, it.env) for it in todo], cfg)):
            figs[id(it)] = fig
            key = shared_key(it)
            if key is not None:
                done[key] = fig
        print(f"  {group:<18} {case:<12} " + ", ".join(
            f"{it.impl} {fmt_ns(figs[id(it)]['median_ns'])}" for it in items
            if (it.group, it.case) == (group, case)), file=sys.stderr, flush=True)

    for it in items:
        fig = figs[id(it)]
        per = it.per
        if it.impl == "reference" and "verts" in it.env:
            per = int(it.env["verts"].shape[0])
        row = {"group": it.group, "case": it.case, "impl": it.impl, "contacts": it.contacts,
               "note": it.note, **fig}
        if it.group == "capsule_triangles":
            row["triangles_measured"] = per
            row["ns_per_triangle"] = fig["median_ns"] / per
            nominal = next(c.n for c in caps if c.name == it.case)
            if per != nominal:  # scale the reference to the nominal N
                for k in ("median_ns", "q1_ns", "q3_ns", "iqr_ns", "mad_ns", "min_ns", "max_ns"):
                    row[k] = fig[k] / per * nominal
                row["note"] = (row["note"] + "; " if row["note"] else "") + \
                    f"call time scaled to N={nominal:,}"
        results.append(row)

    order: dict[str, int] = {"native": 0, "reference": 1}
    for it in items:
        order.setdefault(it.impl, len(order))
    groups = ["box_box", "sphere_sphere", "sphere_box", "capsule_triangles"]
    cases_order = {(it.group, it.case): i for i, it in enumerate(items)}
    results.sort(key=lambda r: (groups.index(r["group"]), cases_order[(r["group"], r["case"])],
                                order.get(r["impl"], 99)))
    nat = {(r["group"], r["case"]): r for r in results if r["impl"] == "native"}
    for r in results:
        n = nat.get((r["group"], r["case"]))
        if n is not None:
            r["vs_native"] = r["median_ns"] / n["median_ns"]

    # The geometry alone, same inputs, compiled from the same sources.
    geometry: dict[str, Any] = {}
    with tempfile.TemporaryDirectory(prefix="ravo_bench_") as tmp:
        exe, how = build_geometry_bench(Path(tmp), args.cxx)
        if exe is None:
            geometry["skipped"] = how["reason"]
        else:
            geometry.update(how)
            inputs = Path(tmp) / "inputs.bin"
            write_geometry_inputs(inputs, geometry_records(boxes, spheres, sboxes, caps))
            try:
                figs = run_geometry_bench(exe, inputs, cfg)
            except subprocess.CalledProcessError as exc:
                geometry["skipped"] = f"geometry loop failed: {exc.stderr}"
                figs = {}
            for name, g in figs.items():
                group, case = name.split("/", 1)
                n = nat.get((group, case))
                if n is not None:
                    g["call_median_ns"] = n["median_ns"]
                    g["boundary_ns"] = n["median_ns"] - g["median_ns"]
                    g["boundary_share"] = g["boundary_ns"] / n["median_ns"]
                    g["contacts_match"] = g["contacts"] == n["contacts"]
                if group == "capsule_triangles":
                    g["ns_per_triangle"] = g["median_ns"] / next(c.n for c in caps if c.name == case)
            geometry["figures"] = figs

        # Thread scaling through the module, then the same calls from native
        # threads without the interpreter (what the hardware itself gives).
        threads = []
        for thread_n in thread_ns:
            tcase = S.capsule_case(thread_n)
            rows = thread_scaling(native.capsule_triangles, tcase, counts, cfg,
                                  sample_s=(0.02 if q else 0.2))
            threads += rows
            if exe is None or not rows:
                continue
            tin = Path(tmp) / "threads.bin"
            write_geometry_inputs(tin, geometry_records([], [], [], [tcase]))
            name = f"capsule_triangles/{tcase.name}"
            calls = rows[0]["calls_per_thread"]
            base = None
            for row in rows:
                try:
                    walls = run_geometry_threads(exe, tin, name, row["threads"], calls, row["samples"])
                except subprocess.CalledProcessError as exc:
                    geometry["threads_skipped"] = f"native thread loop failed: {exc.stderr}"
                    break
                tput = statistics.median(row["threads"] * calls * tcase.n / (w * 1e-9) for w in walls)
                base = base or tput
                row["geometry_triangles_per_s"] = tput
                row["geometry_relative"] = tput / base
                row["geometry_efficiency"] = tput / base / row["threads"]

        # Many pairs per call, against the same geometry loop.
        batch_section = batch.run(cfg, measure_interleaved, summarize, exe,
                                  inputs if exe is not None else None, libs, q)

    mesh_sizes = [int(x) for x in args.mesh_sizes.split(",")] if args.mesh_sizes else None
    mesh_report = mesh_bench.run(measure_interleaved, cfg, q, libs, mesh_sizes)

    present = []
    for r in results:
        if r["impl"] not in ("native", "reference") and r["impl"] not in present:
            present.append(r["impl"])
    goals = evaluate_goals(results, threads, present, cores)
    ref_face = next((r["median_ns"] for r in results if (r["group"], r["case"], r["impl"])
                     == ("box_box", "face_4pt", "reference")), None)
    goals += batch.goals(batch_section, ref_face)

    versions = {"ravo_physics": getattr(ravo_physics, "__version__", version_of("ravo_physics")),
                "numpy": np.__version__}
    for lib in libs:
        if lib in others.LIBRARIES:
            versions[lib] = version_of(others.LIBRARIES[lib][0])
    try:
        versions["compiler"] = subprocess.run(
            [args.cxx or os.environ.get("CXX") or shutil.which("c++") or "c++", "--version"],
            capture_output=True, text=True).stdout.splitlines()[0]
    except Exception:
        pass
    report = {
        "meta": {
            "date": _dt.datetime.now(_dt.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC"),
            "quick": q, "python": platform.python_version(),
            "implementation": platform.python_implementation(),
            "machine": f"{platform.machine()} {platform.processor() or ''}".strip(),
            "cores": cores, "versions": versions, "target_ms": args.target_ms,
            "samples": args.samples, "warmup": args.warmup,
            "capsule_sizes": sizes, "reference_capsule_max_n": ref_max_n,
            "grid": {"cell_m": S.CELL, "what": {c.name: c.what for c in caps}},
            "notes": [
                "times are ns per call: median over samples, spread as IQR and MAD",
                f"reference capsule_triangles measured on at most N={ref_max_n:,} triangles "
                "and reported per triangle (its call time scaled to the nominal N)",
                "other libraries: objects built once; only the pose update and the query are timed",
                "mujoco: geom poses written into d.geom_xpos / d.geom_xmat, then mj_collision; "
                "capsule test against a height field of the same grid (cells under the capsule only)",
                "fcl/coal: capsule test against an OBBRSS tree of the grid, which culls far triangles; "
                "native capsule_triangles tests every triangle",
                "geometry: the same calls in a native loop without the interpreter; "
                "boundary share = (call - geometry) / call",
            ],
            "seconds": None,
            "load_average_start": load_start,
            "load_average_end": os.getloadavg() if hasattr(os, "getloadavg") else None,
        },
        "results": results,
        "geometry": geometry,
        "threads": threads,
        "batch": batch_section,
        "goals": goals,
        "skipped": skipped,
        "mesh": mesh_report,
    }
    report["meta"]["seconds"] = round(time.time() - started, 1)
    (out / "results.json").write_text(json.dumps(report, indent=1))
    why = plot(report, out / "results.png")
    print_table(report)
    mesh_bench.print_tables(mesh_report, print)
    print(f"\nwrote {out / 'results.json'}" + (f" ({why})" if why else f" and {out / 'results.png'}"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
