"""Adapters for the collision libraries a user might pick instead.

Each `setup_<lib>` builds its shapes, collision objects, requests and result
holders once (outside any timed loop) and returns timed items whose statement
is only the pose update and the query, the way the library's documentation
sets up repeated queries. Contacts are requested wherever the library can
return them. A library that cannot be imported raises `Skipped` with the
reason, and the harness reports it as skipped.
"""

from __future__ import annotations

import importlib.metadata as md
import tempfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from scenarios import BoxPair, CapsuleCase, SphereBox, SpherePair


class Skipped(Exception):
    pass


@dataclass
class Item:
    """One timed statement: `stmt` runs with `env` as its globals."""

    group: str  # box_box, sphere_sphere, sphere_box, capsule_triangles
    case: str
    impl: str
    stmt: str
    env: dict[str, Any]
    contacts: int | None = None  # contacts (or hit triangles) of one query
    per: int = 1  # figures are also reported per this many units (triangles)
    note: str = ""
    skipped: str = ""  # set when this one query could not be set up: the reason
    extra: dict[str, Any] = field(default_factory=dict)


def version_of(dist: str) -> str:
    try:
        return md.version(dist)
    except md.PackageNotFoundError:
        return "not installed"


def _import(name: str) -> Any:
    try:
        return __import__(name)
    except Exception as exc:  # ImportError, or a broken wheel raising anything
        raise Skipped(f"cannot import {name}: {type(exc).__name__}: {exc}") from exc


def capsule_pose(c0: np.ndarray, c1: np.ndarray) -> tuple[np.ndarray, np.ndarray, float]:
    """Centre, rotation whose z column is the axis direction, and axis length."""
    d = c1 - c0
    length = float(np.linalg.norm(d))
    z = d / length
    helper = np.array([1.0, 0.0, 0.0]) if abs(z[0]) < 0.9 else np.array([0.0, 1.0, 0.0])
    x = np.cross(helper, z)
    x /= np.linalg.norm(x)
    y = np.cross(z, x)
    R = np.ascontiguousarray(np.stack([x, y, z], axis=1))
    return 0.5 * (c0 + c1), R, length


# ---- python-fcl ---------------------------------------------------------------

def setup_fcl(boxes: list[BoxPair], spheres: list[SpherePair], sphere_boxes: list[SphereBox],
              capsules: list[CapsuleCase]) -> list[Item]:
    fcl = _import("fcl")
    items: list[Item] = []
    req4 = fcl.CollisionRequest(num_max_contacts=8, enable_contact=True)

    def run(env: dict[str, Any]) -> int:
        env["ob"].setTransform(env["Transform"](env["R"], env["t"]))
        return int(fcl.collide(env["oa"], env["ob"], env["req"], fcl.CollisionResult()))

    stmt = "ob.setTransform(Transform(R, t)); collide(oa, ob, req, CollisionResult())"
    base = {"Transform": fcl.Transform, "collide": fcl.collide,
            "CollisionResult": fcl.CollisionResult}
    for b in boxes:
        oa = fcl.CollisionObject(fcl.Box(*(2.0 * b.ha)), fcl.Transform(b.Ra, b.ca))
        ob = fcl.CollisionObject(fcl.Box(*(2.0 * b.hb)), fcl.Transform())
        env = dict(base, oa=oa, ob=ob, req=req4, R=b.Rb, t=b.cb)
        items.append(Item("box_box", b.name, "fcl", stmt, env, run(env)))
    for s in spheres:
        oa = fcl.CollisionObject(fcl.Sphere(s.ra), fcl.Transform(s.ca))
        ob = fcl.CollisionObject(fcl.Sphere(s.rb), fcl.Transform())
        env = dict(base, oa=oa, ob=ob, req=req4, R=np.eye(3), t=s.cb)
        items.append(Item("sphere_sphere", s.name, "fcl", stmt, env, run(env)))
    for s in sphere_boxes:
        ob = fcl.CollisionObject(fcl.Box(*(2.0 * s.hb)), fcl.Transform(s.Rb, s.cb))
        oa = fcl.CollisionObject(fcl.Sphere(s.rs), fcl.Transform())
        # the sphere moves: swap the roles so that `ob` is the one posed
        env = dict(base, oa=ob, ob=oa, req=req4, R=np.eye(3), t=s.cs)
        items.append(Item("sphere_box", s.name, "fcl", stmt, env, run(env)))
    for c in capsules:
        mesh = fcl.BVHModel()
        mesh.beginModel(len(c.grid.vertices), c.n)
        mesh.addSubModel(c.grid.vertices, c.grid.triangles)
        mesh.endModel()
        om = fcl.CollisionObject(mesh, fcl.Transform())
        centre, R, length = capsule_pose(c.cp0, c.cp1)
        oc = fcl.CollisionObject(fcl.Capsule(c.radius, length), fcl.Transform())
        req = fcl.CollisionRequest(num_max_contacts=c.n, enable_contact=True)
        env = dict(base, oa=om, ob=oc, req=req, R=R, t=centre)
        items.append(Item("capsule_triangles", c.name, "fcl", stmt, env, run(env), per=c.n,
                          note="OBBRSS tree over the mesh, built once"))
    return items


# ---- coal -----------------------------------------------------------------------

def setup_coal(boxes: list[BoxPair], spheres: list[SpherePair], sphere_boxes: list[SphereBox],
               capsules: list[CapsuleCase]) -> list[Item]:
    coal = _import("coal")
    items: list[Item] = []
    flag = coal.CollisionRequestFlag.CONTACT

    def run(env: dict[str, Any]) -> int:
        env["res"].clear()
        return int(env["cc"](env["tfa"], env["Transform3s"](env["R"], env["t"]),
                             env["req"], env["res"]))

    # ComputeCollision caches the pair's solver for repeated queries; the
    # result holder is reused and cleared, as the library's examples do.
    stmt = "res.clear(); cc(tfa, Transform3s(R, t), req, res)"
    base = {"Transform3s": coal.Transform3s}

    def pair(group: str, case: str, sa: Any, tfa: Any, sb: Any, R: np.ndarray, t: np.ndarray,
             maxc: int, per: int = 1, note: str = "") -> Item:
        # ComputeCollision keeps raw pointers to the shapes: keep them alive
        env = dict(base, cc=coal.ComputeCollision(sa, sb), shapes=(sa, sb), tfa=tfa, R=R, t=t,
                   req=coal.CollisionRequest(flag, maxc), res=coal.CollisionResult())
        n = run(env)
        return Item(group, case, "coal", stmt, env, n, per=per, note=note)

    # With a contact patch the pair yields a manifold (several points on the
    # contact plane), which is what box_box returns.
    patch_stmt = ("res.clear(); tfb = Transform3s(R, t); cc(tfa, tfb, req, res); "
                  "pres.clear(); cp(tfa, tfb, res, preq, pres)")
    for b in boxes:
        sa, sb = coal.Box(*(2.0 * b.ha)), coal.Box(*(2.0 * b.hb))
        tfa = coal.Transform3s(b.Ra, b.ca)
        items.append(pair("box_box", b.name, sa, tfa, sb, b.Rb, b.cb, 8,
                          note="collide(): one contact per pair"))
        preq = coal.ContactPatchRequest()
        env = dict(base, cc=coal.ComputeCollision(sa, sb), cp=coal.ComputeContactPatch(sa, sb),
                   shapes=(sa, sb), tfa=tfa, R=b.Rb, t=b.cb,
                   req=coal.CollisionRequest(flag, 8), res=coal.CollisionResult(),
                   preq=preq, pres=coal.ContactPatchResult(preq))
        exec(patch_stmt, env)
        pres = env["pres"]
        npts = sum(pres.getContactPatch(i).size() for i in range(pres.numContactPatches()))
        items.append(Item("box_box", b.name, "coal_patch", patch_stmt, env, npts,
                          note="collide() + ComputeContactPatch: the manifold"))
    for s in spheres:
        items.append(pair("sphere_sphere", s.name, coal.Sphere(s.ra),
                          coal.Transform3s(np.eye(3), s.ca), coal.Sphere(s.rb), np.eye(3), s.cb, 1))
    for s in sphere_boxes:
        items.append(pair("sphere_box", s.name, coal.Box(*(2.0 * s.hb)),
                          coal.Transform3s(s.Rb, s.cb), coal.Sphere(s.rs), np.eye(3), s.cs, 1))
    for c in capsules:
        mesh = coal.BVHModelOBBRSS()
        mesh.beginModel(c.n, len(c.grid.vertices))
        mesh.addVertices(np.ascontiguousarray(c.grid.vertices))
        mesh.addTriangles(np.ascontiguousarray(c.grid.triangles, dtype=np.int64))
        mesh.endModel()
        centre, R, length = capsule_pose(c.cp0, c.cp1)
        items.append(pair("capsule_triangles", c.name, mesh, coal.Transform3s(np.eye(3), np.zeros(3)),
                          coal.Capsule(c.radius, length), R, centre, c.n, per=c.n,
                          note="OBBRSS tree over the mesh, built once"))
    return items


# ---- mujoco ---------------------------------------------------------------------

def setup_mujoco(boxes: list[BoxPair], spheres: list[SpherePair], sphere_boxes: list[SphereBox],
                 capsules: list[CapsuleCase]) -> list[Item]:
    mujoco = _import("mujoco")
    items: list[Item] = []

    def model(geoms: str, assets: str = "", static: str = "") -> tuple[Any, Any]:
        xml = (f"<mujoco><asset>{assets}</asset><worldbody>{static}"
               + "".join(f'<body><freejoint/>{g}</body>' for g in geoms.split("|"))
               + "</worldbody></mujoco>")
        m = mujoco.MjModel.from_xml_string(xml)
        return m, mujoco.MjData(m)

    # The geom poses are written straight into the data's geom frames and only
    # the collision stage runs (no kinematics): the cheapest documented path
    # to the contacts, which MuJoCo always computes and stores in d.contact.
    stmt = "gxp[k] = t; gxm[k] = R9; mj_collision(m, d)"

    def item(group: str, case: str, m: Any, d: Any, poses: list[tuple[np.ndarray, np.ndarray]],
             k: int, per: int = 1, note: str = "") -> Item:
        for g, (t, R) in enumerate(poses):
            d.geom_xpos[g] = t
            d.geom_xmat[g] = R.ravel()
        mujoco.mj_collision(m, d)
        t, R = poses[k]
        env = {"gxp": d.geom_xpos, "gxm": d.geom_xmat, "k": k, "t": t, "R9": R.ravel().copy(),
               "mj_collision": mujoco.mj_collision, "m": m, "d": d}
        return Item(group, case, "mujoco", stmt, env, int(d.ncon), per=per,
                    note=(note + "; " if note else "") + "BARE: contacts left inside d.contact")

    # Like for like with box_box, which hands its contacts back: the same
    # query, then the contacts copied out of d.contact into arrays.
    out_stmt = stmt + "; c = d.contact; kept = (c.frame[:, :3].copy(), c.pos.copy(), c.dist.copy())"

    def item_out(group: str, case: str, bare: Item) -> Item:
        return Item(group, case, "mujoco_out", out_stmt, bare.env, bare.contacts,
                    note="contacts copied out of d.contact into arrays")

    def size(v: np.ndarray) -> str:
        return " ".join(repr(float(x)) for x in v)

    for b in boxes:
        m, d = model(f'<geom type="box" size="{size(b.ha)}"/>|<geom type="box" size="{size(b.hb)}"/>')
        items.append(item("box_box", b.name, m, d, [(b.ca, b.Ra), (b.cb, b.Rb)], 1))
        items.append(item_out("box_box", b.name, items[-1]))
    for s in spheres:
        m, d = model(f'<geom type="sphere" size="{s.ra!r}"/>|<geom type="sphere" size="{s.rb!r}"/>')
        items.append(item("sphere_sphere", s.name, m, d, [(s.ca, np.eye(3)), (s.cb, np.eye(3))], 1))
        items.append(item_out("sphere_sphere", s.name, items[-1]))
    for s in sphere_boxes:
        m, d = model(f'<geom type="sphere" size="{s.rs!r}"/>|<geom type="box" size="{size(s.hb)}"/>')
        items.append(item("sphere_box", s.name, m, d, [(s.cs, np.eye(3)), (s.cb, s.Rb)], 0))
        items.append(item_out("sphere_box", s.name, items[-1]))
    for c in capsules:
        assets, static, field, lo = hfield_of(c.grid)
        centre, R, length = capsule_pose(c.cp0, c.cp1)
        m, d = model(f'<geom type="capsule" size="{c.radius!r} {0.5 * length!r}"/>', assets, static)
        m.hfield_data[:] = field
        items.append(item("capsule_triangles", c.name, m, d,
                          [(np.array([0.0, 0.0, lo]), np.eye(3)), (centre, R)], 1, per=c.n,
                          note="height field of the same grid; only the cells under the capsule are tested"))
    return items


def hfield_of(g: Any) -> tuple[str, str, np.ndarray, float]:
    """The grid g as MuJoCo's height field: the asset's XML, the static geom's
    XML (placed where the mesh is), the field data (rows run along y from -ry,
    columns along x from -rx) and the field's base height."""
    h = g.heights
    lo, hi = float(h.min()), float(h.max())
    elev = max(hi - lo, 1e-6)
    rx = float(0.5 * (g.xs[-1] - g.xs[0]))
    ry = float(0.5 * (g.ys[-1] - g.ys[0]))
    nrow, ncol = h.shape
    assets = (f'<hfield name="ground" nrow="{nrow}" ncol="{ncol}" '
              f'size="{rx!r} {ry!r} {elev!r} 0.1"/>')
    static = f'<geom type="hfield" hfield="ground" pos="0 0 {lo!r}"/>'
    return assets, static, ((h - lo) / elev).ravel(), lo


def quat_xyzw(R: np.ndarray) -> list[float]:
    """Unit quaternion (x, y, z, w) of a rotation matrix."""
    m = R
    tr = m[0, 0] + m[1, 1] + m[2, 2]
    if tr > 0:
        s = 2.0 * np.sqrt(tr + 1.0)
        w, x, y, z = 0.25 * s, (m[2, 1] - m[1, 2]) / s, (m[0, 2] - m[2, 0]) / s, (m[1, 0] - m[0, 1]) / s
    elif m[0, 0] > m[1, 1] and m[0, 0] > m[2, 2]:
        s = 2.0 * np.sqrt(1.0 + m[0, 0] - m[1, 1] - m[2, 2])
        w, x, y, z = (m[2, 1] - m[1, 2]) / s, 0.25 * s, (m[0, 1] + m[1, 0]) / s, (m[0, 2] + m[2, 0]) / s
    elif m[1, 1] > m[2, 2]:
        s = 2.0 * np.sqrt(1.0 + m[1, 1] - m[0, 0] - m[2, 2])
        w, x, y, z = (m[0, 2] - m[2, 0]) / s, (m[0, 1] + m[1, 0]) / s, 0.25 * s, (m[1, 2] + m[2, 1]) / s
    else:
        s = 2.0 * np.sqrt(1.0 + m[2, 2] - m[0, 0] - m[1, 1])
        w, x, y, z = (m[1, 0] - m[0, 1]) / s, (m[0, 2] + m[2, 0]) / s, (m[1, 2] + m[2, 1]) / s, 0.25 * s
    return [float(x), float(y), float(z), float(w)]


# ---- pybullet -------------------------------------------------------------------

def setup_pybullet(boxes: list[BoxPair], spheres: list[SpherePair], sphere_boxes: list[SphereBox],
                   capsules: list[CapsuleCase]) -> list[Item]:
    pb = _import("pybullet")  # prints its build-time banner on the C stdout
    items: list[Item] = []
    # Each pair lives in a world of its own (so the collision pass sees only
    # that pair). Timed: move the body, run the collision detection pass and
    # read the pair's contact points (the manifold, with normals and depths).
    stmt = ("reset(b, pos, quat, physicsClientId=cid); detect(physicsClientId=cid); "
            "contacts(a, b, physicsClientId=cid)")
    base = {"reset": pb.resetBasePositionAndOrientation, "detect": pb.performCollisionDetection,
            "contacts": pb.getContactPoints}
    clients: list[int] = []

    def world() -> int:
        cid = pb.connect(pb.DIRECT)
        if cid < 0:
            raise Skipped("pybullet: cannot open another physics client")
        clients.append(cid)
        return cid

    def body(cid: int, shape: int, pos: np.ndarray, R: np.ndarray, mass: float = 0.0) -> int:
        # the moved body has a mass: Bullet skips pairs of two static bodies
        return pb.createMultiBody(baseMass=mass, baseCollisionShapeIndex=shape,
                                  basePosition=list(map(float, pos)), baseOrientation=quat_xyzw(R),
                                  physicsClientId=cid)

    def box(cid: int, h: np.ndarray) -> int:
        return pb.createCollisionShape(pb.GEOM_BOX, halfExtents=list(map(float, h)),
                                       physicsClientId=cid)

    def sphere(cid: int, r: float) -> int:
        return pb.createCollisionShape(pb.GEOM_SPHERE, radius=float(r), physicsClientId=cid)

    def item(group: str, case: str, cid: int, a: int, b: int, pos: np.ndarray, R: np.ndarray,
             per: int = 1, note: str = "") -> Item:
        env = dict(base, cid=cid, a=a, b=b, pos=list(map(float, pos)), quat=quat_xyzw(R))
        pb.resetBasePositionAndOrientation(b, env["pos"], env["quat"], physicsClientId=cid)
        pb.performCollisionDetection(physicsClientId=cid)
        n = len(pb.getContactPoints(a, b, physicsClientId=cid))
        return Item(group, case, "pybullet", stmt, env, n, per=per, note=note)

    far = np.array([1e3, 1e3, 1e3])
    for bp in boxes:
        cid = world()
        a = body(cid, box(cid, bp.ha), bp.ca, bp.Ra)
        b = body(cid, box(cid, bp.hb), far, np.eye(3), 1.0)
        items.append(item("box_box", bp.name, cid, a, b, bp.cb, bp.Rb))
    for s in spheres:
        cid = world()
        a = body(cid, sphere(cid, s.ra), s.ca, np.eye(3))
        b = body(cid, sphere(cid, s.rb), far, np.eye(3), 1.0)
        items.append(item("sphere_sphere", s.name, cid, a, b, s.cb, np.eye(3)))
    for s in sphere_boxes:
        cid = world()
        a = body(cid, box(cid, s.hb), s.cb, s.Rb)
        b = body(cid, sphere(cid, s.rs), far, np.eye(3), 1.0)
        items.append(item("sphere_box", s.name, cid, a, b, s.cs, np.eye(3)))
    for c in capsules:
        cid = world()
        try:
            # vertex lists in the call are capped; a large mesh goes through a file
            with tempfile.TemporaryDirectory(prefix="ravo_pb_") as tmp:
                obj = Path(tmp) / "grid.obj"
                with open(obj, "w") as f:
                    np.savetxt(f, c.grid.vertices, fmt="v %.17g %.17g %.17g")
                    np.savetxt(f, c.grid.triangles + 1, fmt="f %d %d %d")
                mesh = pb.createCollisionShape(pb.GEOM_MESH, fileName=str(obj),
                                               flags=pb.GEOM_FORCE_CONCAVE_TRIMESH,
                                               physicsClientId=cid)
        except pb.error as exc:
            items.append(Item("capsule_triangles", c.name, "pybullet", "", {},
                              skipped=f"cannot build the mesh: {exc}"))
            continue
        a = body(cid, mesh, np.zeros(3), np.eye(3))
        centre, R, length = capsule_pose(c.cp0, c.cp1)
        cap = pb.createCollisionShape(pb.GEOM_CAPSULE, radius=c.radius, height=length,
                                      physicsClientId=cid)
        b = body(cid, cap, far, np.eye(3), 1.0)
        items.append(item("capsule_triangles", c.name, cid, a, b, centre, R, per=c.n,
                          note="static concave triangle mesh (BVH), built once"))
    return items


LIBRARIES = {
    # name: (distribution, setup)
    "fcl": ("python-fcl", setup_fcl),
    "coal": ("coal", setup_coal),
    "mujoco": ("mujoco", setup_mujoco),
    "pybullet": ("pybullet", setup_pybullet),
}

# Why the bench extra may not have installed a library (its markers).
NOT_INSTALLED_HINT = {
    "pybullet": "the bench extra installs pybullet only for Python < 3.12 (no wheels for newer ones)",
    "coal": "the bench extra does not install coal on Windows (no wheels)",
}
