"""TriangleMesh.sphere_contacts and box_contacts (and their batch forms)
against sphere_triangle and box_triangle over the whole triangle array.

Without reduction the query must give, for every triangle, exactly the
single-triangle result, in increasing triangle index; the tree only decides
which triangles are looked at, and it may skip only those without contact.
With reduce=True the kept rows are the capsule query's selection (deepest,
then farthest from those kept, mesh_reference.py) over that full list, in
its order.
"""

from __future__ import annotations

import math

import numpy as np
import pytest

from helpers import THOROUGH, bits, random_rotation, rot_z
from ravo_physics import TriangleMesh
from ravo_physics import _mesh_native as native

ROUNDS = 200 if THOROUGH else 40
SENTINEL = -3.5


def grid(n=12, size=3.0, bumps=0.0, seed=0):
    """A triangulated square of 2 n^2 triangles, heights jittered by `bumps`."""
    rng = np.random.default_rng(seed)
    xs = np.linspace(-size / 2, size / 2, n + 1)
    X, Y = np.meshgrid(xs, xs, indexing="ij")
    Z = bumps * rng.uniform(-1, 1, X.shape)
    P = np.stack([X, Y, Z], axis=-1)
    tris = []
    for i in range(n):
        for j in range(n):
            a, b, c, d = P[i, j], P[i + 1, j], P[i + 1, j + 1], P[i, j + 1]
            tris += [[a, b, c], [a, c, d]]
    return np.ascontiguousarray(tris, np.float64)


def soup(n=300, seed=1):
    rng = np.random.default_rng(seed)
    base = rng.uniform(-1.5, 1.5, (n, 1, 3))
    return np.ascontiguousarray(base + rng.uniform(-0.3, 0.3, (n, 3, 3)))


MESHES = {"grid": grid(), "bumpy": grid(bumps=0.05, seed=3), "soup": soup()}


def brute(verts, shape):
    """Every triangle's rows, in index order: (index, point, normal, depth)."""
    rows = []
    for i, tri in enumerate(verts):
        if len(shape) == 2:
            n, normal, pts, deps = native.sphere_triangle(shape[0], shape[1], tri)
        else:
            n, normal, pts, deps = native.box_triangle(shape[0], shape[1], shape[2], tri)
        rows += [(i, pts[k], normal, deps[k]) for k in range(n)]
    return rows


def reduce_rows(rows, keep):
    """The selection the query documents: the capsule query's reduction, as
    the plain-Python reference writes it out."""
    import mesh_reference

    chosen = mesh_reference.reduce_contacts([r[1] for r in rows], [r[3] for r in rows], keep)
    return [rows[i] for i in chosen]


def call(mesh, shape, capacity, index_dtype=np.int64, **options):
    index = np.full(capacity, -7, index_dtype)
    pts, nrm = np.full((capacity, 3), SENTINEL), np.full((capacity, 3), SENTINEL)
    dep = np.full(capacity, SENTINEL)
    if len(shape) == 2:
        count = mesh.sphere_contacts(shape[0], shape[1], index, pts, nrm, dep, **options)
    else:
        count = mesh.box_contacts(shape[0], shape[1], shape[2], index, pts, nrm, dep, **options)
    return count, index, pts, nrm, dep


def as_rows(count, index, pts, nrm, dep):
    k = min(count, len(index))
    return [(int(index[i]), tuple(pts[i]), tuple(nrm[i]), float(dep[i])) for i in range(k)]


def random_shape(rng, box):
    c = rng.uniform(-1.2, 1.2, 3)
    c[2] = rng.uniform(-0.3, 0.4)
    if box:
        R = random_rotation(rng) if rng.random() < 0.7 else rot_z(rng.uniform(0, 6.3))
        return (c, np.ascontiguousarray(R), rng.uniform(0.05, 0.5, 3))
    return (c, float(rng.uniform(0.05, 0.6)))


@pytest.mark.parametrize("box", [False, True], ids=["sphere", "box"])
@pytest.mark.parametrize("name", list(MESHES))
def test_query_gives_every_triangle_result_in_index_order(name, box):
    verts = MESHES[name]
    mesh = TriangleMesh(verts)
    rng = np.random.default_rng(5)
    seen = 0
    for _ in range(ROUNDS):
        shape = random_shape(rng, box)
        want = brute(verts, shape)
        got = call(mesh, shape, len(want) + 2)
        assert got[0] == len(want)
        assert bits(as_rows(*got)) == bits([(i, tuple(p), tuple(n), d) for i, p, n, d in want])
        # Rows past the contacts keep their contents.
        assert np.all(got[2][len(want):] == SENTINEL) and np.all(got[1][len(want):] == -7)
        seen += len(want) > 0
    assert seen > ROUNDS // 4


@pytest.mark.parametrize("box", [False, True], ids=["sphere", "box"])
@pytest.mark.parametrize("keep", [1, 4, 7])
def test_reduction_keeps_the_deepest_spread_selection(box, keep):
    verts = MESHES["bumpy"]
    mesh = TriangleMesh(verts)
    rng = np.random.default_rng(9)
    reduced = 0
    for _ in range(ROUNDS):
        shape = random_shape(rng, box)
        if box:
            shape = (shape[0], shape[1], shape[2] * 2)
        else:
            shape = (shape[0], shape[1] * 2)
        want = reduce_rows(brute(verts, shape), keep)
        got = call(mesh, shape, keep + 1, reduce=True, max_contacts=keep)
        assert got[0] == len(want) <= keep
        assert bits(as_rows(*got)) == bits([(i, tuple(p), tuple(n), d) for i, p, n, d in want])
        reduced += len(brute(verts, shape)) > keep
    assert reduced > ROUNDS // 4


def test_count_past_the_capacity_is_returned_and_only_capacity_rows_written():
    verts = MESHES["grid"]
    mesh = TriangleMesh(verts)
    shape = (np.array([0.1, 0.1, 0.3]), np.eye(3), np.array([0.5, 0.5, 0.4]))
    full = brute(verts, shape)
    assert len(full) > 5
    got = call(mesh, shape, 3)
    assert got[0] == len(full)
    assert [int(i) for i in got[1]] == [r[0] for r in full[:3]]


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("box", [False, True], ids=["sphere", "box"])
@pytest.mark.parametrize("threads", [1, 2, 4, None])
@pytest.mark.parametrize("reduce", [False, True])
@pytest.mark.parametrize("edges", [False, True], ids=["plain", "internal_edges"])
def test_batch_rows_are_the_single_queries_for_any_thread_count(box, threads, reduce,
                                                                  index_dtype, edges):
    verts = MESHES["bumpy"]
    mesh = TriangleMesh(verts)
    rng = np.random.default_rng(13)
    m, cap = 37, 12
    shapes = [random_shape(rng, box) for _ in range(m)]
    counts = np.full(m + 2, -1, np.int32)
    index = np.full((m + 2, cap), -7, index_dtype)
    pts = np.full((m + 2, cap, 3), SENTINEL)
    nrm = np.full((m + 2, cap, 3), SENTINEL)
    dep = np.full((m + 2, cap), SENTINEL)
    centers = np.array([s[0] for s in shapes])
    if box:
        total = mesh.box_contacts_batch(centers, np.array([s[1] for s in shapes]),
                                        np.array([s[2] for s in shapes]), counts, index, pts,
                                        nrm, dep, reduce=reduce, internal_edges=edges,
                                        threads=threads)
    else:
        total = mesh.sphere_contacts_batch(centers, np.array([s[1] for s in shapes]), counts,
                                           index, pts, nrm, dep, reduce=reduce,
                                           internal_edges=edges, threads=threads)
    written = 0
    for i, shape in enumerate(shapes):
        single = call(mesh, shape, cap, index_dtype, reduce=reduce, internal_edges=edges)
        assert counts[i] == single[0]
        k = min(single[0], cap)
        written += k
        assert bits([index[i][:k], pts[i][:k], nrm[i][:k], dep[i][:k]]) == \
            bits([single[1][:k], single[2][:k], single[3][:k], single[4][:k]])
    assert total == written
    assert counts[m] == -1 and np.all(dep[m:] == SENTINEL)


def test_negative_or_nan_sizes_reach_nothing():
    mesh = TriangleMesh(MESHES["grid"])
    c = np.array([0.0, 0.0, 0.1])
    assert call(mesh, (c, -1.0), 4)[0] == 0
    assert call(mesh, (c, math.nan), 4)[0] == 0
    assert call(mesh, (c, np.eye(3), np.array([0.3, -0.1, 0.3])), 4)[0] == 0
    assert call(mesh, (c, np.eye(3), np.array([0.3, math.nan, 0.3])), 4)[0] == 0
    assert call(mesh, (np.array([0.0, math.nan, 0.1]), 0.5), 4)[0] == 0


def test_empty_mesh_gives_nothing():
    mesh = TriangleMesh(np.zeros((0, 3, 3)))
    assert call(mesh, (np.zeros(3), 1.0), 2)[0] == 0
    assert call(mesh, (np.zeros(3), np.eye(3), np.ones(3)), 2, reduce=True)[0] == 0


def _sphere_args(capacity=4):
    return [np.zeros(3), 0.5, np.zeros(capacity, np.int64), np.zeros((capacity, 3)),
            np.zeros((capacity, 3)), np.zeros(capacity)]


def _sphere_batch_args(m=2, cap=4):
    return [np.zeros((m, 3)), np.ones(m), np.zeros(m, np.int32), np.zeros((m, cap), np.int64),
            np.zeros((m, cap, 3)), np.zeros((m, cap, 3)), np.zeros((m, cap))]


@pytest.mark.parametrize("method,change,kwargs,error,match", [
    ("sphere_contacts", (0, np.zeros(3, np.float32)), {}, ValueError, "float64"),
    ("sphere_contacts", (3, np.zeros((3, 3))), {}, ValueError, "shape"),
    ("sphere_contacts", (2, np.zeros(4, np.float64)), {}, ValueError, "int"),
    ("sphere_contacts", None, {"max_contacts": 0}, ValueError, "at least 1"),
    ("sphere_contacts", None, {"max_contacts": 2.0}, TypeError, "max_contacts"),
    ("sphere_contacts", None, {"reduce": 1}, TypeError, "reduce"),
    ("sphere_contacts", None, {"internal_edges": 1}, TypeError, "internal_edges"),
    ("sphere_contacts_batch", None, {"internal_edges": "yes"}, TypeError, "internal_edges"),
    ("sphere_contacts", None, {"threads": 2}, TypeError, "unexpected keyword"),
    ("sphere_contacts_batch", (2, np.zeros(2, np.int64)), {}, ValueError, "int32"),
    ("sphere_contacts_batch", (2, np.zeros(1, np.int32)), {}, ValueError, "at least 2"),
    ("sphere_contacts_batch", (4, np.zeros((2, 5, 3))), {}, ValueError, "shape"),
    ("sphere_contacts_batch", (1, np.ones(3)), {}, ValueError, "shape"),
    ("sphere_contacts_batch", None, {"threads": 0}, ValueError, "at least 1"),
])
def test_refused_inputs(method, change, kwargs, error, match):
    mesh = TriangleMesh(MESHES["grid"])
    args = _sphere_args() if method == "sphere_contacts" else _sphere_batch_args()
    if change is not None:
        args[change[0]] = change[1]
    with pytest.raises(error, match=match):
        getattr(mesh, method)(*args, **kwargs)


def test_box_query_refuses_a_wrong_rotation_and_aliased_outputs():
    mesh = TriangleMesh(MESHES["grid"])
    cap = 4
    out = [np.zeros(cap, np.int64), np.zeros((cap, 3)), np.zeros((cap, 3)), np.zeros(cap)]
    with pytest.raises(ValueError, match="shape"):
        mesh.box_contacts(np.zeros(3), np.eye(3)[:2].copy(), np.ones(3), *out)
    shared = np.zeros((cap, 3))
    with pytest.raises(ValueError):
        mesh.box_contacts(np.zeros(3), np.eye(3), np.ones(3), out[0], shared, shared, out[3])


def test_read_only_inputs_are_accepted_and_outputs_must_be_writable():
    mesh = TriangleMesh(MESHES["grid"])
    c = np.array([0.0, 0.0, 0.2])
    c.flags.writeable = False
    args = _sphere_args()
    args[0] = c
    assert mesh.sphere_contacts(*args) >= 1
    depths = np.zeros(4)
    depths.flags.writeable = False
    args[5] = depths
    with pytest.raises((TypeError, ValueError, BufferError)):
        mesh.sphere_contacts(*args)


def twin_face_rows(verts, shape, flags=None):
    """Every triangle's rows by the twin's face-normal rule, in index order;
    with flags (one per triangle), by its internal-edge rule under them."""
    from ravo_physics import collide

    rows = []
    for i, tri in enumerate(verts):
        v = [list(map(float, tri[k])) for k in range(3)]
        normal = [0.0] * 3
        rule = {"face_normals": True} if flags is None else {"active": flags[i]}
        if len(shape) == 2:
            point, depth = [0.0] * 3, [0.0]
            n = collide._sphere_triangle(list(map(float, shape[0])), float(shape[1]), *v,
                                         normal, point, depth, **rule)
            pts, deps = [tuple(point)], depth
        else:
            flat = [0.0] * 12
            deps = [0.0] * 4
            n = collide._box_triangle(list(map(float, shape[0])),
                                      [float(x) for x in np.ravel(shape[1])],
                                      list(map(float, shape[2])), *v, normal, flat, deps,
                                      **rule)
            pts = [tuple(flat[3 * k:3 * k + 3]) for k in range(n)]
        rows += [(i, pts[k], tuple(normal), deps[k]) for k in range(n)]
    return rows


@pytest.mark.parametrize("box", [False, True], ids=["sphere", "box"])
@pytest.mark.parametrize("name", ["bumpy", "soup"])
def test_face_normal_rule_matches_its_twin(name, box):
    verts = MESHES[name]
    mesh = TriangleMesh(verts)
    rng = np.random.default_rng(21)
    seen = 0
    for _ in range(ROUNDS // 2):
        shape = random_shape(rng, box)
        want = twin_face_rows(verts, shape)
        got = call(mesh, shape, len(want) + 2, face_normals=True)
        assert got[0] == len(want)
        assert bits(as_rows(*got)) == bits(want)
        seen += len(want) > 0
    assert seen > ROUNDS // 8


# The floor's interior edges are internal; its border (1.5 from the centre)
# is a real edge, which the edge flags keep: internal_edges poses stay a
# body's reach (at most 0.52 here) inside it.
FLOOR_RULES = {"face_normals": 1.0, "internal_edges": 0.9}


@pytest.mark.parametrize("box", [False, True], ids=["sphere", "box"])
@pytest.mark.parametrize("rule", list(FLOOR_RULES))
def test_on_a_flat_floor_face_normals_are_the_floor_normal(box, rule):
    # Without a rule, triangles next to the one under the body give edge
    # and vertex contacts tilted off the floor's normal (and a box gets edge
    # crosses lying in the floor); with it, every normal is the floor's.
    verts = MESHES["grid"]
    mesh = TriangleMesh(verts)
    rng = np.random.default_rng(4)
    poses = 2000 if THOROUGH else 300
    span = FLOOR_RULES[rule]
    tilted_without = 0
    for _ in range(poses):
        if box:
            R = rot_z(rng.uniform(0, 2 * math.pi)) if rng.random() < 0.5 else random_rotation(rng)
            h = rng.uniform(0.05, 0.3, 3)
            low = float(np.abs(R[2]) @ h)
            shape = (np.array([*rng.uniform(-span, span, 2), low - rng.uniform(0.001, 0.05)]),
                     np.ascontiguousarray(R), h)
        else:
            r = rng.uniform(0.05, 0.4)
            shape = (np.array([*rng.uniform(-span, span, 2), r - rng.uniform(0.001, 0.05)]), r)
        count, _, _, nrm, dep = call(mesh, shape, 4096, **{rule: True})
        assert count > 0
        # Exactly (0, 0, 1) for a sphere; a turned box's normal is turned back
        # from its own frame, within rounding.
        off = np.arctan2(np.linalg.norm(nrm[:count, :2], axis=1), nrm[:count, 2])
        assert np.all(off <= 1e-12), nrm[:count]
        if not box:
            assert np.all(nrm[:count] == [0.0, 0.0, 1.0])
        plain = call(mesh, shape, 4096)
        tilted_without += bool(np.any(plain[3][:plain[0], 2] < 1.0 - 1e-12))
    assert tilted_without > poses // 10


# ---- internal edges --------------------------------------------------------------

def mesh_flags(verts):
    import mesh_reference

    return mesh_reference.edge_flags(verts, mesh_reference.soup_ids(verts))


@pytest.mark.parametrize("box", [False, True], ids=["sphere", "box"])
@pytest.mark.parametrize("name", ["grid", "bumpy"])
def test_internal_edge_rule_matches_its_twin(name, box):
    # The bumpy grid mixes real ridges with flat and concave (internal)
    # edges, so triangles carry every kind of mask; the plain grid's border
    # edges are real, its inner ones internal.
    verts = MESHES[name]
    flags = mesh_flags(verts)
    assert len(set(flags)) > 2
    mesh = TriangleMesh(verts)
    rng = np.random.default_rng(33)
    moved = 0
    for _ in range(ROUNDS // 2):
        shape = random_shape(rng, box)
        want = twin_face_rows(verts, shape, flags)
        got = call(mesh, shape, len(want) + 2, internal_edges=True)
        assert got[0] == len(want)
        assert bits(as_rows(*got)) == bits(want)
        # The rule changes some contacts, and face_normals overrides it.
        plain = call(mesh, shape, 4096)
        moved += bits(as_rows(*plain)) != bits(want)
        both = call(mesh, shape, 4096, internal_edges=True, face_normals=True)
        assert bits(as_rows(*both)) == bits(as_rows(*call(mesh, shape, 4096,
                                                          face_normals=True)))
    assert moved > 0


def cube_soup():
    """The unit cube as 12 outward-wound triangles: its 12 edges real (folds
    of 90 degrees), the 6 face diagonals internal."""
    V = np.array([[x, y, z] for z in (0.0, 1.0) for y in (0.0, 1.0) for x in (0.0, 1.0)])
    quads = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
    F = [t for a, b, c, d in quads for t in ((a, b, c), (a, c, d))]
    return np.ascontiguousarray(V[np.array(F)])


def test_real_edges_keep_their_normals_and_diagonals_take_the_face():
    # A sphere outside touching the cube: a contact on a cube edge or corner
    # (two or three coordinates at 0 or 1) keeps the plain test's bits,
    # tilted off every face; any other has the face's normal on the centre's
    # side, which on a face diagonal replaces the plain test's tilted one.
    verts = cube_soup()
    mesh = TriangleMesh(verts)
    rng = np.random.default_rng(8)
    kept = seams = 0
    for _ in range(ROUNDS * 4):
        c = rng.uniform(-0.4, 1.4, 3)
        if np.all((c > 0.0) & (c < 1.0)):
            continue  # inside, the normals turn inwards
        shape = (c, float(rng.uniform(0.05, 0.5)))
        plain = as_rows(*call(mesh, shape, 64))
        rows = as_rows(*call(mesh, shape, 64, internal_edges=True))
        assert [r[0] for r in rows] == [r[0] for r in plain]
        for p, r in zip(plain, rows):
            on_cube_edges = np.sum(np.isin(p[1], [0.0, 1.0])) >= 2
            if on_cube_edges:
                assert bits(r) == bits(p)
                kept += abs(max(p[2], key=abs)) < 1.0 - 1e-9
            else:
                w = np.cross(verts[r[0]][1] - verts[r[0]][0], verts[r[0]][2] - verts[r[0]][0])
                w = w / np.linalg.norm(w)
                # On the centre's side: behind the plane beside a corner.
                assert r[2] == tuple(w if w @ (c - verts[r[0]][0]) >= 0.0 else -w)
                seams += bits(r) != bits(p)
    assert kept > ROUNDS // 4 and seams > ROUNDS // 10
