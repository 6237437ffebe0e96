"""A whole frame of a scene of boxes: poses in, contacts out, every stage timed.

The scene: N boxes 0.2 to 1 in size (edge lengths drawn uniformly per axis)
at random orientations, centred on a cubic lattice of spacing 0.75 with a
uniform jitter of +-0.1 per axis: about 4.5 contacts per box. A frame is
poses -> bounding boxes -> broad phase -> narrow phase -> contacts in NumPy
arrays, with the poses unchanged between frames (a coherent scene: every
library may keep what it knows between frames, and each does). With
--motion A the whole-frame table moves every centre before each round, on a
closed path of amplitude A (a sixteenth of a period per round, so a step of
up to 0.39 A), the same poses for every library; the broad phase's kept
leaf pairs then hold only while the leaves stay inside their grown boxes.

Every implementation runs the same scene, frames timed interleaved in one
process (one frame of each per round, in a new seeded order each round),
median over the rounds.
Columns (milliseconds per frame):

  ravo frame      frame_boxes with a BroadPhase kept between frames, 1 thread:
                  bounds, broad phase (tree refit + query), box_box on every
                  overlapping pair, touching pairs packed into arrays
  ravo frame xT   the same on T threads (--threads takes several T)
  old ravo        cKDTree.query_pairs (radius: twice the largest half-diagonal
                  of a box), box_box_batch on the candidates, contacts read out
                  with masks (the README's example before the native broad phase)
  mujoco          geom poses written, mj_collision, contacts copied out of
                  d.contact into arrays (frame, pos, dist, geom)
  pybullet        resetBasePositionAndOrientation per body (Python loop),
                  performCollisionDetection, getContactPoints copied into arrays
  coal / fcl      setTransform per object (Python loop), the dynamic AABB tree
                  manager's update and collide, contacts copied into arrays

Stages of the ravo frame, timed as separate calls on the same data (on 1
thread, then again on each T of --threads): aabb
(aabb_boxes), broad (BroadPhase.pairs: refit + query + order), narrow
(box_box_packed on those pairs: narrow phase and packing in one pass). The
broad phase is also compared with cKDTree.query_pairs followed by the NumPy
filter that keeps the pairs whose bounding boxes overlap (the same set; the
radius is twice the largest half-diagonal of a bounding box).

The narrow phase on the same pairs (the broad phase's overlapping pairs,
contacts copied out into arrays by every column): box_box_packed with the
box-box search in vector lanes (the default where the processor has AVX2),
the same call with the lanes switched off (the scalar routine, same bits),
box_box_batch on those pairs (a row for every pair) with and without the
lanes, and MuJoCo
given exactly those pairs as explicit contact pairs (every geom's contype
and conaffinity 0, so its own broad phase finds nothing), poses written,
mj_collision, contacts copied out of d.contact.

The touching-pair sets are compared between libraries: ravo's pairs with at
least one contact against each peer's pairs with at least one contact of
depth >= 0 (distance <= 0), and disagreements are reported by count.

With --stages, only the split of one frame_boxes call (1 thread, and each T
of --threads when given) is printed,
read from the frame module's stage clock inside the call: bounds, the broad
phase's refit, search and order, the narrow phase with packing, and the
call's fixed cost (the call timed from Python less those stages: argument
binding, array views, releasing the lock); median of the rounds per column.

    python benchmarks/scene.py            # N = 100, 1,000, 10,000, 100,000
    python benchmarks/scene.py --quick    # N = 100 and 1,000, 3 rounds (CI)
    python benchmarks/scene.py --stages   # the split of one frame call
"""

from __future__ import annotations

import argparse
import gc
import os
import sys
import time
from typing import Any, Callable

# NumPy's BLAS threads spin between calls and take cores from the frames timed.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

import ravo_physics as rp  # noqa: E402

# ---- the scene ------------------------------------------------------------------


def rotations(rng: np.random.Generator, n: int) -> np.ndarray:
    q = rng.normal(size=(n, 4))
    q /= np.linalg.norm(q, axis=1)[:, None]
    w, x, y, z = q.T
    R = np.empty((n, 3, 3))
    R[:, 0, 0] = 1 - 2 * (y * y + z * z)
    R[:, 0, 1] = 2 * (x * y - w * z)
    R[:, 0, 2] = 2 * (x * z + w * y)
    R[:, 1, 0] = 2 * (x * y + w * z)
    R[:, 1, 1] = 1 - 2 * (x * x + z * z)
    R[:, 1, 2] = 2 * (y * z - w * x)
    R[:, 2, 0] = 2 * (x * z - w * y)
    R[:, 2, 1] = 2 * (y * z + w * x)
    R[:, 2, 2] = 1 - 2 * (x * x + y * y)
    return R


def scene(n: int, seed: int = 0, spacing: float = 0.75, jitter: float = 0.1):
    rng = np.random.default_rng(seed)
    m = max(1, int(np.ceil(n ** (1.0 / 3.0))))
    grid = np.stack(np.meshgrid(*[np.arange(m)] * 3, indexing="ij"), -1).reshape(-1, 3)[:n]
    c = np.ascontiguousarray(grid * spacing + rng.uniform(-jitter, jitter, (n, 3)))
    R = np.ascontiguousarray(rotations(rng, n))
    h = rng.uniform(0.1, 0.5, (n, 3))
    return c, R, h


def pair_set(pairs: np.ndarray) -> set[tuple[int, int]]:
    p = np.sort(np.asarray(pairs, np.int64).reshape(-1, 2), axis=1)
    return set(map(tuple, np.unique(p, axis=0).tolist()))


# ---- ravo ------------------------------------------------------------------------


class Ravo:
    def __init__(self, c, R, h, threads: int = 1):
        n = len(c)
        self.c, self.R, self.h, self.threads = c, R, h, threads
        self.cap = 8 * n + 16
        self.out_pairs = np.empty((self.cap, 2), np.int32)
        self.counts = np.empty(self.cap, np.int32)
        self.normals = np.empty((self.cap, 3))
        self.points = np.empty((self.cap, 4, 3))
        self.depths = np.empty((self.cap, 4))
        self.lo, self.hi = np.empty((n, 3)), np.empty((n, 3))
        self.candidates = np.empty((40 * n + 16, 2), np.int32)
        self.broad = rp.BroadPhase()
        self.k = 0

    def frame(self) -> int:
        n = rp.frame_boxes(self.c, self.R, self.h, self.out_pairs, self.counts, self.normals,
                           self.points, self.depths, broad=self.broad, threads=self.threads)
        assert n <= self.cap
        self.n = n
        return int(self.counts[:n].sum())

    def touching(self) -> set[tuple[int, int]]:
        return pair_set(self.out_pairs[:self.n])

    # stages, each a call of its own on the same data
    def aabb(self) -> None:
        rp.aabb_boxes(self.c, self.R, self.h, self.lo, self.hi, threads=self.threads)

    def broad_phase(self) -> int:
        self.k = self.broad.pairs(self.lo, self.hi, self.candidates, threads=self.threads)
        assert self.k <= len(self.candidates)
        return self.k

    def narrow(self) -> int:
        return rp.box_box_packed(self.c, self.R, self.h, self.c, self.R, self.h,
                                 self.out_pairs, self.counts, self.normals, self.points,
                                 self.depths, pairs=self.candidates[:self.k],
                                 threads=self.threads)


class OldRavo:
    """k-d tree candidates, the batch call, contacts read out with masks."""

    def __init__(self, c, R, h):
        from scipy.spatial import cKDTree  # noqa: F401  (fails early without SciPy)

        self.c, self.R, self.h = c, R, h
        self.radius = 2.0 * float(np.linalg.norm(h, axis=1).max())
        self.cap = 0

    def candidates(self) -> np.ndarray:
        from scipy.spatial import cKDTree

        return cKDTree(self.c).query_pairs(self.radius, output_type="ndarray")

    def frame(self) -> int:
        pairs = self.candidates()
        k = len(pairs)
        if k > self.cap:
            self.cap = 2 * k
            self.counts = np.empty(self.cap, np.int32)
            self.normals = np.empty((self.cap, 3))
            self.points = np.empty((self.cap, 4, 3))
            self.depths = np.empty((self.cap, 4))
        total = rp.box_box_batch(self.c, self.R, self.h, self.c, self.R, self.h, self.counts,
                                 self.normals, self.points, self.depths, pairs=pairs)
        counts = self.counts[:k]
        slot = np.arange(4) < counts[:, None]
        self.kept = (self.points[:k][slot], self.depths[:k][slot],
                     np.repeat(self.normals[:k], counts, axis=0), np.repeat(pairs, counts, axis=0))
        return int(total)


def kd_filtered(c, lo, hi, radius) -> np.ndarray:
    """cKDTree.query_pairs, then the candidates whose bounding boxes overlap."""
    from scipy.spatial import cKDTree

    p = cKDTree(c).query_pairs(radius, output_type="ndarray")
    i, j = p[:, 0], p[:, 1]
    keep = np.all((lo[i] <= hi[j]) & (lo[j] <= hi[i]), axis=1)
    return p[keep]


# ---- peers -----------------------------------------------------------------------


def quat_wxyz(R: np.ndarray) -> np.ndarray:
    """Unit quaternions (w, x, y, z) of rotation matrices (N, 3, 3)."""
    from scipy.spatial.transform import Rotation

    xyzw = Rotation.from_matrix(R).as_quat()
    return np.concatenate([xyzw[:, 3:], xyzw[:, :3]], axis=1)


class Mujoco:
    """MuJoCo's collision pass; with `pairs`, its narrow phase alone on those
    pairs: explicit contact pairs, every geom's contype and conaffinity 0 so
    that its own broad phase adds none."""

    def __init__(self, c, R, h, pairs: np.ndarray | None = None):
        import mujoco

        self.mj = mujoco
        only = ' contype="0" conaffinity="0"' if pairs is not None else ""
        geoms = "".join(
            f'<body><freejoint/><geom name="g{i}" type="box" size="{a!r} {b!r} {z!r}"{only}/></body>'
            for i, (a, b, z) in enumerate(h.tolist()))
        # Its broad phase takes about 2 N^2 bytes of its arena, beside the rest,
        # even when it finds nothing.
        n = len(c)
        mem, contact = 64 + 6 * n * n // 1_000_000, ""
        if pairs is not None:
            mem += len(pairs) // 2000
            contact = "<contact>" + "".join(f'<pair geom1="g{i}" geom2="g{j}"/>'
                                            for i, j in pairs.tolist()) + "</contact>"
        xml = (f'<mujoco><size memory="{mem}M"/><option><flag gravity="disable"/></option>'
               f"<worldbody>{geoms}</worldbody>{contact}</mujoco>")
        t0 = time.perf_counter()
        self.m = mujoco.MjModel.from_xml_string(xml)
        self.d = mujoco.MjData(self.m)
        self.compile_s = time.perf_counter() - t0
        self.c, self.R9 = c, R.reshape(-1, 9)

    def frame(self) -> int:
        d = self.d
        d.geom_xpos[:] = self.c
        d.geom_xmat[:] = self.R9
        d.xpos[1:] = self.c
        d.xmat[1:] = self.R9
        self.mj.mj_collision(self.m, d)
        ct = d.contact
        self.kept = (ct.frame[:, :3].copy(), ct.pos.copy(), ct.dist.copy(), ct.geom.copy())
        return int(d.ncon)

    def touching(self) -> set[tuple[int, int]]:
        dist, geom = self.kept[2], self.kept[3]
        return pair_set(geom[dist <= 0.0])


class Pybullet:
    def __init__(self, c, R, h):
        import pybullet as p

        self.p = p
        self.cid = p.connect(p.DIRECT)
        p.setPhysicsEngineParameter(contactBreakingThreshold=0.0, physicsClientId=self.cid)
        q = quat_wxyz(R)
        self.xyzw = np.concatenate([q[:, 1:], q[:, :1]], axis=1).tolist()
        self.c = c
        self.pos = c.tolist()
        self.ids = []
        for k in range(len(c)):
            shape = p.createCollisionShape(p.GEOM_BOX, halfExtents=h[k].tolist(),
                                           physicsClientId=self.cid)
            self.ids.append(p.createMultiBody(1.0, shape, -1, self.pos[k], self.xyzw[k],
                                              physicsClientId=self.cid))
        self.index = {b: k for k, b in enumerate(self.ids)}

    def moved(self) -> None:
        """Takes the centres again after the scene moved (Python lists, untimed)."""
        self.pos = self.c.tolist()

    def frame(self) -> int:
        p, cid = self.p, self.cid
        reset = p.resetBasePositionAndOrientation
        for b, pos, q in zip(self.ids, self.pos, self.xyzw):
            reset(b, pos, q, physicsClientId=cid)
        p.performCollisionDetection(physicsClientId=cid)
        pts = p.getContactPoints(physicsClientId=cid)
        if pts:
            a = np.array([(x[1], x[2], x[8]) for x in pts])
            self.kept = (np.array([x[5] for x in pts]), np.array([x[7] for x in pts]), a)
        else:
            self.kept = (np.zeros((0, 3)), np.zeros((0, 3)), np.zeros((0, 3)))
        return len(pts)

    def touching(self) -> set[tuple[int, int]]:
        a = self.kept[2]
        a = a[a[:, 2] <= 0.0]
        idx = np.array([[self.index[int(x)], self.index[int(y)]] for x, y in a[:, :2]],
                       np.int64).reshape(-1, 2)
        return pair_set(idx)


class FclLike:
    """python-fcl or coal: a dynamic AABB tree manager over one object per box."""

    def __init__(self, name: str, c, R, h):
        if name == "fcl":
            import fcl as lib

            self.tf = lambda Rk, ck: lib.Transform(Rk, ck)
        else:
            import coal as lib

            self.tf = lambda Rk, ck: lib.Transform3s(Rk, ck)
        self.lib, self.name = lib, name
        self.geoms = [lib.Box(*(2.0 * hk)) for hk in h]
        self.objs = [lib.CollisionObject(g, self.tf(Rk, ck)) for g, Rk, ck in zip(self.geoms, R, c)]
        self.index = {id(o): k for k, o in enumerate(self.objs)}
        self.gindex = {id(g): k for k, g in enumerate(self.geoms)}
        self.manager = lib.DynamicAABBTreeCollisionManager()
        for o in self.objs:
            self.manager.registerObject(o)
        self.manager.setup()
        self.R, self.c = list(R), list(c)

    def frame(self) -> int:
        lib = self.lib
        for o, Rk, ck in zip(self.objs, self.R, self.c):
            o.setTransform(self.tf(Rk, ck))
        self.manager.update()
        if self.name == "fcl":
            data = lib.CollisionData(request=lib.CollisionRequest(num_max_contacts=10 ** 8,
                                                                  enable_contact=True))
            self.manager.collide(data, lib.defaultCollisionCallback)
            contacts = data.result.contacts
            self.kept = (np.array([x.normal for x in contacts]).reshape(-1, 3),
                         np.array([x.pos for x in contacts]).reshape(-1, 3),
                         np.array([x.penetration_depth for x in contacts]))
            self.pairs = [(self.gindex.get(id(x.o1), -1), self.gindex.get(id(x.o2), -1))
                          for x in contacts]
        else:
            cb = lib.CollisionCallBackDefault()
            cb.data.request.num_max_contacts = 10 ** 8
            cb.data.request.enable_contact = True
            self.manager.collide(cb)
            contacts = cb.data.result.getContacts()
            self.kept = (np.array([x.normal for x in contacts]).reshape(-1, 3),
                         np.array([x.pos for x in contacts]).reshape(-1, 3),
                         np.array([x.penetration_depth for x in contacts]))
            self.pairs = [(self.gindex.get(id(x.o1), -1), self.gindex.get(id(x.o2), -1))
                          for x in contacts]
        return len(contacts)

    def touching(self) -> set[tuple[int, int]] | None:
        if any(a < 0 or b < 0 for a, b in self.pairs):
            return None  # the contacts do not name the objects in a way we can map back
        return pair_set(np.array(self.pairs, np.int64))


# ---- timing --------------------------------------------------------------------------


def interleaved(funcs: dict[str, Callable[[], Any]], rounds: int,
                advance: Callable[[int], None] | None = None) -> dict[str, float]:
    """Median seconds per call of each function, one call of each per round;
    advance(round), when given, moves the scene before each round, untimed.
    Each round runs the functions in a new seeded order, so that none always
    follows the same one (or the scene's move): what ran just before a call
    changes its time through the caches and the branch predictor."""
    times: dict[str, list[float]] = {k: [] for k in funcs}
    for f in funcs.values():
        f()  # warm
    items = list(funcs.items())
    order = np.random.default_rng(12345)
    gc.disable()
    try:
        for r in range(rounds):
            if advance is not None:
                advance(r)
            for i in order.permutation(len(items)):
                k, f = items[i]
                t = time.perf_counter()
                f()
                times[k].append(time.perf_counter() - t)
    finally:
        gc.enable()
    return {k: float(np.median(v)) for k, v in times.items()}


STAGES = ("bounds", "refit", "search", "order", "narrow")


def stage_split(sizes: list[int], rounds: int, threads: list[int]) -> None:
    """Prints the stages of a frame_boxes call on T threads, from the stage clock."""
    fn = rp._frame_native
    print("\nstages of one frame_boxes call, ms (wall time of each stage), median of each "
          f"column over {rounds} frames; fixed = the call timed from Python less its stages")
    print(f"{'N':>8} {'T':>3} " + " ".join(f"{x:>8}" for x in (*STAGES, "fixed", "frame"))
          + f" {'not narrow':>11}")
    before = fn._stage_clock(True)
    try:
        for n, T in ((n, T) for n in sizes for T in threads):
            rv = Ravo(*scene(n), T)
            rv.frame()
            args = (rv.c, rv.R, rv.h, rv.out_pairs, rv.counts, rv.normals, rv.points, rv.depths)
            broad, frame = rv.broad, rp.frame_boxes
            rows: dict[str, list[float]] = {k: [] for k in (*STAGES, "fixed", "frame")}
            gc.disable()
            try:
                for _ in range(rounds):
                    t = time.perf_counter()
                    frame(*args, broad=broad, threads=T)
                    t = time.perf_counter() - t
                    st = fn._stage_times()
                    for k in STAGES:
                        rows[k].append(st[k])
                    rows["fixed"].append(t - sum(st.values()))
                    rows["frame"].append(t)
            finally:
                gc.enable()
            med = {k: float(np.median(v)) for k, v in rows.items()}
            share = 1.0 - med["narrow"] / med["frame"]
            print(f"{n:>8,} {T:>3} " + " ".join(f"{ms(med[k]):>8}" for k in rows)
                  + f" {share:>10.0%}")
    finally:
        fn._stage_clock(before)


def ms(x: float | None) -> str:
    return "—" if x is None else (f"{x * 1e3:.3f}" if x < 0.01 else f"{x * 1e3:.2f}")


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="N = 100 and 1,000, 3 rounds")
    ap.add_argument("--sizes", type=int, nargs="*", default=None)
    ap.add_argument("--rounds", type=int, default=None)
    ap.add_argument("--threads", type=int, nargs="+", default=None,
                    help="thread counts of the multi-threaded columns (default: up to 4)")
    ap.add_argument("--mujoco-max", type=int, default=10_000,
                    help="largest N MuJoCo compiles for (it takes long beyond)")
    ap.add_argument("--peers-max", type=int, default=10_000,
                    help="largest N for pybullet, coal and python-fcl (Python loops)")
    ap.add_argument("--no-peers", action="store_true")
    ap.add_argument("--motion", type=float, default=0.0,
                    help="whole-frame table only: every box centre moves on a closed path of "
                         "this amplitude, a new pose each round (0: the poses stay)")
    ap.add_argument("--stages", action="store_true",
                    help="only the stage split of one frame call, from the stage clock")
    ap.add_argument("--mujoco-pairs-max", type=int, default=10_000,
                    help="largest N of MuJoCo's narrow phase on the same pairs (a model of its own)")
    args = ap.parse_args(argv)
    sizes = args.sizes or ([100, 1000] if args.quick else [100, 1000, 10_000, 100_000])
    rounds = args.rounds or (3 if args.quick else 9)
    Ts = [t for t in dict.fromkeys(args.threads or [min(4, os.cpu_count() or 1)]) if t > 1]
    if args.stages:
        stage_split(args.sizes or [100, 1000, 10_000], args.rounds or 201,
                    [1, *Ts] if args.threads else [1])
        return 0

    print(f"scene: boxes 0.2-1 in size, random orientations, jittered lattice; "
          f"median of {rounds} interleaved frames; ms per frame"
          + (f"; centres moving, amplitude {args.motion}" if args.motion else "; poses unchanged"))
    frame_rows, stage_rows, agree_rows, narrow_rows = [], [], [], []
    thread_rows: list[tuple[int, int, dict[str, float], dict[str, float]]] = []
    for n in sizes:
        c, R, h = scene(n)
        impls: dict[str, Any] = {"ravo frame": Ravo(c, R, h, 1)}
        for T in Ts:
            impls[f"ravo frame x{T}"] = Ravo(c, R, h, T)
        notes: list[str] = []
        try:
            impls["old ravo"] = OldRavo(c, R, h)
        except ImportError:
            notes.append("old ravo: SciPy missing")
        if not args.no_peers:
            peers: list[tuple[str, Callable[[], Any], int]] = [
                ("mujoco", lambda: Mujoco(c, R, h), args.mujoco_max),
                ("pybullet", lambda: Pybullet(c, R, h), args.peers_max),
                ("coal", lambda: FclLike("coal", c, R, h), args.peers_max),
                ("fcl", lambda: FclLike("fcl", c, R, h), args.peers_max),
            ]
            for name, make, limit in peers:
                if n > limit:
                    notes.append(f"{name}: not run above N = {limit:,}")
                    continue
                try:
                    impls[name] = make()
                except ImportError as exc:
                    notes.append(f"{name}: not installed ({exc.name})")
            if "mujoco" in impls:
                notes.append(f"mujoco model compiled in {impls['mujoco'].compile_s:.2f} s")
        rnd = rounds if n <= 10_000 else max(3, rounds // 3)
        c0 = c.copy()
        phase = np.random.default_rng(1).uniform(0.0, 2.0 * np.pi, c.shape)

        def advance(r: int) -> None:
            # every centre on its own closed path of amplitude --motion, a
            # sixteenth of a period per round; every library reads these poses
            c[:] = c0 + args.motion * np.sin(phase + (2.0 * np.pi / 16.0) * (r + 1))
            for v in impls.values():
                if hasattr(v, "moved"):
                    v.moved()

        t = interleaved({k: v.frame for k, v in impls.items()}, rnd,
                        advance if args.motion else None)
        if args.motion:
            c[:] = c0
            for v in impls.values():
                if hasattr(v, "moved"):
                    v.moved()
        contacts = {k: v.frame() for k, v in impls.items()}
        frame_rows.append((n, t, contacts, notes))

        # stages of the ravo frame
        rv = impls["ravo frame"]
        rv.aabb()
        rv.broad_phase()
        # Overlapping bounding boxes have centres at most the sum of their
        # half-diagonals apart: this radius finds every overlapping pair.
        kd_radius = 2.0 * float(np.linalg.norm(0.5 * (rv.hi - rv.lo), axis=1).max())
        stage_fns = {"aabb": rv.aabb, "broad": rv.broad_phase, "narrow+pack": rv.narrow,
                     "frame": rv.frame}
        if "old ravo" in impls:
            stage_fns["kd+filter"] = lambda: kd_filtered(c, rv.lo, rv.hi, kd_radius)
        st = interleaved(stage_fns, rnd)
        k = rv.broad_phase()
        same = None
        if "old ravo" in impls:
            same = pair_set(kd_filtered(c, rv.lo, rv.hi, kd_radius)) == pair_set(rv.candidates[:k])
        stage_rows.append((n, st, k, rv.narrow(), same))
        for T in Ts:
            rt = impls[f"ravo frame x{T}"]
            rt.aabb()
            rt.broad_phase()
            tst = interleaved({"aabb": rt.aabb, "broad": rt.broad_phase, "narrow+pack": rt.narrow,
                               "frame": rt.frame}, rnd)
            thread_rows.append((n, T, tst, st))

        # the narrow phase on the same pairs
        pairs = np.ascontiguousarray(rv.candidates[:k])
        lanes_here = rp._frame_native._box_lanes(None)

        def scalar_packed() -> int:
            before = rp._frame_native._box_lanes(False)
            try:
                return rv.narrow()
            finally:
                rp._frame_native._box_lanes(before)

        counts_b = np.empty(k, np.int32)
        normals_b, points_b, depths_b = np.empty((k, 3)), np.empty((k, 4, 3)), np.empty((k, 4))

        def batch(lanes: bool) -> int:
            before = rp._batch_native._box_lanes(lanes)
            try:
                rp.box_box_batch(c, R, h, c, R, h, counts_b, normals_b, points_b, depths_b,
                                 pairs=pairs)
                return int(np.count_nonzero(counts_b))
            finally:
                rp._batch_native._box_lanes(before)

        narrow_fns: dict[str, Callable[[], Any]] = {
            "packed": rv.narrow, "packed scalar": scalar_packed,
            "batch": lambda: batch(True), "batch scalar": lambda: batch(False)}
        mj_note = ""
        if not args.no_peers and n <= args.mujoco_pairs_max:
            try:
                mp = Mujoco(c, R, h, pairs)
                narrow_fns["mujoco"] = mp.frame
                mj_note = f"mujoco pair model compiled in {mp.compile_s:.2f} s"
            except ImportError:
                mj_note = "mujoco: not installed"
        nt = interleaved(narrow_fns, rnd)
        touched = {name: f() for name, f in narrow_fns.items()}
        narrow_rows.append((n, k, nt, touched, lanes_here, mj_note))

        # touching-pair sets
        rv.frame()
        mine = rv.touching()
        for name in ("mujoco", "pybullet", "coal", "fcl"):
            if name in impls:
                theirs = impls[name].touching()
                agree_rows.append((n, name, len(mine), None if theirs is None else
                                   (len(theirs), len(mine - theirs), len(theirs - mine))))

    names = sorted({k for _, t, _, _ in frame_rows for k in t},
                   key=lambda s: ["ravo frame", *[f"ravo frame x{T}" for T in Ts], "old ravo",
                                  "mujoco", "pybullet", "coal", "fcl"].index(s))
    print("\nwhole frame, ms (contacts in the last frame in brackets)")
    ravos = [k for k in names if k.startswith("ravo frame")]
    print(f"{'N':>8} " + " ".join(f"{k:>16}" for k in names) + "   mujoco ÷ "
          + ", ".join(k[len("ravo "):] for k in ravos))
    for n, t, contacts, notes in frame_rows:
        cells = [f"{ms(t.get(k)):>9} [{contacts[k]:>5}]" if k in t else f"{'—':>16}" for k in names]
        ratio = (", ".join(f"{t['mujoco'] / t[k]:.2f}x" for k in ravos if k in t)
                 if "mujoco" in t else "—")
        print(f"{n:>8,} " + " ".join(f"{x:>16}" for x in cells) + f"   {ratio}")
        for note in notes:
            print(f"{'':>10}{note}")

    print("\nstages of the ravo frame (1 thread), ms; broad = BroadPhase.pairs (refit + query "
          "+ order); kd+filter = cKDTree.query_pairs + NumPy bounding-box filter")
    print(f"{'N':>8} {'aabb':>8} {'broad':>8} {'narrow+pack':>12} {'frame':>8} "
          f"{'kd+filter':>10} {'kd/broad':>9} {'overlaps':>9} {'touching':>9} {'same set':>9}")
    for n, st, k, touching, same in stage_rows:
        kd = st.get("kd+filter")
        speedup = f"{kd / st['broad']:.1f}x" if kd else "—"
        print(f"{n:>8,} {ms(st['aabb']):>8} {ms(st['broad']):>8} {ms(st['narrow+pack']):>12} "
              f"{ms(st['frame']):>8} {ms(kd):>10} "
              f"{speedup:>9} "
              f"{k:>9,} {touching:>9,} {str(same):>9}")

    if thread_rows:
        print("\nstages on T threads, ms (timed apart from the 1-thread stages), and the "
              "speed-up over 1 thread")
        print(f"{'N':>8} {'T':>3} {'aabb':>8} {'broad':>8} {'narrow+pack':>12} {'frame':>8} "
              f"{'broad x':>8} {'narrow x':>9} {'frame x':>8}")
        for n, T, tst, one in thread_rows:
            print(f"{n:>8,} {T:>3} {ms(tst['aabb']):>8} {ms(tst['broad']):>8} "
                  f"{ms(tst['narrow+pack']):>12} {ms(tst['frame']):>8} "
                  f"{one['broad'] / tst['broad']:>7.2f}x "
                  f"{one['narrow+pack'] / tst['narrow+pack']:>8.2f}x "
                  f"{one['frame'] / tst['frame']:>7.2f}x")

    print("\nnarrow phase on the same pairs (the broad phase's), ms, 1 thread, contacts copied "
          "out into arrays: packed = box_box_packed (vector lanes where the processor has "
          "them), packed scalar = the same with the lanes off, batch = box_box_batch "
          "(a row per pair), batch scalar = the same with the lanes off, mujoco = explicit "
          "pairs only, mj_collision, contacts copied out")
    cols = ["packed", "packed scalar", "batch", "batch scalar", "mujoco"]
    print(f"{'N':>8} {'pairs':>8} " + " ".join(f"{x:>13}" for x in cols)
          + f" {'mujoco/packed':>14} {'scalar/packed':>14} {'batch sc./batch':>16}"
          f" {'batch sc./packed':>17}  lanes")
    for n, k, nt, touched, lanes_here, note in narrow_rows:
        cells = [ms(nt.get(x)) for x in cols]
        mj = f"{nt['mujoco'] / nt['packed']:.2f}x" if "mujoco" in nt else "—"
        print(f"{n:>8,} {k:>8,} " + " ".join(f"{x:>13}" for x in cells)
              + f" {mj:>14} {nt['packed scalar'] / nt['packed']:>13.2f}x"
              f" {nt['batch scalar'] / nt['batch']:>15.2f}x"
              f" {nt['batch scalar'] / nt['packed']:>16.2f}x  {lanes_here}")
        if note:
            print(f"{'':>10}{note}")

    if agree_rows:
        print("\ntouching-pair sets against ravo's (pairs with a contact of depth >= 0)")
        print(f"{'N':>8} {'peer':>9} {'ravo':>7} {'peer':>7} {'only ravo':>10} {'only peer':>10}")
        for n, name, mine_n, cmp in agree_rows:
            if cmp is None:
                print(f"{n:>8,} {name:>9} {mine_n:>7} {'(contacts do not name their objects)':>30}")
            else:
                print(f"{n:>8,} {name:>9} {mine_n:>7} {cmp[0]:>7} {cmp[1]:>10} {cmp[2]:>10}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
