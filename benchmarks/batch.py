"""Benchmarks of the batch functions: many pairs per call.

Called by run.py, which owns the timing loop, the geometry-only executable and
the report. Three tables:

* per pair at several K: the module's batch call against the geometry-only
  loop over the same K pairs in the same row layout (geometry_bench's batch
  form), for every pair scenario, as the ratio of the medians and of the best
  samples (the geometry runs in its own process, so the two are not sampled
  in turn), with the fixed cost of a call (K = 0);
* like for like at one K (box_box face_4pt): from poses in NumPy arrays to
  contacts in NumPy arrays, for the batch call, a Python loop of single-pair
  calls, the reference, and the other libraries;
* threads=1, 2, 4, 8 at K = 100 to 100,000, beside the machine's ceiling (a
  loop of pure arithmetic of the same length on the same threads), and the
  fixed cost of a multi-threaded call.

Every K pair of a scenario is that scenario's pair, repeated in the rows of
the input arrays (aligned pairs), so the per-pair work is the single-pair
figure's and the difference is the boundary and the memory traffic.
"""

from __future__ import annotations

import subprocess
from pathlib import Path
from typing import Any, Callable

import numpy as np

import scenarios as S

KS_FULL = [10, 100, 10_000, 1_000_000]
KS_QUICK = [10, 1_000]
PEER_K_FULL = 10_000
PEER_K_QUICK = 100
REF_MAX_K = 200  # the reference is timed on at most this many pairs, reported per pair
THREADS_FULL = [1, 2, 4, 8]
THREADS_QUICK = [1, 2]
MUJOCO_SCENE = 250  # pairs per MuJoCo model: compiling one grows with the square of its bodies


# ---- inputs ------------------------------------------------------------------------

def _rows(a: Any, k: int) -> np.ndarray:
    a = np.asarray(a, dtype=np.float64)
    return np.ascontiguousarray(np.broadcast_to(a, (k,) + a.shape))


class Scene:
    """K copies of one pair scenario as batch arguments, with their outputs."""

    def __init__(self, group: str, pair: Any, k: int) -> None:
        self.group, self.case, self.k = group, pair.name, k
        if group == "box_box":
            self.inputs = [_rows(getattr(pair, n), k) for n in ("ca", "Ra", "ha", "cb", "Rb", "hb")]
        elif group == "sphere_sphere":
            self.inputs = [_rows(pair.ca, k), _rows(pair.ra, k), _rows(pair.cb, k), _rows(pair.rb, k)]
        else:
            self.inputs = [_rows(pair.cs, k), _rows(pair.rs, k), _rows(pair.cb, k),
                           _rows(pair.Rb, k), _rows(pair.hb, k)]
        many = group == "box_box"
        self.outputs = [np.zeros(k, np.int32), np.zeros((k, 3)),
                        np.zeros((k, 4, 3) if many else (k, 3)), np.zeros((k, 4) if many else k)]


def pair_scenarios(quick: bool) -> list[tuple[str, Any]]:
    pairs = ([("box_box", b) for b in S.box_box_cases()]
             + [("sphere_sphere", s) for s in S.sphere_sphere_cases()]
             + [("sphere_box", s) for s in S.sphere_box_cases()])
    if quick:
        pairs = [p for p in pairs if p[1].name in ("face_4pt", "contact")][:2]
    return pairs


# ---- per pair against the geometry loop -------------------------------------------------

def run_geometry_batch(exe: Path, inputs: Path, name: str, k: int, cfg: Any,
                       summarize: Callable) -> dict[str, Any]:
    proc = subprocess.run([str(exe), str(inputs), str(cfg.target_s * 1e9), str(cfg.samples),
                           str(cfg.warmup), "batch", name, str(k)],
                          capture_output=True, text=True, check=True)
    _, count, loops, samples = proc.stdout.strip().split("\t")
    fig: dict[str, Any] = summarize([float(x) for x in samples.split(",")])
    fig.update(loops=int(loops), contacts=int(count))
    return fig


def per_pair(bm: Any, cfg: Any, measure: Callable, summarize: Callable, exe: Path | None,
             geometry_inputs: Path | None, ks: list[int], quick: bool) -> list[dict[str, Any]]:
    rows = []
    for group, pair in pair_scenarios(quick):
        f = getattr(bm, f"{group}_batch")
        # The fixed cost of a call: binding, the array views and checks, the lock.
        empty = Scene(group, pair, 0)
        fixed = measure([("f(*a)", {"f": f, "a": empty.inputs + empty.outputs})], cfg)[0]
        for k in ks:
            sc = Scene(group, pair, k)
            env = {"f": f, "a": sc.inputs + sc.outputs}
            total = f(*env["a"])
            fig = measure([("f(*a)", env)], cfg)[0]
            row = {"group": group, "case": pair.name, "k": k, "contacts": total,
                   "median_ns": fig["median_ns"], "iqr_ns": fig["iqr_ns"],
                   "samples": fig["samples"], "ns_per_pair": fig["median_ns"] / k,
                   "call_k0_ns": fixed["median_ns"]}
            if exe is not None and geometry_inputs is not None:
                try:
                    g = run_geometry_batch(exe, geometry_inputs, f"{group}/{pair.name}", k, cfg,
                                           summarize)
                except subprocess.CalledProcessError as exc:
                    row["geometry_skipped"] = exc.stderr
                else:
                    # The best samples too: on a loaded machine they move less.
                    row.update(geometry_ns_per_pair=g["median_ns"] / k,
                               geometry_iqr_ns=g["iqr_ns"], geometry_contacts=g["contacts"],
                               vs_geometry=fig["median_ns"] / g["median_ns"],
                               vs_geometry_best=fig["min_ns"] / g["min_ns"])
            rows.append(row)
            del sc, env
    return rows


# ---- like for like against the peers ---------------------------------------------------

def _per_pair_loop(box_box: Any, sc: Scene) -> Callable[[], int]:
    """What a caller writes without the batch functions: one call per row."""
    ca, Ra, ha, cb, Rb, hb = sc.inputs
    counts, normals, points, depths = sc.outputs
    k = sc.k

    def frame() -> int:
        total = 0
        for i in range(k):
            n, nrm, pts, dep = box_box(ca[i], Ra[i], ha[i], cb[i], Rb[i], hb[i])
            counts[i] = n
            if n:
                normals[i] = nrm
                points[i, :n] = pts
                depths[i, :n] = dep
            total += n
        return total
    return frame


def _fcl_loop(sc: Scene) -> Callable[[], int]:
    import fcl
    ca, Ra, ha, cb, Rb, hb = sc.inputs
    counts, normals, points, depths = sc.outputs
    k = sc.k
    oa = [fcl.CollisionObject(fcl.Box(*(2.0 * ha[i])), fcl.Transform()) for i in range(k)]
    ob = [fcl.CollisionObject(fcl.Box(*(2.0 * hb[i])), fcl.Transform()) for i in range(k)]
    req = fcl.CollisionRequest(num_max_contacts=4, enable_contact=True)
    Transform, collide, Result = fcl.Transform, fcl.collide, fcl.CollisionResult

    def frame() -> int:
        total = 0
        for i in range(k):
            oa[i].setTransform(Transform(Ra[i], ca[i]))
            ob[i].setTransform(Transform(Rb[i], cb[i]))
            res = Result()
            n = collide(oa[i], ob[i], req, res)
            counts[i] = n
            for j, c in enumerate(res.contacts):
                if j == 0:
                    normals[i] = c.normal
                points[i, j] = c.pos
                depths[i, j] = c.penetration_depth
            total += n
        return total
    return frame


def _coal_loop(sc: Scene, patch: bool) -> Callable[[], int]:
    import coal
    ca, Ra, ha, cb, Rb, hb = sc.inputs
    counts, normals, points, depths = sc.outputs
    k = sc.k
    shapes = [(coal.Box(*(2.0 * ha[i])), coal.Box(*(2.0 * hb[i]))) for i in range(k)]
    cc = [coal.ComputeCollision(a, b) for a, b in shapes]
    cp = [coal.ComputeContactPatch(a, b) for a, b in shapes] if patch else []
    req = coal.CollisionRequest(coal.CollisionRequestFlag.CONTACT, 4)
    res = coal.CollisionResult()
    preq = coal.ContactPatchRequest()
    pres = coal.ContactPatchResult(preq)
    T = coal.Transform3s

    def frame(keep: Any = shapes) -> int:  # the functors hold raw pointers to the shapes
        total = 0
        for i in range(k):
            res.clear()
            ta, tb = T(Ra[i], ca[i]), T(Rb[i], cb[i])
            n = cc[i](ta, tb, req, res)
            if n and patch:
                pres.clear()
                cp[i](ta, tb, res, preq, pres)
                c = res.getContact(0)
                normals[i] = c.normal
                p = pres.getContactPatch(0)
                n = min(p.size(), 4)
                for j in range(n):
                    points[i, j] = p.getPoint(j)
                    depths[i, j] = -p.penetration_depth
            elif n:
                c = res.getContact(0)
                normals[i] = c.normal
                points[i, 0] = c.pos
                depths[i, 0] = -c.penetration_depth
            counts[i] = n
            total += n
        return total
    return frame


def _mujoco_frames(pair: Any, k: int) -> tuple[Callable[[], int], Callable[[], int]]:
    """Scenes of at most MUJOCO_SCENE separated pairs (10 m apart along x):
    poses written into the geom frames, mj_collision, and (first function)
    the contacts copied out, or (second) left inside d.contact."""
    import mujoco

    def size(v: np.ndarray) -> str:
        return " ".join(repr(float(x)) for x in v)

    geoms = (f'<body><freejoint/><geom type="box" size="{size(pair.ha)}"/></body>'
             f'<body><freejoint/><geom type="box" size="{size(pair.hb)}"/></body>')
    scenes = []
    for start in range(0, k, MUJOCO_SCENE):
        n = min(MUJOCO_SCENE, k - start)
        m = mujoco.MjModel.from_xml_string(f"<mujoco><worldbody>{geoms * n}</worldbody></mujoco>")
        d = mujoco.MjData(m)
        off = np.zeros((n, 3))
        off[:, 0] = 10.0 * np.arange(start, start + n)
        scenes.append((m, d, off + pair.ca, off + pair.cb, _rows(pair.Ra.ravel(), n),
                       _rows(pair.Rb.ravel(), n)))
    collision = mujoco.mj_collision

    def frame(copy_out: bool) -> int:
        total = 0
        for m, d, pa, pb, ra, rb in scenes:
            d.geom_xpos[0::2] = pa
            d.geom_xpos[1::2] = pb
            d.geom_xmat[0::2] = ra
            d.geom_xmat[1::2] = rb
            collision(m, d)
            if copy_out:
                c = d.contact
                kept = (c.geom.copy(), c.frame[:, :3].copy(), c.pos.copy(), c.dist.copy())
                total += len(kept[0])
            else:
                total += d.ncon
        return total
    return (lambda: frame(True)), (lambda: frame(False))


def peers(bm: Any, native: Any, reference: Any, cfg: Any, measure: Callable, k: int,
          libs: list[str]) -> tuple[list[dict[str, Any]], dict[str, str]]:
    pair = next(b for b in S.box_box_cases() if b.name == "face_4pt")
    skipped: dict[str, str] = {}
    todo: list[tuple[str, int, Callable[[], int], str]] = []
    sc = Scene("box_box", pair, k)
    todo.append(("batch", k, lambda: bm.box_box_batch(*sc.inputs, *sc.outputs),
                 "box_box_batch into the caller's arrays"))
    todo.append(("box_box per pair", k, _per_pair_loop(native.box_box, Scene("box_box", pair, k)),
                 "a Python loop of box_box calls on rows, results stored in arrays"))
    if reference is not None:
        kr = min(k, REF_MAX_K)
        rs = Scene("box_box", pair, kr)
        todo.append(("reference", kr, lambda: reference.box_box_batch(*rs.inputs, *rs.outputs),
                     f"ravo_physics.collide.box_box_batch, timed on {kr} pairs"))
    makers = {
        "fcl": lambda: [("fcl", k, _fcl_loop(Scene("box_box", pair, k)),
                         "Python loop: setTransform x2, collide, contacts copied")],
        "coal": lambda: [("coal", k, _coal_loop(Scene("box_box", pair, k), False),
                          "Python loop: collide (one contact per pair), copied"),
                         ("coal_patch", k, _coal_loop(Scene("box_box", pair, k), True),
                          "Python loop: collide + ComputeContactPatch (the manifold), copied")],
        "mujoco": lambda: list(zip(
            ("mujoco", "mujoco_bare"), (k, k), _mujoco_frames(pair, k),
            (f"poses written, mj_collision, contacts copied out; scenes of {MUJOCO_SCENE} pairs",
             "BARE: poses written, mj_collision, contacts left inside d.contact"))),
    }
    for lib in libs:
        if lib not in makers:
            continue
        try:
            todo += makers[lib]()
        except Exception as exc:  # not installed, or failed to set up
            skipped[lib] = f"{type(exc).__name__}: {exc}"
    contacts = {name: fn() for name, _, fn, _ in todo}
    figs = measure([("frame()", {"frame": fn}) for _, _, fn, _ in todo], cfg)
    rows = []
    for (name, kk, _, note), fig in zip(todo, figs):
        rows.append({"impl": name, "k": kk, "contacts": contacts[name], "note": note,
                     "median_ns": fig["median_ns"], "iqr_ns": fig["iqr_ns"],
                     "ns_per_pair": fig["median_ns"] / kk})
    base = rows[0]["ns_per_pair"]
    for r in rows:
        r["vs_batch"] = r["ns_per_pair"] / base
    return rows, skipped


# ---- threads ---------------------------------------------------------------------------

# Pairs per block of a multi-threaded call, as in _batch_native.cpp.
GRAIN = {"box_box": 256, "sphere_box": 2048, "sphere_sphere": 2048}
THREAD_KS_FULL = [100, 1_000, 10_000, 100_000]
THREAD_KS_QUICK = [1_000]


def _arithmetic_rounds(tn: Any, k: int, grain: int, call_ns: float) -> int:
    """Rounds per item that make the arithmetic loop over k items take about
    as long on one thread as the batch call does."""
    import time
    probe = 64
    best = float("inf")
    for _ in range(5):
        t0 = time.perf_counter_ns()
        tn.arithmetic(k, probe, grain)
        best = min(best, time.perf_counter_ns() - t0)
    return max(1, round(probe * call_ns / best))


def threads(bm: Any, cfg: Any, measure: Callable, ks: list[int], counts: list[int],
            quick: bool) -> tuple[list[dict[str, Any]], list[dict[str, Any]]]:
    """The batch call on 1..T threads at each K, and beside it the machine's
    ceiling: the speed-up of a loop of pure arithmetic of the same length on
    the same pool threads (ravo_physics._threads_native.arithmetic), timed in
    turn with the batch calls. Also the fixed cost of a multi-threaded call:
    an empty job of 2T blocks on T threads, less the same on one thread."""
    from ravo_physics import _threads_native as tn
    rows = []
    for group, pair in pair_scenarios(True) if quick else [
            ("box_box", next(b for b in S.box_box_cases() if b.name == "face_4pt")),
            ("sphere_box", next(s for s in S.sphere_box_cases() if s.name == "contact"))]:
        f = getattr(bm, f"{group}_batch")
        grain = GRAIN[group]
        for k in ks:
            sc = Scene(group, pair, k)
            one = measure([("f(*a, threads=1)", {"f": f, "a": sc.inputs + sc.outputs})], cfg)
            rounds = _arithmetic_rounds(tn, k, grain, one[0]["median_ns"])
            stmts = [("f(*a, threads=t)", {"f": f, "a": sc.inputs + sc.outputs, "t": t})
                     for t in counts]
            stmts += [("ar(k, r, g, threads=t)", {"ar": tn.arithmetic, "k": k, "r": rounds,
                                                  "g": grain, "t": t}) for t in counts]
            figs = measure(stmts, cfg)
            calls, arith = figs[:len(counts)], figs[len(counts):]
            for t, fig, ar in zip(counts, calls, arith):
                speedup = calls[0]["median_ns"] / fig["median_ns"]
                ceiling = arith[0]["median_ns"] / ar["median_ns"]
                rows.append({"group": group, "case": pair.name, "k": k, "threads": t,
                             "median_ns": fig["median_ns"], "iqr_ns": fig["iqr_ns"],
                             "speedup": speedup, "efficiency": speedup / t,
                             "ceiling": ceiling, "of_ceiling": speedup / ceiling})
    empty = measure([("ar(2 * t, 0, 1, threads=t)", {"ar": tn.arithmetic, "t": t})
                     for t in counts], cfg)
    fixed = [{"threads": t, "empty_job_ns": e["median_ns"],
              "fixed_ns": e["median_ns"] - empty[0]["median_ns"]}
             for t, e in zip(counts, empty)]
    return rows, fixed


# ---- the section of the report ------------------------------------------------------------

def run(cfg: Any, measure: Callable, summarize: Callable, exe: Path | None,
        geometry_inputs: Path | None, libs: list[str], quick: bool,
        thread_counts: list[int] | None = None) -> dict[str, Any]:
    from ravo_physics import _batch_native as bm
    from ravo_physics import _collide_native as native
    try:
        from ravo_physics import collide as reference
        reference.box_box_batch  # noqa: B018
    except (ImportError, AttributeError):
        reference = None
    section: dict[str, Any] = {}
    section["per_pair"] = per_pair(bm, cfg, measure, summarize, exe, geometry_inputs,
                                   KS_QUICK if quick else KS_FULL, quick)
    section["peers"], section["skipped"] = peers(
        bm, native, reference, cfg, measure, PEER_K_QUICK if quick else PEER_K_FULL, libs)
    section["threads"], section["thread_fixed"] = threads(
        bm, cfg, measure, THREAD_KS_QUICK if quick else THREAD_KS_FULL,
        thread_counts or (THREADS_QUICK if quick else THREADS_FULL), quick)
    return section


def goals(section: dict[str, Any], reference_box_box_ns: float | None) -> list[dict[str, Any]]:
    out: list[dict[str, Any]] = []

    def add(name: str, value: float | None, target: str, met: bool | None, detail: str = "") -> None:
        out.append({"goal": name, "value": value, "target": target,
                    "status": "not measured" if met is None else ("met" if met else "missed"),
                    "detail": detail})

    for r in section["per_pair"]:
        if r["k"] < 100:
            continue
        v = r.get("vs_geometry")
        add(f"batch {r['group']} {r['case']} K={r['k']:,}: per pair vs geometry loop", v,
            "<= 1.15x", None if v is None else v <= 1.15,
            "" if v is None else f"{r['ns_per_pair']:.1f} ns vs {r['geometry_ns_per_pair']:.1f} ns"
            f" (best samples {r['vs_geometry_best']:.2f}x)")
    peers_ = {r["impl"]: r for r in section["peers"]}
    batch = peers_.get("batch")
    if batch is not None:
        k = batch["k"]
        ref = peers_.get("reference")
        if ref is not None:
            v = ref["ns_per_pair"] / batch["ns_per_pair"]
            add(f"box_box_batch face_4pt K={k:,} vs reference batch, per pair", v, ">= 100x",
                v >= 100)
        if reference_box_box_ns is not None:
            v = reference_box_box_ns / batch["ns_per_pair"]
            add(f"box_box_batch face_4pt K={k:,} vs collide.box_box per call", v, ">= 100x",
                v >= 100)
        for name, r in peers_.items():
            if name in ("batch", "reference", "mujoco_bare", "box_box per pair"):
                continue
            v = r["ns_per_pair"] / batch["ns_per_pair"]
            add(f"box_box_batch face_4pt K={k:,} vs {name}, like for like", v, ">= 3x", v >= 3)
    for r in section["threads"]:
        if r["threads"] == 1:
            continue
        name = f"batch {r['group']} {r['case']} K={r['k']:,}, threads={r['threads']}"
        # Never slower than one thread (within 3 %, the noise of a shared machine).
        add(f"{name}: vs threads=1", r["speedup"], ">= 1x (0.97 within noise)",
            r["speedup"] >= 0.97)
        if r["k"] >= 100_000:
            add(f"{name}: of the machine's ceiling", r["of_ceiling"], ">= 0.8",
                r["of_ceiling"] >= 0.8,
                f"speed-up {r['speedup']:.2f}x, ceiling {r['ceiling']:.2f}x")
    for r in section.get("thread_fixed", []):
        if r["threads"] > 1:
            add(f"fixed cost of a call on {r['threads']} threads", r["fixed_ns"] / 1e3,
                "<= 30 us", r["fixed_ns"] <= 30e3)
    return out


def fmt(x: float) -> str:
    return f"{x:.1f}" if x < 1e4 else f"{x:,.0f}"


def print_section(section: dict[str, Any]) -> None:
    p = print
    p("\nbatch functions, per pair (ns) against the geometry-only loop over the same pairs;"
      " K=0: the fixed cost of a call (ns)")
    p(f"{'scenario':<14} {'case':<11} {'K':>9} {'module':>9} {'geometry':>9} {'ratio':>6} "
      f"{'best':>6} {'contacts':>9} {'K=0':>7}")
    for r in section["per_pair"]:
        g = r.get("geometry_ns_per_pair")
        ratios = ("-", "-") if g is None else (f"{r['vs_geometry']:.2f}",
                                               f"{r['vs_geometry_best']:.2f}")
        p(f"{r['group']:<14} {r['case']:<11} {r['k']:>9,} {fmt(r['ns_per_pair']):>9} "
          f"{'-' if g is None else fmt(g):>9} {ratios[0]:>6} {ratios[1]:>6} "
          f"{r['contacts']:>9,} {r['call_k0_ns']:>7.0f}")
    if section["peers"]:
        k = section["peers"][0]["k"]
        p(f"\nbox_box face_4pt, K={k:,} pairs: poses in arrays to contacts in arrays, per pair")
        p(f"{'impl':<17} {'ns/pair':>9} {'vs batch':>9} {'contacts':>9}  note")
        for r in section["peers"]:
            p(f"{r['impl']:<17} {fmt(r['ns_per_pair']):>9} {r['vs_batch']:>8.1f}x "
              f"{r['contacts']:>9,}  {r['note']}")
    for lib, why in section.get("skipped", {}).items():
        p(f"SKIPPED {lib}: {why}")
    if section["threads"]:
        import os
        load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
        p("\nbatch functions, threads= (one call, pairs split over native threads); ceiling:"
          f" pure arithmetic of the same length on the same threads; load {load:.1f}")
        p(f"{'scenario':<14} {'case':<11} {'K':>9} {'threads':>7} {'call':>10} {'speed-up':>8} "
          f"{'ceiling':>8} {'of ceiling':>10}")
        for r in section["threads"]:
            p(f"{r['group']:<14} {r['case']:<11} {r['k']:>9,} {r['threads']:>7} "
              f"{r['median_ns'] / 1e3:>8.1f}us {r['speedup']:>8.2f} {r['ceiling']:>8.2f} "
              f"{r['of_ceiling']:>10.2f}")
        for r in section.get("thread_fixed", []):
            if r["threads"] > 1:
                p(f"fixed cost of a call on {r['threads']} threads (an empty job of "
                  f"{2 * r['threads']} blocks, less one thread's): {r['fixed_ns'] / 1e3:.1f} us")


def main() -> None:
    """The thread table alone: python benchmarks/batch.py --threads [--quick]."""
    import argparse

    import run as R

    ap = argparse.ArgumentParser(description="batch functions on native threads, "
                                 "beside the machine's ceiling")
    ap.add_argument("--threads", action="store_true", help="the thread table (the default)")
    ap.add_argument("--quick", action="store_true", help="few sizes and samples, for CI")
    ap.add_argument("--counts", default=None, help="thread counts, comma separated (1 first)")
    ap.add_argument("--ks", default=None, help="pair counts K, comma separated")
    opts = ap.parse_args()
    q = opts.quick
    args = argparse.Namespace(quick=q, target_ms=2.0 if q else 20.0, samples=5 if q else 15,
                              warmup=1 if q else 2, budget_s=1.0 if q else 4.0)
    counts = [int(x) for x in opts.counts.split(",")] if opts.counts else (
        THREADS_QUICK if q else THREADS_FULL)
    ks = [int(x) for x in opts.ks.split(",")] if opts.ks else (
        THREAD_KS_QUICK if q else THREAD_KS_FULL)
    from ravo_physics import _batch_native as bm
    section: dict[str, Any] = {"per_pair": [], "peers": []}
    section["threads"], section["thread_fixed"] = threads(bm, R.Config(args),
                                                          R.measure_interleaved, ks, counts, q)
    print_section(section)
    for g in goals(section, None):
        print(f"{g['status']:>12}  {g['goal']}: {g['value']:.2f} (target {g['target']})")


if __name__ == "__main__":
    main()
