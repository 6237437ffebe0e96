"""Stacking benchmark: scenes a rigid-body solver must hold, with the exact and
the stable box-box manifold, and two peers with their own solvers.

Our solver is the NumPy sequential-impulse solver of ``examples/box_sim.py``
(10 Gauss-Seidel iterations in alternating directions, Coulomb friction on
two tangents, each pair's normal rows solved together, split-impulse position
correction above a 5 mm slop, dt = 1/120 s). It runs on every scene with:

* ``exact/nearest``: ``box_box_batch``, warm started by the nearest point of
  the same pair in the previous step;
* ``stable/nearest``: ``box_box_stable_batch`` (margin 2 cm), nearest point;
* ``stable/feature``: ``box_box_stable_batch``, warm started by feature id
  (by the nearest point where an id is new).

MuJoCo (its soft contacts and Newton solver, its own box collision) and
pybullet (its own collision and solver, 10 iterations) run the same scenes
when installed, labelled as such: they share the scene, not the solver.

Per scene and run: whether it settled (RMS speed of the box centres at most
5 mm/s from then on) and when, the final kinetic energy, the largest
penetration in the last second, the jitter (RMS centre speed over the last
second, or the last quarter of a shorter run) and, for our solver, the share
of a step spent in the contact call; with feature ids, the share of contacts
whose id was found in the previous step.

    python benchmarks/stacking.py            # every scene (tens of minutes)
    python benchmarks/stacking.py --quick    # a few small scenes, for CI
    python benchmarks/stacking.py --scenes "" --seeds 200,201,202 \
        --runs exact/nearest,stable/feature  # the 200-box pile over seeds

``--speculative miss`` (or ``approach``) runs our solver with the stable
manifold's speculative contacts screened (``box_sim.SPECULATIVE``).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time
from multiprocessing import Pool
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))

import box_sim as bs  # noqa: E402

SETTLED = 0.005  # m/s: RMS centre speed at or below it counts as at rest
DT = 1.0 / 120.0

Scene = Tuple[np.ndarray, np.ndarray, np.ndarray]


def _pile_seed(seed: int) -> Tuple[str, float, Callable[[], Scene]]:
    """The 200-box pile of another seed (the scene itself uses seed 200)."""
    return (f"pile 200 seed {seed}", 12.0,
            lambda: bs.pile(200, np.random.default_rng(seed), spacing=1.5))


def scenes(quick: bool, seeds: Tuple[int, ...] = ()) -> List[Tuple[str, float,
                                                               Callable[[], Scene]]]:
    """(name, simulated seconds, builder) per scene; seeds adds the 200-box
    pile of each of those seeds."""
    extra = [_pile_seed(s) for s in seeds]
    return _scenes(quick) + extra


def _scenes(quick: bool) -> List[Tuple[str, float, Callable[[], Scene]]]:
    rng = lambda s: np.random.default_rng(s)  # noqa: E731
    if quick:
        return [
            ("single box", 1.0, lambda: bs.stack(1, rng(1))),
            ("stack 5", 2.0, lambda: bs.stack(5, rng(5))),
            ("stack 10", 2.0, lambda: bs.stack(10, rng(10))),
            ("dropped on corner", 2.0, lambda: bs.dropped("corner")),
            ("pile 30", 2.0, lambda: bs.pile(30, rng(30), spacing=1.5)),
        ]
    return [
        ("single box", 5.0, lambda: bs.stack(1, rng(1))),
        ("stack 5", 10.0, lambda: bs.stack(5, rng(5))),
        ("stack 10", 10.0, lambda: bs.stack(10, rng(10))),
        ("stack 20", 10.0, lambda: bs.stack(20, rng(20))),
        ("pyramid 15", 10.0, lambda: bs.pyramid(5)),
        ("pyramid 28", 10.0, lambda: bs.pyramid(7)),
        ("dropped on edge", 5.0, lambda: bs.dropped("edge")),
        ("dropped on corner", 5.0, lambda: bs.dropped("corner")),
        ("pile 200", 12.0, lambda: bs.pile(200, rng(200), spacing=1.5)),
        ("pile 1000", 15.0, lambda: bs.pile(1000, rng(1000), spacing=1.5)),
    ]


def summarise(times: np.ndarray, speeds: np.ndarray, energy: float, depths: List[float],
              share: Optional[float], wall: float) -> Dict[str, Any]:
    above = np.nonzero(speeds > SETTLED)[0]
    settled_at = None
    if len(above) == 0:
        settled_at = 0.0
    elif above[-1] + 1 < len(speeds):
        settled_at = float(times[above[-1] + 1])
    last = speeds[times > times[-1] - min(1.0, 0.25 * times[-1])]
    return {
        "settled": settled_at is not None, "settled_at_s": settled_at,
        "final_kinetic_J": energy,
        "max_penetration_mm": 1000.0 * max(depths) if depths else 0.0,
        "jitter_mm_s": 1000.0 * float(np.sqrt(np.mean(last ** 2))),
        "contact_share": share, "wall_s": wall,
    }


def run_ours(scene: Scene, seconds: float, manifold: str, warm: str,
             speculative: str = "all") -> Dict[str, Any]:
    world = bs.World(*scene, manifold=manifold, warm=warm, dt=DT, speculative=speculative)
    times, speeds, depths = [], [], []
    t0 = time.perf_counter()
    while world.time < seconds - 1e-9:
        world.step()
        times.append(world.time)
        speeds.append(world.rms_speed())
        if world.time > seconds - 1.0:
            depths.append(world.last_depth)
    wall = time.perf_counter() - t0
    r = summarise(np.array(times), np.array(speeds), world.kinetic_energy(), depths,
                  world.contact_seconds / world.step_seconds, wall)
    if warm == "feature":
        r["feature_matched"] = world.warm_hits / max(1, world.warm_contacts)
    r["top_m"] = float(world.x[1:, 2].max())  # the highest box centre at the end
    if speculative != "all":
        r["left_out_per_step"] = world.dropped / max(1, len(times))
    return r


def run_mujoco(scene: Scene, seconds: float) -> Dict[str, Any]:
    import mujoco

    c, q, h = scene
    bodies = "".join(
        f'<body pos="{x[0]} {x[1]} {x[2]}" quat="{r[0]} {r[1]} {r[2]} {r[3]}">'
        f'<freejoint/><geom type="box" size="{s[0]} {s[1]} {s[2]}" density="1" '
        f'friction="0.6 0.005 0.0001"/></body>'
        for x, r, s in zip(c, q, h))
    xml = (f'<mujoco><option timestep="{DT}"><flag energy="enable"/></option>'
           f'<worldbody><geom type="plane" size="200 200 0.1" friction="0.6 0.005 0.0001"/>'
           f"{bodies}</worldbody></mujoco>")
    model = mujoco.MjModel.from_xml_string(xml)
    data = mujoco.MjData(model)
    n = len(c)
    times, speeds, depths = [], [], []
    t0 = time.perf_counter()
    while data.time < seconds - 1e-9:
        mujoco.mj_step(model, data)
        lin = data.qvel.reshape(n, 6)[:, :3]
        times.append(data.time)
        speeds.append(float(np.sqrt(np.mean(np.sum(lin ** 2, axis=1)))))
        if data.time > seconds - 1.0 and data.ncon:
            depths.append(float(max(0.0, -data.contact.dist[:data.ncon].min())))
    wall = time.perf_counter() - t0
    return summarise(np.array(times), np.array(speeds), float(data.energy[1]), depths, None,
                     wall)


def run_pybullet(scene: Scene, seconds: float) -> Dict[str, Any]:
    import pybullet as p

    cid = p.connect(p.DIRECT)
    try:
        p.setGravity(0, 0, -9.81, physicsClientId=cid)
        p.setTimeStep(DT, physicsClientId=cid)
        p.setPhysicsEngineParameter(numSolverIterations=10, physicsClientId=cid)
        plane = p.createCollisionShape(p.GEOM_PLANE, physicsClientId=cid)
        floor = p.createMultiBody(0, plane, physicsClientId=cid)
        p.changeDynamics(floor, -1, lateralFriction=0.6, physicsClientId=cid)
        ids = []
        for x, r, s in zip(*scene):
            shape = p.createCollisionShape(p.GEOM_BOX, halfExtents=list(s), physicsClientId=cid)
            body = p.createMultiBody(8.0 * float(np.prod(s)), shape, basePosition=list(x),
                                     baseOrientation=[r[1], r[2], r[3], r[0]],
                                     physicsClientId=cid)
            p.changeDynamics(body, -1, lateralFriction=0.6, physicsClientId=cid)
            ids.append(body)
        times, speeds, depths = [], [], []
        t = 0.0
        t0 = time.perf_counter()
        steps = int(round(seconds / DT))
        for k in range(steps):
            p.stepSimulation(physicsClientId=cid)
            t = (k + 1) * DT
            lin = np.array([p.getBaseVelocity(b, physicsClientId=cid)[0] for b in ids])
            times.append(t)
            speeds.append(float(np.sqrt(np.mean(np.sum(lin ** 2, axis=1)))))
            if t > seconds - 1.0 and k % 6 == 0:
                pts = p.getContactPoints(physicsClientId=cid)
                if pts:
                    depths.append(max(0.0, -min(c[8] for c in pts)))
        wall = time.perf_counter() - t0
        energy = 0.0
        for b, s in zip(ids, scene[2]):
            v, w = p.getBaseVelocity(b, physicsClientId=cid)
            m = 8.0 * float(np.prod(s))
            inertia = m / 3.0 * np.array([s[1] ** 2 + s[2] ** 2, s[0] ** 2 + s[2] ** 2,
                                          s[0] ** 2 + s[1] ** 2])
            _, orn = p.getBasePositionAndOrientation(b, physicsClientId=cid)
            R = np.array(p.getMatrixFromQuaternion(orn)).reshape(3, 3)
            wl = R.T @ np.array(w)
            energy += 0.5 * m * float(np.dot(v, v)) + 0.5 * float(np.sum(inertia * wl * wl))
        return summarise(np.array(times), np.array(speeds), energy, depths, None, wall)
    finally:
        p.disconnect(cid)


RUNS = [("exact/nearest", "ours"), ("stable/nearest", "ours"), ("stable/feature", "ours"),
        ("MuJoCo (own contacts and solver)", "mujoco"),
        ("pybullet (own contacts and solver)", "pybullet")]


def _job(args) -> Tuple[str, str, Dict[str, Any]]:
    quick, seeds, speculative, name, label, kind = args
    seconds, build = {s[0]: (s[1], s[2]) for s in scenes(quick, seeds)}[name]
    scene = build()
    try:
        if kind == "ours":
            manifold, warm = label.split("/")
            return name, label, run_ours(scene, seconds, manifold, warm, speculative)
        if kind == "mujoco":
            return name, label, run_mujoco(scene, seconds)
        return name, label, run_pybullet(scene, seconds)
    except ImportError as exc:
        return name, label, {"skipped": f"not installed ({exc.name})"}


def _fmt(r: Dict[str, Any]) -> str:
    if "skipped" in r:
        return f"  {r['skipped']}"
    at = f"{r['settled_at_s']:.2f} s" if r["settled"] else "no"
    share = f"{100 * r['contact_share']:.1f} %" if r["contact_share"] is not None else "n/a"
    return (f"  settled {at:>8}  KE {r['final_kinetic_J']:9.2e} J  "
            f"pen {r['max_penetration_mm']:6.2f} mm  jitter {r['jitter_mm_s']:7.2f} mm/s  "
            f"contacts {share:>5}  ({r['wall_s']:.0f} s)"
            + (f"  ids kept {100 * r['feature_matched']:.2f} %" if "feature_matched" in r else "")
            + (f"  left out {r['left_out_per_step']:.2f}/step" if "left_out_per_step" in r
               else "")
            + (f"  top {r['top_m']:.2f} m" if "top_m" in r else ""))


def goals(results: Dict[str, Dict[str, Dict[str, Any]]]) -> List[str]:
    lines = []

    def get(scene, label):
        return results.get(scene, {}).get(label)

    s10 = get("stack 10", "stable/feature")
    if s10:
        ok = s10["settled"] and s10["settled_at_s"] <= 5.0 and s10["jitter_mm_s"] <= 5.0
        lines.append(f"stack 10 settles within 5 s at <= 5 mm/s with the stable manifold: "
                     f"{'met' if ok else 'NOT met'}")
    for scene in ("pyramid 28", "pile 200"):
        e, s = get(scene, "exact/nearest"), get(scene, "stable/feature")
        if e and s:
            te = e["settled_at_s"] if e["settled"] else math.inf
            ts = s["settled_at_s"] if s["settled"] else math.inf
            lines.append(f"{scene} settles sooner with the stable manifold "
                         f"({ts:.2f} s vs {te:.2f} s): {'met' if ts < te else 'NOT met'}")
    seeded = sorted(n for n in results if n.startswith("pile 200 seed "))
    if seeded:
        # The seeds study: settled at per seed and the mean (none if a run
        # did not settle).
        for label in ("exact/nearest", "stable/nearest", "stable/feature"):
            rows = [r for r in (get(n, label) for n in seeded) if r and "skipped" not in r]
            if rows:
                at = [r["settled_at_s"] if r["settled"] else math.inf for r in rows]
                mean = f"{sum(at) / len(at):.2f} s" if math.isfinite(sum(at)) else "none"
                top = sum(r["top_m"] for r in rows) / len(rows)
                lines.append(f"pile 200 over {len(at)} seeds, {label}: mean {mean} (" +
                             ", ".join(f"{t:.2f}" if math.isfinite(t) else "no"
                                       for t in at) + f"); highest box centre {top:.2f} m "
                             "on average")
    p1000 = get("pile 1000", "stable/feature")
    if p1000:
        ok = p1000["settled"] and p1000["settled_at_s"] <= 12.0
        lines.append(f"pile 1000 settles within 12 s: {'met' if ok else 'NOT met'}")
    return lines


def main(argv: Optional[List[str]] = None) -> int:
    ap = argparse.ArgumentParser(description="Stacking benchmark")
    ap.add_argument("--quick", action="store_true", help="a few small scenes (CI)")
    ap.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    ap.add_argument("--out", type=Path, default=None, help="write stacking.json here")
    ap.add_argument("--scenes", default=None,
                    help="comma-separated scene names to run (default: all)")
    ap.add_argument("--seeds", default="",
                    help="comma-separated seeds: the 200-box pile of each as a scene "
                         "of its own, named 'pile 200 seed S' (the seeds study)")
    ap.add_argument("--runs", default=None,
                    help="comma-separated run labels to run (default: all), "
                         "for example 'exact/nearest,stable/feature'")
    ap.add_argument("--speculative", default="all", choices=bs.SPECULATIVE,
                    help="which speculative contacts our solver keeps (box_sim.SPECULATIVE): "
                         "all, or not those that would miss the face, or not those "
                         "too far to close within the step")
    args = ap.parse_args(argv)
    seeds = tuple(int(s) for s in args.seeds.split(",") if s.strip())
    chosen = [n for n, _, _ in scenes(args.quick, seeds)
              if args.scenes is None or n in args.scenes.split(",")
              or n.startswith("pile 200 seed ")]
    runs = [(label, kind) for label, kind in RUNS
            if args.runs is None or label in args.runs.split(",")]
    jobs = [(args.quick, seeds, args.speculative, name, label, kind)
            for name in chosen for label, kind in runs]
    results: Dict[str, Dict[str, Dict[str, Any]]] = {}
    # One process per run, at most --jobs at a time: runs are independent.
    with Pool(args.jobs) as pool:
        for name, label, r in pool.imap_unordered(_job, jobs):
            results.setdefault(name, {})[label] = r
            print(f"done: {name:18s} {label:36s}" + _fmt(r), flush=True)
    print(f"stacking benchmark ({'quick' if args.quick else 'full'}), dt = 1/120 s; settled: "
          f"RMS centre speed <= {1000 * SETTLED:g} mm/s from then on; speculative contacts: "
          f"{args.speculative}")
    for name in chosen:
        print(name)
        for label, _ in runs:
            print(f"  {label:36s}" + _fmt(results[name][label]))
    print("goals:")
    for line in goals(results):
        print("  " + line)
    if args.out is not None:
        args.out.mkdir(parents=True, exist_ok=True)
        (args.out / "stacking.json").write_text(json.dumps(results, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
