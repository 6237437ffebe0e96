"""No growth over many calls, on every success path and every error path.

Each case is called a few thousand times. A leaked reference, object or
buffer view on any path shows up as growth proportional to the number of
calls: in the reference counts of the arguments and of the module's cached
objects, in the memory traced by tracemalloc, or in the resident set.
"""

import gc
import os
import sys
import tracemalloc

import numpy as np
import pytest

from ravo_physics import TriangleMesh
from ravo_physics import _collide_native as m

from helpers import EYE, FAR, HALF, NEAR, THOROUGH, TURN, ZERO, capsule_outputs, readonly, v

# Calls per path: a leak of even the smallest object (16 bytes) per call is
# well above the traced-memory limit of 8 bytes per call.
CALLS = 3000 if THOROUGH else 1000
WARMUP = 200


class HarnessError(Exception):
    pass


class AsFloat:
    def __float__(self):
        return 0.75


class AsIndex:
    def __index__(self):
        return 1


class FloatRaises:
    def __float__(self):
        raise HarnessError("from __float__")


N = 6
VERTS = np.zeros((N, 3, 3))
for i in range(N):
    # Triangles in z = 0; the later ones lie far from the capsule (no hit),
    # one is degenerate.
    off = 0.0 if i < 3 else 50.0
    VERTS[i] = [[-2.0 + off, -2.0, 0.0], [3.0 + off, -1.0, 0.0], [0.0 + off, 3.0, 0.0]]
VERTS[2, 2] = VERTS[2, 1]
CP0 = v(0.1, 0.2, 0.3)
CP1 = v(0.2, 0.1, 2.0)


HIT, PTS, NRM, DEP = capsule_outputs(N)

# (id, function, positional args, keyword args, expected exception or None)
CASES = [
    # sphere_sphere
    ("ss-contact", m.sphere_sphere, (ZERO, 1.0, NEAR, 0.5), {}, None),
    ("ss-miss-cached-normal", m.sphere_sphere, (ZERO, 1.0, FAR, 0.5), {}, None),
    ("ss-coincident", m.sphere_sphere, (ZERO, 1.0, ZERO, 0.5), {}, None),
    ("ss-keywords", m.sphere_sphere, (), dict(rb=1, cb=NEAR, ra=AsFloat(), ca=ZERO), None),
    ("ss-index-radius", m.sphere_sphere, (ZERO, AsIndex(), NEAR, True), {}, None),
    ("ss-nan", m.sphere_sphere, (v(np.nan, 0, 0), 1.0, NEAR, 0.5), {}, None),
    ("ss-too-few", m.sphere_sphere, (ZERO, 1.0, NEAR), {}, TypeError),
    ("ss-too-many", m.sphere_sphere, (ZERO, 1.0, NEAR, 1.0, 2.0), {}, TypeError),
    ("ss-dup-keyword", m.sphere_sphere, (ZERO, 1.0, NEAR, 1.0), dict(ca=ZERO), TypeError),
    ("ss-unknown-keyword", m.sphere_sphere, (ZERO, 1.0, NEAR), dict(rr=1.0), TypeError),
    ("ss-missing-after-keywords", m.sphere_sphere, (ZERO,), dict(cb=NEAR, rb=1.0), TypeError),
    ("ss-list", m.sphere_sphere, ([0.0, 0.0, 0.0], 1.0, NEAR, 0.5), {}, TypeError),
    ("ss-none", m.sphere_sphere, (ZERO, 1.0, None, 0.5), {}, TypeError),
    ("ss-float32", m.sphere_sphere, (ZERO, 1.0, NEAR.astype(np.float32), 0.5), {}, ValueError),
    ("ss-short", m.sphere_sphere, (ZERO, 1.0, v(1.0, 2.0), 0.5), {}, ValueError),
    ("ss-2d", m.sphere_sphere, (EYE, 1.0, NEAR, 0.5), {}, ValueError),
    ("ss-readonly", m.sphere_sphere, (readonly(ZERO), 1.0, NEAR, 0.5), {}, ValueError),
    ("ss-strided", m.sphere_sphere, (ZERO, 1.0, np.zeros(6)[::2], 0.5), {}, ValueError),
    ("ss-bytes", m.sphere_sphere, (ZERO, 1.0, bytes(24), 0.5), {}, BufferError),
    ("ss-str-radius", m.sphere_sphere, (ZERO, 1.0, NEAR, "0.5"), {}, TypeError),
    ("ss-huge-int", m.sphere_sphere, (ZERO, 10**400, NEAR, 0.5), {}, OverflowError),
    ("ss-float-raises", m.sphere_sphere, (ZERO, 1.0, NEAR, FloatRaises()), {}, HarnessError),
    # sphere_box
    ("sb-outside", m.sphere_box, (v(1.2, 0.1, 0.0), 0.5, ZERO, TURN, HALF), {}, None),
    ("sb-inside", m.sphere_box, (v(0.1, 0.2, 0.0), 0.1, ZERO, EYE, HALF), {}, None),
    ("sb-miss-cached-normal", m.sphere_box, (FAR, 0.5, ZERO, EYE, HALF), {}, None),
    ("sb-keywords", m.sphere_box, (), dict(hb=HALF, Rb=EYE, cb=ZERO, rs=1.0, cs=NEAR), None),
    ("sb-rot-4cols", m.sphere_box, (NEAR, 0.5, ZERO, np.zeros((3, 4)), HALF), {}, None),
    ("sb-rot-short", m.sphere_box, (NEAR, 0.5, ZERO, np.zeros((3, 2)), HALF), {}, ValueError),
    ("sb-rot-transposed", m.sphere_box, (NEAR, 0.5, ZERO, TURN.T, HALF), {}, ValueError),
    ("sb-last-bad", m.sphere_box, (NEAR, 0.5, ZERO, EYE, np.zeros(3, np.int64)), {}, ValueError),
    ("sb-none-last", m.sphere_box, (NEAR, 0.5, ZERO, EYE, None), {}, TypeError),
    # box_box
    ("bb-overlap", m.box_box, (ZERO, EYE, HALF, NEAR, TURN, HALF), {}, None),
    ("bb-separated", m.box_box, (ZERO, EYE, HALF, FAR, EYE, HALF), {}, None),
    ("bb-keywords", m.box_box, (),
     dict(hb=HALF, Rb=EYE, cb=NEAR, ha=HALF, Ra=TURN, ca=ZERO), None),
    ("bb-last-short", m.box_box, (ZERO, EYE, HALF, NEAR, EYE, v(0.5, 0.5)), {}, ValueError),
    ("bb-rot-3d", m.box_box, (ZERO, np.zeros((1, 3, 3)), HALF, NEAR, EYE, HALF), {}, ValueError),
    ("bb-memoryview-bytes", m.box_box, (ZERO, EYE, HALF, memoryview(bytes(24)).cast("d"),
                                        EYE, HALF), {}, BufferError),
    ("bb-too-few", m.box_box, (ZERO, EYE, HALF, NEAR, EYE), {}, TypeError),
    # capsule_triangles
    ("ct-hits", m.capsule_triangles, (CP0, CP1, 0.5, VERTS, HIT, PTS, NRM, DEP), {}, None),
    ("ct-bool-hit", m.capsule_triangles,
     (CP0, CP1, 0.5, VERTS, *capsule_outputs(N, hit_dtype=np.bool_)), {}, None),
    ("ct-verts-none", m.capsule_triangles, (CP0, CP1, 0.5, None, HIT, PTS, NRM, DEP), {}, None),
    ("ct-zero-triangles", m.capsule_triangles,
     (CP0, CP1, 0.5, np.zeros((0, 3, 3)), *capsule_outputs(0)), {}, None),
    ("ct-keywords", m.capsule_triangles, (),
     dict(depths=DEP, normals=NRM, points=PTS, hit=HIT, verts=VERTS, radius=0.5,
          cp1=CP1, cp0=CP0), None),
    ("ct-verts-bad-shape", m.capsule_triangles,
     (CP0, CP1, 0.5, np.zeros((N, 3, 2)), HIT, PTS, NRM, DEP), {}, ValueError),
    ("ct-hit-short", m.capsule_triangles,
     (CP0, CP1, 0.5, VERTS, np.zeros(N - 1, np.uint8), PTS, NRM, DEP), {}, ValueError),
    ("ct-hit-int32", m.capsule_triangles,
     (CP0, CP1, 0.5, VERTS, np.zeros(N, np.int32), PTS, NRM, DEP), {}, ValueError),
    ("ct-points-2cols", m.capsule_triangles,
     (CP0, CP1, 0.5, VERTS, HIT, np.zeros((N, 2)), NRM, DEP), {}, ValueError),
    ("ct-depths-short", m.capsule_triangles,
     (CP0, CP1, 0.5, VERTS, HIT, PTS, NRM, np.zeros(N - 1)), {}, ValueError),
    ("ct-depths-none", m.capsule_triangles,
     (CP0, CP1, 0.5, VERTS, HIT, PTS, NRM, None), {}, TypeError),
    ("ct-radius-bad", m.capsule_triangles,
     (CP0, CP1, [0.5], VERTS, HIT, PTS, NRM, DEP), {}, TypeError),
    ("ct-readonly-out", m.capsule_triangles,
     (CP0, CP1, 0.5, VERTS, HIT, PTS, NRM, readonly(DEP)), {}, ValueError),
    ("ct-missing", m.capsule_triangles, (CP0, CP1, 0.5, VERTS, HIT, PTS, NRM), {}, TypeError),
]

# TriangleMesh: construction, the query and the batch, on success and error paths.
MESH = TriangleMesh(VERTS)
MESH_VERTICES = VERTS.reshape(-1, 3).copy()
MESH_FACES = np.arange(3 * N, dtype=np.int32).reshape(N, 3)
NONFINITE = VERTS.copy()
NONFINITE[4, 1, 2] = np.inf


def contact_outputs(c=4, index_dtype=np.int64):
    return (np.zeros(c, index_dtype), np.zeros((c, 3)), np.zeros((c, 3)), np.zeros(c))


def batch_outputs(k=2, c=4):
    return (np.zeros(k, np.int32), np.zeros((k, c), np.int64), np.zeros((k, c, 3)),
            np.zeros((k, c, 3)), np.zeros((k, c)))


CP0S, CP1S, RADII = np.stack([CP0, FAR]), np.stack([CP1, FAR]), v(0.5, 0.5)
SHARED = np.zeros((4, 3))
CASES += [
    ("mesh-new", TriangleMesh, (VERTS,), {}, None),
    ("mesh-new-float32", TriangleMesh, (VERTS.astype(np.float32),), {}, None),
    ("mesh-indexed", TriangleMesh.from_indexed, (MESH_VERTICES, MESH_FACES), {}, None),
    ("mesh-new-nonfinite", TriangleMesh, (NONFINITE,), {}, ValueError),
    ("mesh-new-shape", TriangleMesh, (np.zeros((2, 3, 2)),), {}, ValueError),
    ("mesh-new-keyword", TriangleMesh, (), dict(verts=VERTS, faces=None), TypeError),
    ("mesh-indexed-range", TriangleMesh.from_indexed, (MESH_VERTICES, MESH_FACES + 1), {},
     ValueError),
    ("mesh-contacts", MESH.capsule_contacts, (CP0, CP1, 0.5) + contact_outputs(), {}, None),
    ("mesh-contacts-overflow", MESH.capsule_contacts, (CP0, CP1, 0.5) + contact_outputs(1),
     {}, None),
    ("mesh-contacts-int32", MESH.capsule_contacts,
     (CP0, CP1, 0.5) + contact_outputs(index_dtype=np.int32), {}, None),
    ("mesh-contacts-overlap", MESH.capsule_contacts,
     (CP0, CP1, 0.5, np.zeros(4, np.int64), SHARED, SHARED, np.zeros(4)), {}, ValueError),
    ("mesh-contacts-radius-bad", MESH.capsule_contacts, (CP0, CP1, FloatRaises())
     + contact_outputs(), {}, HarnessError),
    ("mesh-batch", MESH.capsule_contacts_batch, (CP0S, CP1S, RADII) + batch_outputs(),
     dict(threads=2), None),
    ("mesh-batch-threads-bad", MESH.capsule_contacts_batch, (CP0S, CP1S, RADII)
     + batch_outputs(), dict(threads=-(10**20)), ValueError),
]


# ---- batch functions ------------------------------------------------------------

from ravo_physics import _batch_native as bm  # noqa: E402

BK = 4
_rng = np.random.default_rng(3)
B_C = _rng.uniform(-1.0, 1.0, (BK, 3))
B_R = np.tile(TURN, (BK, 1, 1))
B_H = np.full((BK, 3), 0.5)
B_RAD = np.full(BK, 0.6)
B_PAIRS = np.array([[0, 1], [1, 0], [2, 2], [3, 0]])


def box_outputs(k=BK):
    return (np.zeros(k, np.int32), np.zeros((k, 3)), np.zeros((k, 4, 3)), np.zeros((k, 4)))


def sphere_outputs(k=BK):
    return (np.zeros(k, np.int32), np.zeros((k, 3)), np.zeros((k, 3)), np.zeros(k))


BOX_IN = (B_C, B_R, B_H, B_C, B_R, B_H)
BOX_OUT = box_outputs()
SPH_OUT = sphere_outputs()
# Enough pairs for the box loop to start threads.
TK = 600
T_IN = (np.tile(B_C, (TK // BK, 1)), np.tile(TURN, (TK, 1, 1)), np.full((TK, 3), 0.5))
CASES += [
    ("bbb-aligned", bm.box_box_batch, BOX_IN + BOX_OUT, {}, None),
    ("bbb-threads", bm.box_box_batch, T_IN + T_IN + box_outputs(TK),
     dict(threads=257), None),  # not a cached small int: its count is exact
    ("bbb-indexed-int32", bm.box_box_batch, BOX_IN + BOX_OUT,
     dict(pairs=B_PAIRS.astype(np.int32), threads=None), None),
    ("bbb-indexed-int64", bm.box_box_batch, BOX_IN + BOX_OUT, dict(pairs=B_PAIRS), None),
    ("bbb-readonly-inputs", bm.box_box_batch,
     tuple(readonly(a) for a in BOX_IN) + BOX_OUT, {}, None),
    ("bbb-empty", bm.box_box_batch, BOX_IN + box_outputs(0),
     dict(pairs=np.zeros((0, 2), np.int64)), None),
    ("bbb-pair-out-of-range", bm.box_box_batch, BOX_IN + BOX_OUT,
     dict(pairs=np.array([[0, BK]])), ValueError),
    ("bbb-overlap", bm.box_box_batch, BOX_IN + (BOX_OUT[0], B_C) + BOX_OUT[2:], {}, ValueError),
    ("bbb-short-output", bm.box_box_batch, BOX_IN + box_outputs(BK - 1), {}, ValueError),
    ("bbb-last-bad", bm.box_box_batch, BOX_IN + BOX_OUT[:3] + (np.zeros((BK, 4), np.float32),),
     {}, ValueError),
    ("bbb-threads-bad", bm.box_box_batch, BOX_IN + BOX_OUT, dict(threads="2"), TypeError),
    ("bbb-pairs-positional", bm.box_box_batch, BOX_IN + BOX_OUT + (B_PAIRS,), {}, TypeError),
    ("ssb-indexed", bm.sphere_sphere_batch, (B_C, B_RAD, B_C, B_RAD) + SPH_OUT,
     dict(pairs=B_PAIRS), None),
    ("ssb-radius-list", bm.sphere_sphere_batch, (B_C, [0.5] * BK, B_C, B_RAD) + SPH_OUT,
     {}, TypeError),
    ("sbb-aligned-threads", bm.sphere_box_batch, (B_C, B_RAD, B_C, B_R, B_H) + SPH_OUT,
     dict(threads=300), None),
    ("sbb-none-output", bm.sphere_box_batch,
     (B_C, B_RAD, B_C, B_R, B_H) + SPH_OUT[:3] + (None,), {}, TypeError),
]

# ---- exact capsule contact and query ------------------------------------------------

from ravo_physics import capsule_triangle_exact  # noqa: E402

TRI = np.ascontiguousarray(VERTS[0])
X_MESH = TriangleMesh.from_indexed(MESH_VERTICES, MESH_FACES)


def exact_batch_outputs(k=2, c=4):
    return (np.zeros(k, np.int32), np.zeros((k, c), np.int64), np.zeros((k, c, 3)),
            np.zeros((k, c, 3)), np.zeros((k, c)))


CASES += [
    ("cte-contact", capsule_triangle_exact, (CP0, CP1, 0.5, TRI), {}, None),
    ("cte-miss", capsule_triangle_exact, (FAR, FAR, 0.5, TRI), {}, None),
    ("cte-keywords", capsule_triangle_exact, (), dict(cp0=CP0, cp1=CP1, radius=0.5, tri=TRI),
     None),
    ("cte-shape", capsule_triangle_exact, (CP0, CP1, 0.5, VERTS), {}, ValueError),
    ("cte-radius-bad", capsule_triangle_exact, (CP0, CP1, FloatRaises(), TRI), {},
     HarnessError),
    ("mx-contacts", X_MESH.capsule_contacts_exact, (CP0, CP1, 0.5) + contact_outputs(), {},
     None),
    ("mx-contacts-all", X_MESH.capsule_contacts_exact, (CP0, CP1, 0.5) + contact_outputs(1),
     dict(max_contacts=None, internal_edges=False), None),
    ("mx-contacts-limit-bad", X_MESH.capsule_contacts_exact,
     (CP0, CP1, 0.5) + contact_outputs(), dict(max_contacts=-300), ValueError),
    ("mx-contacts-edges-bad", X_MESH.capsule_contacts_exact,
     (CP0, CP1, 0.5) + contact_outputs(), dict(internal_edges=None), TypeError),
    ("mx-contacts-overlap", X_MESH.capsule_contacts_exact,
     (CP0, CP1, 0.5, np.zeros(4, np.int64), SHARED, SHARED, np.zeros(4)), {}, ValueError),
    ("mx-batch", X_MESH.capsule_contacts_exact_batch, (CP0S, CP1S, RADII)
     + exact_batch_outputs(), dict(threads=257, max_contacts=2), None),
    ("mx-batch-counts-bad", X_MESH.capsule_contacts_exact_batch, (CP0S, CP1S, RADII)
     + (np.zeros(2, np.int64),) + batch_outputs()[1:], {}, ValueError),
]

# ---- TriangleMesh travelling: pickles, copies, the triangles --------------------

import copy  # noqa: E402
import pickle  # noqa: E402

from ravo_physics._mesh_native import _mesh_from_state  # noqa: E402

_RESTORE, MESH_STATE = MESH.__reduce__()
MESH_PICKLE = pickle.dumps(MESH, protocol=pickle.HIGHEST_PROTOCOL)
BAD_ORDER_STATE = MESH_STATE[:4] + (bytes(len(MESH_STATE[4])),) + MESH_STATE[5:]
BAD_NODES_STATE = MESH_STATE[:5] + (MESH_STATE[5][:-1],) + MESH_STATE[6:]


def _triangles_written(mesh):
    mesh.triangles[0, 0, 0] = 1.0


def _round_trip(mesh):
    return pickle.loads(pickle.dumps(mesh, protocol=pickle.HIGHEST_PROTOCOL))


def test_pickle_round_trip_no_growth():
    """pickle finds the loader by name, dumping and loading, through names
    made afresh for each call, which the type attribute cache keeps by the
    string's address (up to 4096 of them; under AddressSanitizer, which
    reuses no address, about one per call). That is the interpreter's, for
    any pickled global: the cache is emptied before each reading, so the
    growth measured is the mesh's."""
    assert type(pickle.loads(MESH_PICKLE)) is TriangleMesh
    for _ in range(WARMUP):
        _round_trip(MESH)
        pickle.loads(MESH_PICKLE)
    gc.collect()
    before = sys.getrefcount(MESH), sys.getrefcount(MESH_PICKLE)
    # 3.13 added _clear_internal_caches (which empties the type cache too);
    # from 3.14 on _clear_type_cache warns that it is deprecated.
    clear_caches = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache
    tracemalloc.start()
    try:
        clear_caches()
        gc.collect()
        traced_before = tracemalloc.get_traced_memory()[0]
        for _ in range(CALLS):
            _round_trip(MESH)
            pickle.loads(MESH_PICKLE)
        clear_caches()
        gc.collect()
        traced_after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert (sys.getrefcount(MESH), sys.getrefcount(MESH_PICKLE)) == before
    assert traced_after - traced_before < 8 * CALLS


CASES += [
    ("mesh-reduce", MESH.__reduce__, (), {}, None),
    ("mesh-copy", copy.copy, (MESH,), {}, None),
    ("mesh-deepcopy", copy.deepcopy, (MESH,), {}, None),
    ("mesh-from-state", _mesh_from_state, MESH_STATE, {}, None),
    ("mesh-from-state-order", _mesh_from_state, BAD_ORDER_STATE, {}, ValueError),
    ("mesh-from-state-nodes", _mesh_from_state, BAD_NODES_STATE, {}, ValueError),
    ("mesh-from-state-version", _mesh_from_state, (12345,) + MESH_STATE[1:], {}, ValueError),
    ("mesh-from-state-arity", _mesh_from_state, MESH_STATE[:5], {}, TypeError),
    ("mesh-triangles", getattr, (MESH, "triangles"), {}, None),
    ("mesh-triangles-written", _triangles_written, (MESH,), {}, ValueError),
    ("mesh-memoryview", memoryview, (MESH,), {}, None),
    ("mx-from-state", _mesh_from_state, X_MESH.__reduce__()[1], {}, None),
    ("mx-from-state-flags", _mesh_from_state, X_MESH.__reduce__()[1][:6]
     + (bytes([8]) * len(X_MESH),), {}, ValueError),
]


# ---- capsule pairs ---------------------------------------------------------------

from ravo_physics import _capsule_native as cm  # noqa: E402


def pair_outputs(k=BK):
    return (np.zeros(k, np.int32), np.zeros((k, 3)), np.zeros((k, 2, 3)), np.zeros((k, 2)))


C_P1 = B_C + v(0.7, 0.2, 0.0)
CAP_IN = (B_C, C_P1, B_RAD)
PAIR_OUT = pair_outputs()
LYING0, LYING1 = v(-0.4, 0.0, 0.6), v(0.4, 0.0, 0.6)
TC_IN = (T_IN[0], T_IN[0] + 0.5, np.full(TK, 0.4))
CASES += [
    ("cs-hit", cm.capsule_sphere, (ZERO, NEAR, 0.5, HALF, 0.25), {}, None),
    ("cs-miss", cm.capsule_sphere, (ZERO, NEAR, 0.5, FAR, 0.25), {}, None),
    ("cs-float-objects", cm.capsule_sphere, (ZERO, NEAR, AsFloat(), HALF, AsIndex()), {}, None),
    ("cs-float-raises", cm.capsule_sphere, (ZERO, NEAR, FloatRaises(), HALF, 0.25), {},
     HarnessError),
    ("cs-readonly", cm.capsule_sphere, (readonly(ZERO), NEAR, 0.5, HALF, 0.25), {}, None),
    ("cc-two-points", cm.capsule_capsule, (ZERO, v(1.0, 0.0, 0.0), 0.5, v(0.2, 0.6, 0.0),
                                           v(1.5, 0.6, 0.0), 0.5), {}, None),
    ("cc-keywords", cm.capsule_capsule, (), dict(a0=ZERO, a1=NEAR, ra=0.5, b0=HALF, b1=FAR,
                                                 rb=0.5), None),
    ("cc-none", cm.capsule_capsule, (ZERO, None, 0.5, HALF, FAR, 0.5), {}, TypeError),
    ("cb-two-points", cm.capsule_box, (LYING0, LYING1, 0.2, ZERO, EYE, HALF), {}, None),
    ("cb-inside", cm.capsule_box, (ZERO, NEAR, 0.2, ZERO, TURN, HALF), {}, None),
    ("cb-short-rotation", cm.capsule_box, (ZERO, NEAR, 0.2, ZERO, np.eye(2), HALF), {},
     ValueError),
    ("cb-list", cm.capsule_box, (ZERO, NEAR, 0.2, ZERO, EYE, [0.5, 0.5, 0.5]), {}, TypeError),
    ("csb-indexed", cm.capsule_sphere_batch, CAP_IN + (B_C, B_RAD) + PAIR_OUT,
     dict(pairs=B_PAIRS), None),
    ("ccb-threads", cm.capsule_capsule_batch, TC_IN + TC_IN + pair_outputs(TK),
     dict(threads=259), None),
    ("cbb-aligned", cm.capsule_box_batch, CAP_IN + (B_C, B_R, B_H) + PAIR_OUT, {}, None),
    ("cbb-threads", cm.capsule_box_batch, TC_IN + T_IN + pair_outputs(TK),
     dict(threads=261), None),
    ("cbb-pair-out-of-range", cm.capsule_box_batch, CAP_IN + (B_C, B_R, B_H) + PAIR_OUT,
     dict(pairs=np.array([[BK, 0]])), ValueError),
    ("cbb-wrong-points", cm.capsule_box_batch, CAP_IN + (B_C, B_R, B_H) + PAIR_OUT[:2]
     + (np.zeros((BK, 4, 3)), PAIR_OUT[3]), {}, ValueError),
    ("csb-threads-bad", cm.capsule_sphere_batch, CAP_IN + (B_C, B_RAD) + PAIR_OUT,
     dict(threads=-1000), ValueError),
]


# ---- frame functions ------------------------------------------------------------

from ravo_physics import _frame_native as fm  # noqa: E402

F_N = 300
F_C = np.ascontiguousarray(np.stack(np.meshgrid(*[np.arange(7.0)] * 3, indexing="ij"),
                                    -1).reshape(-1, 3)[:F_N] * 0.8)
F_R = np.tile(TURN, (F_N, 1, 1))
F_H = np.full((F_N, 3), 0.45)
F_RAD = np.full(F_N, 0.45)
F_LO = np.empty((F_N, 3))
F_HI = np.empty((F_N, 3))
fm.aabb_boxes(F_C, F_R, F_H, F_LO, F_HI)
F_BAD = F_LO.copy()
F_BAD[7, 1] = np.nan
F_CAP = 4 * F_N
F_PAIRS = np.empty((F_CAP, 2), np.int32)
F_K = fm.broad_pairs(F_LO, F_HI, F_PAIRS)
F_CAND = F_PAIRS[:F_K].copy()


def packed_outputs(cap=F_CAP, boxes=True):
    return (np.empty((cap, 2), np.int32), np.empty(cap, np.int32), np.empty((cap, 3)),
            np.empty((cap, 4, 3) if boxes else (cap, 3)), np.empty((cap, 4) if boxes else cap))


F_BOX_OUT = packed_outputs()
F_SPH_OUT = packed_outputs(boxes=False)
F_BROAD = fm.BroadPhase()
F_NAN_C = F_C.copy()
F_NAN_C[5, 0] = np.nan
CASES += [
    ("aabb-boxes", fm.aabb_boxes, (F_C, F_R, F_H, np.empty((F_N, 3)), np.empty((F_N, 3))),
     dict(margin=0.01, threads=257), None),
    ("aabb-spheres-margin-bad", fm.aabb_spheres, (F_C, F_RAD, np.empty((F_N, 3)),
                                                  np.empty((F_N, 3))), dict(margin=-1.0),
     ValueError),
    ("aabb-capsules", fm.aabb_capsules, (F_C, F_C, F_RAD, np.empty((F_N, 3)),
                                         np.empty((F_N, 3))), {}, None),
    ("broad-pairs", fm.broad_pairs, (F_LO, F_HI, np.empty((F_CAP, 2), np.int32)),
     dict(threads=300), None),
    ("broad-pairs-short", fm.broad_pairs, (F_LO, F_HI, np.empty((3, 2), np.int32)), {}, None),
    ("broad-pairs-nan", fm.broad_pairs, (F_BAD, F_HI, np.empty((F_CAP, 2), np.int32)), {},
     ValueError),
    ("broad-between", fm.broad_pairs_between, (F_LO, F_HI, F_LO[:50], F_HI[:50],
                                               np.empty((F_CAP, 2), np.int32)), {}, None),
    ("broadphase-pairs", F_BROAD.pairs, (F_LO, F_HI, np.empty((F_CAP, 2), np.int32)), {}, None),
    ("broadphase-between", F_BROAD.pairs_between, (F_LO, F_HI, F_LO[:40], F_HI[:40],
                                                   np.empty((F_CAP, 2), np.int32)), {}, None),
    ("broadphase-reduce", F_BROAD.__reduce__, (), {}, None),
    ("broadphase-setstate-bad", F_BROAD.__setstate__, ((b"\x01\x00\x00\x00", b"", 0.0, 0.0),), {},
     ValueError),
    ("broadphase-new", fm.BroadPhase, (), {}, None),
    ("bb-packed", fm.box_box_packed, (F_C, F_R, F_H, F_C, F_R, F_H) + F_BOX_OUT,
     dict(pairs=F_CAND, threads=259), None),
    ("ss-packed-short", fm.sphere_sphere_packed, (F_C, F_RAD, F_C, F_RAD) + packed_outputs(
        5, False), dict(pairs=F_CAND), None),
    ("sb-packed-bad-pair", fm.sphere_box_packed, (F_C, F_RAD, F_C, F_R, F_H) + F_SPH_OUT,
     dict(pairs=np.array([[0, F_N]], np.int32)), ValueError),
    ("frame-boxes", fm.frame_boxes, (F_C, F_R, F_H) + F_BOX_OUT,
     dict(broad=F_BROAD, threads=261, margin=0.01), None),
    ("frame-boxes-fresh", fm.frame_boxes, (F_C, F_R, F_H) + F_BOX_OUT, {}, None),
    ("frame-boxes-nan", fm.frame_boxes, (F_NAN_C, F_R, F_H) + F_BOX_OUT, {}, ValueError),
    ("frame-spheres", fm.frame_spheres, (F_C, F_RAD) + F_SPH_OUT, dict(broad=F_BROAD), None),
    ("frame-broad-bad", fm.frame_spheres, (F_C, F_RAD) + F_SPH_OUT, dict(broad=3), TypeError),
]


# ---- the stable box-box manifold ---------------------------------------------------

from ravo_physics import _manifold_native as mm  # noqa: E402

S_C = np.array([[0.0, 0.0, 0.0], [0.05, 0.02, 0.98], [0.1, -0.05, 1.97], [3.0, 3.0, 3.0]])


def stable_outputs(k=BK):
    return box_outputs(k) + (np.zeros((k, 4), np.int32), np.zeros(k, np.int32))


S_IN = (S_C, B_R, B_H, S_C, B_R, B_H)
S_OUT = stable_outputs()
CASES += [
    ("stable-single", mm.box_box_stable, (S_C[0], TURN, B_H[0], S_C[1], TURN, B_H[1]),
     dict(margin=0.01), None),
    ("stable-single-lists", mm.box_box_stable,
     ([0.0, 0.0, 0.0], TURN.tolist(), [0.5] * 3, [0.0, 0.1, 0.9], TURN.tolist(), [0.5] * 3),
     {}, None),
    ("stable-single-miss", mm.box_box_stable, (S_C[0], TURN, B_H[0], S_C[3], TURN, B_H[3]),
     {}, None),
    ("stable-single-bad-margin", mm.box_box_stable,
     (S_C[0], TURN, B_H[0], S_C[1], TURN, B_H[1]), dict(margin=-1.0), ValueError),
    ("stable-single-short", mm.box_box_stable, ([0.0, 0.0], TURN, B_H[0], S_C[1], TURN, B_H[1]),
     {}, ValueError),
    ("stable-batch-ids", mm.box_box_stable_batch, S_IN + S_OUT[:4],
     dict(features=S_OUT[4], info=S_OUT[5], pairs=B_PAIRS, margin=0.05), None),
    ("stable-batch-threads", mm.box_box_stable_batch, T_IN + T_IN + box_outputs(TK),
     dict(threads=257), None),
    ("stable-batch-short-features", mm.box_box_stable_batch, S_IN + S_OUT[:4],
     dict(features=np.zeros((BK - 1, 4), np.int32)), ValueError),
    ("stable-batch-bad-margin", mm.box_box_stable_batch, S_IN + S_OUT[:4],
     dict(margin=float("nan")), ValueError),
    ("stable-batch-overlap", mm.box_box_stable_batch, S_IN + S_OUT[:4],
     dict(features=S_OUT[4], info=S_OUT[4].reshape(-1)[:BK]),
     ValueError),
]


def _call(f, args, kwargs, exc):
    if exc is None:
        return f(*args, **kwargs)
    try:
        f(*args, **kwargs)
    except exc:
        return None
    raise AssertionError(f"{f.__name__} did not raise {exc.__name__}")


# ---- spheres and boxes on meshes ------------------------------------------------

from ravo_physics import _mesh_native as mn  # noqa: E402

S_TRI = np.ascontiguousarray(VERTS[0])
S_C = v(0.1, 0.1, 0.2)
S_CS, S_RS = np.stack([S_C, FAR]), v(0.6, 0.6)
S_RR, S_HH = np.stack([EYE, EYE]), np.stack([HALF, HALF])


def shape_batch_outputs(k=2, c=4):
    return (np.zeros(k, np.int32), np.zeros((k, c), np.int64), np.zeros((k, c, 3)),
            np.zeros((k, c, 3)), np.zeros((k, c)))


CASES += [
    ("sphere-triangle", mn.sphere_triangle, (S_C, 0.6, S_TRI), {}, None),
    ("sphere-triangle-miss", mn.sphere_triangle, (FAR, 0.6, S_TRI), {}, None),
    ("sphere-triangle-shape", mn.sphere_triangle, (S_C, 0.6, VERTS[:2]), {}, ValueError),
    ("box-triangle", mn.box_triangle, (S_C, EYE, HALF, S_TRI), {}, None),
    ("box-triangle-radius-bad", mn.sphere_triangle, (S_C, FloatRaises(), S_TRI), {},
     HarnessError),
    ("mesh-sphere", MESH.sphere_contacts, (S_C, 0.6) + contact_outputs(), {}, None),
    ("mesh-sphere-reduced", MESH.sphere_contacts, (S_C, 0.9) + contact_outputs(2),
     dict(reduce=True, max_contacts=2), None),
    ("mesh-box", MESH.box_contacts, (S_C, EYE, HALF) + contact_outputs(), {}, None),
    ("mesh-box-reduced", MESH.box_contacts, (S_C, EYE, HALF) + contact_outputs(),
     dict(reduce=True), None),
    ("mesh-box-max-bad", MESH.box_contacts, (S_C, EYE, HALF) + contact_outputs(),
     dict(reduce=True, max_contacts=-1000), ValueError),  # not a cached small int
    ("mesh-box-overlap", MESH.box_contacts,
     (S_C, EYE, HALF, np.zeros(4, np.int64), SHARED, SHARED, np.zeros(4)), {}, ValueError),
    ("mesh-sphere-batch", MESH.sphere_contacts_batch, (S_CS, S_RS) + shape_batch_outputs(),
     dict(threads=2, reduce=True), None),
    ("mesh-box-batch", MESH.box_contacts_batch, (S_CS, S_RR, S_HH) + shape_batch_outputs(),
     dict(threads=2), None),
    ("mesh-box-batch-short", MESH.box_contacts_batch, (S_CS, S_RR, S_HH)
     + shape_batch_outputs(1), {}, ValueError),
]


def _cached_objects():
    """The module's shared objects that results hand out."""
    miss_ss = m.sphere_sphere(ZERO, 1.0, FAR, 0.5)
    miss_sb = m.sphere_box(FAR, 0.5, ZERO, EYE, HALF)
    assert miss_ss[1] == (0.0, 0.0, 0.0) and miss_sb[1] == (0.0, 0.0, 0.0)
    objs = {"no-contact normal": miss_ss[1]}
    if miss_sb[1] is not miss_ss[1]:
        objs["sphere_box no-contact normal"] = miss_sb[1]
    return objs


def _refcounts(objs):
    return {k: sys.getrefcount(o) for k, o in objs.items()}


@pytest.mark.parametrize("name,f,args,kwargs,exc", CASES, ids=[c[0] for c in CASES])
def test_no_growth_per_path(name, f, args, kwargs, exc):
    watched = {f"arg{i}": a for i, a in enumerate(args)}
    watched.update({f"kw {k}": a for k, a in kwargs.items()})
    # The interned keyword names are shared with the module's parameter table.
    watched.update({f"name {k}": sys.intern(k) for k in kwargs})
    watched.update(_cached_objects())
    for _ in range(WARMUP):
        _call(f, args, kwargs, exc)
    gc.collect()
    small_ints = {0: sys.getrefcount(0), 1: sys.getrefcount(1)}
    before = _refcounts(watched)
    tracemalloc.start()
    try:
        for _ in range(WARMUP):
            _call(f, args, kwargs, exc)
        gc.collect()
        traced_before = tracemalloc.get_traced_memory()[0]
        for _ in range(CALLS):
            _call(f, args, kwargs, exc)
        gc.collect()
        traced_after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    after = _refcounts(watched)
    assert after == before
    # Small ints are shared by everything; a leak would add one per call.
    for k, rc in small_ints.items():
        assert abs(sys.getrefcount(k) - rc) < CALLS // 10, k
    # A leaked float alone is 24 bytes per call, three times the limit.
    assert traced_after - traced_before < 8 * CALLS


def _rss_bytes():
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * 4096


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/statm")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer holds freed memory in quarantine")
def test_resident_memory_does_not_grow():
    # Also catches native allocations that tracemalloc does not see.
    rounds = 4000 if THOROUGH else 1500

    def run(k):
        for _ in range(k):
            for _name, f, args, kwargs, exc in CASES:
                _call(f, args, kwargs, exc)

    run(rounds // 4)
    gc.collect()
    rss0 = _rss_bytes()
    run(rounds)
    gc.collect()
    grown = _rss_bytes() - rss0
    # rounds * len(CASES) calls: a 16-byte leak on every path is over 1 MB.
    assert grown < 1024 * 1024, grown
