"""Speed of the capsule pairs (capsule_sphere, capsule_capsule, capsule_box),
against the geometry alone and against MuJoCo, coal, python-fcl and pybullet,
and the count of a capsule resting on a box under pose noise.

    pip install ".[bench]" && python benchmarks/capsule_pairs.py    # about a minute
    python benchmarks/capsule_pairs.py --quick                      # seconds
    python benchmarks/capsule_pairs.py --why                        # about a minute

Tables (every figure the median of interleaved samples, best beside it):

* batch, one thread, K pairs (K = 10,000): the module's batch call per pair,
  the same loop compiled without the interpreter (capsule_pairs_bench.cpp,
  the geometry's own flags), and MuJoCo on the same pairs: the poses written
  into d.geom_xpos / d.geom_xmat, mj_collision, the contacts copied out of
  d.contact into arrays ("mujoco, copied out"), and without the copy
  ("mujoco bare", labelled: its contacts stay inside d.contact). MuJoCo runs
  models of 250 explicit pairs (no broad phase: every geom has contype 0);
  coal, python-fcl and pybullet get a Python loop over the pairs, each pair's
  poses written and its contacts read into arrays (pybullet: all bodies in
  one world, each pair asked with getClosestPoints at distance 0);
* the mix of each scene (the share of pairs in contact, and of pairs whose
  world bounding boxes overlap, the ones a broad phase would hand on), and
  the batch split into its parts: the call overhead (a call of one pair)
  and the cost per pair of the loop, warm (the batch called again and again
  alone, less the overhead), then the batch with its samples back to back
  (nothing run between them), timed as the geometry loop is, beside it.
  The scene is the same K pairs sample after sample, and the processor's
  branch predictor learns a good part of their outcomes when nothing else
  runs in between: in one measurement (an AMD EPYC, one core) the geometry
  loop of capsule_capsule cost about 21 ns per pair for K up to 5,000, 34 ns
  at 10,000 and 40 ns at 20,000 (and 21 ns over 20,000 pairs that are 2,500
  repeated eight times). So a figure depends on what ran before it: the
  interleaved batch column follows MuJoCo's runs, the back-to-back column
  and the loop do not, and only these two compare the binding with the
  geometry;
* with --baseline PATH (another build of ravo_physics._capsule_native, a
  .so file), that build against this one, interleaved, batch and single
  calls: the before/after figures of a change;
* with --why, what the interleaved column pays for: each batch timed after
  each kind of work in between (nothing, MuJoCo's run, 64 MiB written or
  read, the pure-Python twin on 150 pairs, the same batch on another scene),
  with the minor page faults per call; then capsule_box against K, back to
  back and after MuJoCo, with the vector lanes on and off;
* single calls from Python, contacts handed back, per pair type, with
  sphere_box beside them;
* a capsule resting 1% of its radius deep on a box, its pose turned by 1e-9
  rad noise every frame: the contact counts over the frames.

Nothing here asserts; the figures are printed.
"""

from __future__ import annotations

import argparse
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.dont_write_bytecode = True
sys.path.insert(0, str(HERE))

import others  # noqa: E402
from others import Skipped  # noqa: E402

import ravo_physics as rp  # noqa: E402

CXXFLAGS = "-O3 -DNDEBUG -std=c++17 -ffp-contract=off"
MUJOCO_SCENE = 250


# ---- scenes -------------------------------------------------------------------------

def _rot(rng: np.random.Generator, n: int) -> np.ndarray:
    q = rng.normal(size=(n, 4))
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    w, x, y, z = q.T
    return np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y),
                     2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                     2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)],
                    axis=1).reshape(n, 3, 3)


def _units(rng: np.random.Generator, n: int) -> np.ndarray:
    d = rng.normal(size=(n, 3))
    return d / np.linalg.norm(d, axis=1, keepdims=True)


def scenes(k: int, seed: int = 7) -> dict[str, dict[str, np.ndarray]]:
    """K pairs per function, about two thirds in contact; the box scene has a
    third of its capsules lying on a face (two points)."""
    rng = np.random.default_rng(seed)
    c = lambda a: np.ascontiguousarray(a, dtype=np.float64)  # noqa: E731
    out = {}
    p0 = rng.uniform(-1, 1, (k, 3))
    d = _units(rng, k) * rng.uniform(0.3, 1.5, (k, 1))
    p1 = p0 + d
    rc = rng.uniform(0.1, 0.4, k)
    rs = rng.uniform(0.1, 0.4, k)
    t = rng.uniform(-0.2, 1.2, (k, 1))
    cs = p0 + t * d + _units(rng, k) * ((rc + rs) * rng.uniform(0.3, 1.3, k))[:, None]
    out["capsule_sphere"] = {"p0": c(p0), "p1": c(p1), "rc": c(rc), "cs": c(cs), "rs": c(rs)}
    rb = rng.uniform(0.1, 0.4, k)
    b0 = p0 + t * d + _units(rng, k) * ((rc + rb) * rng.uniform(0.3, 1.3, k))[:, None]
    b1 = b0 + _units(rng, k) * rng.uniform(0.3, 1.5, (k, 1))
    par = rng.random(k) < 0.25  # a quarter parallel
    b1[par] = b0[par] + d[par]
    out["capsule_capsule"] = {"p0": c(p0), "p1": c(p1), "rc": c(rc), "b0": c(b0), "b1": c(b1),
                              "rb": c(rb)}
    R = _rot(rng, k)
    h = rng.uniform(0.2, 0.8, (k, 3))
    cb = rng.uniform(-1, 1, (k, 3))
    local0 = rng.uniform(-1, 1, (k, 3)) * (h + 0.5)
    local1 = local0 + _units(rng, k) * 0.8
    lying = rng.random(k) < 1 / 3
    ax = rng.integers(0, 3, k)
    for i in np.nonzero(lying)[0]:
        a = ax[i]
        height = h[i, a] + rc[i] * 0.9
        local0[i, a] = height
        local1[i] = local0[i] + 0.8 * np.roll([1.0, 0.0, 0.0], (a + 1) % 3)
    q0 = cb + np.einsum("kij,kj->ki", R, local0)
    q1 = cb + np.einsum("kij,kj->ki", R, local1)
    out["capsule_box"] = {"p0": c(q0), "p1": c(q1), "rc": c(rc), "cb": c(cb), "Rb": c(R), "hb": c(h)}
    return out


def inputs(fn: str, s: dict[str, np.ndarray]) -> list[np.ndarray]:
    names = {"capsule_sphere": ["p0", "p1", "rc", "cs", "rs"],
             "capsule_capsule": ["p0", "p1", "rc", "b0", "b1", "rb"],
             "capsule_box": ["p0", "p1", "rc", "cb", "Rb", "hb"]}[fn]
    return [s[n] for n in names]


# ---- timing -------------------------------------------------------------------------

def interleaved(fns: dict[str, Callable[[], Any]], samples: int, per: int) -> dict[str, tuple[float, float]]:
    """{name: (median, best)} of the time of one call divided by `per`, the
    implementations sampled in turn."""
    times: dict[str, list[float]] = {n: [] for n in fns}
    for f in fns.values():
        f()
    for _ in range(samples):
        for n, f in fns.items():
            t0 = time.perf_counter_ns()
            f()
            times[n].append((time.perf_counter_ns() - t0) / per)
    return {n: (statistics.median(v), min(v)) for n, v in times.items()}


def single_loop(f: Callable[[], Any], reps: int) -> Callable[[], None]:
    def run() -> None:
        for _ in range(reps):
            f()
    return run


# ---- the geometry alone ---------------------------------------------------------------

def geometry_loop(fn: str, s: dict[str, np.ndarray], samples: int, tmp: Path) -> tuple[float, float] | str:
    src = ROOT / "src" / "native" / "geometry"
    exe = tmp / "capsule_pairs_bench"
    if not exe.exists():
        cmd = [os.environ.get("CXX", "c++"), *CXXFLAGS.split(), f"-I{src}",
               str(HERE / "capsule_pairs_bench.cpp"), str(src / "capsule_pairs.cpp"),
               str(src / "sphere.cpp"), "-o", str(exe)]
        res = subprocess.run(cmd, capture_output=True, text=True)
        if res.returncode != 0:
            return "cannot build: " + res.stderr.strip()[:200]
    kind = {"capsule_sphere": 0, "capsule_capsule": 1, "capsule_box": 2}[fn]
    arrays = inputs(fn, s)
    path = tmp / f"{fn}.bin"
    with open(path, "wb") as f:
        np.array([kind, len(arrays[0])], np.int64).tofile(f)
        for a in arrays:
            a.tofile(f)
    res = subprocess.run([str(exe), str(path), str(samples)], capture_output=True, text=True, check=True)
    figs = [float(x) for x in res.stdout.split("\n")[1].split(",")]
    return statistics.median(figs), min(figs)


# ---- the mix and the split of the batch ----------------------------------------------------

def _capsule_bounds(p0: np.ndarray, p1: np.ndarray, r: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    return np.minimum(p0, p1) - r[:, None], np.maximum(p0, p1) + r[:, None]


def mix(fn: str, s: dict[str, np.ndarray], counts: np.ndarray) -> tuple[float, float]:
    """(share of pairs in contact, share whose world bounding boxes overlap)."""
    lo, hi = _capsule_bounds(s["p0"], s["p1"], s["rc"])
    if fn == "capsule_sphere":
        blo, bhi = s["cs"] - s["rs"][:, None], s["cs"] + s["rs"][:, None]
    elif fn == "capsule_capsule":
        blo, bhi = _capsule_bounds(s["b0"], s["b1"], s["rb"])
    else:
        ext = np.einsum("kij,kj->ki", np.abs(s["Rb"]), s["hb"])
        blo, bhi = s["cb"] - ext, s["cb"] + ext
    overlap = ((lo <= bhi) & (blo <= hi)).all(axis=1)
    return float(np.mean(counts > 0)), float(np.mean(overlap))


def split(batch: Callable[..., int], arrays: list[np.ndarray], samples: int,
          reps: int) -> tuple[tuple[float, float], tuple[float, float]]:
    """(call overhead in ns: a batch of one pair, per pair in ns: the warm
    batch of K pairs less that overhead), each (median, best)."""
    k = len(arrays[0])
    one = [a[:1] for a in arrays]
    out1 = (np.zeros(1, np.int32), np.zeros((1, 3)), np.zeros((1, 2, 3)), np.zeros((1, 2)))
    outk = (np.zeros(k, np.int32), np.zeros((k, 3)), np.zeros((k, 2, 3)), np.zeros((k, 2)))
    fns = {"one": single_loop(lambda: batch(*one, *out1, threads=1), reps),
           "all": lambda: batch(*arrays, *outk, threads=1)}
    for f in fns.values():  # warm: the loop's data and branches, not MuJoCo's
        f()
    times: dict[str, list[float]] = {"one": [], "all": []}
    for _ in range(samples):
        for name, f in fns.items():
            t0 = time.perf_counter_ns()
            f()
            times[name].append(time.perf_counter_ns() - t0)
    over = [t / reps for t in times["one"]]
    over_med = statistics.median(over)
    per = [(t - over_med) / k for t in times["all"]]
    return (over_med, min(over)), (statistics.median(per), min(per))


def back_to_back(batch: Callable[..., int], arrays: list[np.ndarray], samples: int) -> tuple[float, float]:
    """ns per pair of the batch of K pairs called `samples` times in a row,
    nothing between the calls: the geometry loop's way of timing."""
    k = len(arrays[0])
    outk = (np.zeros(k, np.int32), np.zeros((k, 3)), np.zeros((k, 2, 3)), np.zeros((k, 2)))
    for _ in range(2):  # as the loop, two passes first
        batch(*arrays, *outk, threads=1)
    per: list[float] = []
    for _ in range(samples):
        t0 = time.perf_counter_ns()
        batch(*arrays, *outk, threads=1)
        per.append((time.perf_counter_ns() - t0) / k)
    return statistics.median(per), min(per)


def load_baseline(path: str) -> Any:
    """Another build of _capsule_native, imported under a name of its own."""
    import importlib.util
    spec = importlib.util.spec_from_file_location("ravo_baseline._capsule_native", path)
    if spec is None or spec.loader is None:
        raise SystemExit(f"cannot load {path}")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def _compare(outs: dict[str, tuple[np.ndarray, ...]]) -> str:
    """How the two builds' batch results differ: the same bits, or the number
    of pairs whose counts differ and the largest difference of the values
    written for the pairs whose counts agree."""
    (cb, nb, pb, db), (cn, nn, pn, dn) = outs["baseline"], outs["now"]
    if all(np.array_equal(x, y) for x, y in zip(outs["baseline"], outs["now"])):
        return "same bits"
    worst = 0.0
    for j in (1, 2):
        rows = (cb == cn) & (cn >= j)
        if rows.any():
            worst = max(worst, float(np.abs(nb[rows] - nn[rows]).max()),
                        float(np.abs(pb[rows, j - 1] - pn[rows, j - 1]).max()),
                        float(np.abs(db[rows, j - 1] - dn[rows, j - 1]).max()))
    return f"{int((cb != cn).sum())} counts differ; values within {worst:.1e}"


def against_baseline(base: Any, s: dict[str, dict[str, np.ndarray]], samples: int,
                     reps: int) -> None:
    """The baseline build and this one, interleaved: batch ns per pair and
    single-call ns, median (best), with the ratio of the medians."""
    from ravo_physics import _capsule_native as now
    print("| call | baseline | this build | this / baseline | results |")
    print("|---|---|---|---|---|")
    for fn in ("capsule_sphere", "capsule_capsule", "capsule_box"):
        arrays = inputs(fn, s[fn])
        k = len(arrays[0])
        outs = {n: (np.zeros(k, np.int32), np.zeros((k, 3)), np.zeros((k, 2, 3)), np.zeros((k, 2)))
                for n in ("baseline", "now")}
        fns: dict[str, Callable[[], Any]] = {
            n: (lambda b=getattr(m, fn + "_batch"), o=outs[n]: b(*arrays, *o, threads=1))
            for n, m in (("baseline", base), ("now", now))}
        figs = interleaved(fns, samples, k)
        print(f"| {fn}_batch, per pair | {fmt(figs['baseline'])} | {fmt(figs['now'])} "
              f"| {figs['now'][0] / figs['baseline'][0]:.2f} | {_compare(outs)} |")
        row = [a[0].copy() if a.ndim > 1 else float(a[0]) for a in arrays]
        fns = {n: single_loop(lambda f=getattr(m, fn), a=row: f(*a), reps)
               for n, m in (("baseline", base), ("now", now))}
        figs = interleaved(fns, samples, reps)
        print(f"| {fn}, one call | {fmt(figs['baseline'])} | {fmt(figs['now'])} "
              f"| {figs['now'][0] / figs['baseline'][0]:.2f} | |")


# ---- why the order of the runs matters --------------------------------------------------

def _timed_after(run: Callable[[], Any], between: Callable[[], Any] | None, k: int,
                 samples: int) -> tuple[float, float]:
    """(median ns per pair of run(), minor page faults per call), each call
    after between() (nothing when None)."""
    try:
        import resource
    except ImportError:  # not on this platform
        resource = None  # type: ignore[assignment]
    run()
    per: list[float] = []
    faults = 0
    for _ in range(samples):
        if between is not None:
            between()
        f0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt if resource else 0
        t0 = time.perf_counter_ns()
        run()
        t1 = time.perf_counter_ns()
        faults += (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0) if resource else 0
        per.append((t1 - t0) / k)
    return statistics.median(per), faults / samples


def order_of_runs(k: int, samples: int) -> None:
    """The batch after each kind of work in between, and capsule_box against K."""
    from ravo_physics import _capsule_native
    from ravo_physics import collide
    s = scenes(k)
    other = scenes(k, seed=11)
    big = np.zeros(64 << 17)  # 64 MiB
    print(f"# the batch, K = {k}, one thread, each call after the work named: ns per pair "
          f"(median of {samples}, the median of three rounds), minor page faults per call")
    print("| work in between | " + " | ".join(f"{fn} | faults" for fn in
                                               ("capsule_sphere", "capsule_capsule", "capsule_box"))
          + " |")
    print("|---|" + "---|---|" * 3)
    rows: dict[str, list[str]] = {}
    for fn in ("capsule_sphere", "capsule_capsule", "capsule_box"):
        arrays, arrays2 = inputs(fn, s[fn]), inputs(fn, other[fn])
        outs = (np.zeros(k, np.int32), np.zeros((k, 3)), np.zeros((k, 2, 3)), np.zeros((k, 2)))
        outs2 = tuple(o.copy() for o in outs)
        batch = getattr(rp, fn + "_batch")
        run = lambda b=batch, a=arrays, o=outs: b(*a, *o, threads=1)  # noqa: E731
        twin_rows = [[a[i].copy() if a.ndim > 1 else float(a[i]) for a in arrays]
                     for i in range(150)]
        twin = getattr(collide, fn)
        work: dict[str, Callable[[], Any] | None] = {
            "nothing (back to back)": None,
            "64 MiB written": lambda: big.__setitem__(slice(None, None, 8), 1.0),
            "64 MiB read": lambda: big[::8].sum(),
            "the Python twin, 150 pairs": lambda: [twin(*r) for r in twin_rows],
            "the same batch, another scene":
                lambda b=batch, a=arrays2, o=outs2: b(*a, *o, threads=1),
        }
        try:
            work["MuJoCo, copied out"] = mujoco_batch(fn, s[fn])[0]
        except Skipped:
            pass
        for name, between in work.items():
            rounds = [_timed_after(run, between, k, samples) for _ in range(3)]
            ns = statistics.median(r[0] for r in rounds)
            faults = max(r[1] for r in rounds)
            rows.setdefault(name, []).append(f"{ns:.1f} | {faults:.2f}")
    for name, cells in rows.items():
        print(f"| {name} | " + " | ".join(cells) + " |")
    print()
    print("# capsule_box against K (the scene's first K pairs), ns per pair, back to back and "
          "after MuJoCo's run on the K = 10,000 scene, vector lanes on and off")
    print("| K | lanes, back to back | lanes, after MuJoCo | scalar, back to back "
          "| scalar, after MuJoCo |")
    print("|---|---|---|---|---|")
    big_k = 20_000
    s20 = scenes(big_k)["capsule_box"]
    try:
        mj: Callable[[], Any] | None = mujoco_batch("capsule_box", scenes(10_000)["capsule_box"])[0]
    except Skipped:
        mj = None
    for kk in (1_000, 2_000, 5_000, 10_000, 20_000):
        arrays = [a[:kk] for a in inputs("capsule_box", s20)]
        outs = (np.zeros(kk, np.int32), np.zeros((kk, 3)), np.zeros((kk, 2, 3)), np.zeros((kk, 2)))
        run = lambda a=arrays, o=outs: rp.capsule_box_batch(*a, *o, threads=1)  # noqa: E731
        cells = []
        for on in (True, False):
            before = _capsule_native._capsule_lanes(on)
            try:
                cells.append(f"{_timed_after(run, None, kk, samples)[0]:.1f}")
                cells.append(f"{_timed_after(run, mj, kk, samples)[0]:.1f}" if mj else "-")
            finally:
                _capsule_native._capsule_lanes(before)
        print(f"| {kk} | " + " | ".join(cells) + " |")


# ---- MuJoCo ---------------------------------------------------------------------------

def _capsule_frames(p0: np.ndarray, p1: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    centres, mats, halves = [], [], []
    for a, b in zip(p0, p1):
        centre, R, length = others.capsule_pose(a, b)
        centres.append(centre)
        mats.append(R.ravel())
        halves.append(0.5 * length)
    return np.array(centres), np.array(mats), np.array(halves)


def mujoco_batch(fn: str, s: dict[str, np.ndarray]) -> tuple[Callable[[], Any], Callable[[], Any], int]:
    """(copied-out statement, bare statement, contacts) over models of MUJOCO_SCENE pairs."""
    mujoco = others._import("mujoco")
    k = len(s["rc"])
    ca, Ma, ha = _capsule_frames(s["p0"], s["p1"])
    if fn == "capsule_sphere":
        cb, Mb = s["cs"], np.tile(np.eye(3).ravel(), (k, 1))
        geom_b = [f'type="sphere" size="{float(r)!r}"' for r in s["rs"]]
    elif fn == "capsule_capsule":
        cb, Mb, hb = _capsule_frames(s["b0"], s["b1"])
        geom_b = [f'type="capsule" size="{float(r)!r} {float(x)!r}"' for r, x in zip(s["rb"], hb)]
    else:
        cb, Mb = s["cb"], s["Rb"].reshape(k, 9)
        geom_b = ['type="box" size="{!r} {!r} {!r}"'.format(*map(float, h)) for h in s["hb"]]
    models = []
    for lo in range(0, k, MUJOCO_SCENE):
        hi = min(k, lo + MUJOCO_SCENE)
        geoms, pairs = [], []
        for i in range(lo, hi):
            j = i - lo
            geoms.append(f'<body><freejoint/><geom name="a{j}" type="capsule" contype="0" conaffinity="0" '
                         f'size="{float(s["rc"][i])!r} {float(ha[i])!r}"/></body>')
            geoms.append(f'<body><freejoint/><geom name="b{j}" {geom_b[i]} contype="0" '
                         f'conaffinity="0"/></body>')
            pairs.append(f'<pair geom1="a{j}" geom2="b{j}"/>')
        xml = ("<mujoco><worldbody>" + "".join(geoms) + "</worldbody><contact>" + "".join(pairs)
               + "</contact></mujoco>")
        m = mujoco.MjModel.from_xml_string(xml)
        d = mujoco.MjData(m)
        pos = np.empty((2 * (hi - lo), 3))
        mat = np.empty((2 * (hi - lo), 9))
        pos[0::2], pos[1::2] = ca[lo:hi], cb[lo:hi]
        mat[0::2], mat[1::2] = Ma[lo:hi], Mb[lo:hi]
        models.append((m, d, pos, mat))
    collide = mujoco.mj_collision

    def bare() -> None:
        for m, d, pos, mat in models:
            d.geom_xpos[:] = pos
            d.geom_xmat[:] = mat
            collide(m, d)

    def copied() -> list:
        kept = []
        for m, d, pos, mat in models:
            d.geom_xpos[:] = pos
            d.geom_xmat[:] = mat
            collide(m, d)
            c = d.contact
            kept.append((c.frame[:, :3].copy(), c.pos.copy(), c.dist.copy(), c.geom.copy()))
        return kept

    bare()
    return copied, bare, sum(int(d.ncon) for _, d, _, _ in models)


# ---- coal, python-fcl, pybullet: a Python loop over the pairs -----------------------------

def peer_loop(lib: str, fn: str, s: dict[str, np.ndarray], n: int) -> tuple[Callable[[], Any], int]:
    k = min(n, len(s["rc"]))
    ca, Ma, ha = _capsule_frames(s["p0"][:k], s["p1"][:k])
    Ra = Ma.reshape(k, 3, 3)
    if fn == "capsule_sphere":
        cb, Rb = s["cs"][:k], np.tile(np.eye(3), (k, 1, 1))
        shape_b = [("sphere", float(r)) for r in s["rs"][:k]]
    elif fn == "capsule_capsule":
        cb, Mb, hb = _capsule_frames(s["b0"][:k], s["b1"][:k])
        Rb = Mb.reshape(k, 3, 3)
        shape_b = [("capsule", float(r), 2 * float(x)) for r, x in zip(s["rb"][:k], hb)]
    else:
        cb, Rb = s["cb"][:k], s["Rb"][:k]
        shape_b = [("box", *map(float, h)) for h in s["hb"][:k]]
    shape_a = [("capsule", float(r), 2 * float(x)) for r, x in zip(s["rc"][:k], ha)]
    normals, points, depths = np.zeros((k, 3)), np.zeros((k, 4, 3)), np.zeros((k, 4))
    if lib == "coal":
        coal = others._import("coal")
        make = {"sphere": lambda r: coal.Sphere(r), "capsule": lambda r, L: coal.Capsule(r, L),
                "box": lambda x, y, z: coal.Box(2 * x, 2 * y, 2 * z)}
        sa = [make[t[0]](*t[1:]) for t in shape_a]
        sb = [make[t[0]](*t[1:]) for t in shape_b]
        req = coal.CollisionRequest(coal.CollisionRequestFlag.CONTACT, 4)
        T = coal.Transform3s

        def run() -> int:
            total = 0
            for i in range(k):
                res = coal.CollisionResult()
                coal.collide(sa[i], T(Ra[i], ca[i]), sb[i], T(Rb[i], cb[i]), req, res)
                nc = res.numContacts()
                for j in range(nc):
                    ct = res.getContact(j)
                    normals[i] = ct.normal
                    points[i, j] = ct.pos
                    depths[i, j] = -ct.penetration_depth
                total += nc
            return total
        return run, run()
    if lib == "fcl":
        fcl = others._import("fcl")
        make = {"sphere": lambda r: fcl.Sphere(r), "capsule": lambda r, L: fcl.Capsule(r, L),
                "box": lambda x, y, z: fcl.Box(2 * x, 2 * y, 2 * z)}
        oa = [fcl.CollisionObject(make[t[0]](*t[1:])) for t in shape_a]
        ob = [fcl.CollisionObject(make[t[0]](*t[1:])) for t in shape_b]
        req = fcl.CollisionRequest(num_max_contacts=4, enable_contact=True)

        def run() -> int:
            total = 0
            for i in range(k):
                oa[i].setTransform(fcl.Transform(Ra[i], ca[i]))
                ob[i].setTransform(fcl.Transform(Rb[i], cb[i]))
                res = fcl.CollisionResult()
                fcl.collide(oa[i], ob[i], req, res)
                for j, ct in enumerate(res.contacts[:4]):
                    normals[i] = ct.normal
                    points[i, j] = ct.pos
                    depths[i, j] = ct.penetration_depth
                total += len(res.contacts)
            return total
        return run, run()
    pb = others._import("pybullet")
    cid = pb.connect(pb.DIRECT)
    if cid < 0:
        raise Skipped("pybullet: cannot open a physics client")

    def shape(t: tuple) -> int:
        if t[0] == "sphere":
            return pb.createCollisionShape(pb.GEOM_SPHERE, radius=t[1], physicsClientId=cid)
        if t[0] == "capsule":
            return pb.createCollisionShape(pb.GEOM_CAPSULE, radius=t[1], height=t[2], physicsClientId=cid)
        return pb.createCollisionShape(pb.GEOM_BOX, halfExtents=list(t[1:]), physicsClientId=cid)

    far = [1e4, 1e4, 1e4]
    bodies = []
    for i in range(k):  # each pair far from the others, so the pass sees it alone
        off = np.array([40.0 * i, 0.0, 0.0])
        a = pb.createMultiBody(baseMass=0.0, baseCollisionShapeIndex=shape(shape_a[i]),
                               basePosition=list(map(float, ca[i] + off)),
                               baseOrientation=others.quat_xyzw(Ra[i]), physicsClientId=cid)
        b = pb.createMultiBody(baseMass=1.0, baseCollisionShapeIndex=shape(shape_b[i]), basePosition=far,
                               physicsClientId=cid)
        bodies.append((a, b, list(map(float, cb[i] + off)), others.quat_xyzw(Rb[i])))
    reset, closest = pb.resetBasePositionAndOrientation, pb.getClosestPoints

    # Per pair: the pose written, then the pair's own query (getClosestPoints
    # at distance 0, which tests just these two bodies), the points read.
    def run() -> int:
        total = 0
        for i, (a, b, pos, quat) in enumerate(bodies):
            reset(b, pos, quat, physicsClientId=cid)
            cs = closest(a, b, 0.0, physicsClientId=cid)
            for j, ct in enumerate(cs[:4]):
                normals[i] = ct[7]
                points[i, j] = ct[5]
                depths[i, j] = -ct[8]
            total += len(cs)
        return total
    return run, run()


# ---- single calls -----------------------------------------------------------------------

def single_calls(s: dict[str, dict[str, np.ndarray]], reps: int, samples: int) -> dict[str, tuple[float, float]]:
    def row(fn: str, i: int) -> list[Any]:
        args = inputs(fn, s[fn])
        return [a[i].copy() if a.ndim > 1 else float(a[i]) for a in args]

    def first(fn: str, want: int) -> int:
        counts = [rp_call(fn, row(fn, i))[0] for i in range(50)]
        return counts.index(want) if want in counts else 0

    rp_call = lambda fn, a: getattr(rp, fn)(*a)  # noqa: E731
    cases = {
        "capsule_sphere (1 point)": ("capsule_sphere", row("capsule_sphere", first("capsule_sphere", 1))),
        "capsule_capsule (1 point)": ("capsule_capsule", row("capsule_capsule", first("capsule_capsule", 1))),
        "capsule_capsule (2 points)": ("capsule_capsule", row("capsule_capsule", first("capsule_capsule", 2))),
        "capsule_box (1 point)": ("capsule_box", row("capsule_box", first("capsule_box", 1))),
        "capsule_box (2 points)": ("capsule_box", row("capsule_box", first("capsule_box", 2))),
    }
    cs = np.array([0.3, 0.2, 1.0])
    fns: dict[str, Callable[[], Any]] = {
        "sphere_box (1 point), for scale": single_loop(
            lambda: rp.sphere_box(cs, 0.5, np.zeros(3), np.eye(3), np.ones(3)), 1)}
    fns["sphere_box (1 point), for scale"] = single_loop(
        (lambda c=cs, z=np.zeros(3), e=np.eye(3), o=np.ones(3): rp.sphere_box(c, 0.5, z, e, o)), reps)
    for name, (fn, a) in cases.items():
        f = getattr(rp, fn)
        fns[name] = single_loop(lambda f=f, a=a: f(*a), reps)
    return interleaved(fns, samples, reps)


# ---- resting capsule under pose noise ------------------------------------------------------

def resting_counts(frames: int, noise: float, seed: int = 3) -> dict[str, dict[int, int]]:
    rng = np.random.default_rng(seed)
    h = np.array([1.0, 1.0, 0.5])
    r = 0.2
    out: dict[str, dict[int, int]] = {"ravo": {}}
    base0, base1 = np.array([-0.4, 0.3, 0.5 + r - 0.01 * r]), np.array([0.4, 0.3, 0.5 + r - 0.01 * r])
    poses = []
    for _ in range(frames):
        w = rng.normal(size=3) * noise
        th = float(np.linalg.norm(w))
        K = np.array([[0, -w[2], w[1]], [w[2], 0, -w[0]], [-w[1], w[0], 0]]) / (th if th else 1.0)
        R = np.eye(3) + math.sin(th) * K + (1 - math.cos(th)) * K @ K
        poses.append((R @ base0, R @ base1))
    for p0, p1 in poses:
        n = rp.capsule_box(p0, p1, r, np.zeros(3), np.eye(3), h)[0]
        out["ravo"][n] = out["ravo"].get(n, 0) + 1
    try:
        mujoco = others._import("mujoco")
        centre, R0, length = others.capsule_pose(base0, base1)
        xml = (f'<mujoco><worldbody><body><freejoint/><geom type="box" size="1 1 0.5"/></body>'
               f'<body><freejoint/><geom type="capsule" size="{r!r} {0.5 * length!r}"/></body>'
               f"</worldbody></mujoco>")
        m = mujoco.MjModel.from_xml_string(xml)
        d = mujoco.MjData(m)
        out["mujoco"] = {}
        for p0, p1 in poses:
            c, R, _ = others.capsule_pose(p0, p1)
            d.geom_xpos[0] = 0.0
            d.geom_xmat[0] = np.eye(3).ravel()
            d.geom_xpos[1] = c
            d.geom_xmat[1] = R.ravel()
            mujoco.mj_collision(m, d)
            out["mujoco"][int(d.ncon)] = out["mujoco"].get(int(d.ncon), 0) + 1
    except Skipped:
        pass
    return out


# ---- report -------------------------------------------------------------------------------

def fmt(x: tuple[float, float] | str | None) -> str:
    if x is None:
        return "-"
    if isinstance(x, str):
        return x
    return f"{x[0]:.1f} ({x[1]:.1f})"


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--k", type=int, help="pairs per batch (default 10,000; 1,000 with --quick)")
    ap.add_argument("--baseline", metavar="PATH",
                    help="another build of _capsule_native (.so) to time against this one")
    ap.add_argument("--why", action="store_true",
                    help="the batch after each kind of work in between, and capsule_box against K")
    args = ap.parse_args(argv)
    k = args.k or (1_000 if args.quick else 10_000)
    samples = 5 if args.quick else 21
    peer_k = 100 if args.quick else 1_000
    s = scenes(k)
    if args.why:
        order_of_runs(k, samples)
        return 0
    if args.baseline:
        print(f"# {args.baseline} against this build, K = {k}, one thread, interleaved: median (best)")
        against_baseline(load_baseline(args.baseline), s, samples, 200 if args.quick else 2000)
        return 0
    print(f"# capsule pairs, K = {k}, one thread; ns per pair: median (best) of {samples} interleaved samples")
    print("| pair | contacts | batch call | geometry loop | mujoco, copied out | mujoco bare (contacts left "
          "in d.contact) | coal loop | python-fcl loop | pybullet | mujoco copied out / batch |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    splits: list[str] = []
    with tempfile.TemporaryDirectory(prefix="ravo_caps_") as tmpdir:
        tmp = Path(tmpdir)
        for fn in ("capsule_sphere", "capsule_capsule", "capsule_box"):
            arrays = inputs(fn, s[fn])
            counts = np.zeros(k, np.int32)
            normals, points, depths = np.zeros((k, 3)), np.zeros((k, 2, 3)), np.zeros((k, 2))
            batch = getattr(rp, fn + "_batch")
            fns: dict[str, Callable[[], Any]] = {
                "batch": lambda b=batch, a=arrays: b(*a, counts, normals, points, depths, threads=1)}
            total = fns["batch"]()
            extra = {}
            try:
                copied, bare, mj_contacts = mujoco_batch(fn, s[fn])
                fns["mujoco"], fns["mujoco bare"] = copied, bare
            except Skipped as exc:
                extra["mujoco"] = str(exc)
                mj_contacts = None
            figs = interleaved(fns, samples, k)
            peers: dict[str, Any] = {}
            for lib in ("coal", "fcl", "pybullet"):
                try:
                    run, _ = peer_loop(lib, fn, s[fn], peer_k)
                    peers[lib] = interleaved({lib: run}, max(3, samples // 4), min(peer_k, k))[lib]
                except Skipped as exc:
                    peers[lib] = "skipped"
                    extra[lib] = str(exc)
            geo = geometry_loop(fn, s[fn], samples, tmp)
            touching, overlap = mix(fn, s[fn], counts)
            over, per = split(batch, arrays, samples, 200 if args.quick else 2000)
            alone = back_to_back(batch, arrays, samples)
            splits.append(f"| {fn}, split | {touching:.0%} | {overlap:.0%} | {fmt(over)} | {fmt(per)} "
                          f"| {fmt(alone)} | {fmt(geo)} |")
            ratio = (f"{figs['mujoco'][0] / figs['batch'][0]:.1f}x" if "mujoco" in figs else "-")
            print(f"| {fn} | {total} (mujoco {mj_contacts}) | {fmt(figs['batch'])} | {fmt(geo)} "
                  f"| {fmt(figs.get('mujoco'))} | {fmt(figs.get('mujoco bare'))} | {fmt(peers['coal'])} "
                  f"| {fmt(peers['fcl'])} | {fmt(peers['pybullet'])} | {ratio} |")
            for lib, why in extra.items():
                print(f"  skipped {lib}: {why}")
    print()
    print("# the batch in parts, K = {}: the scene's mix, the call overhead (ns, a batch of one pair),"
          " ns per pair of the warm loop (the batch called alone, less the overhead), and of the batch"
          " with its samples back to back, beside the geometry loop timed the same way".format(k))
    print("| pair | in contact | world boxes overlap | call overhead | per pair, warm batch "
          "| batch, back to back | geometry loop |")
    print("|---|---|---|---|---|---|---|")
    for line in splits:
        print(line)
    print()
    print("# single calls from Python, contacts handed back: ns per call, median (best)")
    for name, fig in single_calls(s, 200 if args.quick else 2000, samples).items():
        print(f"| {name} | {fmt(fig)} |")
    print()
    frames = 1_000 if args.quick else 10_000
    print(f"# a capsule resting 1% of its radius deep on a box, turned by 1e-9 rad noise, {frames} frames:"
          " frames per contact count")
    for impl, hist in resting_counts(frames, 1e-9).items():
        print(f"| {impl} | {dict(sorted(hist.items()))} |")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
