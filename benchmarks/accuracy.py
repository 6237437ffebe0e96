"""How close the contacts are to the true contact, against independent libraries.

    pip install ".[bench]" && python benchmarks/accuracy.py      # full run, about a minute
    python benchmarks/accuracy.py --quick                        # seconds, for CI

Random and targeted cases for every function go to ravo_physics, coal,
python-fcl and MuJoCo (set up as in others.py), and to an extended-precision
reference of our own (extended.py, np.longdouble). Per function and per
category it reports contact-flag disagreements, the normal's angle from the
reference, the depth error (median, p99, max), how far the contact points lie
from the shapes' surfaces and outside both shapes, and a sweep of a box
resting on a slab over rotation-noise levels. Writes accuracy.json,
accuracy.md and accuracy.png into benchmarks/results/ (or --out DIR) and
prints a short summary. Nothing here asserts: the figures are reported.

Conventions of the libraries, as measured on them: coal, fcl and MuJoCo put
a contact point midway between the two surfaces; ravo_physics puts box points
on the reference face, sphere-box points on the box and capsule points on the
triangle. The "off surface" column is the distance to the nearer surface, so
a midway point shows half the depth there; "outside both" is how far a point
lies outside both shapes, which no convention excuses.
"""

from __future__ import annotations

import argparse
import contextlib
import datetime as _dt
import json
import math
import os
import platform
import sys
import time
from pathlib import Path
from types import SimpleNamespace
from typing import Any, Callable, Iterable, Iterator

import numpy as np

HERE = Path(__file__).resolve().parent
sys.dont_write_bytecode = True

import extended as X
import others
import scenarios as S
from others import Skipped, version_of

from ravo_physics import box_box, capsule_triangles, collide, sphere_box, sphere_sphere
from ravo_physics import box_box_stable

PEERS = ("coal", "fcl", "mujoco")
IMPLS = ("ravo", "ravo_stable", "coal", "coal_patch", "fcl", "mujoco", "pybullet")
NOISE_LEVELS = (0.0, 1e-15, 1e-12, 1e-9, 1e-6, 1e-3)
SIZES = (1.0, 100.0)


# ---- random poses -----------------------------------------------------------------

def rotations(rng: np.random.Generator, n: int) -> np.ndarray:
    q = rng.normal(size=(n, 4))
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    return np.stack([quat_matrix(x) for x in q]) if n else np.zeros((0, 3, 3))


def quat_matrix(q: np.ndarray) -> np.ndarray:
    w, x, y, z = q
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def turn(rng: np.random.Generator, angle: float) -> np.ndarray:
    """A rotation by `angle` about a random axis."""
    axis = rng.normal(size=3)
    axis /= np.linalg.norm(axis)
    h = 0.5 * angle
    return quat_matrix(np.concatenate([[math.cos(h)], math.sin(h) * axis]))


def c64(a: Any) -> np.ndarray:
    return np.ascontiguousarray(a, dtype=np.float64).copy()


# ---- box cases ------------------------------------------------------------------

def box_cases(rng: np.random.Generator, n: int) -> list[S.BoxPair]:
    """Random pairs, boxes resting on a slab, edge-crossing pairs, equal cubes
    turned on each other (octagon clips), stacked boxes of other sizes whose clip
    often leaves 5 to 8 points at several depths, and pairs within 1e-12 of
    touching."""
    out: list[S.BoxPair] = []
    Ra_all, Rb_all = rotations(rng, n), rotations(rng, n)
    for i in range(n):  # random
        ha, hb = rng.uniform(0.1, 1.0, 3), rng.uniform(0.1, 1.0, 3)
        d = rng.normal(size=3)
        d *= rng.uniform(0.2, 1.1) * (ha.sum() + hb.sum()) / np.linalg.norm(d) / 1.6
        out.append(S.BoxPair("random", "", np.zeros(3), Ra_all[i], ha, d, Rb_all[i], hb))
    for _ in range(n):  # resting: a box on a slab, tilted a little, yawed anyhow
        hb = rng.uniform(0.1, 0.6, 3)
        Ra = S.rot_z(rng.uniform(0, 360)) @ turn(rng, rng.uniform(0, 0.2))
        slab = np.array([2.0, 2.0, 0.5])
        lift = float(np.abs(Ra[2]) @ hb) + 0.5 - rng.uniform(0.0, 0.05)
        cb = np.array([rng.uniform(-1, 1), rng.uniform(-1, 1), lift])
        out.append(S.BoxPair("resting", "", np.zeros(3), np.eye(3), slab, cb, Ra, hb))
    for _ in range(n):  # edge against edge, both turned near 45 degrees
        Ra = S.rot_z(45 + rng.normal(0, 8)) @ turn(rng, rng.uniform(0, 0.2))
        Rb = S.rot_y(45 + rng.normal(0, 8)) @ turn(rng, rng.uniform(0, 0.2))
        h = rng.uniform(0.3, 0.7, 3)
        cb = np.array([2 * 0.7 * h.mean() * math.sqrt(2) * rng.uniform(0.9, 1.02), rng.normal(0, 0.05),
                       rng.normal(0, 0.05)])
        out.append(S.BoxPair("edge", "", np.zeros(3), Ra, h, cb, Rb, h[::-1].copy()))
    for _ in range(n):  # turned stack: equal cubes, the upper one yawed, tilted or not
        Rb = S.rot_z(rng.uniform(10, 80)) @ turn(rng, rng.choice([0.0, rng.uniform(0, 0.05)]))
        h = rng.uniform(0.3, 0.6)
        cb = np.array([rng.normal(0, 0.05), rng.normal(0, 0.05), 2 * h - rng.uniform(0.005, 0.05)])
        out.append(S.BoxPair("turned", "", np.zeros(3), np.eye(3), np.full(3, h), cb, Rb, np.full(3, h)))
    for _ in range(3 * n):  # stacked: a box of about the same footprint on another, turned
        # and tilted, so that the clip often leaves 5 to 8 points at several depths
        ha = np.array([rng.uniform(0.3, 0.6)] * 2 + [rng.uniform(0.1, 0.6)])
        hb = np.array([ha[0] * rng.uniform(0.6, 1.3), ha[1] * rng.uniform(0.6, 1.3), rng.uniform(0.1, 0.6)])
        Rb = S.rot_z(rng.uniform(0, 90)) @ turn(rng, rng.uniform(0, 0.3))
        cb = np.array([rng.normal(0, 0.1), rng.normal(0, 0.1),
                       ha[2] + float(np.abs(Rb[2]) @ hb) - rng.uniform(0.005, 0.1)])
        out.append(S.BoxPair("stacked", "", np.zeros(3), np.eye(3), ha, cb, Rb, hb))
    for i in range(n):  # near touching: a random pair moved to within 1e-12 of contact
        p = out[i]
        ref = X.box_depth(p.ca[None], p.Ra[None], p.ha[None], p.cb[None], p.Rb[None], p.hb[None])
        if ref.depth[0] < 0:
            continue
        gap = rng.choice([-1e-12, -1e-14, 0.0, 1e-14, 1e-12])
        cb = touching_offset(p, gap)
        out.append(S.BoxPair("near_touching", "", p.ca, p.Ra, p.ha, cb, p.Rb, p.hb))
    return out


def touching_offset(p: S.BoxPair, gap: float) -> np.ndarray:
    """B's centre moved along the centre line until the least overlap is -gap."""
    d = p.cb - p.ca
    d /= np.linalg.norm(d)
    lo, hi = 0.0, 10.0
    for _ in range(80):
        mid = 0.5 * (lo + hi)
        cb = p.ca + mid * d
        dep = X.box_depth(p.ca[None], p.Ra[None], p.ha[None], cb[None], p.Rb[None], p.hb[None]).depth[0]
        lo, hi = (mid, hi) if dep > -gap else (lo, mid)
    return p.ca + lo * d


def face_columns(p: S.BoxPair) -> list[tuple[float, ...]]:
    cols = [tuple(p.Ra[:, k]) for k in range(3)] + [tuple(p.Rb[:, k]) for k in range(3)]
    return cols + [tuple(-x for x in c) for c in cols]


class CandidateSpy:
    """Counts the clipped points handed to the reduction, through the Python
    reference (same bits as the native module), and their deepest depth."""

    def __init__(self) -> None:
        self.inner = collide._reduce
        self.nc = 0
        self.deepest = 0.0

    def __call__(self, allpts: list, alldep: list, nc: int, out_pts: list,
                 out_depths: list) -> Any:
        self.nc, self.deepest = nc, max(alldep[:nc])
        return self.inner(allpts, alldep, nc, out_pts, out_depths)

    def run(self, p: S.BoxPair) -> tuple[int, float]:
        self.nc, self.deepest = 0, 0.0
        collide._reduce = self
        try:
            collide.box_box(p.ca, p.Ra, p.ha, p.cb, p.Rb, p.hb)
        finally:
            collide._reduce = self.inner
        return self.nc, self.deepest


def box_category(p: S.BoxPair, res: tuple, spy: CandidateSpy) -> tuple[str, dict[str, Any]]:
    count, normal, points, depths = res
    if p.name == "near_touching":
        return "near touching (1e-12)", {}
    if count == 0:
        return "separated", {}
    mid = tuple(0.5 * (a + b) for a, b in zip(p.ca, p.cb))
    if count == 1 and tuple(points[0]) == mid:
        return "fallback (midpoint)", {}
    nc, deepest = spy.run(p)
    info = {"candidates": nc, "deepest_dropped": bool(max(depths) < deepest)}
    if tuple(normal) not in face_columns(p):
        return "edge axis, clipped points", info
    return ("face axis, reduced from 5-8" if nc > 4 else "face axis"), info


# ---- contacts from every implementation, in one form ------------------------------

class Contact(SimpleNamespace):
    """normal (3,), points (k, 3), depths (k,): normal from the first shape to the
    second (ravo's order), depths positive inside."""


def ravo_box(p: S.BoxPair) -> Contact | None:
    return one(box_box(p.ca, p.Ra, p.ha, p.cb, p.Rb, p.hb))


def ravo_stable_box(p: S.BoxPair) -> Contact | None:
    """The stable manifold (margin 0), beside the exact one."""
    return one(box_box_stable(p.ca, p.Ra, p.ha, p.cb, p.Rb, p.hb)[:4])


def read_coal(it: Any, flip: bool = False) -> Contact | None:
    exec(it.stmt, it.env)
    res = it.env["res"]
    if not res.isCollision():
        return None
    c = res.getContact(0)
    n = np.array(c.normal) * (-1 if flip else 1)
    return Contact(normal=n, points=np.array([c.pos]), depths=np.array([-c.penetration_depth]))


def read_coal_patch(it: Any) -> Contact | None:
    exec(it.stmt, it.env)
    res, pres = it.env["res"], it.env["pres"]
    if not res.isCollision() or pres.numContactPatches() == 0:
        return None
    patch = pres.getContactPatch(0)
    pts = np.array([patch.getPoint(i) for i in range(patch.size())]).reshape(-1, 3)
    depth = -res.getContact(0).penetration_depth
    return Contact(normal=np.array(patch.getNormal()), points=pts, depths=np.full(len(pts), depth))


def read_fcl(it: Any, flip: bool = False) -> Contact | None:
    import fcl

    env = it.env
    env["ob"].setTransform(fcl.Transform(env["R"], env["t"]))
    res = fcl.CollisionResult()
    fcl.collide(env["oa"], env["ob"], env["req"], res)
    if not res.contacts:
        return None
    sign = -1 if flip else 1
    return Contact(normal=sign * np.array(res.contacts[0].normal),
                   points=np.array([c.pos for c in res.contacts]),
                   depths=np.array([c.penetration_depth for c in res.contacts]))


def read_mujoco(it: Any, first: int = 0) -> Contact | None:
    d = it.env["d"]
    if d.ncon == 0:
        return None
    cons = [d.contact[i] for i in range(d.ncon)]
    sign = 1 if cons[0].geom1 == first else -1
    return Contact(normal=sign * np.array(cons[0].frame[:3]), points=np.array([c.pos for c in cons]),
                   depths=np.array([-c.dist for c in cons]))


def per_case(items: list[Any], impl: str, group: str, cases: list[Any]) -> list[Any]:
    """The items of one implementation, one per case and in the cases' order.

    A set-up may add items of other kinds after a case's own (others.py adds a
    "mujoco_out" item, the same query with the contacts copied out, after
    every MuJoCo pair): those are left out here. Refuses a list that does not
    hold exactly one item per case, in order, rather than pairing results with
    the wrong cases.
    """
    chosen = [it for it in items if it.impl == impl]
    if len(chosen) != len(cases):
        raise RuntimeError(f"{impl}: {len(chosen)} items for {len(cases)} {group} cases")
    for i, (it, case) in enumerate(zip(chosen, cases)):
        if it.group != group or it.case != case.name:
            raise RuntimeError(f"{impl}: item {i} is {it.group}/{it.case}, case {i} is {group}/{case.name}")
    return chosen


def peer_results(lib: str, group: str, cases: list[Any]) -> dict[str, list[Contact | None]]:
    """Run a peer on every case with others.py's set-up; {impl: contacts}, the
    contacts in the cases' order."""
    lists: dict[str, list[Any]] = {"box_box": [], "sphere_sphere": [], "sphere_box": []}
    lists[group] = cases
    setup = others.LIBRARIES[lib][1]
    items = setup(lists["box_box"], lists["sphere_sphere"], lists["sphere_box"], [])
    flip = group == "sphere_box"  # others.py hands the box over first there
    if lib == "coal":
        out = {"coal": [read_coal(it, flip) for it in per_case(items, "coal", group, cases)]}
        if group == "box_box":
            out["coal_patch"] = [read_coal_patch(it) for it in per_case(items, "coal_patch", group, cases)]
        return out
    if lib == "fcl":
        return {"fcl": [read_fcl(it, flip) for it in per_case(items, "fcl", group, cases)]}
    return {"mujoco": [read_mujoco(it) for it in per_case(items, "mujoco", group, cases)]}


def all_peers(group: str, cases: list[Any], skipped: dict[str, str]) -> dict[str, list[Contact | None]]:
    out: dict[str, list[Contact | None]] = {}
    for lib in PEERS:
        try:
            out.update(peer_results(lib, group, cases))
        except Skipped as exc:
            skipped[lib] = str(exc)
    return out


# ---- metrics ---------------------------------------------------------------------

def stats(xs: Iterable[float]) -> dict[str, float] | None:
    a = np.asarray(list(xs), dtype=np.float64)
    a = a[np.isfinite(a)]
    if a.size == 0:
        return None
    return {"median": float(np.median(a)), "p99": float(np.quantile(a, 0.99)), "max": float(a.max())}


class Tally:
    """Accumulates one (function, category, implementation) row."""

    def __init__(self) -> None:
        self.cases = 0
        self.flag_diff = 0
        self.angles: list[float] = []
        self.depth_err: list[float] = []
        self.shallower = 0
        self.off: list[float] = []
        self.outside: list[float] = []
        self.counts: list[int] = []
        self.extra: dict[str, int] = {}

    def add(self, exact_hit: bool, got: Contact | None, ref_normal: Any, ref_depth: float,
            dist_a: Callable[[np.ndarray], np.ndarray], dist_b: Callable[[np.ndarray], np.ndarray],
            scale: float = 1.0) -> None:
        self.cases += 1
        if (got is not None) != exact_hit:
            self.flag_diff += 1
        if got is None or not exact_hit:
            return
        self.counts.append(len(got.depths))
        if ref_normal is not None:
            self.angles.append(float(X.angle_deg(got.normal, ref_normal)))
        err = float(np.max(got.depths)) - ref_depth
        self.depth_err.append(abs(err))
        if err < -1e-9 * scale:
            self.shallower += 1
        sa, sb = dist_a(got.points), dist_b(got.points)
        self.off += [float(x) for x in np.minimum(np.abs(sa), np.abs(sb))]
        self.outside += [float(x) for x in np.maximum(0, np.minimum(sa, sb))]

    def row(self) -> dict[str, Any]:
        pts = len(self.outside)
        return {"cases": self.cases, "flag_disagreements": self.flag_diff,
                "normal_angle_deg": stats(self.angles), "depth_error": stats(self.depth_err),
                "shallower": self.shallower, "contacts": len(self.depth_err),
                "mean_count": float(np.mean(self.counts)) if self.counts else None,
                "off_surface": stats(self.off), "outside_both": stats(self.outside),
                "points_outside_1e-9": int(sum(x > 1e-9 for x in self.outside)), "points": pts,
                **self.extra}


Table = dict[str, dict[str, dict[str, Tally]]]


def tally(table: Table, fn: str, cat: str, impl: str) -> Tally:
    return table.setdefault(fn, {}).setdefault(cat, {}).setdefault(impl, Tally())


# ---- box_box ----------------------------------------------------------------------

def run_boxes(rng: np.random.Generator, n: int, table: Table, skipped: dict[str, str]) -> None:
    cases = box_cases(rng, n)
    ref = X.box_depth(*(np.stack([getattr(p, k) for p in cases]) for k in ("ca", "Ra", "ha", "cb", "Rb", "hb")))
    results = {"ravo": [ravo_box(p) for p in cases],
               "ravo_stable": [ravo_stable_box(p) for p in cases]}
    results.update(all_peers("box_box", cases, skipped))
    spy = CandidateSpy()
    for i, p in enumerate(cases):
        cat, info = box_category(p, box_box(p.ca, p.Ra, p.ha, p.cb, p.Rb, p.hb), spy)
        hit = bool(ref.depth[i] >= 0)
        for impl, got in results.items():
            t = tally(table, "box_box", cat, impl)
            t.add(hit, got[i], ref.normal[i], float(ref.depth[i]),
                  lambda q, p=p: X.box_sdf(q, p.ca, p.Ra, p.ha), lambda q, p=p: X.box_sdf(q, p.cb, p.Rb, p.hb))
            if impl == "ravo" and info.get("deepest_dropped"):
                t.extra["deepest_dropped"] = t.extra.get("deepest_dropped", 0) + 1


def resting_stack(rng: np.random.Generator, samples: int, skipped: dict[str, str]) -> list[dict[str, Any]]:
    """A cube resting 1% of its size deep on an equal cube, both rotations
    disturbed: "turned" by a small exact rotation, or "drift" (every entry
    moved by the noise and not made orthonormal again, as an integrator's
    rounding leaves it)."""
    rows = []
    for model in ("turned", "drift"):
        for size in SIZES:
            for noise in NOISE_LEVELS:
                cases = []
                for _ in range(samples):
                    Ra, Rb = (turn(rng, noise) if model == "turned" else np.eye(3) + noise * rng.normal(size=(3, 3))
                              for _ in range(2))
                    cb = np.array([rng.uniform(-0.1, 0.1), rng.uniform(-0.1, 0.1), 0.99]) * size
                    half = np.full(3, 0.5 * size)
                    cases.append(S.BoxPair("stack", "", np.zeros(3), Ra, half, cb, Rb, half))
                ref = X.box_depth(*(np.stack([getattr(p, k) for p in cases])
                                    for k in ("ca", "Ra", "ha", "cb", "Rb", "hb")))
                results = {"ravo": [ravo_box(p) for p in cases],
                           "ravo_stable": [ravo_stable_box(p) for p in cases]}
                results.update(all_peers("box_box", cases, skipped))
                for impl, got in results.items():
                    t = Tally()
                    for i, p in enumerate(cases):
                        t.add(True, got[i], ref.normal[i], float(ref.depth[i]),
                              lambda q, p=p: X.box_sdf(q, p.ca, p.Ra, p.ha),
                              lambda q, p=p: X.box_sdf(q, p.cb, p.Rb, p.hb), size)
                    row = {"model": model, "size": size, "noise": noise, "impl": impl, **t.row()}
                    if impl in ("ravo", "ravo_stable"):
                        row["edge_axis"] = sum(g is not None and tuple(g.normal) not in face_columns(p)
                                               for g, p in zip(got, cases))
                    rows.append(row)
    return rows


# ---- spheres ----------------------------------------------------------------------

def run_spheres(rng: np.random.Generator, n: int, table: Table, skipped: dict[str, str]) -> None:
    pairs: list[tuple[str, S.SpherePair]] = []
    for _ in range(n):
        ra, rb = (float(x) for x in rng.uniform(0.1, 1.0, 2))
        d = rng.normal(size=3)
        d /= np.linalg.norm(d)
        for cat, dist in (("overlapping", rng.uniform(0.05, 0.99) * (ra + rb)),
                          ("separated", rng.uniform(1.01, 2.0) * (ra + rb)),
                          ("near touching (1e-12)", (ra + rb) + rng.choice([-1e-12, 1e-12])),
                          ("coincident (< 1e-9)", rng.uniform(0, 1e-9))):
            ca = rng.uniform(-1, 1, 3)
            pairs.append((cat, S.SpherePair(cat, "", ca, ra, ca + dist * d, rb)))
    cases = [p for _, p in pairs]
    results = {"ravo": [one(sphere_sphere(p.ca, p.ra, p.cb, p.rb)) for p in cases]}
    results.update(all_peers("sphere_sphere", cases, skipped))
    for i, (cat, p) in enumerate(pairs):
        d = X.ld(p.cb) - X.ld(p.ca)
        dist = X.norm(d)
        depth = X.ld(p.ra) + X.ld(p.rb) - dist
        normal = d / dist if dist > 0 else None
        for impl, got in results.items():
            tally(table, "sphere_sphere", cat, impl).add(
                bool(depth > 0), got[i], None if cat.startswith("coincident") else normal, float(depth),
                lambda q, p=p: X.norm(X.ld(q) - X.ld(p.ca)) - X.ld(p.ra),
                lambda q, p=p: X.norm(X.ld(q) - X.ld(p.cb)) - X.ld(p.rb))


def one(res: tuple) -> Contact | None:
    count, normal, points, depths = res
    return Contact(normal=np.array(normal), points=np.array(points).reshape(-1, 3),
                   depths=np.array(depths)) if count else None


def run_sphere_box(rng: np.random.Generator, n: int, table: Table, skipped: dict[str, str]) -> None:
    cases: list[tuple[str, S.SphereBox]] = []
    Rs = rotations(rng, n)
    for i in range(n):
        hb = rng.uniform(0.1, 1.0, 3)
        cb = rng.uniform(-1, 1, 3)
        r = float(rng.uniform(0.05, 0.8))
        while True:  # a centre outside the box, less than the radius from it
            out = rng.uniform(-1, 1, 3) * (hb + r)
            near = np.clip(out, -hb, hb)
            gap = float(np.linalg.norm(out - near))
            if 0.01 * r < gap < 0.95 * r:
                break
        touching = near + (r + rng.choice([-1e-12, 1e-12])) * (out - near) / gap
        corner = hb * rng.choice([-1, 1], 3)
        k = rng.integers(3)
        edge = corner.copy()
        edge[k] = rng.uniform(-0.9, 0.9) * hb[k]
        outward = np.sign(edge)
        outward[k] = 0
        tiny = rng.uniform(1e-10, 9e-10)
        close = (corner + tiny * np.sign(corner) / math.sqrt(3) if rng.random() < 0.5
                 else edge + tiny * outward / math.sqrt(2))
        for cat, local in (("centre inside", rng.uniform(-1, 1, 3) * hb), ("centre outside", out),
                           ("near touching (1e-12)", touching), ("within 1e-9 of an edge or corner", close)):
            cs = Rs[i] @ local + cb
            cases.append((cat, S.SphereBox(cat, "", cs, r, cb, Rs[i], hb)))
    boxes = [p for _, p in cases]
    results = {"ravo": [one(sphere_box(p.cs, p.rs, p.cb, p.Rb, p.hb)) for p in boxes]}
    results.update(all_peers("sphere_box", boxes, skipped))
    for i, (cat, p) in enumerate(cases):
        local = X.ld(p.Rb).T @ (X.ld(p.cs) - X.ld(p.cb))
        hb = X.ld(p.hb)
        near = np.clip(local, -hb, hb)
        gap = X.norm(local - near)
        if gap > 0:
            depth, n_local = X.ld(p.rs) - gap, (near - local) / gap
        else:
            m = hb - np.abs(local)
            k = int(np.argmin(m))
            n_local = np.zeros(3, dtype=X.LD)
            n_local[k] = -1 if local[k] >= 0 else 1
            depth = X.ld(p.rs) + m[k]
        normal = X.ld(p.Rb) @ n_local
        for impl, got in results.items():
            tally(table, "sphere_box", cat, impl).add(
                bool(depth >= 0), got[i], normal, float(depth),
                lambda q, p=p: X.norm(X.ld(q) - X.ld(p.cs)) - X.ld(p.rs),
                lambda q, p=p: X.box_sdf(q, p.cb, p.Rb, p.hb))


# ---- capsule pairs ----------------------------------------------------------------

def _unit(rng: np.random.Generator) -> np.ndarray:
    d = rng.normal(size=3)
    return d / np.linalg.norm(d)


def _perp(rng: np.random.Generator, d: np.ndarray) -> np.ndarray:
    e = np.cross(d, _unit(rng))
    return e / np.linalg.norm(e)


def capsule_pair_cases(rng: np.random.Generator, n: int) -> list[tuple[str, str, tuple]]:
    """(function, category, args) for capsule_sphere, capsule_capsule, capsule_box."""
    out: list[tuple[str, str, tuple]] = []
    for _ in range(n):
        # capsule against sphere
        p0 = rng.uniform(-1, 1, 3)
        d = _unit(rng)
        L = rng.uniform(0.2, 2.0)
        p1 = p0 + L * d
        rc, rs = (float(x) for x in rng.uniform(0.05, 0.8, 2))
        e = _perp(rng, d)
        mid = p0 + rng.uniform(0.1, 0.9) * L * d
        beyond = p1 + rng.uniform(0.05, 0.9) * (rc + rs) * (d + 0.5 * e) / np.linalg.norm(d + 0.5 * e)
        touch = rc + rs + rng.choice([-1e-12, 1e-12])
        for cat, cs in (("crossing", mid + rng.uniform(0.05, 0.95) * (rc + rs) * e),
                        ("end caps", beyond),
                        ("one inside the other", mid + rng.uniform(0, 0.9) * min(rc, rs) * e),
                        ("deep", mid + rng.uniform(1e-6, 0.05) * (rc + rs) * e),
                        ("touching within 1e-12", mid + touch * e)):
            out.append(("capsule_sphere", cat, (p0, p1, rc, cs, rs)))
        q = rng.uniform(-1, 1, 3)
        out.append(("capsule_sphere", "zero-length", (q, q.copy(), rc, q + rng.uniform(0.05, 0.95) *
                                                       (rc + rs) * _unit(rng), rs)))
        # capsule against capsule
        ra, rb = (float(x) for x in rng.uniform(0.05, 0.8, 2))
        f = _perp(rng, d)
        g = np.cross(d, f)
        ang = rng.uniform(0.3, 1.4)
        dir2 = math.cos(ang) * d + math.sin(ang) * f
        gap = rng.uniform(0.05, 0.95) * (ra + rb)
        for cat, args in (
                ("crossing", (mid + gap * g - 0.6 * dir2, mid + gap * g + 0.7 * dir2)),
                ("parallel overlapping", (p0 + rng.uniform(-0.5, 0.5) * L * d + gap * g,
                                          p0 + rng.uniform(0.6, 1.5) * L * d + gap * g)),
                ("parallel disjoint", (p1 + rng.uniform(0.01, 0.5) * (ra + rb) * d + 0.3 * gap * g,
                                       p1 + (rng.uniform(0.01, 0.5) * (ra + rb) + 1.0) * d + 0.3 * gap * g)),
                ("end caps", (p1 + gap * (d + g) / math.sqrt(2),
                              p1 + gap * (d + g) / math.sqrt(2) + (d + g + f))),
                ("one inside the other", (mid - 0.5 * dir2, mid + 0.5 * dir2)),
                ("deep", (mid + rng.uniform(1e-6, 0.05) * (ra + rb) * g - 0.6 * dir2,
                          mid + rng.uniform(1e-6, 0.05) * (ra + rb) * g + 0.7 * dir2)),
                ("touching within 1e-12", (mid + (ra + rb + rng.choice([-1e-12, 1e-12])) * g - 0.6 * dir2,
                                           mid + (ra + rb + rng.choice([-1e-12, 1e-12])) * g + 0.7 * dir2)),
                ("nearly parallel (1e-9 to 1e-6 rad)", (
                    p0 + 0.2 * L * d + gap * g,
                    p0 + 0.2 * L * d + gap * g + L * (d + rng.choice([1e-9, 1e-8, 1e-7, 9e-7]) * f))),
                ("zero-length", (mid + gap * g, mid + gap * g))):
            out.append(("capsule_capsule", cat, (p0, p1, ra, args[0], args[1], rb)))
        # capsule against box
        Rb = rotations(rng, 1)[0]
        hb = rng.uniform(0.1, 1.0, 3)
        cb = rng.uniform(-1, 1, 3)
        r = float(rng.uniform(0.05, 0.6))
        k = int(rng.integers(3))
        j, i2 = (k + 1) % 3, (k + 2) % 3
        sg = rng.choice([-1.0, 1.0])
        ek, ej, ei = np.eye(3)[k], np.eye(3)[j], np.eye(3)[i2]
        lift = hb[k] + r * rng.uniform(0.05, 0.95)
        a, b = rng.uniform(-0.9, 0.9, 2)
        lying0 = sg * lift * ek + a * hb[j] * ej + b * hb[i2] * ei
        w = _perp(rng, ek)
        corner = hb * rng.choice([-1, 1], 3)
        out_dir = np.sign(corner) / math.sqrt(3)
        local = {
            "crossing": (corner + 0.5 * r * out_dir - 0.5 * np.cross(out_dir, w),
                         corner + 0.5 * r * out_dir + 0.5 * np.cross(out_dir, w)),
            "parallel overlapping": (lying0 - 0.5 * w, lying0 + 0.5 * w),
            # parallel to face k, beside it: over the region past face j's edge
            "parallel disjoint": (sg * (hb[k] + 0.3 * r) * ek + (hb[j] + 0.3 * r) * ej - 0.5 * ei,
                                  sg * (hb[k] + 0.3 * r) * ek + (hb[j] + 0.3 * r) * ej + 0.5 * ei),
            "end caps": (corner + rng.uniform(0.05, 0.9) * r * out_dir,
                         corner + (rng.uniform(0.05, 0.9) * r + 1.0) * out_dir),
            "one inside the other": (rng.uniform(-0.5, 0.5, 3) * hb, rng.uniform(-0.5, 0.5, 3) * hb),
            "deep": (sg * (hb[k] - rng.uniform(0.01, 0.3) * hb[k]) * ek + a * hb[j] * ej,
                     sg * (hb[k] + 1.0) * ek + a * hb[j] * ej + 0.3 * ej),
            "touching within 1e-12": (sg * (hb[k] + r + rng.choice([-1e-12, 1e-12])) * ek - 0.3 * hb[j] * ej,
                                      sg * (hb[k] + r + rng.choice([-1e-12, 1e-12])) * ek + 0.3 * hb[j] * ej),
        }
        for cat, (l0, l1) in local.items():
            out.append(("capsule_box", cat, (cb + Rb @ l0, cb + Rb @ l1, r, cb, Rb, hb)))
        z = cb + Rb @ (lying0 - rng.uniform(0, 0.5) * r * sg * ek)
        out.append(("capsule_box", "zero-length", (z, z.copy(), r, cb, Rb, hb)))
    return [(fn, cat, tuple(c64(x) if isinstance(x, np.ndarray) else x for x in args))
            for fn, cat, args in out]


def capsule_pair_ref(fn: str, args: tuple) -> X.PairRef:
    return getattr(X, fn + "_ref")(*args)


def _capsule_peer_shape(lib: str, mod: Any, p0: np.ndarray, p1: np.ndarray, r: float):
    """A capsule for a peer: (shape or geom xml, centre, rotation)."""
    if float(np.linalg.norm(p1 - p0)) == 0.0:
        return None
    centre, R, length = others.capsule_pose(p0, p1)
    if lib == "mujoco":
        return f'<geom type="capsule" size="{float(r)!r} {0.5 * length!r}"/>', centre, R
    return mod.Capsule(r, length), centre, R


def capsule_pair_peer(lib: str, fn: str, args: tuple) -> Contact | None | str:
    """One case on a peer; the string "n/a" when the peer cannot take it."""
    mod = {"coal": "coal", "fcl": "fcl", "mujoco": "mujoco"}[lib]
    mod = others._import(mod)
    a = _capsule_peer_shape(lib, mod, args[0], args[1], args[2])
    if fn == "capsule_sphere":
        b = (f'<geom type="sphere" size="{float(args[4])!r}"/>' if lib == "mujoco" else mod.Sphere(args[4]),
             args[3], np.eye(3))
    elif fn == "capsule_capsule":
        b = _capsule_peer_shape(lib, mod, args[3], args[4], args[5])
    else:
        hb = args[5]
        b = ((f'<geom type="box" size="{float(hb[0])!r} {float(hb[1])!r} {float(hb[2])!r}"/>' if lib == "mujoco"
              else mod.Box(*(2.0 * hb))), args[3], args[4])
    if a is None or b is None:
        return "n/a"
    if lib == "mujoco":
        xml = ("<mujoco><worldbody>" + "".join(f"<body><freejoint/>{g}</body>" for g in (a[0], b[0]))
               + "</worldbody></mujoco>")
        m = mod.MjModel.from_xml_string(xml)
        d = mod.MjData(m)
        for g, (_, t, R) in enumerate((a, b)):
            d.geom_xpos[g] = t
            d.geom_xmat[g] = R.ravel()
        mod.mj_collision(m, d)
        if d.ncon == 0:
            return None
        cons = [d.contact[i] for i in range(d.ncon)]
        sign = 1 if cons[0].geom1 == 0 else -1
        return Contact(normal=sign * np.array(cons[0].frame[:3]), points=np.array([c.pos for c in cons]),
                       depths=np.array([-c.dist for c in cons]))
    if lib == "coal":
        req = mod.CollisionRequest(mod.CollisionRequestFlag.CONTACT, 4)
        res = mod.CollisionResult()
        mod.collide(a[0], mod.Transform3s(a[2], a[1]), b[0], mod.Transform3s(b[2], b[1]), req, res)
        if not res.isCollision():
            return None
        cs = [res.getContact(i) for i in range(res.numContacts())]
        return Contact(normal=np.array(cs[0].normal), points=np.array([c.pos for c in cs]),
                       depths=np.array([-c.penetration_depth for c in cs]))
    oa = mod.CollisionObject(a[0], mod.Transform(a[2], a[1]))
    ob = mod.CollisionObject(b[0], mod.Transform(b[2], b[1]))
    req = mod.CollisionRequest(num_max_contacts=4, enable_contact=True)
    res = mod.CollisionResult()
    mod.collide(oa, ob, req, res)
    if not res.contacts:
        return None
    return Contact(normal=np.array(res.contacts[0].normal), points=np.array([c.pos for c in res.contacts]),
                   depths=np.array([c.penetration_depth for c in res.contacts]))


def _pair_sdfs(fn: str, args: tuple) -> tuple[Callable, Callable]:
    sa = (lambda q: X.capsule_sdf(q, args[0], args[1], args[2]))
    if fn == "capsule_sphere":
        return sa, (lambda q: X.norm(X.ld(q) - X.ld(args[3])) - X.ld(args[4]))
    if fn == "capsule_capsule":
        return sa, (lambda q: X.capsule_sdf(q, args[3], args[4], args[5]))
    return sa, (lambda q: X.box_sdf(q, args[3], args[4], args[5]))


def run_capsule_pairs(rng: np.random.Generator, n: int, peer_n: int, table: Table,
                      skipped: dict[str, str]) -> None:
    from ravo_physics import capsule_box, capsule_capsule, capsule_sphere

    fns = {"capsule_sphere": capsule_sphere, "capsule_capsule": capsule_capsule, "capsule_box": capsule_box}
    seen: dict[tuple[str, str], int] = {}
    for fn, cat, args in capsule_pair_cases(rng, n):
        ref = capsule_pair_ref(fn, args)
        # Round pairs: exactly touching is no contact; a capsule touching a box is.
        hit = bool(ref.depth >= 0) if fn == "capsule_box" else bool(ref.depth > 0)
        sa, sb = _pair_sdfs(fn, args)
        got = one(fns[fn](*args))
        t = tally(table, fn, cat, "ravo")
        t.add(hit, got, ref.normal, float(ref.depth), sa, sb)
        if got is not None and hit:
            t.extra[f"count {len(got.depths)}"] = t.extra.get(f"count {len(got.depths)}", 0) + 1
        k = seen.get((fn, cat), 0)
        seen[(fn, cat)] = k + 1
        if k >= peer_n:
            continue
        for lib in PEERS:
            if lib in skipped:
                continue
            try:
                peer = capsule_pair_peer(lib, fn, args)
            except Skipped as exc:
                skipped[lib] = str(exc)
                continue
            if isinstance(peer, str):
                continue
            tp = tally(table, fn, cat, lib)
            tp.add(hit, peer, ref.normal, float(ref.depth), sa, sb)
            if peer is not None and hit:
                tp.extra[f"count {len(peer.depths)}"] = tp.extra.get(f"count {len(peer.depths)}", 0) + 1


# ---- capsule_triangles ------------------------------------------------------------

def capsule_cases(rng: np.random.Generator, n: int) -> tuple[np.ndarray, ...]:
    """Capsules near random triangles: standing above the interior, tilted across
    an edge, lying, piercing with both feet outside, an end behind the plane,
    and slivers (cross product of at most 1e-9)."""
    p0s, p1s, radii, tris = [], [], [], []
    for kind in ("standing", "across_edge", "pierce_feet_outside", "end_behind", "random", "sliver"):
        for _ in range(n):
            a, b, c = rng.uniform(-1, 1, (3, 3))
            if kind == "sliver":
                c = a + rng.uniform(0.2, 1) * (b - a) + rng.normal(size=3) * 1e-10 / np.linalg.norm(b - a)
            n_ = np.cross(b - a, c - a)
            n_ /= max(np.linalg.norm(n_), 1e-300)
            w = rng.dirichlet([1, 1, 1])
            inner = w[0] * a + w[1] * b + w[2] * c
            r = rng.uniform(0.05, 0.3)
            up = n_ * rng.choice([-1, 1])
            tilt = rng.normal(size=3)
            tilt -= (tilt @ up) * up
            tilt /= np.linalg.norm(tilt)
            if kind == "standing":
                p0 = inner + rng.uniform(0, r) * up
                p1 = p0 + rng.uniform(0.2, 1) * (up + rng.uniform(0, 1) * tilt)
            elif kind == "across_edge":  # foot just inside an edge, the other end beyond it and lower
                e0, e1 = (a, b) if rng.random() < 0.5 else (b, c)
                on = e0 + rng.uniform(0.2, 0.8) * (e1 - e0)
                into = inner - on
                into /= np.linalg.norm(into)
                p0 = on + 0.02 * into + rng.uniform(0.3, 0.9) * r * up
                p1 = on - rng.uniform(0.2, 0.6) * into + rng.uniform(0.1, 0.9) * (p0 - on) @ up * up
            elif kind == "pierce_feet_outside":  # long flat axis through the interior
                h = rng.uniform(0.02, 0.3)
                p0 = inner - 2 * tilt + 2 * h * up
                p1 = inner + 4 * tilt - 4 * h * up
            elif kind == "end_behind":
                p0 = inner - rng.uniform(0, r) * up
                p1 = p0 + rng.uniform(0.3, 1) * (up + rng.uniform(0, 1) * tilt)
            else:
                p0 = inner + rng.normal(size=3) * 0.4
                p1 = p0 + rng.normal(size=3) * 0.6
            p0s.append(p0)
            p1s.append(p1)
            radii.append(r)
            tris.append((a, b, c))
    kinds = np.repeat(["standing", "across_edge", "pierce_feet_outside", "end_behind", "random", "sliver"], n)
    return np.array(p0s), np.array(p1s), np.array(radii), np.array(tris), kinds


def capsule_category(p0: np.ndarray, p1: np.ndarray, r: float, tri: np.ndarray, ref: X.CapsuleRef,
                     i: int) -> str:
    """Which phase answers (decided in extended precision on the same rule), and
    whether the winning end point is really the closest feature."""
    a, b, c = X.ld(tri)
    face = np.cross(b - a, c - a)
    if X.norm(face) <= 1e-9:
        return "degenerate (|e1 x e2| <= 1e-9)"
    fn = face / X.norm(face)
    if X.dot(0.5 * (X.ld(p0) + X.ld(p1)) - a, fn) < 0:
        fn = -fn
    best = None
    for s in (X.ld(p0), X.ld(p1)):
        h = X.dot(s - a, fn)
        foot = s - h * fn
        inside = all(X.dot(np.cross(v - u, foot - u), face) >= 0 for u, v in ((a, b), (b, c), (c, a)))
        if inside and r - h > 0 and (best is None or h < best):
            best = h
    if best is None:
        return "edge candidates, axis pierces" if ref.pierces[i] else "edge candidates"
    if best < 0:
        return "face phase, end point behind the plane"
    if ref.distance[i] < best * (1 - 1e-12):
        return "face phase, an edge closer"
    return "face phase, end point closest"


def capsule_peer(lib: str, p0: np.ndarray, p1: np.ndarray, r: float, tri: np.ndarray) -> Contact | None:
    """One capsule against one triangle in a peer; the normal from the triangle
    towards the capsule, as capsule_triangles gives it."""
    if lib == "mujoco":
        return mujoco_capsule(p0, p1, r, tri)
    grid = SimpleNamespace(vertices=c64(tri), triangles=np.array([[0, 1, 2]], dtype=np.int32))
    case = S.CapsuleCase("one", 1, grid, c64(p0), c64(p1), float(r))  # type: ignore[arg-type]
    setup = others.LIBRARIES[lib][1]
    (it,) = setup([], [], [], [case])
    return read_coal(it) if lib == "coal" else read_fcl(it)


@contextlib.contextmanager
def quiet_stderr() -> Iterator[None]:
    sys.stderr.flush()
    saved = os.dup(2)
    try:
        with open(os.devnull, "w") as null:
            os.dup2(null.fileno(), 2)
            yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)


def mujoco_capsule(p0: np.ndarray, p1: np.ndarray, r: float, tri: np.ndarray) -> Contact | None:
    """MuJoCo has no triangle geom and refuses a flat mesh: the triangle becomes a
    prism 1e-4 thick on the side away from the capsule's midpoint."""
    mujoco = others._import("mujoco")
    n = np.cross(tri[1] - tri[0], tri[2] - tri[0])
    n /= np.linalg.norm(n)
    if (0.5 * (p0 + p1) - tri[0]) @ n > 0:
        n = -n
    verts = np.concatenate([tri, tri + 1e-4 * n])
    centre, R, length = others.capsule_pose(p0, p1)
    vs = " ".join(repr(float(x)) for x in verts.ravel())
    xml = (f'<mujoco><asset><mesh name="t" vertex="{vs}"/></asset><worldbody>'
           f'<geom type="mesh" mesh="t"/><body><freejoint/>'
           f'<geom type="capsule" size="{float(r)!r} {0.5 * length!r}"/></body></worldbody></mujoco>')
    with quiet_stderr():  # the hull of a thin prism makes qhull warn on the C stderr
        m = mujoco.MjModel.from_xml_string(xml)
    d = mujoco.MjData(m)
    d.qpos[:3] = centre
    mujoco.mju_mat2Quat(d.qpos[3:7], R.ravel().copy())
    mujoco.mj_kinematics(m, d)
    mujoco.mj_collision(m, d)
    return read_mujoco(SimpleNamespace(env={"d": d}), first=0)


def run_capsules(rng: np.random.Generator, n: int, peer_n: int, table: Table,
                 skipped: dict[str, str]) -> None:
    p0, p1, radii, tris, kinds = capsule_cases(rng, n)
    ref = X.capsule_triangle(p0, p1, radii, tris[:, 0], tris[:, 1], tris[:, 2])
    m = len(radii)
    hit, pts, nrm, dep = np.zeros(m, np.uint8), np.zeros((m, 3)), np.zeros((m, 3)), np.zeros(m)
    ravo: list[Contact | None] = []
    for i in range(m):  # one capsule per call: every case has its own capsule
        capsule_triangles(c64(p0[i]), c64(p1[i]), float(radii[i]), c64(tris[i : i + 1]),
                          hit[i : i + 1], pts[i : i + 1], nrm[i : i + 1], dep[i : i + 1])
        ravo.append(Contact(normal=nrm[i], points=pts[i : i + 1], depths=dep[i : i + 1]) if hit[i] else None)
    libs = {"ravo": lambda i: ravo[i]}
    for lib in PEERS:
        try:
            capsule_peer(lib, p0[0], p1[0], radii[0], tris[0])
        except Skipped as exc:
            skipped[lib] = str(exc)
            continue
        libs[lib] = lambda i, lib=lib: capsule_peer(lib, p0[i], p1[i], radii[i], tris[i])
    seen: dict[tuple[str, str], int] = {}
    for i in range(m):
        cat = capsule_category(p0[i], p1[i], radii[i], tris[i], ref, i)
        a, b, c = tris[i]
        for impl, get in libs.items():
            if impl != "ravo":  # peers on the first peer_n cases of each category
                seen[cat, impl] = seen.get((cat, impl), 0) + 1
                if seen[cat, impl] > peer_n:
                    continue
            tally(table, "capsule_triangles", cat, impl).add(
                bool(ref.depth[i] > 0), get(i), ref.normal[i], float(ref.depth[i]),
                lambda q, i=i: X.capsule_sdf(q, p0[i], p1[i], radii[i]),
                lambda q, a=a, b=b, c=c: X.triangle_distance(q, a, b, c))


# ---- spheres and boxes against one triangle -------------------------------------------

def shape_cases(rng: np.random.Generator, n: int) -> list[tuple[str, str, tuple]]:
    """(function, category, args) for sphere_triangle and box_triangle."""
    out: list[tuple[str, str, tuple]] = []
    big = np.array([[-1.5, -1.2, 0.0], [1.6, -1.1, 0.0], [0.1, 1.7, 0.0]])
    for i in range(n):
        # A triangle of side about 2, turned at random, the shape placed by its
        # feature on it: interior, an edge, a vertex.
        R0 = rotations(rng, 1)[0]
        tri = (big + rng.uniform(-0.2, 0.2, (3, 3)) * [1, 1, 0]) @ R0.T
        nrm = np.cross(tri[1] - tri[0], tri[2] - tri[0])
        nrm /= np.linalg.norm(nrm)
        w = rng.dirichlet([1, 1, 1])
        inner = w @ tri
        e = i % 3
        a, b = tri[e], tri[(e + 1) % 3]
        on_edge = a + rng.uniform(0.1, 0.9) * (b - a)
        out_dir = np.cross(b - a, nrm)
        out_dir /= np.linalg.norm(out_dir)
        r = rng.uniform(0.05, 0.5)
        h = rng.uniform(0.01, 0.9) * r
        out.append(("sphere_triangle", "interior", (c64(inner + h * nrm), r, c64(tri))))
        lift = rng.uniform(0, 1)
        out.append(("sphere_triangle", "edge",
                    (c64(on_edge + h * (lift * nrm + (1 - lift) * -out_dir)
                         / np.linalg.norm(lift * nrm - (1 - lift) * out_dir)), r, c64(tri))))
        away = a - tri[(e + 2) % 3] + (a - b)
        away /= np.linalg.norm(away)
        out.append(("sphere_triangle", "vertex", (c64(a + h * (0.5 * nrm + away) / np.linalg.norm(0.5 * nrm + away)),
                                                  r, c64(tri))))
        out.append(("sphere_triangle", "deep (centre behind the plane)",
                    (c64(inner - rng.uniform(0.01, 0.9) * r * nrm), r, c64(tri))))
        sliver = c64([tri[0], tri[1], tri[0] + rng.uniform(0.2, 0.8) * (tri[1] - tri[0])
                      + rng.choice([0.0, 1e-13, 1e-11]) * nrm])
        out.append(("sphere_triangle", "sliver", (c64(sliver[2] + h * nrm), r, sliver)))
        for z in (1e-3, 1e3):
            out.append(("sphere_triangle", f"scale {z:g}", (c64(z * (inner + h * nrm)), z * r, c64(z * tri))))
        # Boxes: resting on the face (an axis along the normal), on an edge
        # (45 degrees about a box axis in the plane), on a corner, deep, random.
        half = rng.uniform(0.05, 0.3, 3)
        spin = turn(rng, 0.0)
        frame = np.stack([np.cross(nrm, out_dir), -out_dir, nrm], axis=1) @ spin
        d = rng.uniform(0.001, 0.3) * half[2]
        c0 = inner * 0.3 + nrm * (half[2] - d)
        out.append(("box_triangle", "box resting on the face", (c64(c0), c64(frame), c64(half), c64(tri))))
        tilt = frame @ S.rot_x(45.0)
        lift = math.hypot(half[1], half[2]) - d
        out.append(("box_triangle", "box on an edge", (c64(inner * 0.3 + nrm * lift), c64(tilt), c64(half), c64(tri))))
        corner = frame @ S.rot_x(35.26) @ S.rot_y(45.0)
        lift = float(np.abs(corner.T @ nrm) @ half) - d
        out.append(("box_triangle", "box on a corner", (c64(inner * 0.3 + nrm * lift), c64(corner), c64(half), c64(tri))))
        out.append(("box_triangle", "box deep", (c64(inner * 0.3 + nrm * rng.uniform(-0.5, 0.5) * half[2]),
                                                 c64(rotations(rng, 1)[0]), c64(half), c64(tri))))
        out.append(("box_triangle", "box on an edge of the triangle",
                    (c64(on_edge + out_dir * rng.uniform(-0.5, 0.5) * half[0] + nrm * (half[2] - d)),
                     c64(frame), c64(half), c64(tri))))
        out.append(("box_triangle", "sliver", (c64(sliver[2] + nrm * (half[2] - d)), c64(frame), c64(half), sliver)))
        for z in (1e-3, 1e3):
            out.append(("box_triangle", f"scale {z:g}", (c64(z * c0), c64(frame), c64(z * half), c64(z * tri))))
    return out


class Refused(Exception):
    """A peer cannot be given this one case; it is left out for that peer."""


def shape_peer(lib: str, fn: str, args: tuple) -> Contact | None:
    """One sphere or box against one triangle in a peer; the normal from the
    triangle towards the shape."""
    tri = args[-1]
    if lib == "mujoco":
        mujoco = others._import("mujoco")
        nrm = np.cross(tri[1] - tri[0], tri[2] - tri[0])
        if not np.linalg.norm(nrm) > 0.0:
            # A degenerate triangle has no normal to grow its prism along, and
            # MuJoCo refuses the model: the case is left out for it.
            raise Refused("a degenerate triangle cannot be made a prism")
        nrm /= np.linalg.norm(nrm)
        if (args[0] - tri[0]) @ nrm > 0:  # the prism grows away from the shape's centre
            nrm = -nrm
        verts = np.concatenate([tri, tri + 1e-4 * np.linalg.norm(tri[1] - tri[0]) * nrm])
        vs = " ".join(repr(float(x)) for x in verts.ravel())
        # A mass of its own: at millimetre scale the default density gives less
        # than MuJoCo accepts.
        geom = (f'<geom type="sphere" mass="1" size="{float(args[1])!r}"/>' if fn == "sphere_triangle" else
                f'<geom type="box" mass="1" size="{" ".join(repr(float(x)) for x in args[2])}"/>')
        xml = (f'<mujoco><asset><mesh name="t" vertex="{vs}"/></asset><worldbody>'
               f'<geom type="mesh" mesh="t"/><body><freejoint/>{geom}</body></worldbody></mujoco>')
        with quiet_stderr():
            m = mujoco.MjModel.from_xml_string(xml)
        d = mujoco.MjData(m)
        d.qpos[:3] = args[0]
        R = np.eye(3) if fn == "sphere_triangle" else args[1]
        mujoco.mju_mat2Quat(d.qpos[3:7], np.ascontiguousarray(R).ravel())
        mujoco.mj_kinematics(m, d)
        mujoco.mj_collision(m, d)
        return read_mujoco(SimpleNamespace(env={"d": d}), first=0)
    tri_idx = np.array([[0, 1, 2]])
    R = np.eye(3) if fn == "sphere_triangle" else args[1]
    if lib == "coal":
        coal = others._import("coal")
        mesh = coal.BVHModelOBBRSS()
        mesh.beginModel(1, 3)
        mesh.addVertices(c64(tri))
        mesh.addTriangles(tri_idx.astype(np.int64))
        mesh.endModel()
        shape = coal.Sphere(float(args[1])) if fn == "sphere_triangle" else coal.Box(*(2.0 * args[2]))
        req = coal.CollisionRequest(coal.CollisionRequestFlag.CONTACT, 8)
        res = coal.CollisionResult()
        coal.collide(mesh, coal.Transform3s(np.eye(3), np.zeros(3)), shape, coal.Transform3s(R, args[0]), req, res)
        if not res.isCollision():
            return None
        cs = [res.getContact(k) for k in range(res.numContacts())]
        return Contact(normal=np.array(cs[0].normal), points=np.array([c.pos for c in cs]),
                       depths=np.array([-c.penetration_depth for c in cs]))
    fcl = others._import("fcl")
    mesh = fcl.BVHModel()
    mesh.beginModel(3, 1)
    mesh.addSubModel(c64(tri), tri_idx.astype(np.int32))
    mesh.endModel()
    shape = fcl.Sphere(float(args[1])) if fn == "sphere_triangle" else fcl.Box(*(2.0 * args[2]))
    res = fcl.CollisionResult()
    fcl.collide(fcl.CollisionObject(mesh, fcl.Transform()), fcl.CollisionObject(shape, fcl.Transform(R, args[0])),
                fcl.CollisionRequest(num_max_contacts=8, enable_contact=True), res)
    if not res.contacts:
        return None
    return Contact(normal=np.array(res.contacts[0].normal), points=np.array([c.pos for c in res.contacts]),
                   depths=np.array([c.penetration_depth for c in res.contacts]))


_PYBULLET: dict[str, Any] = {}


def pybullet_shape(fn: str, args: tuple) -> Contact | None:
    """pybullet: the triangle as a static concave mesh, the shape as a body
    near it; the contacts of one collision pass (normal on the mesh, towards
    the shape)."""
    pb = others._import("pybullet")
    if "cid" not in _PYBULLET:
        with quiet_stderr():
            _PYBULLET["cid"] = pb.connect(pb.DIRECT)
    cid = _PYBULLET["cid"]
    tri = args[-1]
    mesh = pb.createCollisionShape(pb.GEOM_MESH, vertices=[list(map(float, v)) for v in tri],
                                   indices=[0, 1, 2], flags=pb.GEOM_FORCE_CONCAVE_TRIMESH,
                                   physicsClientId=cid)
    a = pb.createMultiBody(baseMass=0.0, baseCollisionShapeIndex=mesh, physicsClientId=cid)
    if fn == "sphere_triangle":
        shape = pb.createCollisionShape(pb.GEOM_SPHERE, radius=float(args[1]), physicsClientId=cid)
        quat = [0.0, 0.0, 0.0, 1.0]
    else:
        shape = pb.createCollisionShape(pb.GEOM_BOX, halfExtents=list(map(float, args[2])),
                                        physicsClientId=cid)
        quat = others.quat_xyzw(args[1])
    b = pb.createMultiBody(baseMass=1.0, baseCollisionShapeIndex=shape,
                           basePosition=list(map(float, args[0])), baseOrientation=quat,
                           physicsClientId=cid)
    pb.performCollisionDetection(physicsClientId=cid)
    cps = pb.getContactPoints(b, a, physicsClientId=cid)
    pb.removeBody(b, physicsClientId=cid)
    pb.removeBody(a, physicsClientId=cid)
    # contact point fields: 5 position on A (the shape), 6 on B (the mesh),
    # 7 normal on B (from B towards A), 8 distance (negative inside)
    cps = [c for c in cps if c[8] < 0]
    if not cps:
        return None
    return Contact(normal=np.array(cps[0][7]), points=np.array([c[6] for c in cps]),
                   depths=np.array([-c[8] for c in cps]))


def run_shapes(rng: np.random.Generator, n: int, peer_n: int, table: Table, skipped: dict[str, str]) -> None:
    from ravo_physics import box_triangle, sphere_triangle

    libs = ["ravo"]
    try:
        pybullet_shape("sphere_triangle", (c64([0, 0, 0.1]), 0.2, c64([[-1, -1, 0], [1, -1, 0], [0, 1, 0]])))
        libs.append("pybullet")
    except Skipped as exc:
        skipped["pybullet"] = str(exc)
    for lib in PEERS:
        try:
            shape_peer(lib, "sphere_triangle", (c64([0, 0, 0.1]), 0.2, c64([[-1, -1, 0], [1, -1, 0], [0, 1, 0]])))
            libs.append(lib)
        except Skipped as exc:
            skipped[lib] = str(exc)
    seen: dict[tuple[str, str, str], int] = {}
    for fn, cat, args in shape_cases(rng, n):
        tri = args[-1]
        a, b, c = tri
        if fn == "sphere_triangle":
            depth, normal, _ = X.sphere_triangle(args[0][None], args[1], a[None], b[None], c[None])
            ref_d, ref_n = float(depth[0]), normal[0]
            dist_a = lambda q, args=args: X.norm(X.ld(q) - X.ld(args[0])) - X.ld(args[1])  # noqa: E731
            ours = one(sphere_triangle(*args))
        else:
            ref = X.box_triangle_depth(args[0][None], args[1][None], args[2][None], a[None], b[None], c[None])
            ref_d, ref_n = float(ref.depth[0]), ref.normal[0]
            dist_a = lambda q, args=args: X.box_sdf(q, args[0], args[1], args[2])  # noqa: E731
            ours = one(box_triangle(*args))
        if not np.all(np.isfinite(np.asarray(ref_n, dtype=np.float64))):
            ref_n = None
        for impl in libs:
            if impl == "ravo":
                got = ours
            else:
                seen[fn, cat, impl] = seen.get((fn, cat, impl), 0) + 1
                if seen[fn, cat, impl] > peer_n:
                    continue
                try:
                    got = pybullet_shape(fn, args) if impl == "pybullet" else shape_peer(impl, fn, args)
                except Refused as exc:
                    key = f"{impl}, {fn}, {cat}"
                    left = int(skipped.get(key, "0").split()[0]) + 1
                    skipped[key] = f"{left} case{'s' if left > 1 else ''} left out: {exc}"
                    continue
            scale = float(np.linalg.norm(tri[1] - tri[0]))
            tally(table, fn, cat, impl).add(ref_d > 0, got, ref_n, ref_d, dist_a,
                                            lambda q, a=a, b=b, c=c: X.triangle_distance(q, a, b, c), scale)


# ---- limits shown on single inputs ---------------------------------------------------

def units_sweep() -> list[dict[str, Any]]:
    """One scene at several scales: the absolute tolerances show up at the ends."""
    rows = []
    theta = 0.01
    for s in (1e-6, 1e-5, 1e-4, 1e-2, 1.0, 1e2, 1e4):
        # a capsule standing 0.1 s deep on a triangle of side about 2 s (|e1 x e2| = 4 s^2)
        tri = c64(np.array([[[-1.0, -1, 0], [1, -1, 0], [0, 1, 0]]]) * s)
        hit, pts, nrm, dep = np.zeros(1, np.uint8), np.zeros((1, 3)), np.zeros((1, 3)), np.zeros(1)
        capsule_triangles(c64([0, 0, 0.1 * s]), c64([0.3 * s, 0, 1.0 * s]), 0.2 * s, tri, hit, pts, nrm, dep)
        # a cube of side s tilted 0.01 rad on a slab, 0.002 s deep: its raised edge
        # stands 0.008 s above the slab, kept as a contact when that is under 1e-6
        cz = 0.5 * s + 0.5 * s * (math.cos(theta) + math.sin(theta)) - 0.002 * s
        count = box_box(np.zeros(3), np.eye(3), c64([2 * s, 2 * s, 0.5 * s]), c64([0, 0, cz]),
                        S.rot_x(math.degrees(theta)), c64(np.full(3, 0.5 * s)))[0]
        # a capsule of axis length s lying 0.1 s above the apex (0, 1, 0) of a triangle of size 1,
        # both end points beyond it: the axis's middle is the closest feature, unless the
        # axis is short enough to be taken as a point
        big = c64([[[-1.0, -1, 0], [1, -1, 0], [0, 1, 0]]])
        short_hit, short_dep = np.zeros(1, np.uint8), np.zeros(1)
        capsule_triangles(c64([-0.5 * s, 1 + 0.1 * s, 0.1 * s]), c64([0.5 * s, 1 + 0.1 * s, 0.1 * s]), 0.3 * s,
                          big, short_hit, np.zeros((1, 3)), np.zeros((1, 3)), short_dep)
        short_err = float(abs(short_dep[0] - (0.3 - math.sqrt(0.02)) * s) / s) if short_hit[0] else None
        # spheres of radius s, centres 1e-3 s apart along x: normal (1, 0, 0) unless that is under 1e-9
        n_ss = sphere_sphere(np.zeros(3), s, c64([1e-3 * s, 0, 0]), s)[1]
        rows.append({"scale": s, "capsule_hit": int(hit[0]),
                     "capsule_depth_rel_error": float(abs(dep[0] - 0.1 * s) / (0.1 * s)) if hit[0] else None,
                     "short_capsule_hit": int(short_hit[0]), "short_capsule_depth_error_per_size": short_err,
                     "tilted_cube_count": count, "sphere_normal": list(n_ss)})
    return rows


def non_finite() -> dict[str, Any]:
    nan = c64([math.nan, 0, 0])
    half = c64(np.full(3, 0.5))
    hit, pts, nrm, dep = np.zeros(1, np.uint8), np.zeros((1, 3)), np.zeros((1, 3)), np.zeros(1)
    capsule_triangles(nan, c64([0, 0, 1]), 0.2, c64([[[-1, -1, 0], [1, -1, 0], [0, 1, 0]]]), hit, pts, nrm, dep)
    return {"box_box(NaN centre)": list(box_box(nan, np.eye(3), half, np.zeros(3), np.eye(3), half)),
            "sphere_sphere(NaN centre)": list(sphere_sphere(nan, 1.0, np.zeros(3), 1.0)),
            "sphere_box(NaN centre)": list(sphere_box(nan, 1.0, np.zeros(3), np.eye(3), half)),
            "capsule_triangles(NaN end point)": {"hit": int(hit[0]), "normal": nrm[0].tolist(),
                                                 "depth": float(dep[0])}}


# ---- the stable manifold's own goals ---------------------------------------------------

def _quad_area(P: np.ndarray) -> float:
    """Area of the convex hull of up to four points in a plane (x, y)."""
    if len(P) < 3:
        return 0.0
    c = P.mean(axis=0)
    Q = P[np.argsort(np.arctan2(P[:, 1] - c[1], P[:, 0] - c[0]))]
    x, y = Q[:, 0], Q[:, 1]
    return 0.5 * abs(float(np.dot(x, np.roll(y, -1)) - np.dot(np.roll(x, -1), y)))


def stable_reduction(rng: np.random.Generator, n: int, tilt: float) -> dict[str, Any]:
    """B yawed at random on A's top face, tilted by up to `tilt`: the kept
    area against the best area any four candidates of the clip give, and
    whether the deepest candidate is kept. Candidates come from the
    reference's reduction step (the same doubles as the native call)."""
    from itertools import combinations

    seen: list[tuple] = []
    original = collide._choose

    def spy(x, y, dep, m, tie, keep):  # type: ignore[no-untyped-def]
        seen.append((list(x[:m]), list(y[:m]), list(dep[:m])))
        return original(x, y, dep, m, tie, keep)

    ratios, dropped, reduced = [], 0, 0
    collide._choose = spy
    try:
        for _ in range(n):
            yaw = rng.uniform(-np.pi, np.pi)
            axis = rng.uniform(0.0, np.pi)
            Rb = turn_about_z(yaw) @ turn_about_z(axis) @ turn_about_x(rng.uniform(-tilt, tilt)) \
                @ turn_about_z(-axis)
            cb = np.array([rng.uniform(-0.2, 0.2), rng.uniform(-0.2, 0.2),
                           1.0 - rng.uniform(1e-3, 1e-2)])
            seen.clear()
            half = np.full(3, 0.5)
            got = box_box_stable(np.zeros(3), np.eye(3), half, cb, Rb, half)
            ref = collide.box_box_stable(np.zeros(3), np.eye(3), half, cb, Rb, half)
            assert got == ref
            if not seen or len(seen[0][0]) <= 4 or got[5] != 2:
                continue
            reduced += 1
            x, y, dep = (np.array(v) for v in seen[0])
            P = np.stack([x, y], axis=1)
            best = max(_quad_area(P[list(q)]) for q in combinations(range(len(P)), 4))
            kept = np.array([[p[0], p[1]] for p in got[2]])
            ratios.append(_quad_area(kept) / best)
            tie = collide.STABLE_DEEPEST_TIE * 0.5
            if max(got[3]) < dep.max() - tie:
                dropped += 1
    finally:
        collide._choose = original
    r = np.array(ratios)
    return {"tilt_rad": tilt, "poses": n, "reduced": reduced,
            "area_ratio_min": float(r.min()) if r.size else None,
            "below_0.95": int((r < 0.95).sum()), "deepest_dropped": dropped}


def turn_about_z(a: float) -> np.ndarray:
    c, s_ = math.cos(a), math.sin(a)
    return np.array([[c, -s_, 0.0], [s_, c, 0.0], [0.0, 0.0, 1.0]])


def turn_about_x(a: float) -> np.ndarray:
    c, s_ = math.cos(a), math.sin(a)
    return np.array([[1.0, 0.0, 0.0], [0.0, c, -s_], [0.0, s_, c]])


def stable_resting(rng: np.random.Generator, frames: int, noise: float = 1e-6) -> dict[str, Any]:
    """A resting 5-stack of unit cubes on a floor box (yaws of +-0.05 rad,
    offsets of +-5 mm, 1 mm deep), every pose disturbed anew each frame by
    `noise` rad and `noise` m: whether every normal is bitwise a signed column
    of its reference box, and the share of feature ids unchanged from the
    frame before."""
    from ravo_physics import box_box_stable_batch

    m = 6
    base_c = np.zeros((m, 3))
    base_R = np.tile(np.eye(3), (m, 1, 1))
    h = np.full((m, 3), 0.5)
    h[0] = (20.0, 20.0, 0.5)
    base_c[0] = (0.0, 0.0, -0.5)
    for i in range(1, m):
        base_c[i] = (rng.uniform(-5e-3, 5e-3), rng.uniform(-5e-3, 5e-3), 0.5 + (i - 1) * 0.999 - 1e-3)
        base_R[i] = turn_about_z(rng.uniform(-0.05, 0.05))
    pairs = np.array([[i, i + 1] for i in range(m - 1)], np.int32)
    k = len(pairs)
    prev = None
    same = total = not_column = 0
    for _ in range(frames):
        R = np.stack([turn(rng, noise) @ base_R[i] for i in range(m)])
        c = base_c + rng.uniform(-noise, noise, (m, 3))
        counts = np.zeros(k, np.int32)
        normals, pts, deps = np.zeros((k, 3)), np.zeros((k, 4, 3)), np.zeros((k, 4))
        feats, info = np.zeros((k, 4), np.int32), np.zeros(k, np.int32)
        box_box_stable_batch(c, R, h, c, R, h, counts, normals, pts, deps, features=feats,
                             info=info, pairs=pairs)
        for q in range(k):
            a, b = pairs[q]
            if info[q] >= 6 or counts[q] == 0:
                not_column += 1
                continue
            col = (R[a] if info[q] < 3 else R[b])[:, info[q] % 3]
            if not (normals[q].tobytes() in (col.tobytes(), (-col).tobytes())):
                not_column += 1
        ids = [set(feats[q, :counts[q]].tolist()) for q in range(k)]
        if prev is not None:
            for q in range(k):
                total += len(ids[q])
                same += len(ids[q] & prev[q])
        prev = ids
    return {"frames": frames, "noise": noise, "pairs": k, "normal_not_a_column": not_column,
            "ids_unchanged": same / total if total else None}


# ---- report ------------------------------------------------------------------------

def fmt(x: float | None) -> str:
    if x is None:
        return "-"
    if x == 0:
        return "0"
    return f"{x:.2g}" if abs(x) < 1e-3 or abs(x) >= 1e4 else f"{x:.3g}"


def triple(s: dict[str, float] | None) -> str:
    return "-" if s is None else " / ".join(fmt(s[k]) for k in ("median", "p99", "max"))


def compact(report: dict[str, Any]) -> str:
    """The short tables (this library's figures, the others' depth error beside them)."""
    lines = ["| function | category | cases | flag diff | normal angle ° max | depth error p99 / max "
             "| points outside both (max) | others' depth error max: coal / fcl / MuJoCo / pybullet |",
             "|" + "---|" * 8]
    for fn, cats in report["table"].items():
        for cat, impls in cats.items():
            r = impls["ravo"]
            a, e, o = r["normal_angle_deg"], r["depth_error"], r["outside_both"]
            peers = " / ".join(fmt(impls[k]["depth_error"]["max"]) if k in impls and impls[k]["depth_error"]
                               else "-" for k in ("coal", "fcl", "mujoco", "pybullet"))
            depth = "-" if e is None else f"{fmt(e['p99'])} / {fmt(e['max'])}"
            if r["shallower"]:
                depth += f"; {r['shallower']}/{r['contacts']} shallower"
            if r.get("deepest_dropped"):
                depth += f", deepest dropped in {r['deepest_dropped']}"
            outside = "-" if o is None else f"{r['points_outside_1e-9']}/{r['points']} ({fmt(o['max'])})"
            lines.append(f"| `{fn}` | {cat} | {r['cases']} | {r['flag_disagreements']} "
                         f"| {fmt(a['max']) if a else '-'} | {depth} | {outside} | {peers} |")
    rows = {(r["model"], r["size"], r["noise"]): r for r in report["resting_stack"] if r["impl"] == "ravo"}
    sizes = sorted({k[1] for k in rows})
    lines += ["", "| noise (rad) | edge axis chosen, turned / drift (size 1) | "
              + " | ".join(f"depth error max, size {fmt(z)}: turned / drift" for z in sizes) + " |",
              "|" + "---|" * (2 + len(sizes))]
    for noise in NOISE_LEVELS:
        t, d = rows[("turned", sizes[0], noise)], rows[("drift", sizes[0], noise)]
        cells = [f"{t['edge_axis']} / {d['edge_axis']} of {t['cases']}"]
        for z in sizes:
            cells.append(" / ".join(fmt(rows[(m, z, noise)]["depth_error"]["max"]) for m in ("turned", "drift")))
        lines.append(f"| {fmt(noise)} | " + " | ".join(cells) + " |")
    lines += ["", "Stable manifold (`box_box_stable`, margin 0), the same cases:", "",
              "| category | normal angle ° max | depth error p99 / max | shallower | "
              "points outside both (max) | mean count |", "|" + "---|" * 6]
    for cat, impls in report["table"].get("box_box", {}).items():
        r = impls.get("ravo_stable")
        if r is None:
            continue
        a, e, o = r["normal_angle_deg"], r["depth_error"], r["outside_both"]
        lines.append(f"| {cat} | {fmt(a['max']) if a else '-'} "
                     f"| {'-' if e is None else fmt(e['p99']) + ' / ' + fmt(e['max'])} "
                     f"| {r['shallower']}/{r['contacts']} "
                     f"| {'-' if o is None else str(r['points_outside_1e-9']) + '/' + str(r['points'])} "
                     f"({'-' if o is None else fmt(o['max'])}) | {fmt(r['mean_count'])} |")
    stable_rows = {(r["model"], r["size"], r["noise"]): r for r in report["resting_stack"]
                   if r["impl"] == "ravo_stable"}
    if stable_rows:
        lines += ["", "| noise (rad) | stable: edge axis chosen, turned / drift (size 1) | "
                  "stable: depth error max, size 1: turned / drift |", "|---|---|---|"]
        for noise in NOISE_LEVELS:
            t, d = stable_rows[("turned", sizes[0], noise)], stable_rows[("drift", sizes[0], noise)]
            lines.append(f"| {fmt(noise)} | {t['edge_axis']} / {d['edge_axis']} of {t['cases']} | "
                         + " / ".join(fmt(x["depth_error"]["max"]) for x in (t, d)) + " |")
    lines += ["", "| scale s | capsule 0.1 s deep on a triangle of side 2 s | capsule of axis s over a "
              "triangle's apex | cube of side s tilted 0.01 rad, 0.002 s deep: count | spheres of radius s, "
              "centres 1e-3 s apart: normal |", "|" + "---|" * 5]

    def capsule(hit: int, err: float | None) -> str:
        return f"hit, depth error {fmt(err)} (relative)" if hit else "no hit"

    for u in report["units"]:
        lines.append(f"| {fmt(u['scale'])} | {capsule(u['capsule_hit'], u['capsule_depth_rel_error'])} "
                     f"| {capsule(u['short_capsule_hit'], u['short_capsule_depth_error_per_size'])} "
                     f"| {u['tilted_cube_count']} | {tuple(u['sphere_normal'])} |")
    return "\n".join(lines) + "\n"


def markdown(report: dict[str, Any]) -> str:
    lines = ["| function | category | impl | cases | flag diff | normal angle ° (med / p99 / max) "
             "| depth error (med / p99 / max) | shallower | off surface p99 / max | outside both max (points > 1e-9) "
             "| mean count |", "|" + "---|" * 11]
    for fn, cats in report["table"].items():
        for cat, impls in cats.items():
            for impl, r in impls.items():
                off = r["off_surface"]
                out = r["outside_both"]
                extra = f", deepest dropped {r['deepest_dropped']}" if r.get("deepest_dropped") else ""
                lines.append(
                    f"| {fn} | {cat} | {impl} | {r['cases']} | {r['flag_disagreements']} "
                    f"| {triple(r['normal_angle_deg'])} | {triple(r['depth_error'])} "
                    f"| {r['shallower']}/{r['contacts']}{extra} "
                    f"| {'-' if off is None else fmt(off['p99']) + ' / ' + fmt(off['max'])} "
                    f"| {'-' if out is None else fmt(out['max'])} ({r['points_outside_1e-9']}/{r['points']}) "
                    f"| {fmt(r['mean_count'])} |")
    lines += ["", "Resting stack (a cube 1% of its size deep on an equal cube, both rotations disturbed):", "",
              "| noise model | size | noise | impl | edge axis | mean count | depth error max | normal angle ° max |",
              "|---|---|---|---|---|---|---|---|"]
    for r in report["resting_stack"]:
        edge = f"{r['edge_axis']}/{r['cases']}" if "edge_axis" in r else "-"
        ang = r["normal_angle_deg"]
        lines.append(f"| {r['model']} | {fmt(r['size'])} | {fmt(r['noise'])} | {r['impl']} | {edge} "
                     f"| {fmt(r['mean_count'])} "
                     f"| {fmt(r['depth_error']['max'] if r['depth_error'] else None)} "
                     f"| {fmt(ang['max'] if ang else None)} |")
    return "\n".join(lines) + "\n"


def chart(report: dict[str, Any], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    colours = {"ravo": "tab:blue", "ravo_stable": "tab:cyan", "coal": "tab:orange",
               "coal_patch": "tab:red", "fcl": "tab:green", "pybullet": "tab:brown",
               "mujoco": "tab:purple"}
    markers = {"ravo": "o", "ravo_stable": "D", "coal": "s", "coal_patch": "x", "fcl": "^",
               "mujoco": "v", "pybullet": "d"}  # lines may coincide
    fns = list(report["table"])
    # One panel per function and one for the resting stack, three to a row.
    rows = (len(fns) + 1 + 2) // 3
    fig, axes = plt.subplots(rows, 3, figsize=(19, 5.5 * rows))
    for ax, fn in zip(axes.ravel(), fns):
        cats = list(report["table"][fn])
        width = 0.8 / len(IMPLS)
        for j, impl in enumerate(IMPLS):
            ys = []
            for cat in cats:
                r = report["table"][fn][cat].get(impl)
                e = r and r["depth_error"]
                ys.append(max(e["p99"], 1e-18) if e else np.nan)
            ax.bar(np.arange(len(cats)) + (j - len(IMPLS) / 2 + 0.5) * width, ys, width,
                   color=colours[impl], label=impl)
        ax.set_yscale("log")
        ax.set_xticks(np.arange(len(cats)))
        ax.set_xticklabels(cats, rotation=25, ha="right", fontsize=8)
        ax.set_title(f"{fn}: depth error p99 (floor 1e-18)")
        ax.legend(fontsize=7)
    ax = axes.ravel()[len(fns)]
    for impl in IMPLS:
        for size, style in zip(SIZES, ("-", "--")):
            rows = [r for r in report["resting_stack"]
                    if r["impl"] == impl and r["size"] == size and r["model"] == "turned"]
            if not rows:
                continue
            xs = [max(r["noise"], 1e-17) for r in rows]
            ys = [max(r["depth_error"]["max"], 1e-18) if r["depth_error"] else np.nan for r in rows]
            ax.plot(xs, ys, style, marker=markers[impl], fillstyle="none", color=colours[impl],
                    label=f"{impl}, size {fmt(size)}")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("rotation noise (rad); 0 drawn at 1e-17")
    ax.set_title("resting stack, turned: depth error max (floor 1e-18)")
    ax.legend(fontsize=7)
    ax = axes.ravel()[len(fns) + 1]
    for model, colour in (("turned", "tab:blue"), ("drift", "tab:cyan")):
        for size, style in zip(SIZES, ("-", "--")):
            rows = [r for r in report["resting_stack"]
                    if r["impl"] == "ravo" and r["size"] == size and r["model"] == model]
            ax.plot([max(r["noise"], 1e-17) for r in rows], [r["edge_axis"] / r["cases"] for r in rows], style,
                    marker="o", color=colour, label=f"ravo, {model}, size {fmt(size)}")
    ax.set_xscale("log")
    ax.set_ylim(-0.05, 1.05)
    ax.set_xlabel("rotation noise (rad); 0 drawn at 1e-17")
    ax.set_title("resting stack: share of pairs given an edge-axis normal")
    ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def summary(report: dict[str, Any]) -> str:
    out = []
    for fn, cats in report["table"].items():
        for cat, impls in cats.items():
            r = impls["ravo"]
            e, a = r["depth_error"], r["normal_angle_deg"]
            out.append(f"{fn:18s} {cat:34s} cases {r['cases']:5d}  flag diff {r['flag_disagreements']:3d}  "
                       f"depth err max {fmt(e['max'] if e else None):>8s}  "
                       f"angle max {fmt(a['max'] if a else None):>8s}°  "
                       f"outside both {r['points_outside_1e-9']}/{r['points']}")
    for cat, impls in report["table"].get("box_box", {}).items():
        r = impls.get("ravo_stable")
        if r is not None:
            e, a = r["depth_error"], r["normal_angle_deg"]
            out.append(f"box_box_stable     {cat:34s} cases {r['cases']:5d}  flag diff "
                       f"{r['flag_disagreements']:3d}  depth err max {fmt(e['max'] if e else None):>8s}  "
                       f"angle max {fmt(a['max'] if a else None):>8s}°  "
                       f"outside both {r['points_outside_1e-9']}/{r['points']}")
    for r in report["resting_stack"]:
        if r["impl"] in ("ravo", "ravo_stable"):
            out.append(f"resting stack {r['impl']:11s} {r['model']:6s} size {fmt(r['size']):>4s} noise {fmt(r['noise']):>6s}: edge axis "
                       f"{r['edge_axis']}/{r['cases']}, depth err max {fmt(r['depth_error']['max'])}")
    for r in report.get("stable_reduction", []):
        out.append(f"stable reduction, yawed rests tilted <= {fmt(r['tilt_rad'])} rad: "
                   f"{r['reduced']}/{r['poses']} reduced, kept area / best min "
                   f"{fmt(r['area_ratio_min'])}, below 0.95 in {r['below_0.95']}, "
                   f"deepest dropped {r['deepest_dropped']}")
    if "stable_resting" in report:
        r = report["stable_resting"]
        out.append(f"stable resting 5-stack, {r['frames']} frames at {fmt(r['noise'])} rad: "
                   f"normal not a signed column in {r['normal_not_a_column']} pair-frames, "
                   f"feature ids unchanged {100 * r['ids_unchanged']:.3f} %")
    if report["skipped"]:
        out += [f"skipped {k}: {v}" for k, v in report["skipped"].items()]
    return "\n".join(out)


# ---- the exact capsule contact (accuracy_capsule_exact.py) ---------------------------

import accuracy_capsule_exact as CE  # noqa: E402


def run_capsule_exact(quick: bool, peer_n: int, skipped: dict[str, str]) -> dict[str, Any]:
    """The exact contact by category with the peers beside it, the scale
    columns, the floor and terrain studies and the timings."""
    peers: dict[str, Callable[..., Any]] = {}
    for lib in PEERS:
        if lib in skipped:
            continue
        try:
            capsule_peer(lib, np.zeros(3), np.ones(3), 0.5, np.eye(3))
        except Skipped as exc:
            skipped[lib] = str(exc)
            continue

        def peer(a: Any, b: Any, r: Any, t: Any, lib: str = lib) -> Any:
            c = capsule_peer(lib, a, b, r, t)
            return (0, (0.0, 0.0, 0.0), [], []) if c is None else (1, c.normal, c.points, c.depths)

        peers[lib] = peer
    bullet = CE.pybullet_peer()
    if bullet is not None:
        peers["pybullet"] = bullet
    else:
        skipped["pybullet"] = "pybullet is not installed"
    return CE.run(quick, peers=peers, peer_n=peer_n)


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="fewer cases: seconds")
    ap.add_argument("--cases", type=int, help="cases per generator (default 400; 60 with --quick)")
    ap.add_argument("--peer-cases", type=int,
                    help="capsule cases per category given to the peers (default 150; 30 with --quick)")
    ap.add_argument("--stack-samples", type=int, help="pairs per noise level (default 200; 40 with --quick)")
    ap.add_argument("--seed", type=int, default=12)
    ap.add_argument("--out", type=Path, default=HERE / "results")
    args = ap.parse_args(argv)
    n = args.cases or (60 if args.quick else 400)
    peer_n = args.peer_cases or (30 if args.quick else 150)
    stack_n = args.stack_samples or (40 if args.quick else 200)
    rng = np.random.default_rng(args.seed)
    t0 = time.perf_counter()
    table: Table = {}
    skipped: dict[str, str] = {}
    run_boxes(rng, n, table, skipped)
    run_spheres(rng, n, table, skipped)
    run_sphere_box(rng, n, table, skipped)
    run_capsules(rng, n, peer_n, table, skipped)
    capsule_exact = run_capsule_exact(args.quick, peer_n, skipped)
    run_shapes(rng, max(n // 4, 10), peer_n, table, skipped)
    run_capsule_pairs(rng, n, peer_n, table, skipped)
    report = {
        "meta": {"quick": args.quick, "seed": args.seed, "cases_per_generator": n, "peer_capsule_cases": peer_n,
                 "stack_samples": stack_n, "python": platform.python_version(),
                 "versions": {d: version_of(d) for d in ("ravo_physics", "coal", "python-fcl", "mujoco", "numpy")},
                 "longdouble_eps": float(np.finfo(np.longdouble).eps),
                 "date": _dt.datetime.now(_dt.timezone.utc).isoformat(timespec="seconds")},
        "table": {fn: {cat: {impl: t.row() for impl, t in impls.items()} for cat, impls in cats.items()}
                  for fn, cats in table.items()},
        "resting_stack": resting_stack(rng, stack_n, skipped),
        "stable_reduction": [stable_reduction(rng, 200 if args.quick else 1000, t)
                             for t in (1e-6, 0.02)],
        "stable_resting": stable_resting(rng, 1000 if args.quick else 10000),
        "units": units_sweep(),
        "non_finite": non_finite(),
        "capsule_exact": capsule_exact,
        "skipped": skipped,
    }
    report["meta"]["seconds"] = round(time.perf_counter() - t0, 1)
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "accuracy.json").write_text(
        json.dumps(_strict_json(report), indent=1, allow_nan=False))
    (args.out / "accuracy.md").write_text(compact(report) + "\n" + markdown(report) + "\n"
                                          + CE.text(capsule_exact) + "\n")
    chart(report, args.out / "accuracy.png")
    print(summary(report))
    print(CE.text(capsule_exact))
    print(f"wrote {args.out / 'accuracy.json'}, accuracy.md and accuracy.png in {report['meta']['seconds']} s")
    return 0


def _strict_json(x: Any) -> Any:
    """The report with NaN and infinities as null, which strict JSON readers accept."""
    if isinstance(x, dict):
        return {k: _strict_json(v) for k, v in x.items()}
    if isinstance(x, (list, tuple)):
        return [_strict_json(v) for v in x]
    if isinstance(x, (float, np.floating)):
        return float(x) if math.isfinite(x) else None
    if isinstance(x, np.integer):
        return int(x)
    return x


if __name__ == "__main__":
    raise SystemExit(main())
