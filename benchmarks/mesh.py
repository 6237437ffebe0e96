"""TriangleMesh: build time and memory, and the capsule query beside the peers.

Called from run.py (which passes its timing loop); prints tables and returns
the figures for results.json. Build: a TriangleMesh over the terrain grid of
scenarios.py (from the triangle array and from vertices + faces), median of a
few builds, with the memory the mesh owns (`nbytes`) against the float64
triangle array. Query: `capsule_contacts` on the same terrain, call included,
for a capsule standing on it (a few triangles touched) and one lying across it
(many touched), side by side with the other libraries' height-field or tree
queries on the same grid (others.py), sampled in turn.

Run on its own, ``--build`` compares this checkout's build time with other
compiled copies of the mesh module (``--baseline LABEL=PATH``), interleaved in
one process (see run_build).

Benchmarks only print figures: nothing here asserts a speed.
"""

from __future__ import annotations

import statistics
import sys
import time
from typing import Any, Callable

import numpy as np

import others
import scenarios as S
from others import Item, Skipped

CAPACITY = 1 << 14  # output rows of a query: more than any case here touches


def lying_case(n_triangles: int, grid: S.Grid) -> S.CapsuleCase:
    """A capsule (radius 0.3, axis 2.2 long) lying 5 cm deep across the grid:
    a few hundred triangles touched."""
    radius = 0.3
    ends = []
    for x, y in ((-1.0, -0.4), (1.0, 0.5)):
        ground = float(S.terrain_height(np.array(x), np.array(y)))
        ends.append(S.vec(x, y, ground + radius - 0.05))
    return S.CapsuleCase(f"N={n_triangles:,}", n_triangles, grid, ends[0], ends[1], radius,
                         f"capsule r={radius} lying 0.05 deep across the grid")


def _mesh_item(mesh: Any, c: S.CapsuleCase) -> Item:
    env = {"mesh": mesh, "cp0": c.cp0, "cp1": c.cp1, "r": c.radius,
           "idx": np.zeros(CAPACITY, np.int64), "pts": np.zeros((CAPACITY, 3)),
           "nrm": np.zeros((CAPACITY, 3)), "dep": np.zeros(CAPACITY)}
    stmt = "mesh.capsule_contacts(cp0, cp1, r, idx, pts, nrm, dep)"
    count = int(eval(stmt, env))
    return Item("mesh", c.name, "native", stmt, env, count, per=c.n,
                note="TriangleMesh.capsule_contacts, call included")


def _mesh_exact_item(mesh: Any, c: S.CapsuleCase) -> Item:
    env = {"mesh": mesh, "cp0": c.cp0, "cp1": c.cp1, "r": c.radius,
           "idx": np.zeros(CAPACITY, np.int64), "pts": np.zeros((CAPACITY, 3)),
           "nrm": np.zeros((CAPACITY, 3)), "dep": np.zeros(CAPACITY)}
    stmt = "mesh.capsule_contacts_exact(cp0, cp1, r, idx, pts, nrm, dep)"
    count = int(eval(stmt, env))
    return Item("mesh", c.name, "native exact", stmt, env, count, per=c.n,
                note="TriangleMesh.capsule_contacts_exact (internal edges, at most 4 "
                     "contacts), call included")


def _build_figures(grid: S.Grid, repeats: int) -> dict[str, Any]:
    from ravo_physics import TriangleMesh

    soup, indexed = [], []
    mesh = None
    for _ in range(repeats):
        t = time.perf_counter()
        mesh = TriangleMesh(grid.verts)
        soup.append(time.perf_counter() - t)
        t = time.perf_counter()
        TriangleMesh.from_indexed(grid.vertices, grid.triangles)
        indexed.append(time.perf_counter() - t)
    assert mesh is not None
    return {"n": grid.n, "build_s": statistics.median(soup), "build_min_s": min(soup),
            "indexed_build_s": statistics.median(indexed), "nbytes": mesh.nbytes,
            "triangle_array_nbytes": grid.verts.nbytes,
            "memory_ratio": mesh.nbytes / grid.verts.nbytes, "builds": repeats}


def run(measure: Callable[[list[tuple[str, dict[str, Any]]], Any], list[dict[str, Any]]],
        cfg: Any, quick: bool, libs: list[str], sizes: list[int] | None = None) -> dict[str, Any]:
    from ravo_physics import TriangleMesh

    sizes = sizes or ([10_000] if quick else [10_000, 100_000, 1_000_000])
    out: dict[str, Any] = {"build": [], "query": [], "skipped": {}}
    for n in sizes:
        few = S.capsule_case(n)
        grid = few.grid
        out["build"].append(_build_figures(grid, 2 if quick else 5))
        b = out["build"][-1]
        print(f"  mesh build {few.name:<12} {b['build_s'] * 1e3:.1f} ms, "
              f"{b['memory_ratio']:.2f} x the triangle array", file=sys.stderr, flush=True)
        mesh = TriangleMesh(grid.verts)
        cases = {"few": few, "many": lying_case(n, grid)}
        for kind, c in cases.items():
            items = [_mesh_item(mesh, c), _mesh_exact_item(mesh, c)]
            for lib in libs:
                if lib not in others.LIBRARIES:
                    continue
                try:
                    items += others.LIBRARIES[lib][1]([], [], [], [c])
                except Skipped as exc:
                    out["skipped"][lib] = str(exc)
                except Exception as exc:  # a library that imports but fails to set up
                    out["skipped"][lib] = f"set-up failed: {type(exc).__name__}: {exc}"
            for it in [it for it in items if it.skipped]:
                out["skipped"][f"{it.impl} {kind} {c.name}"] = it.skipped
            items = [it for it in items if not it.skipped]
            for it, fig in zip(items, measure([(it.stmt, it.env) for it in items], cfg)):
                out["query"].append({"n": n, "case": kind, "impl": it.impl,
                                     "contacts": it.contacts, "what": c.what, **fig})
            row = [q for q in out["query"] if q["n"] == n and q["case"] == kind]
            print(f"  mesh query {kind:<5} {c.name:<12} " + ", ".join(
                f"{q['impl']} {q['median_ns'] / 1e3:.1f} us" for q in row),
                file=sys.stderr, flush=True)
    return out


def print_tables(mesh: dict[str, Any], p: Callable[[str], None]) -> None:
    p("\nTriangleMesh build (one core) and memory")
    p(f"  {'triangles':>10} {'build ms':>9} {'min ms':>8} {'indexed ms':>11} "
      f"{'nbytes MB':>10} {'x float64 array':>16}")
    for b in mesh["build"]:
        p(f"  {b['n']:>10,} {b['build_s'] * 1e3:>9.1f} {b['build_min_s'] * 1e3:>8.1f} "
          f"{b['indexed_build_s'] * 1e3:>11.1f} {b['nbytes'] / 1e6:>10.1f} "
          f"{b['memory_ratio']:>16.2f}")
    p("\nCapsule on the terrain: query time per call in us (median, IQR), contacts")
    impls = list(dict.fromkeys(q["impl"] for q in mesh["query"]))
    p(f"  {'case':<5} {'triangles':>10} " + " ".join(f"{i:>20}" for i in impls)
      + f" {'fastest peer / native':>22}")
    keys = list(dict.fromkeys((q["case"], q["n"]) for q in mesh["query"]))
    for case, n in keys:
        row = {q["impl"]: q for q in mesh["query"] if q["case"] == case and q["n"] == n}
        cells = []
        for i in impls:
            q = row.get(i)
            cells.append(f"{'-':>20}" if q is None else
                         f"{q['median_ns'] / 1e3:>8.2f} ({q['iqr_ns'] / 1e3:>5.2f}) {q['contacts']!s:>4}")
        peers = [q["median_ns"] for i, q in row.items() if not i.startswith("native")]
        ratio = (f"{min(peers) / row['native']['median_ns']:>22.1f}"
                 if peers and "native" in row else f"{'-':>22}")
        p(f"  {case:<5} {n:>10,} " + " ".join(cells) + ratio)
    p("  contacts: native = triangles in contact; native exact = contacts kept (at most 4);"
      " peers count their own contact points")
    for k, why in mesh["skipped"].items():
        p(f"  skipped {k}: {why}")


# ---- spheres and boxes on the mesh, and cold queries ---------------------------------
#
# Run on its own: ``python benchmarks/mesh.py [--quick] [--cold] [--libs ...]``.
# Resting: the same pose every call (hot caches). Sliding: a new pose every
# call along a straight path over the grid, taken in turn from a list made
# beforehand, so every implementation pays the same pose lookup. Peers get the
# same grid: MuJoCo as a height field (contacts copied out of d.contact),
# pybullet as a static concave mesh, coal and python-fcl as an OBBRSS tree;
# each asks for all its contacts. Our rows: all contacts, or reduce=True (at
# most 4). Cold: a capsule at a new random place on the 2,000,000-triangle
# grid every call, against the same poses repeated (hot).

BOX_HALF = np.array([0.2, 0.2, 0.2])  # the 0.4 m box
SPHERE_R = 0.2
SLIDE_POSES = 512
COLD_POSES = 4096


def soup_grid(n: int, seed: int = 5) -> Any:
    """A random soup of n triangles over the footprint of the n-triangle grid:
    triangles of about a cell's size, scattered in x, y and a few cm in z."""
    rng = np.random.default_rng(seed)
    nx, ny = S.grid_shape(n)
    rx, ry = 0.5 * nx * S.CELL, 0.5 * ny * S.CELL
    base = np.stack([rng.uniform(-rx, rx, n), rng.uniform(-ry, ry, n),
                     rng.uniform(-0.03, 0.03, n)], axis=1)
    verts = base[:, None, :] + rng.uniform(-S.CELL, S.CELL, (n, 3, 3)) * [1, 1, 0.2]
    vertices = np.ascontiguousarray(verts.reshape(-1, 3))
    triangles = np.arange(3 * n, dtype=np.int32).reshape(n, 3)

    class Soup:
        pass

    g = Soup()
    g.verts, g.vertices, g.triangles, g.n = np.ascontiguousarray(verts), vertices, triangles, n
    g.heights = None
    return g


def ground(g: Any, x: float, y: float) -> float:
    if g.heights is None:
        return 0.0
    return float(S.terrain_height(np.array(x), np.array(y)))


def shape_poses(g: Any, box: bool, sliding: bool, rng: np.random.Generator) -> list[np.ndarray]:
    """Centres of the shape resting 1 cm deep (the box 1 cm into its lowest
    point's ground), one pose or a path of SLIDE_POSES."""
    h = BOX_HALF[2] if box else SPHERE_R
    xs = np.linspace(-0.4, 0.4, SLIDE_POSES) if sliding else np.array([0.013])
    out = []
    for x in xs:
        y = -0.021 + 0.3 * x
        out.append(np.array([x, y, ground(g, x, y) + h - 0.01]))
    return out


def _ours(mesh: Any, box: bool, poses: list[np.ndarray], reduce: bool,
          faces: bool = False, edges: bool = False) -> Item:
    cap = CAPACITY
    env = {"mesh": mesh, "it": __import__("itertools").cycle(poses), "R": np.eye(3),
           "h": BOX_HALF, "r": SPHERE_R, "idx": np.zeros(cap, np.int64),
           "pts": np.zeros((cap, 3)), "nrm": np.zeros((cap, 3)), "dep": np.zeros(cap),
           "reduce": reduce, "faces": faces, "edges": edges}
    call = ("mesh.box_contacts(next(it), R, h, idx, pts, nrm, dep, reduce=reduce, "
            "face_normals=faces, internal_edges=edges)" if box else
            "mesh.sphere_contacts(next(it), r, idx, pts, nrm, dep, reduce=reduce, "
            "face_normals=faces, internal_edges=edges)")
    count = int(eval(call, dict(env, it=iter(poses))))
    impl = ("native_engine" if faces else "native_edges" if edges else
            "native_reduced" if reduce else "native")
    return Item("mesh_shape", "", impl, call, env, count,
                note="TriangleMesh query, call included" + (", reduce=True" if reduce else "")
                + (", face_normals=True" if faces else "")
                + (", internal_edges=True" if edges else ""))


def _grid_model(lib: str, g: Any) -> Any:
    """A peer's model of the grid or soup g: coal's and python-fcl's OBBRSS
    tree (fcl's in a collision object) or pybullet's static concave mesh in a
    world of its own ((client, body))."""
    if lib == "coal":
        import coal
        mesh = coal.BVHModelOBBRSS()
        mesh.beginModel(g.n, len(g.vertices))
        mesh.addVertices(np.ascontiguousarray(g.vertices))
        mesh.addTriangles(np.ascontiguousarray(g.triangles, dtype=np.int64))
        mesh.endModel()
        return mesh
    if lib == "fcl":
        import fcl
        mesh = fcl.BVHModel()
        mesh.beginModel(len(g.vertices), g.n)
        mesh.addSubModel(g.vertices, g.triangles)
        mesh.endModel()
        return fcl.CollisionObject(mesh, fcl.Transform())
    import tempfile
    from pathlib import Path
    import pybullet as pb
    cid = pb.connect(pb.DIRECT)
    with tempfile.TemporaryDirectory(prefix="ravo_pb_") as tmp:
        obj = Path(tmp) / "grid.obj"
        with open(obj, "w") as f:
            np.savetxt(f, g.vertices, fmt="v %.17g %.17g %.17g")
            np.savetxt(f, g.triangles + 1, fmt="f %d %d %d")
        shape = pb.createCollisionShape(pb.GEOM_MESH, fileName=str(obj),
                                        flags=pb.GEOM_FORCE_CONCAVE_TRIMESH, physicsClientId=cid)
    return cid, pb.createMultiBody(baseMass=0.0, baseCollisionShapeIndex=shape,
                                   physicsClientId=cid)


def _mujoco_on_grid(g: Any, geom: str) -> tuple[Any, Any]:
    """MuJoCo's model of the grid as a height field, placed where the mesh is
    (geom 0), and one free body holding ``geom`` (its XML; geom 1)."""
    import mujoco

    assets, static, field, lo = others.hfield_of(g)
    xml = (f'<mujoco><asset>{assets}</asset><worldbody>{static}'
           f'<body><freejoint/>{geom}</body></worldbody></mujoco>')
    m = mujoco.MjModel.from_xml_string(xml)
    d = mujoco.MjData(m)
    m.hfield_data[:] = field
    d.geom_xpos[0] = [0.0, 0.0, lo]
    d.geom_xmat[0] = np.eye(3).ravel()
    return m, d


def _peer_items(lib: str, g: Any, box: bool, poses: list[np.ndarray]) -> list[Item]:
    import itertools

    if lib == "mujoco":
        import mujoco
        if g.heights is None:
            raise Skipped("a height field cannot hold a soup")
        geom = (f'<geom type="box" size="{" ".join(map(repr, map(float, BOX_HALF)))}"/>' if box
                else f'<geom type="sphere" size="{SPHERE_R!r}"/>')
        m, d = _mujoco_on_grid(g, geom)
        d.geom_xpos[1] = poses[0]
        d.geom_xmat[1] = np.eye(3).ravel()
        mujoco.mj_collision(m, d)
        env = {"gxp": d.geom_xpos, "it": itertools.cycle(poses), "mj_collision": mujoco.mj_collision,
               "m": m, "d": d}
        stmt = ("gxp[1] = next(it); mj_collision(m, d); c = d.contact; "
                "kept = (c.frame[:, :3].copy(), c.pos.copy(), c.dist.copy())")
        return [Item("mesh_shape", "", "mujoco_out", stmt, env, int(d.ncon),
                     note="height field, contacts copied out")]
    if lib == "coal":
        import coal
        mesh = _grid_model(lib, g)
        shape = coal.Box(*(2.0 * BOX_HALF)) if box else coal.Sphere(SPHERE_R)
        cc = coal.ComputeCollision(mesh, shape)
        env = {"cc": cc, "shapes": (mesh, shape), "tfa": coal.Transform3s(np.eye(3), np.zeros(3)),
               "T": coal.Transform3s, "R": np.eye(3), "it": itertools.cycle(poses),
               "req": coal.CollisionRequest(coal.CollisionRequestFlag.CONTACT, 1 << 12),
               "res": coal.CollisionResult()}
        stmt = "res.clear(); cc(tfa, T(R, next(it)), req, res)"
        exec(stmt, dict(env, it=iter(poses)))
        return [Item("mesh_shape", "", "coal", stmt, env, int(env["res"].numContacts()),
                     note="OBBRSS tree")]
    if lib == "fcl":
        import fcl
        om = _grid_model(lib, g)
        shape = fcl.Box(*(2.0 * BOX_HALF)) if box else fcl.Sphere(SPHERE_R)
        ob = fcl.CollisionObject(shape, fcl.Transform())
        env = {"oa": om, "ob": ob, "Transform": fcl.Transform, "collide": fcl.collide,
               "CR": fcl.CollisionResult, "R": np.eye(3), "it": itertools.cycle(poses),
               "req": fcl.CollisionRequest(num_max_contacts=1 << 12, enable_contact=True)}
        stmt = "ob.setTransform(Transform(R, next(it))); collide(oa, ob, req, CR())"
        n = int(eval("ob.setTransform(Transform(R, p)) or collide(oa, ob, req, CR())",
                     dict(env, p=poses[0])))
        return [Item("mesh_shape", "", "fcl", stmt, env, n, note="OBBRSS tree")]
    if lib == "pybullet":
        import pybullet as pb
        cid, a = _grid_model(lib, g)
        shape = (pb.createCollisionShape(pb.GEOM_BOX, halfExtents=list(map(float, BOX_HALF)),
                                         physicsClientId=cid) if box else
                 pb.createCollisionShape(pb.GEOM_SPHERE, radius=SPHERE_R, physicsClientId=cid))
        b = pb.createMultiBody(baseMass=1.0, baseCollisionShapeIndex=shape,
                               basePosition=[1e3, 1e3, 1e3], physicsClientId=cid)
        lists = [list(map(float, p)) for p in poses]
        env = {"reset": pb.resetBasePositionAndOrientation, "detect": pb.performCollisionDetection,
               "contacts": pb.getContactPoints, "cid": cid, "a": a, "b": b, "q": [0, 0, 0, 1.0],
               "it": itertools.cycle(lists)}
        stmt = ("reset(b, next(it), q, physicsClientId=cid); detect(physicsClientId=cid); "
                "contacts(a, b, physicsClientId=cid)")
        exec(stmt, dict(env, it=iter(lists)))
        n = len(pb.getContactPoints(a, b, physicsClientId=cid))
        return [Item("mesh_shape", "", "pybullet", stmt, env, n, note="static concave mesh")]
    raise Skipped(f"unknown library {lib}")


def deepest_reference(g: Any, box: bool, pose: np.ndarray) -> float:
    """The deepest contact's exact depth: the greatest per-triangle depth in
    extended precision, over the triangles near the pose."""
    import extended as X

    v = g.verts
    near = np.flatnonzero(np.all(np.abs(v.mean(axis=1)[:, :2] - pose[:2]) < 0.6, axis=1))
    t = v[near]
    k = len(near)
    if box:
        ref = X.box_triangle_depth(np.repeat(pose[None], k, 0), np.repeat(np.eye(3)[None], k, 0),
                                   np.repeat(BOX_HALF[None], k, 0), t[:, 0], t[:, 1], t[:, 2])
        return float(ref.depth.max())
    d, _, _ = X.sphere_triangle(np.repeat(pose[None], k, 0), SPHERE_R, t[:, 0], t[:, 1], t[:, 2])
    return float(d.max())


def run_shapes(measure: Callable[..., list[dict[str, Any]]], cfg: Any, quick: bool,
               libs: list[str]) -> list[dict[str, Any]]:
    from ravo_physics import TriangleMesh

    sizes = [10_000] if quick else [10_000, 1_000_000]
    grids: list[tuple[str, Any]] = []
    for n in sizes:
        nx, ny = S.grid_shape(n)
        grids.append((f"grid {n:,}", S.Grid(nx, ny)))
    grids.append(("soup 10,000", soup_grid(10_000)))
    rows = []
    rng = np.random.default_rng(0)
    for gname, g in grids:
        mesh = TriangleMesh(g.verts)
        for box in (True, False):
            for sliding in (False, True):
                poses = shape_poses(g, box, sliding, rng)
                items = [_ours(mesh, box, poses, False), _ours(mesh, box, poses, True),
                         _ours(mesh, box, poses, True, True),
                         _ours(mesh, box, poses, True, edges=True)]
                skipped = {}
                for lib in libs:
                    if gname.startswith("grid 1,000,000") and lib in ("pybullet",) and quick:
                        continue
                    try:
                        items += _peer_items(lib, g, box, poses)
                    except Exception as exc:  # a peer missing or refusing the case
                        skipped[lib] = f"{type(exc).__name__}: {exc}"
                figs = measure([(it.stmt, it.env) for it in items], cfg)
                what = f"{'box 0.4 m' if box else f'sphere r={SPHERE_R}'} " \
                       f"{'sliding' if sliding else 'resting'}"
                exact = deepest_reference(g, box, poses[0]) if not sliding else None
                ours = items[1]
                deepest = float(ours.env["dep"][:min(ours.contacts, 4)].max()) \
                    if ours.contacts else None
                if ours.contacts:  # the env's arrays hold the last call: redo the first pose
                    eval(ours.stmt, dict(ours.env, it=iter(poses)))
                    deepest = float(ours.env["dep"][:min(ours.contacts, 4)].max())
                for it, fig in zip(items, figs):
                    rows.append({"mesh": gname, "case": what, "impl": it.impl,
                                 "contacts": it.contacts, **fig})
                line = ", ".join(f"{it.impl} {f['median_ns'] / 1e3:.2f} us ({it.contacts})"
                                 for it, f in zip(items, figs))
                extra = ""
                if exact is not None and deepest is not None:
                    extra = f"  deepest {deepest!r} vs extended {exact!r}"
                print(f"  {gname:<16} {what:<24} {line}{extra}", flush=True)
                for lib, why in skipped.items():
                    print(f"    skipped {lib}: {why}", flush=True)
        del mesh
    return rows


COLD_COLUMNS = {
    "native": "TriangleMesh.capsule_contacts: every triangle's contact, call and copy into "
              "the caller's arrays included",
    "native_exact": "TriangleMesh.capsule_contacts_exact (internal edges, at most 4 contacts), "
                    "call included",
    "mujoco_out": "MuJoCo height field: pose set, mj_collision, contacts copied out to arrays",
    "coal": "coal ComputeCollision on an OBBRSS tree, contacts in its result",
    "fcl": "python-fcl collide on an OBBRSS tree, contacts in its result objects",
    "pybullet": "pybullet static concave mesh: pose set, collision detection, "
                "getContactPoints",
}


def _cold_peers(g: Any, libs: list[str]) -> tuple[dict[str, Any], dict[str, str]]:
    """The peers' models of the grid, built once for both capsules."""
    built: dict[str, Any] = {}
    skipped: dict[str, str] = {}
    for lib in libs:
        try:
            if lib == "mujoco":
                import mujoco  # noqa: F401  (a model per capsule, below)
                built[lib] = None
            elif lib in ("coal", "fcl", "pybullet"):
                built[lib] = _grid_model(lib, g)
        except Exception as exc:  # a peer missing or refusing the grid
            skipped[lib] = f"{type(exc).__name__}: {exc}"
    return built, skipped


def _cold_peer_item(lib: str, model: Any, g: Any, radius: float, axis: np.ndarray,
                    ps: list[tuple[np.ndarray, np.ndarray]]) -> tuple[str, str, dict[str, Any]]:
    """One peer's statement over the poses ps, each posed from a list made
    beforehand (so every implementation pays the same pose lookup)."""
    import itertools

    length = float(np.linalg.norm(axis))
    frames = [others.capsule_pose(c0, c1)[:2] for c0, c1 in ps]
    if lib == "mujoco":
        import mujoco
        m, d = _mujoco_on_grid(g, f'<geom type="capsule" size="{radius!r} {0.5 * length!r}"/>')
        poses = [(c, R.ravel().copy()) for c, R in frames]
        env = {"gxp": d.geom_xpos, "gxm": d.geom_xmat, "it": itertools.cycle(poses),
               "mj_collision": mujoco.mj_collision, "m": m, "d": d}
        return lib + "_out", ("p = next(it); gxp[1] = p[0]; gxm[1] = p[1]; mj_collision(m, d); "
                              "c = d.contact; kept = (c.frame[:, :3].copy(), c.pos.copy(), "
                              "c.dist.copy())"), env
    if lib == "coal":
        import coal
        cap = coal.Capsule(radius, length)
        env = {"cc": coal.ComputeCollision(model, cap), "shapes": (model, cap),
               "tfa": coal.Transform3s(np.eye(3), np.zeros(3)),
               "it": itertools.cycle([coal.Transform3s(R, c) for c, R in frames]),
               "req": coal.CollisionRequest(coal.CollisionRequestFlag.CONTACT, 1 << 12),
               "res": coal.CollisionResult()}
        return lib, "res.clear(); cc(tfa, next(it), req, res)", env
    if lib == "fcl":
        import fcl
        ob = fcl.CollisionObject(fcl.Capsule(radius, length), fcl.Transform())
        env = {"oa": model, "ob": ob, "collide": fcl.collide, "CR": fcl.CollisionResult,
               "it": itertools.cycle([fcl.Transform(R, c) for c, R in frames]),
               "req": fcl.CollisionRequest(num_max_contacts=1 << 12, enable_contact=True)}
        return lib, "ob.setTransform(next(it)); collide(oa, ob, req, CR())", env
    import pybullet as pb
    cid, a = model
    shape = pb.createCollisionShape(pb.GEOM_CAPSULE, radius=radius, height=length,
                                    physicsClientId=cid)
    b = pb.createMultiBody(baseMass=1.0, baseCollisionShapeIndex=shape,
                           basePosition=[1e3, 1e3, 1e3], physicsClientId=cid)
    poses = [(list(map(float, c)), others.quat_xyzw(R)) for c, R in frames]
    env = {"reset": pb.resetBasePositionAndOrientation, "detect": pb.performCollisionDetection,
           "contacts": pb.getContactPoints, "cid": cid, "a": a, "b": b,
           "it": itertools.cycle(poses)}
    return lib, ("p = next(it); reset(b, p[0], p[1], physicsClientId=cid); "
                 "detect(physicsClientId=cid); contacts(a, b, physicsClientId=cid)"), env


def run_cold(measure: Callable[..., list[dict[str, Any]]], cfg: Any, quick: bool,
             libs: list[str], baselines: dict[str, str] | None = None) -> list[dict[str, Any]]:
    """Capsule queries at a new random place every call (cold), against the
    first of those poses repeated (hot), on the 2,000,000-triangle grid
    (200,000 with --quick), beside the peers given the same poses and, for
    each baseline (label: path of another build's `_mesh_native`), that
    build's capsule_contacts on its own copy of the mesh."""
    import itertools

    from ravo_physics import TriangleMesh

    n = 200_000 if quick else 2_000_000
    nx, ny = S.grid_shape(n)
    g = S.Grid(nx, ny)
    mesh = TriangleMesh(g.verts)
    others_built = {f"native@{label}": load_mesh_module(label, path).TriangleMesh(g.verts)
                    for label, path in (baselines or {}).items()}
    built, skipped = _cold_peers(g, libs)
    for lib, why in skipped.items():
        print(f"    skipped {lib}: {why}", flush=True)
    rng = np.random.default_rng(1)
    rx, ry = 0.45 * nx * S.CELL, 0.45 * ny * S.CELL
    rows = []
    for kind, (radius, axis) in {"few": (0.15, np.array([0.12, 0.07, 0.58])),
                                 "many": (0.3, np.array([2.0, 0.9, 0.0]))}.items():
        feet = np.stack([rng.uniform(-rx, rx, COLD_POSES), rng.uniform(-ry, ry, COLD_POSES)], 1)
        poses = []
        for x, y in feet:
            z = float(S.terrain_height(np.array(x), np.array(y))) + radius - 0.05
            c0 = np.array([x, y, z])
            poses.append((c0, c0 + axis))
        for mode in ("cold", "hot"):
            ps = poses if mode == "cold" else poses[:1]
            items = []
            calls = [("native", mesh, "capsule_contacts"),
                     ("native_exact", mesh, "capsule_contacts_exact")]
            calls += [(label, m, "capsule_contacts") for label, m in others_built.items()]
            for impl, m, call in calls:
                env = {"mesh": m, "it": itertools.cycle(ps), "r": radius,
                       "idx": np.zeros(CAPACITY, np.int64), "pts": np.zeros((CAPACITY, 3)),
                       "nrm": np.zeros((CAPACITY, 3)), "dep": np.zeros(CAPACITY)}
                items.append((impl, f"p = next(it); mesh.{call}(p[0], p[1], r, idx, pts, nrm, "
                                    "dep)", env))
            for lib, model in built.items():
                items.append(_cold_peer_item(lib, model, g, radius, axis, ps))
            figs = measure([(s, e) for _, s, e in items], cfg)
            for (impl, _, _), f in zip(items, figs):
                rows.append({"n": n, "case": kind, "mode": mode, "impl": impl, **f})
            print(f"  cold capsule {kind:<4} {mode:<4} N={n:,}: " + ", ".join(
                f"{impl} {f['median_ns'] / 1e3:.2f} us" for (impl, _, _), f in zip(items, figs)),
                flush=True)
    return rows


def print_cold_table(rows: list[dict[str, Any]], p: Callable[[str], None]) -> None:
    p("\nCapsule queries on the grid, a new pose every call (cold) or one pose repeated "
      "(hot): us per call (median); in brackets each peer's time over capsule_contacts'")
    impls = list(dict.fromkeys(r["impl"] for r in rows))
    for impl in impls:
        p(f"  {impl:<13} {COLD_COLUMNS.get(impl, 'another build: ' + COLD_COLUMNS['native'])}")
    p(f"  {'case':<6} {'mode':<5} " + " ".join(f"{i:>18}" for i in impls))
    for case, mode in dict.fromkeys((r["case"], r["mode"]) for r in rows):
        row = {r["impl"]: r["median_ns"] for r in rows if r["case"] == case and r["mode"] == mode}
        ours = row.get("native")
        cells = []
        for i in impls:
            if i not in row:
                cells.append(f"{'-':>18}")
            elif i == "native" or ours is None:
                cells.append(f"{row[i] / 1e3:>18.2f}")
            else:
                cells.append(f"{row[i] / 1e3:>10.2f} ({row[i] / ours:4.1f}x)")
        p(f"  {case:<6} {mode:<5} " + " ".join(cells))


def floor_study(poses: int = 100_000, threads: int = 4) -> list[dict[str, Any]]:
    """Spheres and boxes at random poses on a flat 100 x 100 floor (20,000
    triangles): the largest angle between a contact normal and the floor's,
    plain, with face_normals and with internal_edges (batch calls,
    reduce=True). The poses keep a body's reach (at most 0.7) inside the
    floor's border, a real edge that the edge flags keep."""
    from ravo_physics import TriangleMesh

    n = 100
    xs = np.linspace(-5.0, 5.0, n + 1)
    X, Y = np.meshgrid(xs, xs, indexing="ij")
    P = np.stack([X, Y, np.zeros_like(X)], axis=-1)
    a, b, c, d = P[:-1, :-1], P[1:, :-1], P[1:, 1:], P[:-1, 1:]
    verts = np.ascontiguousarray(np.stack([np.stack([a, b, c], -2), np.stack([a, c, d], -2)],
                                          axis=2).reshape(-1, 3, 3))
    mesh = TriangleMesh(verts)
    rng = np.random.default_rng(3)
    q = rng.normal(size=(poses, 4))
    q /= np.linalg.norm(q, axis=1)[:, None]
    w, x, y, z = q.T
    R = np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y),
                  2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                  2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)],
                 axis=1).reshape(-1, 3, 3)
    half = rng.uniform(0.05, 0.4, (poses, 3))
    radius = rng.uniform(0.05, 0.4, poses)
    xy = rng.uniform(-4.2, 4.2, (poses, 2))
    sink = rng.uniform(0.0005, 0.05, poses)
    rows = []
    cap = 4
    for shape in ("sphere", "box"):
        if shape == "sphere":
            centres = np.ascontiguousarray(np.column_stack([xy, radius - sink]))
        else:
            low = np.einsum("nj,nj->n", np.abs(R[:, 2, :]), half)
            centres = np.ascontiguousarray(np.column_stack([xy, low - sink]))
        for rule in ("plain", "face_normals", "internal_edges"):
            options = {} if rule == "plain" else {rule: True}
            counts = np.zeros(poses, np.int32)
            index = np.zeros((poses, cap), np.int64)
            pts, nrm, dep = np.zeros((poses, cap, 3)), np.zeros((poses, cap, 3)), np.zeros((poses, cap))
            t = time.perf_counter()
            if shape == "sphere":
                total = mesh.sphere_contacts_batch(centres, radius, counts, index, pts, nrm, dep,
                                                   reduce=True, threads=threads, **options)
            else:
                total = mesh.box_contacts_batch(centres, np.ascontiguousarray(R), half, counts,
                                                index, pts, nrm, dep, reduce=True,
                                                threads=threads, **options)
            elapsed = time.perf_counter() - t
            used = np.arange(cap)[None, :] < counts[:, None]
            nz = nrm[used]
            angle = np.arctan2(np.linalg.norm(nz[:, :2], axis=1), nz[:, 2])
            row = {"shape": shape, "rule": rule, "poses": poses, "contacts": int(total),
                   "no_contact": int(np.sum(counts == 0)), "max_angle_rad": float(angle.max()),
                   "tilted_over_1e-12": int(np.sum(angle > 1e-12)), "seconds": elapsed}
            rows.append(row)
            print(f"  floor {shape:<6} {rule:<14}: {poses:,} poses, "
                  f"{row['contacts']:,} contacts, {row['no_contact']} without, largest angle "
                  f"{row['max_angle_rad']:.3g} rad, {row['tilted_over_1e-12']:,} over 1e-12 "
                  f"({elapsed:.2f} s on {threads} threads)", flush=True)
    return rows


SHAPE_COLUMNS = {
    "native": "TriangleMesh.sphere_contacts/box_contacts, every triangle's contact, "
              "call and copy into the caller's arrays included",
    "native_reduced": "the same with reduce=True (at most 4 contacts)",
    "native_engine": "reduce=True, face_normals=True",
    "native_edges": "reduce=True, internal_edges=True (the build's edge flags)",
    "fcl": "python-fcl collide on an OBBRSS tree, contacts in its result objects",
    "coal": "coal ComputeCollision on an OBBRSS tree, contacts in its result",
    "mujoco_out": "MuJoCo height field, mj_collision and contacts copied out to arrays",
    "pybullet": "pybullet static concave mesh: pose set, collision detection, "
                "getContactPoints",
}


def print_shape_tables(rows: list[dict[str, Any]], p: Callable[[str], None]) -> None:
    p("\nSpheres and boxes on the mesh: us per call (median), contacts of the first pose")
    for impl in dict.fromkeys(r["impl"] for r in rows):
        p(f"  {impl:<15} {SHAPE_COLUMNS.get(impl, '')}")
    impls = list(dict.fromkeys(r["impl"] for r in rows))
    p(f"  {'mesh':<16} {'case':<24} " + " ".join(f"{i:>18}" for i in impls))
    keys = list(dict.fromkeys((r["mesh"], r["case"]) for r in rows))
    for mname, case in keys:
        row = {r["impl"]: r for r in rows if r["mesh"] == mname and r["case"] == case}
        cells = [f"{'-':>18}" if i not in row else
                 f"{row[i]['median_ns'] / 1e3:>11.2f} {row[i]['contacts']!s:>6}" for i in impls]
        p(f"  {mname:<16} {case:<24} " + " ".join(cells))


# ---- build time against other builds of the module -----------------------------
#
# ``python benchmarks/mesh.py --build [--baseline LABEL=PATH ...]``: the build
# of this checkout's TriangleMesh beside the builds of other compiled copies of
# the mesh module (a `_mesh_native` shared object built from another commit,
# or from this one with a change, loaded under a name of its own), interleaved
# in one process: each sample times every build in turn on the same input,
# the loop of one sample repeated until it lasts BUILD_SAMPLE_S. Meshes: the
# terrain grid, from vertices + faces ("indexed") and as a triangle array
# ("array", its shared vertices equal positions), and the random soup of
# soup_grid as a triangle array (no position shared). A build includes the
# call: reading and checking the input, the tree, and whatever else the build
# of that copy makes (the internal-edge flags here). With --spaced each sample
# is one build after a pause of BUILD_PAUSE_S, long enough for the module's
# pool threads to fall asleep: the time of a build made now and then rather
# than of builds made back to back.

BUILD_SAMPLE_S = 0.02
BUILD_PAUSE_S = 0.002


def load_mesh_module(label: str, path: str) -> Any:
    """The `_mesh_native` shared object at path, loaded as a module of its own."""
    import importlib.machinery
    import importlib.util

    name = f"_ravo_{label}._mesh_native"
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    assert spec is not None
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def _build_call(mesh_type: Any, form: str, g: Any) -> Callable[[], Any]:
    if form == "indexed":
        return lambda: mesh_type.from_indexed(g.vertices, g.triangles)
    return lambda: mesh_type(g.verts)


def _minor_faults() -> int:
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def _time_build(call: Callable[[], Any], loops: int) -> tuple[float, float]:
    """Seconds per build, and page faults per build (memory the system had to
    map afresh: whether a build's memory comes back from the allocator or
    from the system changes its time by as much as its own work at 10,000 to
    100,000 triangles, and depends on what ran before in the process)."""
    f = _minor_faults()
    t = time.perf_counter()
    for _ in range(loops):
        call()
    return (time.perf_counter() - t) / loops, (_minor_faults() - f) / loops


def run_build(baselines: dict[str, str], sizes: list[int], samples: int,
              spaced: bool = False) -> list[dict[str, Any]]:
    """Median build time (seconds) of each implementation, mesh and size."""
    from ravo_physics import TriangleMesh

    impls = {"this": TriangleMesh}
    impls.update({label: load_mesh_module(label, path).TriangleMesh
                  for label, path in baselines.items()})
    rows = []
    for n in sizes:
        grid = S.Grid(*S.grid_shape(n))
        meshes = [("grid", "indexed", grid), ("grid", "array", grid),
                  ("soup", "array", soup_grid(n))]
        for mesh_name, form, g in meshes:
            calls = {label: _build_call(t, form, g) for label, t in impls.items()}
            loops = {}
            for label, call in calls.items():
                call()
                once = _time_build(call, 1)[0]
                loops[label] = max(1, int(BUILD_SAMPLE_S / max(once, 1e-7)))
            times: dict[str, list[float]] = {label: [] for label in calls}
            faults: dict[str, list[float]] = {label: [] for label in calls}
            for _ in range(samples):
                for label, call in calls.items():
                    if spaced:
                        time.sleep(BUILD_PAUSE_S)
                    t, f = _time_build(call, 1 if spaced else loops[label])
                    times[label].append(t)
                    faults[label].append(f)
            rows.append({"n": n, "mesh": mesh_name, "form": form, "samples": samples,
                         "spaced": spaced,
                         **{f"{label}_s": statistics.median(ts) for label, ts in times.items()},
                         **{f"{label}_faults": statistics.median(fs)
                            for label, fs in faults.items()}})
            print(f"  build {n:>9,} {mesh_name} {form:<7} " + ", ".join(
                f"{label} {statistics.median(ts) * 1e3:.3f} ms" for label, ts in times.items()),
                file=sys.stderr, flush=True)
    return rows


def print_build_table(rows: list[dict[str, Any]], labels: list[str],
                      p: Callable[[str], None]) -> None:
    how = "one build after a pause" if rows and rows[0]["spaced"] else "builds back to back"
    p(f"\nTriangleMesh build time: median ms per build (call included; {how}), and "
      "each build's time / the other's")
    heads = [f"{label} ms" for label in ["this", *labels]]
    pairs = [("this", b) for b in labels] + [(a, b) for i, a in enumerate(labels)
                                            for b in labels[i + 1:]]
    heads += [f"{a} / {b}" for a, b in pairs]
    heads += [f"{label} faults" for label in ["this", *labels]]
    p(f"  {'triangles':>10} {'mesh':<5} {'form':<8} " + " ".join(f"{h:>16}" for h in heads))
    for r in rows:
        cells = [f"{r[f'{label}_s'] * 1e3:>16.3f}" for label in ["this", *labels]]
        cells += [f"{r[f'{a}_s'] / r[f'{b}_s']:>16.3f}" for a, b in pairs]
        cells += [f"{r[f'{label}_faults']:>16.0f}" for label in ["this", *labels]]
        p(f"  {r['n']:>10,} {r['mesh']:<5} {r['form']:<8} " + " ".join(cells))
    p("  faults: page faults per build (median), memory mapped afresh by the system")


def main(argv: list[str] | None = None) -> int:
    import argparse
    import types

    from run import measure_interleaved

    ap = argparse.ArgumentParser(description="spheres and boxes on meshes; cold capsule queries; "
                                             "build time")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--cold", action="store_true", help="also the cold capsule queries")
    ap.add_argument("--no-shapes", action="store_true")
    ap.add_argument("--floor", action="store_true", help="the flat-floor normal study")
    ap.add_argument("--libs", default=",".join(others.LIBRARIES))
    ap.add_argument("--build", action="store_true",
                    help="the build time beside other builds of the mesh module")
    ap.add_argument("--baseline", action="append", default=[], metavar="LABEL=PATH",
                    help="a _mesh_native shared object to time beside this one (repeatable; "
                         "with --build or --cold)")
    ap.add_argument("--sizes", default="1000,10000,100000,1000000",
                    help="triangle counts of the build comparison")
    ap.add_argument("--samples", type=int, default=9, help="samples of the build comparison")
    ap.add_argument("--spaced", action="store_true",
                    help="the build comparison with a pause before each build")
    args = ap.parse_args(argv)
    if args.build:
        baselines = dict(b.split("=", 1) for b in args.baseline)
        sizes = [int(x) for x in args.sizes.split(",") if x]
        rows = run_build(baselines, sizes, 3 if args.quick else args.samples, args.spaced)
        print_build_table(rows, list(baselines), print)
        return 0
    cfg = types.SimpleNamespace(quick=args.quick, target_s=0.002 if args.quick else 0.02,
                                samples=5 if args.quick else 15, warmup=1,
                                budget_s=2.0 if args.quick else 20.0)
    libs = [x for x in args.libs.split(",") if x]
    if not args.no_shapes:
        print_shape_tables(run_shapes(measure_interleaved, cfg, args.quick, libs), print)
    if args.cold:
        baselines = dict(b.split("=", 1) for b in args.baseline)
        print_cold_table(run_cold(measure_interleaved, cfg, args.quick, libs, baselines), print)
    if args.floor:
        floor_study(10_000 if args.quick else 100_000)
    return 0


if __name__ == "__main__":
    sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parent))
    raise SystemExit(main())
