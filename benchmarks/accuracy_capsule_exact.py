"""The exact capsule-triangle contact and the exact mesh query, measured.

Run by accuracy.py (its section "capsule_exact") or alone:

    python benchmarks/accuracy_capsule_exact.py [--quick]

- Categories (tests/capsule_cases.py): contact flags against the exact
  rational answer (extended.segment_triangle_exact; cases within 1e-12 of
  touching left out), missed piercings, contacts for triangles farther than
  the radius, and the depth and normal against the long-double reference
  (extended.capsule_triangle) where the axis does not meet the triangle, and
  the piercing rule's figures where it does. Beside the exact contact: the
  batch routine capsule_triangles, and the peers as accuracy.py sets them up.
- Scale: the same cases at 1e-3, 1 and 1e3.
- Floor: a capsule at random poses over a flat 100 x 100 floor: the largest
  angle of a contact normal from the floor's normal.
- Terrain: a capsule walked across a triangulated flat floor and a slope.
- Timings: queries on the 10,000-triangle grid of benchmarks/mesh.py.

Errors are relative to the size (the radius plus the axis length). Nothing
here asserts: the figures are printed and returned.
"""

from __future__ import annotations

import argparse
import math
import sys
import time
import timeit
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))  # tests/capsule_cases.py, the shared cases

import capsule_cases as CC  # noqa: E402
import extended as X  # noqa: E402

from ravo_physics import TriangleMesh, capsule_triangle_exact, capsule_triangles  # noqa: E402

TOUCH = 1e-12  # flags within this much (of the size) of touching are not judged
SCALES = (1e-3, 1.0, 1e3)


def _old(p0, p1, r, tri):
    hit, pts, nrm, dep = np.zeros(1, np.uint8), np.zeros((1, 3)), np.zeros((1, 3)), np.zeros(1)
    capsule_triangles(p0, p1, r, tri[None], hit, pts, nrm, dep)
    return (1, tuple(nrm[0]), [tuple(pts[0])], [dep[0]]) if hit[0] else (0, (0.0,) * 3, [], [])


def _angle(u, v) -> float:
    return math.radians(float(X.angle_deg(np.asarray(u, float), np.asarray(v, float))))


def _stats(xs: List[float]) -> Optional[Dict[str, float]]:
    if not xs:
        return None
    a = np.asarray(xs, float)
    return {"median": float(np.median(a)), "p99": float(np.quantile(a, 0.99)), "max": float(a.max())}


def judge(cases, impls: Dict[str, Callable]) -> Dict[str, Dict[str, Any]]:
    """Per implementation: flag disagreements, missed piercings, far contacts,
    depth errors and normal angles against the references."""
    p0 = np.array([c[0] for c in cases])
    p1 = np.array([c[1] for c in cases])
    r = np.array([c[2] for c in cases])
    tri = np.array([c[3] for c in cases])
    ref = X.capsule_triangle(p0, p1, r, tri[:, 0], tri[:, 1], tri[:, 2])
    exact = [X.segment_triangle_exact(*c[:2], *c[3]) for c in cases]
    out: Dict[str, Dict[str, Any]] = {}
    for name, fn in impls.items():
        flag_diff = missed = far = judged = pierced = 0
        depth_err: List[float] = []
        angles: List[float] = []
        pierce_err: List[float] = []
        for i, (a, b, rad, t) in enumerate(cases):
            res = fn(a, b, rad, t)
            if res is None:
                continue  # a peer that failed on this case
            n, nrm, _, dep = res
            d2, meets = exact[i]
            dist = math.sqrt(d2)
            size = rad + float(np.linalg.norm(b - a))
            want = meets or dist < rad
            if not meets and abs(dist - rad) <= TOUCH * size:
                continue
            judged += 1
            flag_diff += int(bool(n) != want)
            if meets:
                pierced += 1
                missed += int(n == 0)
                if n and ref.pierces[i]:
                    pierce_err.append(abs(dep[0] - float(ref.depth[i])) / size)
                continue
            far += int(bool(n) and dist > rad)
            if n and want:
                depth_err.append(abs(dep[0] - float(ref.depth[i])) / size)
                if dist > 1e-3 * size:
                    angles.append(_angle(nrm, ref.normal[i]))
        out[name] = {"cases": judged, "flag_diff": flag_diff, "piercing": pierced,
                     "missed_piercing": missed, "far_contacts": far,
                     "depth_error": _stats(depth_err), "normal_angle_rad": _stats(angles),
                     "piercing_depth_error": _stats(pierce_err)}
    return out


def pybullet_peer() -> Optional[Callable]:
    """One capsule against one triangle in pybullet: the triangle a static
    concave mesh of its own, the closest points at distance 0 (a contact when
    they overlap); the normal from the triangle towards the capsule, the depth
    minus the contact distance (Bullet's mesh margin included). None when
    pybullet is not installed."""
    try:
        import others

        pb = others._import("pybullet")
    except Exception:  # others.Skipped, or no peer module at all
        return None
    cid = pb.connect(pb.DIRECT)
    if cid < 0:
        return None

    def peer(p0, p1, r, tri):
        try:
            shape = pb.createCollisionShape(pb.GEOM_MESH, vertices=tri.tolist(), indices=[0, 1, 2],
                                            flags=pb.GEOM_FORCE_CONCAVE_TRIMESH,
                                            physicsClientId=cid)
        except pb.error:
            return None
        a = pb.createMultiBody(baseMass=0, baseCollisionShapeIndex=shape, physicsClientId=cid)
        centre, R, length = others.capsule_pose(p0, p1)
        cap = pb.createCollisionShape(pb.GEOM_CAPSULE, radius=float(r), height=length,
                                      physicsClientId=cid)
        b = pb.createMultiBody(baseMass=1, baseCollisionShapeIndex=cap,
                               basePosition=list(map(float, centre)),
                               baseOrientation=others.quat_xyzw(R), physicsClientId=cid)
        pts = pb.getClosestPoints(a, b, 0.0, physicsClientId=cid)
        pb.removeBody(a, physicsClientId=cid)
        pb.removeBody(b, physicsClientId=cid)
        if not pts:
            return (0, (0.0, 0.0, 0.0), [], [])
        deepest = min(pts, key=lambda c: c[8])
        return (1, tuple(-x for x in deepest[7]), [deepest[5]], [-deepest[8]])

    return peer


def categories(rng, n: int, peers: Dict[str, Callable], peer_n: int) -> Dict[str, Any]:
    table = {}
    for kind in CC.CATEGORIES:
        cases = CC.cases(rng, n, kind)
        impls = {"exact": lambda a, b, r, t: capsule_triangle_exact(a, b, r, t),
                 "capsule_triangles": _old}
        table[kind] = judge(cases, impls)
        if peers:
            table[kind].update(judge(cases[:peer_n], peers))
    for s in (1e-3, 1e3):
        cases = CC.cases(rng, n // 2, "random", s) + CC.cases(rng, n // 2, "lying", s)
        label = "millimetre scale" if s < 1 else "kilometre scale"
        table[label] = judge(cases, {"exact": lambda a, b, r, t: capsule_triangle_exact(a, b, r, t),
                                     "capsule_triangles": _old})
    return table


def scale_columns(rng, n: int) -> Dict[str, Any]:
    """The same cases at each scale: the exact contact's figures per column."""
    base = [(kind, c) for kind in CC.CATEGORIES for c in CC.cases(rng, n, kind)]
    cols = {}
    for s in SCALES:
        cases = [(c[0] * s, c[1] * s, c[2] * s, c[3] * s) for _, c in base]
        cols[f"{s:g}"] = judge(cases, {"exact": lambda a, b, r, t: capsule_triangle_exact(a, b, r, t),
                                       "capsule_triangles": _old})
    return cols


def flat_floor(n: int, cell: float = 1.0, slope: float = 0.0):
    xs = np.arange(n + 1) * cell
    X_, Y_ = np.meshgrid(xs, xs)
    V = np.stack([X_, Y_, slope * X_], -1).reshape(-1, 3)
    idx = np.arange(len(V)).reshape(n + 1, n + 1)
    a, b, c, d = idx[:-1, :-1].ravel(), idx[:-1, 1:].ravel(), idx[1:, :-1].ravel(), idx[1:, 1:].ravel()
    faces = np.stack([np.stack([a, b, d], 1), np.stack([a, d, c], 1)], 1).reshape(-1, 3)
    return np.ascontiguousarray(V), np.ascontiguousarray(faces)


def _outs(c=256):
    return np.zeros(c, np.int64), np.zeros((c, 3)), np.zeros((c, 3)), np.zeros(c)


def floor_study(rng, poses: int) -> Dict[str, Any]:
    """Random poses, lying and upright, resting or with an end sunk in, over a
    flat 100 x 100 floor (20,000 triangles): normals off the floor normal."""
    V, F = flat_floor(100)
    mesh = TriangleMesh.from_indexed(V, F)
    idx, pts, nrm, dep = _outs()
    rows = {}
    for label, call in (
            ("exact, internal edges", lambda a, b, r: mesh.capsule_contacts_exact(
                a, b, r, idx, pts, nrm, dep, max_contacts=None)),
            ("exact, reduced to 4", lambda a, b, r: mesh.capsule_contacts_exact(
                a, b, r, idx, pts, nrm, dep)),
            ("exact, no internal edges", lambda a, b, r: mesh.capsule_contacts_exact(
                a, b, r, idx, pts, nrm, dep, max_contacts=None, internal_edges=False)),
            ("capsule_contacts", lambda a, b, r: mesh.capsule_contacts(a, b, r, idx, pts, nrm, dep))):
        g = np.random.default_rng(rng.integers(1 << 30))
        worst = 0.0
        off = contacts = with_contact = 0
        for k in range(poses):
            r = g.uniform(0.05, 0.6)
            # never within reach of the floor's boundary, whose edges are real
            mid = np.array([g.uniform(2.5, 97.5), g.uniform(2.5, 97.5), g.uniform(0.0, 1.2) * r])
            tilt = g.uniform(0, math.pi / 2) if k % 2 else g.uniform(0, 0.3)
            phi = g.uniform(0, 2 * math.pi)
            d = np.array([math.sin(tilt) * math.cos(phi), math.sin(tilt) * math.sin(phi),
                          math.cos(tilt)])
            half = g.uniform(0, 1.5)
            n = min(call(mid - half * d, mid + half * d, r), len(idx))
            contacts += n
            with_contact += int(n > 0)
            for x in nrm[:n]:
                a = math.atan2(math.hypot(x[0], x[1]), x[2])
                worst = max(worst, a)
                off += int(a > 1e-12)
        rows[label] = {"poses": poses, "poses_with_contact": with_contact, "contacts": contacts,
                       "normals_off_by_more_than_1e-12_rad": off, "largest_angle_rad": worst}
    return rows


def terrain_walk(steps: int) -> Dict[str, Any]:
    """A capsule (radius 0.3, axis 1.2, tilted 20 degrees) resting 0.05 deep,
    walked along x across a triangulated flat floor and a slope of 0.3: per
    query the count, the deepest depth against the exact 0.05 + tilt term, and
    the normals' angle from the plane's normal."""
    out = {}
    for label, slope in (("flat floor", 0.0), ("slope 0.3", 0.3)):
        V, F = flat_floor(40, 0.5, slope)
        mesh = TriangleMesh.from_indexed(V, F)
        up = np.array([-slope, 0.0, 1.0]) / math.hypot(slope, 1.0)
        idx, pts, nrm, dep = _outs()
        r, length, sink = 0.3, 1.2, 0.05
        tilt = math.radians(20)
        d = np.array([math.sin(tilt), 0.3 * math.sin(tilt), math.cos(tilt)])
        d /= np.linalg.norm(d)
        rows = {}
        for name, call in (
                ("exact, reduced to 4", lambda a, b: mesh.capsule_contacts_exact(
                    a, b, r, idx, pts, nrm, dep)),
                ("exact, no internal edges", lambda a, b: mesh.capsule_contacts_exact(
                    a, b, r, idx, pts, nrm, dep, max_contacts=None, internal_edges=False)),
                ("capsule_contacts", lambda a, b: mesh.capsule_contacts(a, b, r, idx, pts, nrm, dep))):
            counts, worst, depth_err = [], 0.0, 0.0
            for x in np.linspace(3.0, 17.0, steps):
                foot = np.array([x, 10.0 + 0.01 * x, slope * x])
                # the lower end point's height over the plane: r - sink
                low = foot + up * (r - sink)
                top = low + d * length
                if (top - low) @ up < 0:
                    top = low - d * length
                n = min(call(low, top), len(idx))
                counts.append(n)
                if n:
                    depth_err = max(depth_err, abs(float(dep[:n].max()) - sink))
                    for v in nrm[:n]:
                        worst = max(worst, _angle(v, up))
            rows[name] = {"steps": steps, "contacts_min": int(min(counts)),
                          "contacts_max": int(max(counts)), "steps_without_contact": counts.count(0),
                          "deepest_depth_error": depth_err, "largest_normal_angle_rad": worst}
        out[label] = rows
    return out


def timings(quick: bool) -> Dict[str, Any]:
    """capsule_contacts against capsule_contacts_exact on the 10,000-triangle
    grid of benchmarks/mesh.py, interleaved, call included (best of repeats)."""
    import mesh as M
    import scenarios as S

    few = S.capsule_case(10_000)
    g = few.grid
    m = TriangleMesh.from_indexed(g.vertices, g.triangles)
    lying = M.lying_case(10_000, g)
    idx, pts, nrm, dep = _outs(1 << 14)
    env = {"m": m, "idx": idx, "pts": pts, "nrm": nrm, "dep": dep}
    stmts = {"capsule_contacts": "m.capsule_contacts(a, b, r, idx, pts, nrm, dep)",
             "exact, reduced to 4": "m.capsule_contacts_exact(a, b, r, idx, pts, nrm, dep)",
             "exact, all contacts": ("m.capsule_contacts_exact(a, b, r, idx, pts, nrm, dep, "
                                     "max_contacts=None)")}
    out = {}
    number, repeat = (50, 5) if quick else (300, 15)
    for case_name, c in (("standing (few triangles)", few), ("lying across", lying)):
        env.update(a=c.cp0, b=c.cp1, r=c.radius)
        best = {k: math.inf for k in stmts}
        counts = {k: int(eval(s, env)) for k, s in stmts.items()}
        for _ in range(repeat):
            for k, s in stmts.items():
                t = timeit.timeit(s, globals=env, number=number) / number
                best[k] = min(best[k], t)
        out[case_name] = {k: {"us": best[k] * 1e6, "contacts": counts[k]} for k in stmts}
    builds = {}
    for n in ((10_000,) if quick else (10_000, 1_000_000)):
        grid = S.capsule_case(n).grid
        ts = {"soup": [], "indexed": []}
        for _ in range(3 if quick else 5):
            t = time.perf_counter()
            TriangleMesh(grid.verts)
            ts["soup"].append(time.perf_counter() - t)
            t = time.perf_counter()
            TriangleMesh.from_indexed(grid.vertices, grid.triangles)
            ts["indexed"].append(time.perf_counter() - t)
        builds[f"{n:,}"] = {k: min(v) * 1e3 for k, v in ts.items()}
    out["build_ms (with edge flags)"] = builds
    return out


def run(quick: bool, seed: int = 5, peers: Optional[Dict[str, Callable]] = None,
        peer_n: int = 30) -> Dict[str, Any]:
    rng = np.random.default_rng(seed)
    n = 60 if quick else 300
    return {"categories": categories(rng, n, peers or {}, peer_n),
            "scale_columns": scale_columns(rng, n // 3 if quick else n // 2),
            "floor": floor_study(rng, 2000 if quick else 100_000),
            "terrain_walk": terrain_walk(60 if quick else 400),
            "timings": timings(quick)}


def _f(x: Any) -> str:
    if x is None:
        return "-"
    if isinstance(x, dict):
        return f"{x['p99']:.2g} / {x['max']:.2g}"
    return f"{x:.3g}" if isinstance(x, float) else str(x)


def text(rep: Dict[str, Any]) -> str:
    lines = ["capsule-triangle, by category (depth error and normal angle: p99 / max; "
             "errors relative to the size)",
             "| category | impl | cases | flag diff | piercing | missed | far | depth err | "
             "normal rad | piercing depth err |", "|---|---|---|---|---|---|---|---|---|---|"]
    for cat, impls in rep["categories"].items():
        for impl, r in impls.items():
            lines.append(f"| {cat} | {impl} | {r['cases']} | {r['flag_diff']} | {r['piercing']} | "
                         f"{r['missed_piercing']} | {r['far_contacts']} | {_f(r['depth_error'])} | "
                         f"{_f(r['normal_angle_rad'])} | {_f(r['piercing_depth_error'])} |")
    lines += ["", "the same cases at three scales (exact / capsule_triangles)",
              "| scale | flag diff | missed piercing | depth err p99 / max | normal rad p99 / max |",
              "|---|---|---|---|---|"]
    for s, impls in rep["scale_columns"].items():
        e, o = impls["exact"], impls["capsule_triangles"]
        lines.append(f"| {s} | {e['flag_diff']} / {o['flag_diff']} | {e['missed_piercing']} / "
                     f"{o['missed_piercing']} | {_f(e['depth_error'])} / {_f(o['depth_error'])} | "
                     f"{_f(e['normal_angle_rad'])} / {_f(o['normal_angle_rad'])} |")
    lines += ["", "flat 100 x 100 floor, random poses",
              "| query | poses | with contact | contacts | normals off > 1e-12 rad | largest angle rad |",
              "|---|---|---|---|---|---|"]
    for q, r in rep["floor"].items():
        lines.append(f"| {q} | {r['poses']} | {r['poses_with_contact']} | {r['contacts']} | "
                     f"{r['normals_off_by_more_than_1e-12_rad']} | {r['largest_angle_rad']:.3g} |")
    lines += ["", "capsule walked across a floor and a slope",
              "| surface | query | steps | contacts min-max | steps without | deepest depth err | "
              "largest normal angle rad |", "|---|---|---|---|---|---|---|"]
    for surf, rows in rep["terrain_walk"].items():
        for q, r in rows.items():
            lines.append(f"| {surf} | {q} | {r['steps']} | {r['contacts_min']}-{r['contacts_max']} | "
                         f"{r['steps_without_contact']} | {r['deepest_depth_error']:.3g} | "
                         f"{r['largest_normal_angle_rad']:.3g} |")
    t = rep["timings"]
    lines += ["", "query time on the 10,000-triangle grid, call included (us, best of repeats)",
              "| case | query | us | contacts |", "|---|---|---|---|"]
    for case, rows in t.items():
        if case.startswith("build"):
            continue
        for q, r in rows.items():
            lines.append(f"| {case} | {q} | {r['us']:.1f} | {r['contacts']} |")
    lines += ["", "build with edge flags (ms): " + ", ".join(
        f"{n}: soup {v['soup']:.1f}, indexed {v['indexed']:.1f}"
        for n, v in t["build_ms (with edge flags)"].items())]
    return "\n".join(lines)


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    print(text(run(args.quick)))
