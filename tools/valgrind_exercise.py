"""A short run of every function of the extension, for tools/valgrind.sh.

Each success path and each kind of error path is called a few times. Every
number that comes back is used in a comparison, so that memcheck reports an
uninitialised value where it is used (and, with --track-origins, where it was
made). The last line printed carries a checksum of every result, which must
be the same with and without valgrind. Exits non-zero if a call behaves other
than expected.
"""

import math
import os
import struct
import sys
import zlib

import numpy as np

from ravo_physics import TriangleMesh
from ravo_physics import _collide_native as m

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
from helpers import (EYE, FAR, HALF, NEAR, TURN, ZERO, capsule_outputs, from_quaternion,  # noqa: E402
                     readonly, rot_y, v)

REPEAT = 3


class AsFloat:
    def __float__(self):
        return 0.75


def use(x, acc=[0]):
    """Branches on every float and int inside x and folds its exact value
    into a checksum."""
    if isinstance(x, (tuple, list)):
        for y in x:
            use(y)
    elif isinstance(x, float):
        if x != x:
            acc[0] = zlib.crc32(b"nan", acc[0])
        else:
            acc[0] = zlib.crc32(struct.pack("<d?", x, x > 0.0), acc[0])
    elif isinstance(x, int):
        acc[0] = zlib.crc32(struct.pack("<q?", x, x > 0), acc[0])
    return acc[0]


Y45 = rot_y(0.78)

N = 8
VERTS = np.zeros((N, 3, 3))
for i in range(N):
    off = 0.0 if i < 4 else 40.0
    VERTS[i] = [[-2.0 + off, -2.0, 0.1 * i], [3.0 + off, -1.0, 0.0], [0.0 + off, 3.0, 0.0]]
VERTS[3, 2] = VERTS[3, 1]                      # degenerate
VERTS[5] = [[-1.0, 0.0, -1.0], [1.0, 0.0, -1.0], [0.0, 0.0, 1.0]]   # crossed by the axis
CP0, CP1 = v(0.1, 0.2, 0.3), v(0.2, 0.1, 2.0)


def outs(n=N, hit_dtype=np.uint8):
    return capsule_outputs(n, hit_dtype)


# (function, args, kwargs, expected exception or None)
CASES = [
    (m.sphere_sphere, (ZERO, 1.0, NEAR, 0.5), {}, None),
    (m.sphere_sphere, (ZERO, 1.0, FAR, 0.5), {}, None),
    (m.sphere_sphere, (ZERO, 1.0, ZERO, 0.5), {}, None),
    (m.sphere_sphere, (v(0, 0, 0), 1e201, v(1e200, 0, 0), 1e201), {}, None),
    (m.sphere_sphere, (v(math.nan, 0, 0), 1.0, NEAR, 0.5), {}, None),
    (m.sphere_sphere, (), dict(rb=1, cb=NEAR, ra=AsFloat(), ca=ZERO), None),
    (m.sphere_box, (v(1.5, 0, 0), 1.0, ZERO, EYE, v(1, 1, 1)), {}, None),
    (m.sphere_box, (v(0.5, 0.2, 0), 0.1, ZERO, EYE, v(1, 1, 1)), {}, None),
    (m.sphere_box, (v(0, 0, 0), 0.25, ZERO, TURN, v(0, 0, 0)), {}, None),
    (m.sphere_box, (FAR, 0.5, ZERO, EYE, HALF), {}, None),
    (m.sphere_box, (NEAR, 0.5, ZERO, np.zeros((3, 4)), HALF), {}, None),
    (m.box_box, (ZERO, EYE, HALF, v(0.9, 0, 0), EYE, HALF), {}, None),
    (m.box_box, (ZERO, EYE, HALF, NEAR, TURN, HALF), {}, None),
    (m.box_box, (ZERO, TURN, HALF, v(1.4, 0, 0), Y45, HALF), {}, None),
    (m.box_box, (ZERO, EYE, HALF, FAR, EYE, HALF), {}, None),
    (m.box_box, (ZERO, EYE, HALF, v(1.0, 0, 0), EYE, HALF), {}, None),
    (m.box_box, (), dict(hb=HALF, Rb=EYE, cb=NEAR, ha=HALF, Ra=TURN, ca=ZERO), None),
    (m.capsule_triangles, [CP0, CP1, 0.5, VERTS] + outs(), {}, None),
    (m.capsule_triangles, [CP0, CP0, 0.5, VERTS] + outs(hit_dtype=np.bool_), {}, None),
    (m.capsule_triangles, [CP0, CP1, 0.5, None] + outs(), {}, None),
    (m.capsule_triangles, [CP0, CP1, 0.5, np.zeros((0, 3, 3))] + outs(0), {}, None),
    # error paths
    (m.sphere_sphere, (ZERO, 1.0, NEAR), {}, TypeError),
    (m.sphere_sphere, (ZERO, 1.0, NEAR, 1.0), dict(ca=ZERO), TypeError),
    (m.sphere_sphere, (ZERO, 1.0, NEAR), dict(rr=1.0), TypeError),
    (m.sphere_sphere, ([0.0, 0.0, 0.0], 1.0, NEAR, 0.5), {}, TypeError),
    (m.sphere_sphere, (ZERO, 1.0, None, 0.5), {}, TypeError),
    (m.sphere_sphere, (ZERO, 1.0, NEAR, "x"), {}, TypeError),
    (m.sphere_sphere, (ZERO, 10**400, NEAR, 0.5), {}, OverflowError),
    (m.sphere_sphere, (ZERO, 1.0, NEAR.astype(np.float32), 0.5), {}, ValueError),
    (m.sphere_sphere, (ZERO, 1.0, v(1, 2), 0.5), {}, ValueError),
    (m.sphere_sphere, (readonly(ZERO), 1.0, NEAR, 0.5), {}, ValueError),
    (m.sphere_sphere, (ZERO, 1.0, np.zeros(6)[::2], 0.5), {}, ValueError),
    (m.sphere_sphere, (ZERO, 1.0, bytes(24), 0.5), {}, BufferError),
    (m.sphere_box, (NEAR, 0.5, ZERO, TURN.T, HALF), {}, ValueError),
    (m.sphere_box, (NEAR, 0.5, ZERO, np.zeros((3, 2)), HALF), {}, ValueError),
    (m.box_box, (ZERO, EYE, HALF, NEAR, EYE, v(0.5, 0.5)), {}, ValueError),
    (m.box_box, (ZERO, np.zeros((1, 3, 3)), HALF, NEAR, EYE, HALF), {}, ValueError),
    (m.box_box, (ZERO, EYE, HALF, NEAR, EYE, None), {}, TypeError),
    (m.capsule_triangles, [CP0, CP1, 0.5, np.zeros((N, 3, 2))] + outs(), {}, ValueError),
    (m.capsule_triangles, [CP0, CP1, 0.5, VERTS, np.zeros(N - 1, np.uint8)] + outs()[1:], {},
     ValueError),
    (m.capsule_triangles, [CP0, CP1, 0.5, VERTS] + outs()[:3] + [np.zeros(N - 1)], {},
     ValueError),
    (m.capsule_triangles, [CP0, CP1, 0.5, VERTS, outs()[0], np.zeros((N, 2))] + outs()[2:], {},
     ValueError),
    (m.capsule_triangles, [CP0, CP1, 0.5, VERTS] + outs()[:3] + [None], {}, TypeError),
    (m.capsule_triangles, [CP0, CP1, [0.5], VERTS] + outs(), {}, TypeError),
]


def random_calls(rng, count=300):
    """Random poses and sizes, some with non-finite values, for the rarer branches."""
    special = [math.nan, math.inf, -math.inf, 0.0, -0.0, 1e308, 5e-324]

    def arr(shape, scale=1.0):
        a = rng.uniform(-scale, scale, shape)
        if rng.random() < 0.1:
            a.flat[rng.integers(a.size)] = special[rng.integers(len(special))]
        return a

    def rot():
        # Only sqrt and arithmetic on Python floats, so the inputs are the
        # same bit for bit under valgrind (no BLAS kernel chosen by the CPU).
        return np.array(from_quaternion([float(x) for x in rng.uniform(-1.0, 1.0, 4)]))

    for _ in range(count):
        use(m.box_box(arr(3), rot(), abs(arr(3)) + 0.1, arr(3), rot(), abs(arr(3)) + 0.1))
        use(m.sphere_sphere(arr(3), float(rng.uniform(0, 1)), arr(3), float(rng.uniform(0, 1))))
        use(m.sphere_box(arr(3, 1.5), float(rng.uniform(0, 1)), arr(3), rot(), abs(arr(3))))
    n = 2000
    out = outs(n)
    m.capsule_triangles(arr(3), arr(3), 0.4, arr((n, 3, 3), 1.5), *out)
    hit = out[0]
    use([float(x) for x in out[1][hit == 1].ravel()] + [float(x) for x in out[2][hit == 1].ravel()]
        + [float(x) for x in out[3][hit == 1]] + [int(h) for h in hit])
    return 3 * count + 1


def mesh_calls(rng, count=60):
    """A TriangleMesh (soup and indexed), its query with room for all contacts
    and with too little, and the batch on two threads; every written row is used."""
    tris = rng.uniform(-1.5, 1.5, (400, 1, 3)) + rng.uniform(-0.3, 0.3, (400, 3, 3))
    tris[::37, 2] = tris[::37, 1]  # degenerate
    mesh = TriangleMesh(tris)
    indexed = TriangleMesh.from_indexed(tris.reshape(-1, 3).astype(np.float32),
                                        np.arange(1200, dtype=np.int32).reshape(400, 3))
    calls = 2
    for k in range(count):
        cp0, cp1 = rng.uniform(-1.5, 1.5, 3), rng.uniform(-1.5, 1.5, 3)
        radius = [0.2, 0.0, -0.1, math.nan, math.inf][k % 5] if k % 3 == 0 else 0.3
        for target, cap in ((mesh, 512), (indexed, 3)):
            got = [np.zeros(cap, np.int64)] + outs(cap)[1:]
            n = target.capsule_contacts(cp0, cp1, radius, *got)
            w = min(n, cap)
            use([n] + [int(i) for i in got[0][:w]] + [float(x) for a in got[1:]
                                                       for x in a[:w].ravel()])
            calls += 1
    cps = rng.uniform(-1.5, 1.5, (6, 2, 3))
    counts, index = np.zeros(6, np.int32), np.zeros((6, 8), np.int32)
    rows = [np.zeros((6, 8, 3)), np.zeros((6, 8, 3)), np.zeros((6, 8))]
    mesh.capsule_contacts_batch(np.ascontiguousarray(cps[:, 0]), np.ascontiguousarray(cps[:, 1]),
                                np.full(6, 0.3), counts, index, *rows, threads=2)
    for i, n in enumerate(counts.tolist()):
        w = min(n, 8)
        use([n] + [int(j) for j in index[i, :w]] + [float(x) for a in rows for x in a[i, :w].ravel()])
    return calls + 1


def batch_calls(rng, k=60):
    """The batch functions on random pairs into uninitialised outputs; only
    the slots their counts say were written are used (threads=2 runs the
    loop on a second thread for part of the pairs)."""
    from ravo_physics import _batch_native as bm

    c = rng.uniform(-1.0, 1.0, (k, 3))
    c[7, 1] = math.nan
    R = np.stack([np.array([[math.cos(a), -math.sin(a), 0.0], [math.sin(a), math.cos(a), 0.0],
                            [0.0, 0.0, 1.0]]) for a in rng.uniform(-math.pi, math.pi, k)])
    h = rng.uniform(0.1, 0.6, (k, 3))
    r = rng.uniform(0.1, 0.6, k)
    pairs = rng.integers(0, k, (k, 2)).astype(np.int32)
    calls = 0
    for threads in (1, 2):
        for pts_shape, dep_shape, call in (
                ((k, 4, 3), (k, 4), lambda o: bm.box_box_batch(c, R, h, c, R, h, *o,
                                                               pairs=pairs, threads=threads)),
                ((k, 3), (k,), lambda o: bm.sphere_sphere_batch(c, r, c, r, *o, threads=threads)),
                ((k, 3), (k,), lambda o: bm.sphere_box_batch(c, r, c, R, h, *o, pairs=pairs,
                                                             threads=threads))):
            out = [np.empty(k, np.int32), np.empty((k, 3)), np.empty(pts_shape),
                   np.empty(dep_shape)]
            total = call(out)
            calls += 1
            counts = [int(n) for n in out[0]]
            if sum(counts) != total or not all(0 <= n <= 4 for n in counts):
                sys.exit(f"batch total {total}, counts {counts}")
            for i, n in enumerate(counts):
                if n:
                    use([float(x) for x in out[1][i]])
                    use([float(x) for x in out[2][i].reshape(-1, 3)[:n].ravel()])
                    use([float(x) for x in out[3][i].reshape(-1)[:n]])
            use(total)
    try:
        bm.box_box_batch(c, R, h, c, R, h, *[np.empty(k, np.int32), np.empty((k, 3)),
                         np.empty((k, 4, 3)), np.empty((k, 4))], pairs=pairs + k)
    except ValueError:
        return calls + 1
    sys.exit("box_box_batch: a pair out of range was not refused")


# ---- exact capsule contact and query ---------------------------------------------

def exact_calls(rng):
    """capsule_triangle_exact on random and degenerate triangles, and the exact
    mesh query and its batch, with and without the reduction and internal
    edges, every written value read (uninitialised memory would show)."""
    from ravo_physics import TriangleMesh, capsule_triangle_exact

    calls = 0
    for k in range(200):
        tri = rng.uniform(-1, 1, (3, 3))
        if k % 5 == 0:
            tri[2] = tri[1]  # a segment
        if k % 7 == 0:
            tri[:] = tri[0]  # a point
        p0 = rng.uniform(-1, 1, 3)
        p1 = p0 if k % 4 == 0 else rng.uniform(-1, 1, 3)
        use(capsule_triangle_exact(p0, p1, float(rng.uniform(0, 1)), tri))
        calls += 1
    xs = np.arange(9) * 0.5
    X, Y = np.meshgrid(xs, xs)
    vertices = np.stack([X, Y, 0.1 * np.sin(2 * X) * np.cos(Y)], -1).reshape(-1, 3)
    idx = np.arange(81).reshape(9, 9)
    a, b, c, d = idx[:-1, :-1].ravel(), idx[:-1, 1:].ravel(), idx[1:, :-1].ravel(), idx[1:, 1:].ravel()
    faces = np.stack([np.stack([a, b, d], 1), np.stack([a, d, c], 1)], 1).reshape(-1, 3)
    for mesh in (TriangleMesh.from_indexed(vertices, faces), TriangleMesh(vertices[faces])):
        for k in range(40):
            p0 = np.array([rng.uniform(0, 4), rng.uniform(0, 4), rng.uniform(-0.2, 0.5)])
            p1 = p0 + rng.normal(size=3)
            r = float(rng.uniform(0.05, 0.8))
            for kw in ({}, {"max_contacts": None}, {"max_contacts": 2, "internal_edges": False}):
                out = [np.empty(16, np.int64), np.empty((16, 3)), np.empty((16, 3)), np.empty(16)]
                n = mesh.capsule_contacts_exact(p0, p1, r, *out, **kw)
                w = min(n, 16)
                use([int(i) for i in out[0][:w]] + [float(x) for x in out[1][:w].ravel()]
                    + [float(x) for x in out[2][:w].ravel()] + [float(x) for x in out[3][:w]])
                calls += 1
        m = 5
        P0 = rng.uniform(0, 4, (m, 3))
        P1 = P0 + rng.normal(size=(m, 3))
        R = rng.uniform(0.05, 0.8, m)
        out = [np.empty(m, np.int32), np.empty((m, 6), np.int32), np.empty((m, 6, 3)),
               np.empty((m, 6, 3)), np.empty((m, 6))]
        total = mesh.capsule_contacts_exact_batch(P0, P1, R, *out, max_contacts=None, threads=2)
        calls += 1
        if total != sum(min(int(n), 6) for n in out[0]):
            sys.exit(f"exact batch total {total}, counts {out[0].tolist()}")
        for i, n in enumerate(out[0]):
            w = min(int(n), 6)
            use([int(x) for x in out[1][i][:w]] + [float(x) for x in out[4][i][:w]])
    return calls
def stable_calls(rng, k=60):
    """The stable manifold on random pairs into uninitialised outputs, with and
    without feature ids, with a margin, on one and two threads; only the slots
    the counts say were written are used. Then the single-pair call."""
    from ravo_physics import _manifold_native as mm

    c = rng.uniform(-1.0, 1.0, (k, 3))
    c[7, 1] = math.nan
    R = np.stack([np.array([[math.cos(a), -math.sin(a), 0.0], [math.sin(a), math.cos(a), 0.0],
                            [0.0, 0.0, 1.0]]) for a in rng.uniform(-math.pi, math.pi, k)])
    h = rng.uniform(0.1, 0.6, (k, 3))
    pairs = rng.integers(0, k, (k, 2)).astype(np.int32)
    calls = 0
    for threads in (1, 2):
        for ids in (False, True):
            out = [np.empty(k, np.int32), np.empty((k, 3)), np.empty((k, 4, 3)),
                   np.empty((k, 4))]
            feats, info = np.empty((k, 4), np.int32), np.empty(k, np.int32)
            kw = dict(features=feats, info=info) if ids else {}
            total = mm.box_box_stable_batch(c, R, h, c, R, h, *out, pairs=pairs, margin=0.05,
                                            threads=threads, **kw)
            calls += 1
            counts = [int(n) for n in out[0]]
            if sum(counts) != total or not all(0 <= n <= 4 for n in counts):
                sys.exit(f"stable batch total {total}, counts {counts}")
            for i, n in enumerate(counts):
                if n:
                    use([float(x) for x in out[1][i]])
                    use([float(x) for x in out[2][i][:n].ravel()])
                    use([float(x) for x in out[3][i][:n]])
                    if ids:
                        use([int(x) for x in feats[i][:n]] + [int(info[i])])
            use(total)
    for i in range(k):
        r = mm.box_box_stable(c[i], R[i], h[i], c[(i + 1) % k], R[(i + 1) % k],
                              h[(i + 1) % k], margin=0.1)
        use([r[0], r[5]] + [float(x) for p in r[2] for x in p] + list(r[3]) + list(r[4]))
        calls += 1
    try:
        mm.box_box_stable_batch(c, R, h, c, R, h, *[np.empty(k, np.int32), np.empty((k, 3)),
                                np.empty((k, 4, 3)), np.empty((k, 4))], margin=-1.0)
    except ValueError:
        return calls + 1
    sys.exit("box_box_stable_batch: a negative margin was not refused")


def frame_calls(rng, n=80):
    """Bounds, broad phase, packed narrow phase and frame calls into
    uninitialised outputs, on one and two threads, a BroadPhase kept over
    moving frames and pickled; only the rows and slots the totals and counts
    say were written are used."""
    import pickle

    from ravo_physics import _frame_native as fm

    grid = np.stack(np.meshgrid(*[np.arange(5.0)] * 3, indexing="ij"), -1).reshape(-1, 3)[:n]
    c = np.ascontiguousarray(grid * 0.75 + rng.uniform(-0.1, 0.1, (n, 3)))
    R = np.stack([np.array([[math.cos(a), -math.sin(a), 0.0], [math.sin(a), math.cos(a), 0.0],
                            [0.0, 0.0, 1.0]]) for a in rng.uniform(-math.pi, math.pi, n)])
    h = rng.uniform(0.1, 0.5, (n, 3))
    r = rng.uniform(0.2, 0.5, n)
    broad = fm.BroadPhase()
    calls = 0
    for frame in range(3):
        for threads in (1, 2):
            lo, hi = np.empty((n, 3)), np.empty((n, 3))
            fm.aabb_boxes(c, R, h, lo, hi, margin=0.01, threads=threads)
            cap = 6 * n
            cand = np.empty((cap, 2), np.int32)
            k = broad.pairs(lo, hi, cand, threads=threads)
            k2 = fm.broad_pairs_between(lo, hi, lo[:10], hi[:10], np.empty((3, 2), np.int32))
            calls += 3
            if k > cap:
                sys.exit(f"broad phase total {k} above {cap}")
            use([int(x) for x in cand[:k].ravel()] + [k2])
            for boxes, call in (
                    (True, lambda o: fm.box_box_packed(c, R, h, c, R, h, *o, pairs=cand[:k],
                                                       threads=threads)),
                    (True, lambda o: fm.frame_boxes(c, R, h, *o, broad=broad, threads=threads)),
                    (False, lambda o: fm.frame_spheres(c, r, *o, threads=threads)),
                    (False, lambda o: fm.sphere_box_packed(c, r, c, R, h, *o, pairs=cand[:k],
                                                           threads=threads))):
                out = [np.empty((cap, 2), np.int32), np.empty(cap, np.int32), np.empty((cap, 3)),
                       np.empty((cap, 4, 3) if boxes else (cap, 3)),
                       np.empty((cap, 4) if boxes else cap)]
                rows = call(out)
                calls += 1
                for i in range(min(rows, cap)):
                    cnt = int(out[1][i])
                    if not 1 <= cnt <= 4:
                        sys.exit(f"packed count {cnt}")
                    use([int(x) for x in out[0][i]] + [float(x) for x in out[2][i]])
                    if boxes:
                        use([float(x) for x in out[3][i][:cnt].ravel()]
                            + [float(x) for x in out[4][i][:cnt]])
                    else:
                        use([float(x) for x in out[3][i]] + [float(out[4][i])])
        c = c + rng.normal(0.0, 0.02, c.shape)
    broad = pickle.loads(pickle.dumps(broad))
    lo, hi = np.empty((n, 3)), np.empty((n, 3))
    fm.aabb_spheres(c, r, lo, hi)
    use(broad.pairs(lo, hi, np.empty((4 * n, 2), np.int32)))
    fm.aabb_capsules(c, c + 0.1, r, lo, hi)
    use([float(x) for x in lo.ravel()])
    lo[3, 1] = math.nan
    try:
        fm.broad_pairs(lo, hi, np.empty((4, 2), np.int32))
    except ValueError:
        return calls + 4
    sys.exit("broad_pairs: a NaN bound was not refused")
def shape_calls(rng, count=40):
    """sphere_triangle and box_triangle on random and degenerate triangles,
    and the mesh's sphere and box queries (all rows, reduced, too little room,
    the batches on two threads); every written row is used."""
    from ravo_physics import _mesh_native as mn

    tris = rng.uniform(-1.5, 1.5, (300, 1, 3)) + rng.uniform(-0.3, 0.3, (300, 3, 3))
    tris[::29, 2] = tris[::29, 1]  # degenerate
    mesh = TriangleMesh(tris)
    calls = 1
    for k in range(count):
        c = rng.uniform(-1.5, 1.5, 3)
        a = rng.uniform(-math.pi, math.pi)
        R = np.array([[math.cos(a), -math.sin(a), 0.0], [math.sin(a), math.cos(a), 0.0],
                      [0.0, 0.0, 1.0]])
        h = rng.uniform(0.05, 0.6, 3)
        r = [0.3, 0.0, -0.1, math.nan][k % 4] if k % 3 == 0 else 0.4
        use(mn.sphere_triangle(c, r, np.ascontiguousarray(tris[k])))
        use(mn.box_triangle(c, R, h, np.ascontiguousarray(tris[k])))
        for reduce, cap in ((False, 256), (True, 4), (False, 2)):
            got = [np.zeros(cap, np.int64)] + outs(cap)[1:]
            for n in (mesh.sphere_contacts(c, r, *got, reduce=reduce),
                      mesh.box_contacts(c, R, h, *got, reduce=reduce),
                      mesh.sphere_contacts(c, r, *got, reduce=reduce, internal_edges=True),
                      mesh.box_contacts(c, R, h, *got, reduce=reduce, internal_edges=True)):
                w = min(n, cap)
                use([n] + [int(i) for i in got[0][:w]] + [float(x) for a in got[1:]
                                                           for x in a[:w].ravel()])
            calls += 6
    k = 6
    cs, rs = rng.uniform(-1.5, 1.5, (k, 3)), np.full(k, 0.4)
    Rs, hs = np.tile(np.eye(3), (k, 1, 1)), np.full((k, 3), 0.3)
    for reduce in (False, True):
        counts, index = np.empty(k, np.int32), np.empty((k, 8), np.int32)
        rows = [np.empty((k, 8, 3)), np.empty((k, 8, 3)), np.empty((k, 8))]
        for total in (mesh.sphere_contacts_batch(cs, rs, counts, index, *rows, reduce=reduce,
                                                 threads=2),
                      mesh.box_contacts_batch(cs, Rs, hs, counts, index, *rows, reduce=reduce,
                                              threads=2)):
            for i, n in enumerate(counts.tolist()):
                w = min(n, 8)
                use([n] + [int(j) for j in index[i, :w]]
                    + [float(x) for a in rows for x in a[i, :w].ravel()])
            use(total)
            calls += 1
    return calls


def travel_calls(rng):
    """A mesh pickled, copied and loaded from a corrupted state; its triangles
    read through the view; the loaded mesh's query rows used."""
    import copy
    import pickle

    from ravo_physics._mesh_native import _mesh_from_state

    tris = rng.uniform(-1.5, 1.5, (300, 1, 3)) + rng.uniform(-0.3, 0.3, (300, 3, 3))
    mesh = TriangleMesh(tris)
    calls = 1
    for loaded in (pickle.loads(pickle.dumps(mesh, protocol=5)), copy.deepcopy(mesh)):
        got = [np.zeros(64, np.int64)] + outs(64)[1:]
        n = loaded.capsule_contacts(v(0.0, 0.0, -1.0), v(0.2, 0.1, 1.0), 0.4, *got)
        w = min(n, 64)
        use([n] + [int(i) for i in got[0][:w]] + [float(x) for a in got[1:] for x in a[:w].ravel()])
        use([float(x) for x in loaded.triangles[::17].ravel()])
        calls += 3
    state = list(mesh.__reduce__()[1])
    for part in (4, 5, 6):
        for at in range(0, len(state[part]), max(1, len(state[part]) // 40)):
            blob = bytearray(state[part])
            blob[at] ^= 0x5A
            try:
                use(len(_mesh_from_state(*state[:part], bytes(blob), *state[part + 1:])))
            except ValueError:
                pass
            calls += 1
    return calls
def capsule_calls(rng, count=200, k=60):
    """The capsule pairs: random single calls (some non-finite, some lying on
    a face, some of zero length), then the batches into uninitialised outputs
    on one and two threads; only what the counts say was written is used."""
    from ravo_physics import _capsule_native as cm

    special = [math.nan, math.inf, -math.inf, 0.0, -0.0, 1e308, 5e-324]

    def arr(shape, scale=1.5):
        a = rng.uniform(-scale, scale, shape)
        if rng.random() < 0.1:
            a.flat[rng.integers(a.size)] = special[rng.integers(len(special))]
        return a

    def rot():
        return np.array(from_quaternion([float(x) for x in rng.uniform(-1.0, 1.0, 4)]))

    calls = 0
    for i in range(count):
        p0 = arr(3)
        p1 = p0.copy() if i % 7 == 0 else arr(3)
        if i % 5 == 0:  # lying on the top face of a unit box at the origin
            p0, p1 = v(-0.4, 0.1, 0.5 + 0.15), v(0.4, 0.1 * (i % 3), 0.5 + 0.15)
        use(cm.capsule_sphere(p0, p1, float(rng.uniform(0, 1)), arr(3), float(rng.uniform(0, 1))))
        use(cm.capsule_capsule(p0, p1, float(rng.uniform(0, 1)), arr(3), p1 + arr(3, 0.5),
                               float(rng.uniform(0, 1))))
        R = np.eye(3) if i % 5 == 0 else rot()
        use(cm.capsule_box(p0, p1, 0.2, np.zeros(3), R, v(0.5, 0.5, 0.5)))
        calls += 3
    p0 = rng.uniform(-1.0, 1.0, (k, 3))
    p1 = p0 + rng.uniform(-1.0, 1.0, (k, 3))
    p0[5, 2] = math.nan
    c = rng.uniform(-1.0, 1.0, (k, 3))
    R = np.stack([rot() for _ in range(k)])
    h = rng.uniform(0.1, 0.6, (k, 3))
    r = rng.uniform(0.1, 0.6, k)
    pairs = rng.integers(0, k, (k, 2)).astype(np.int64)
    for threads in (1, 2):
        for call in (lambda o: cm.capsule_sphere_batch(p0, p1, r, c, r, *o, threads=threads),
                     lambda o: cm.capsule_capsule_batch(p0, p1, r, c, p1, r, *o, pairs=pairs,
                                                        threads=threads),
                     lambda o: cm.capsule_box_batch(p0, p1, r, c, R, h, *o, pairs=pairs,
                                                    threads=threads)):
            out = [np.empty(k, np.int32), np.empty((k, 3)), np.empty((k, 2, 3)),
                   np.empty((k, 2))]
            total = call(out)
            calls += 1
            counts = [int(n) for n in out[0]]
            if sum(counts) != total or not all(0 <= n <= 2 for n in counts):
                sys.exit(f"capsule batch total {total}, counts {counts}")
            for i, n in enumerate(counts):
                if n:
                    use([float(x) for x in out[1][i]])
                    use([float(x) for x in out[2][i][:n].ravel()])
                    use([float(x) for x in out[3][i][:n]])
            use(total)
    try:
        cm.capsule_box_batch(p0, p1, r, c, R, h, np.empty(k, np.int32), np.empty((k, 3)),
                             np.empty((k, 2, 3)), np.empty((k, 2)), pairs=pairs + k)
    except ValueError:
        return calls + 1
    sys.exit("capsule_box_batch: a pair out of range was not refused")


def main():
    calls = random_calls(np.random.default_rng(2024))
    calls += travel_calls(np.random.default_rng(9))
    calls += mesh_calls(np.random.default_rng(7))
    calls += batch_calls(np.random.default_rng(7))
    calls += exact_calls(np.random.default_rng(11))
    calls += frame_calls(np.random.default_rng(13))
    calls += shape_calls(np.random.default_rng(11))
    calls += stable_calls(np.random.default_rng(8))
    calls += capsule_calls(np.random.default_rng(21))
    for f, args, kwargs, exc in CASES:
        for _ in range(REPEAT):
            calls += 1
            if exc is not None:
                try:
                    f(*args, **kwargs)
                except exc:
                    continue
                sys.exit(f"{f.__name__}{args!r}: {exc.__name__} not raised")
            r = f(*args, **kwargs)
            if f is m.capsule_triangles:
                hit = args[4] if args else kwargs["hit"]
                n = 0 if args[3] is None else len(args[3])
                for i in range(n):
                    flag = int(hit[i])
                    if flag not in (0, 1):
                        sys.exit(f"hit flag {flag}")
                    if flag:
                        use([float(x) for x in args[5][i]] + [float(x) for x in args[6][i]]
                            + [float(args[7][i])])
            else:
                use(r)
    print(f"valgrind exercise: {calls} calls, {len(CASES)} cases, checksum {use([]):08x}")


if __name__ == "__main__":
    main()
