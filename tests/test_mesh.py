"""TriangleMesh: the capsule query against capsule_triangles on the full array.

The query must report, for every triangle within the capsule's reach, exactly
what ``capsule_triangles`` gives for it, compacted in increasing triangle
index, and nothing for the others. ``within_reach`` below is the reach rule
written with the same float64 operations as the native tree, so the expected
set is computed independently of the tree.
"""

import sys

import numpy as np
import pytest

from ravo_physics import TriangleMesh, capsule_triangles

from helpers import THOROUGH

SENTINEL = -3.5  # output rows past the contacts must keep it


def within_reach(verts, cp0, cp1, radius):
    """The reach rule: each triangle's box grown by radius meets the axis' box."""
    cp0, cp1 = np.asarray(cp0, np.float64), np.asarray(cp1, np.float64)
    if not radius >= 0.0 or np.isnan(cp0).any() or np.isnan(cp1).any():
        return np.zeros(len(verts), bool)
    lo, hi = verts.min(axis=1), verts.max(axis=1)
    alo, ahi = np.minimum(cp0, cp1), np.maximum(cp0, cp1)
    with np.errstate(invalid="ignore"):
        return np.all((lo - radius <= ahi) & (alo <= hi + radius), axis=1)


def expected(verts, cp0, cp1, radius):
    """(index, points, normals, depths) of capsule_triangles on the full array,
    restricted to the triangles within reach."""
    n = len(verts)
    hit = np.zeros(n, np.uint8)
    pts, nrm, dep = np.zeros((n, 3)), np.zeros((n, 3)), np.zeros(n)
    with np.errstate(all="ignore"):
        capsule_triangles(np.asarray(cp0, np.float64), np.asarray(cp1, np.float64), radius,
                          np.ascontiguousarray(verts, np.float64), hit, pts, nrm, dep)
    keep = np.flatnonzero((hit == 1) & within_reach(verts, cp0, cp1, radius))
    return keep, pts[keep], nrm[keep], dep[keep]


def query(mesh, cp0, cp1, radius, capacity, index_dtype=np.int64):
    index = np.full(capacity, -7, index_dtype)
    pts, nrm = np.full((capacity, 3), SENTINEL), np.full((capacity, 3), SENTINEL)
    dep = np.full(capacity, SENTINEL)
    count = mesh.capsule_contacts(np.asarray(cp0, np.float64), np.asarray(cp1, np.float64),
                                  radius, index, pts, nrm, dep)
    return count, index, pts, nrm, dep


def assert_same(mesh, verts, cp0, cp1, radius, index_dtype=np.int64):
    want = expected(verts, cp0, cp1, radius)
    k = len(want[0])
    count, index, pts, nrm, dep = query(mesh, cp0, cp1, radius, k + 2, index_dtype)
    assert count == k
    assert index[:k].tolist() == want[0].tolist()
    for got, exp in zip((pts, nrm, dep), want[1:]):
        assert got[:k].tobytes() == exp.tobytes()
        assert np.all(got[k:] == SENTINEL) and np.all(index[k:] == -7)
    return k


# ---- meshes and capsules ---------------------------------------------------------

def grid(nx, ny, cell=0.5, seed=0):
    """A rolling terrain of nx x ny cells, two triangles per cell."""
    rng = np.random.default_rng(seed)
    xs, ys = np.arange(nx + 1) * cell, np.arange(ny + 1) * cell
    X, Y = np.meshgrid(xs, ys)
    Z = 0.3 * np.sin(X) * np.cos(0.7 * Y) + 0.02 * rng.standard_normal(X.shape)
    V = np.stack([X, Y, Z], -1).reshape(-1, 3)
    idx = np.arange(len(V)).reshape(ny + 1, nx + 1)
    a, b, c, d = idx[:-1, :-1].ravel(), idx[:-1, 1:].ravel(), idx[1:, :-1].ravel(), idx[1:, 1:].ravel()
    faces = np.stack([np.stack([a, b, d], 1), np.stack([a, d, c], 1)], 1).reshape(-1, 3)
    return np.ascontiguousarray(V[faces])


def soup(n, seed, size=1.0):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-5, 5, (n, 1, 3))
    return np.ascontiguousarray(centres + rng.uniform(-size, size, (n, 3, 3)))


def degenerate(seed):
    """Duplicates, reversed windings, collinear and point triangles among normal ones."""
    v = soup(300, seed)
    v[::7] = v[1::7][: len(v[::7])]  # duplicates
    v[3::11] = v[3::11][:, ::-1]  # reversed winding
    v[5::13, 2] = 0.5 * (v[5::13, 0] + v[5::13, 1])  # collinear
    v[6::17] = v[6::17, :1]  # all three vertices equal
    return np.ascontiguousarray(v)


# name: (mesh, whether some capsules touch it; at 1e-300 every triangle is
# too small for capsule_triangles, but the tree still has to find them)
MESHES = {
    "grid": (lambda: grid(40, 30), True),
    "soup": (lambda: soup(3000, 1), True),
    "soup-large-triangles": (lambda: soup(500, 2, size=6.0), True),
    "degenerate-duplicates": (lambda: degenerate(3), True),
    "huge": (lambda: grid(20, 20) * 1e150, True),
    "small": (lambda: grid(20, 20) * 1e-4, True),
    "subnormal": (lambda: grid(20, 20) * 1e-300, False),
    "far-offset": (lambda: grid(20, 20) + 1e9, True),
}


def capsules(verts, seed, count):
    """Capsules about the mesh: standing on it, lying on it, sphere-like, far
    away, and long ones crossing many triangles."""
    rng = np.random.default_rng(seed)
    lo, hi = verts.reshape(-1, 3).min(0), verts.reshape(-1, 3).max(0)
    span = float(np.max(hi - lo))
    out = []
    for k in range(count):
        tri = verts[rng.integers(len(verts))]
        foot = tri.mean(0)
        r = span * 10.0 ** rng.uniform(-3, -1)
        kind = k % 5
        if kind == 0:  # standing on a triangle, a little deep
            c0 = foot + [0, 0, r * rng.uniform(0.2, 1.1)]
            c1 = c0 + span * 0.05 * np.array([rng.uniform(-1, 1), rng.uniform(-1, 1), 3])
        elif kind == 1:  # lying across many triangles
            c0 = foot + rng.uniform(-0.3, 0.3, 3) * span
            c1 = foot + rng.uniform(-0.3, 0.3, 3) * span
            r *= 5
        elif kind == 2:  # a sphere
            c0 = c1 = foot + rng.uniform(-1, 1, 3) * r
        elif kind == 3:  # far away
            c0 = hi + span * rng.uniform(1, 2, 3)
            c1 = c0 + rng.uniform(-1, 1, 3) * span * 0.1
        else:  # random, through the mesh's box
            c0, c1 = rng.uniform(lo, hi), rng.uniform(lo, hi)
        out.append((np.asarray(c0, np.float64), np.asarray(c1, np.float64), float(r)))
    return out


@pytest.mark.parametrize("name", list(MESHES))
@pytest.mark.parametrize("seed", range(4 if THOROUGH else 1))
def test_query_equals_capsule_triangles_within_reach(name, seed):
    make, touches = MESHES[name]
    verts = make()
    mesh = TriangleMesh(verts)
    caps = capsules(verts, seed, 200 if THOROUGH else 25)
    found = [assert_same(mesh, verts, *cap) for cap in caps]
    reached = [within_reach(verts, *cap).sum() for cap in caps]
    assert max(reached) > 1 and (sum(found) > 0) == touches


# The query skips a candidate only when the whole capsule axis lies on one side
# of its plane and the triangle is clearly out of reach. These cases sit on the
# edges of that rule: an end point below a floor whose foot lies in a triangle
# far from where the axis crosses (a face contact from the far side, deeper
# than the radius), end points a hair above the plane, and capsules just out of
# reach of the triangles beside their feet.
TILTED_FLOOR = grid(24, 24) * [1.0, 1.0, 0.0]
TILTED_FLOOR[..., 2] = 0.05 * TILTED_FLOOR[..., 0] - 0.02 * TILTED_FLOOR[..., 1]


def floor_height(x, y):
    return 0.05 * x - 0.02 * y


@pytest.mark.parametrize(
    "c0, c1, radius, touches",
    [
        pytest.param((2.0, 3.0, 1.0), (9.0, 4.0, -1.5), 0.2, True, id="far-side-beside-crossing"),
        pytest.param((9.0, 4.0, -1.5), (2.0, 3.0, 1.0), 0.2, True, id="far-side-reversed"),
        pytest.param((3.0, 3.0, -0.2), (8.0, 3.0, -0.1), 0.3, True, id="both-ends-below"),
        pytest.param((3.1, 5.2, 1e-13), (7.3, 5.2, 1e-13), 0.25, True, id="hair-above-plane"),
        pytest.param((3.1, 5.2, -1e-13), (7.3, 5.2, 1e-13), 0.25, True, id="hair-across-plane"),
        pytest.param((3.1, 5.2, 0.26), (7.3, 5.2, 0.26), 0.25, False, id="out-of-reach-lying"),
        pytest.param((5.0, 5.0, 0.31), (5.0, 5.0, 3.0), 0.3, False, id="out-of-reach-standing"),
    ],
)
def test_screened_triangles_keep_every_contact(c0, c1, radius, touches):
    # End points given over a level floor are lifted onto the tilted one.
    c0 = np.array(c0) + [0, 0, floor_height(c0[0], c0[1])]
    c1 = np.array(c1) + [0, 0, floor_height(c1[0], c1[1])]
    mesh = TriangleMesh(TILTED_FLOOR)
    found = assert_same(mesh, TILTED_FLOOR, c0, c1, radius)
    assert (found > 0) == touches
    for scale in (1e-3, 1e6):
        verts = TILTED_FLOOR * scale
        assert_same(TriangleMesh(verts), verts, c0 * scale, c1 * scale, radius * scale)


def test_exact_touching_is_not_contact_and_just_inside_is():
    # Flat ground at z = 0: a sphere of radius 0.5 centred at height 0.5
    # touches it; one a step lower reaches through.
    verts = grid(4, 4) * [1.0, 1.0, 0.0]
    mesh = TriangleMesh(verts)
    c = np.array([0.9, 1.1, 0.5])
    assert assert_same(mesh, verts, c, c, 0.5) == 0
    low = np.array([0.9, 1.1, np.nextafter(0.5, 0.0)])
    assert assert_same(mesh, verts, low, low, 0.5) > 0


@pytest.mark.parametrize("index_dtype", [np.int64, np.int32])
def test_capacity_overflow_writes_the_first_in_index_order(index_dtype):
    verts = grid(12, 12)
    mesh = TriangleMesh(verts)
    cp0, cp1, r = np.array([0.5, 0.6, 0.2]), np.array([5.5, 5.0, 0.3]), 0.8
    want = expected(verts, cp0, cp1, r)
    total = len(want[0])
    assert total > 20
    for capacity in (0, 1, total // 3, total - 1, total, total + 3):
        count, index, pts, nrm, dep = query(mesh, cp0, cp1, r, capacity, index_dtype)
        k = min(capacity, total)
        assert count == total
        assert index.dtype == index_dtype and index[:k].tolist() == want[0][:k].tolist()
        for got, exp in zip((pts, nrm, dep), want[1:]):
            assert got[:k].tobytes() == exp[:k].tobytes()
            assert np.all(got[k:] == SENTINEL)


INF, NAN = float("inf"), float("nan")


@pytest.mark.parametrize(
    "cp0, cp1, radius, reaches",
    [
        pytest.param((1, 1, 0.1), (1, 1, 1), -0.5, False, id="negative-radius"),
        pytest.param((1, 1, 0.1), (1, 1, 1), -0.0, True, id="negative-zero-radius"),
        pytest.param((1, 1, 0.1), (1, 1, 1), NAN, False, id="nan-radius"),
        pytest.param((1, NAN, 0.1), (1, 1, 1), 0.5, False, id="nan-end-point"),
        pytest.param((1, 1, -0.1), (1, 1, 1), 0.0, True, id="zero-radius-piercing"),
        pytest.param((1, 1, 0.1), (1, 1, 1), INF, True, id="infinite-radius"),
        pytest.param((1, 1, -INF), (1, 1, 1), 0.5, True, id="infinite-end-point"),
        pytest.param((-INF, 1, 0.1), (INF, 1, 0.1), 0.5, True, id="infinite-axis"),
    ],
)
def test_odd_capsules_follow_the_reach_rule(cp0, cp1, radius, reaches):
    verts = grid(6, 6)
    mesh = TriangleMesh(verts)
    assert within_reach(verts, cp0, cp1, radius).any() == reaches
    assert_same(mesh, verts, cp0, cp1, radius)


def test_far_face_contacts_are_outside_reach():
    # An end point far below a tilted triangle, the other far to the side:
    # capsule_triangles reports a face contact, the mesh query does not look
    # that far.
    verts = np.array([[[-1.0, -1.0, -1.0], [1.0, -1.0, 1.0], [0.0, 1.0, 0.0]]])
    n = np.cross(verts[0, 1] - verts[0, 0], verts[0, 2] - verts[0, 0])
    n /= np.linalg.norm(n)
    cp0 = -100.0 * n
    cp1 = np.array([10.0, 0.0, 200.0])  # x stays beyond the triangle
    full = expected(verts, cp0, cp1, 0.1)
    hit = np.zeros(1, np.uint8)
    capsule_triangles(cp0, cp1, 0.1, verts, hit, np.zeros((1, 3)), np.zeros((1, 3)), np.zeros(1))
    assert hit[0] == 1 and len(full[0]) == 0
    assert assert_same(TriangleMesh(verts), verts, cp0, cp1, 0.1) == 0


# ---- construction ----------------------------------------------------------------

def test_mesh_keeps_its_own_float64_copy():
    verts = soup(400, 5)
    cap = (np.array([0.0, 0.0, -2.0]), np.array([1.0, 0.5, 2.0]), 0.7)
    src32 = verts.astype(np.float32)
    from32 = TriangleMesh(src32)
    base = verts.copy()
    mesh = TriangleMesh(verts)
    verts[...] = 0.0
    src32[...] = 0.0
    assert assert_same(mesh, base, *cap) > 0
    assert assert_same(from32, base.astype(np.float32).astype(np.float64), *cap) > 0
    assert len(mesh) == 400 and mesh.nbytes >= base.nbytes


@pytest.mark.parametrize("vdtype", [np.float64, np.float32])
@pytest.mark.parametrize("fdtype", [np.int32, np.int64])
def test_indexed_mesh_equals_its_triangle_array(vdtype, fdtype):
    rng = np.random.default_rng(9)
    vertices = rng.uniform(-3, 3, (200, 3)).astype(vdtype)
    faces = rng.integers(0, 200, (700, 3)).astype(fdtype)
    verts = vertices.astype(np.float64)[faces]
    mesh = TriangleMesh.from_indexed(vertices, faces)
    assert len(mesh) == 700
    for cap in capsules(verts, 4, 10):
        assert_same(mesh, verts, *cap)


def test_empty_mesh_reports_nothing():
    mesh = TriangleMesh(np.zeros((0, 3, 3)))
    count, index, *_ = query(mesh, (0, 0, 0), (1, 1, 1), INF, 2)
    assert len(mesh) == 0 and count == 0 and index.tolist() == [-7, -7]


BAD = np.zeros((2, 3, 3))
BAD[1, 2, 0] = np.nan


@pytest.mark.parametrize(
    "build, exc, words",
    [
        (lambda: TriangleMesh(np.zeros((2, 3, 2))), ValueError, "'verts' must have shape"),
        (lambda: TriangleMesh(np.zeros((2, 9))), ValueError, "'verts' must be 3-dim"),
        (lambda: TriangleMesh(np.zeros((2, 3, 3), np.int64)), ValueError, "float64 or float32"),
        (lambda: TriangleMesh(BAD), ValueError, "triangle 1 is not"),
        (lambda: TriangleMesh(np.full((1, 3, 3), np.inf, np.float32)), ValueError, "finite"),
        (lambda: TriangleMesh(np.zeros((4, 3, 3))[::2]), ValueError, "C-contiguous"),
        (lambda: TriangleMesh(None), TypeError, "'verts' must be an array"),
        # The exporter's own error; 3.11+ adds a note naming the argument.
        (lambda: TriangleMesh([[[0.0] * 3] * 3]), TypeError, "'verts'|bytes-like"),
        (lambda: TriangleMesh(), TypeError, "missing required argument 'verts'"),
        (lambda: TriangleMesh(BAD, BAD), TypeError, "TriangleMesh"),
        (lambda: TriangleMesh.from_indexed(np.zeros((3, 3)), np.array([[0, 1, 3]])),
         ValueError, "face 0 has 3"),
        (lambda: TriangleMesh.from_indexed(np.zeros((3, 3)), np.array([[0, -1, 2]])),
         ValueError, "face 0 has -1"),
        (lambda: TriangleMesh.from_indexed(np.array([[0, 0, 0], [0, 0, np.inf]]),
                                           np.array([[0, 0, 0]])), ValueError, "vertex 1 is not"),
        (lambda: TriangleMesh.from_indexed(np.zeros((3, 3)), np.zeros((1, 3))),
         ValueError, "int32 or int64"),
        (lambda: TriangleMesh.from_indexed(np.zeros((3, 2)), np.zeros((1, 3), np.int32)),
         ValueError, "'vertices' must have shape"),
    ],
)
def test_bad_input_is_refused_at_construction(build, exc, words):
    with pytest.raises(exc, match=words):
        build()


# ---- query arguments -----------------------------------------------------------

MESH = TriangleMesh(grid(3, 3))
C0, C1 = np.array([0.5, 0.5, 0.1]), np.array([0.5, 0.5, 1.0])


def outs(c=4, index_dtype=np.int64):
    return [np.zeros(c, index_dtype), np.zeros((c, 3)), np.zeros((c, 3)), np.zeros(c)]


def readonly(a):
    a.flags.writeable = False
    return a


SHARED = np.zeros((4, 3))


@pytest.mark.parametrize(
    "args, exc, words",
    [
        ((C0, C1, 0.5, *outs()[:3], np.zeros(3)), ValueError,
         r"'depths' must have at least 4 elements \(C = len\(index\)\), got 3"),
        ((C0, C1, 0.5, outs()[0], np.zeros((3, 3)), *outs()[2:]), ValueError,
         r"'points' must have at least 4 rows \(C = len\(index\)\), got 3"),
        ((C0, C1, 0.5, outs()[0], np.zeros((4, 4)), *outs()[2:]), ValueError,
         r"'points' must have shape \(C, 3\), got \(4, 4\)"),
        ((C0, C1, 0.5, outs()[0], np.zeros(12), *outs()[2:]), ValueError,
         "'points' must be 2-dimensional"),
        ((C0, C1, 0.5, np.zeros(4), *outs()[1:]), ValueError, "int32 or int64"),
        ((C0, C1, 0.5, outs()[0], SHARED, SHARED, outs()[3]), ValueError, "overlap"),
        ((C0, C1, 0.5, *outs()[:3], readonly(np.zeros(4))), ValueError, "'depths'|read-only"),
        ((np.zeros(4), C1, 0.5, *outs()), ValueError, "'cp0' must have shape"),
        ((C0, C1.astype(np.float32), 0.5, *outs()), ValueError, "'cp1' must be float64"),
        ((C0, C1, "0.5", *outs()), TypeError, "must be real number"),
        ((C0, C1, 0.5, *outs()[:3]), TypeError, "missing required argument 'depths'"),
    ],
)
def test_bad_query_arguments_are_refused(args, exc, words):
    with pytest.raises(exc, match=words):
        MESH.capsule_contacts(*args)


@pytest.mark.parametrize("query", ["capsule_contacts", "capsule_contacts_exact"])
@pytest.mark.parametrize("radius", ["0.5", object(), None])
def test_refused_radius_keeps_the_conversion_error_and_names_the_argument(query, radius):
    # The same conversion as capsule_triangles' radius, with a note of its own.
    with pytest.raises(TypeError) as want:
        capsule_triangles(C0, C1, radius, None, np.zeros(0, np.uint8), np.zeros((0, 3)),
                          np.zeros((0, 3)), np.zeros(0))
    with pytest.raises(TypeError) as info:
        getattr(MESH, query)(C0, C1, radius, *outs())
    assert str(info.value) == str(want.value)
    notes = getattr(info.value, "__notes__", [])
    assert notes == ([] if sys.version_info < (3, 11)
                     else [f"{query}() argument 'radius': needs a real number"])


def test_outputs_longer_than_the_capacity_keep_their_extra_rows():
    # The capacity is len(index); points, normals and depths may have more rows,
    # which are never written.
    want = query(MESH, C0, C1, 0.5, 4)
    got = [np.zeros(4, np.int64), np.full((6, 3), SENTINEL), np.full((5, 3), SENTINEL),
           np.full(7, SENTINEL)]
    assert MESH.capsule_contacts(C0, C1, 0.5, *got) == want[0] > 0
    k = min(want[0], 4)
    for g, w in zip(got, want[1:]):
        assert g[:k].tobytes() == w[:k].tobytes()
    assert all((g[4:] == SENTINEL).all() for g in got[1:])


def test_keywords_and_read_only_inputs():
    verts = grid(3, 3)
    meshes = [TriangleMesh(verts=readonly(verts.copy())),
              TriangleMesh.from_indexed(faces=readonly(np.arange(len(verts) * 3).reshape(-1, 3)),
                                        vertices=readonly(verts.reshape(-1, 3).copy()))]
    for mesh in meshes:
        got = outs()
        n = mesh.capsule_contacts(depths=got[3], normals=got[2], points=got[1], index=got[0],
                                  radius=0.5, cp1=readonly(C1.copy()), cp0=readonly(C0.copy()))
        want = query(MESH, C0, C1, 0.5, 4)
        assert n == want[0] and n > 0
        k = min(n, 4)
        assert all(g[:k].tobytes() == w[:k].tobytes() for g, w in zip(got, want[1:]))


# ---- how a single query reads its arrays ------------------------------------------
# Exact NumPy arrays with a plain radius are read in place, with the lock held
# (and, past a few hundred candidates, exported again for the contacts);
# anything else takes buffer exports. Every mixture must give the bits of the
# all-export call and leave no export behind.

class _Radius:
    """A radius read through __float__, which makes the query export every array."""

    def __init__(self, r):
        self.r = r

    def __float__(self):
        return self.r


def _exporter(a):
    """The same bytes behind a buffer exporter other than NumPy's array."""
    return memoryview(bytearray(a.tobytes())).cast(a.dtype.char, a.shape)


WIDE_GRID = grid(24, 24)  # 1,152 triangles
WIDE_MESH = TriangleMesh(WIDE_GRID)
ARG_NAMES = ("cp0", "cp1", "index", "points", "normals", "depths")


@pytest.mark.parametrize("capacity", [3, 1200])
@pytest.mark.parametrize("cp1, radius", [((2.6, 3.5, 0.0), 0.3), ((8.7, 6.2, 0.1), 2.5)],
                         ids=["few", "hundreds"])
@pytest.mark.parametrize("index_dtype", [np.int64, np.int32, np.longlong])
@pytest.mark.parametrize("exported", [None, *ARG_NAMES])
def test_in_place_and_exported_views_give_the_same_bits(exported, index_dtype, cp1, radius,
                                                        capacity):
    cp0, cp1 = np.array([2.1, 3.3, 0.1]), np.array(cp1)

    def fresh():
        return [cp0.copy(), cp1.copy(), np.full(capacity, -7, index_dtype),
                np.full((capacity, 3), SENTINEL), np.full((capacity, 3), SENTINEL),
                np.full(capacity, SENTINEL)]

    want = fresh()
    want_count = WIDE_MESH.capsule_contacts(want[0], want[1], _Radius(radius), *want[2:])
    assert want_count > 0
    args = fresh()
    k = ARG_NAMES.index(exported) if exported else None
    if k is not None:
        args[k] = _exporter(args[k])
    count = WIDE_MESH.capsule_contacts(args[0], args[1], radius, *args[2:])
    assert count == want_count
    for name, got, w in zip(ARG_NAMES, args, want):
        assert bytes(got) == w.tobytes(), name
    if k is not None:
        args[k].release()  # fails if the query left an export behind


def test_in_place_views_keep_the_refusals_of_exports():
    # The same bad argument, once with a plain radius and once with one that
    # makes every view an export: the same error, word for word.
    bad = [("cp0", np.zeros(4)), ("cp1", np.zeros(3)[::-1].copy().astype(np.float32)),
           ("index", np.zeros(4)), ("index", readonly(np.zeros(4, np.int64))),
           ("index", np.zeros(8, np.int64)[::2]), ("points", readonly(np.zeros((4, 3)))),
           ("points", np.zeros((4, 3), order="F")), ("normals", np.zeros((4, 3), ">f8")),
           ("depths", np.zeros(3)), ("depths", SHARED[:, 0].copy()[:2])]
    for name, value in bad:
        errors = []
        for radius in (0.5, _Radius(0.5)):
            args = dict(zip(ARG_NAMES, (C0, C1, *outs())), radius=radius)
            args[name] = value
            with pytest.raises((TypeError, ValueError)) as info:
                MESH.capsule_contacts(**args)
            errors.append((type(info.value), str(info.value)))
        assert errors[0] == errors[1], name


# ---- many capsules in one call ----------------------------------------------------

@pytest.mark.parametrize("threads", [None, 1, 3, 64])
@pytest.mark.parametrize("index_dtype", [np.int64, np.int32])
def test_batch_equals_one_query_per_capsule(threads, index_dtype):
    verts = grid(30, 20)
    mesh = TriangleMesh(verts)
    caps = capsules(verts, 12, 40) + [(C0, C1, -1.0)]
    cp0 = np.array([c[0] for c in caps])
    cp1 = np.array([c[1] for c in caps])
    radius = np.array([c[2] for c in caps])
    cap = 6  # small, so that some capsules overflow it
    m = len(caps)
    extra = 2  # outputs may have more rows than capsules; those rows stay as they are
    counts = np.full(m + extra, -1, np.int32)
    index = np.full((m + extra, cap), -7, index_dtype)
    pts, nrm = np.full((m + extra, cap, 3), SENTINEL), np.full((m + extra, cap, 3), SENTINEL)
    dep = np.full((m + extra, cap), SENTINEL)
    total = mesh.capsule_contacts_batch(cp0, cp1, radius, counts, index, pts, nrm, dep,
                                        threads=threads)
    assert type(total) is int and total == np.minimum(counts[:m], cap).sum()  # written
    assert counts.max() > cap
    assert (counts[m:] == -1).all() and (index[m:] == -7).all()
    assert all((a[m:] == SENTINEL).all() for a in (pts, nrm, dep))
    for i, c in enumerate(caps):
        one = query(mesh, *c, cap, index_dtype)
        assert counts[i] == one[0]
        assert index[i].tobytes() == one[1].tobytes()
        for got, exp in zip((pts[i], nrm[i], dep[i]), one[2:]):
            assert got.tobytes() == exp.tobytes()


@pytest.mark.parametrize(
    "change, exc, words",
    [
        ({"cp1": np.zeros((2, 3))}, ValueError, "'cp1' must have shape"),
        ({"radius": np.zeros(2)}, ValueError, "'radius' must have shape"),
        ({"counts": np.zeros(3, np.int64)}, ValueError, "'counts' must be int32"),
        ({"counts": np.zeros(2, np.int32)}, ValueError, "'counts' must have at least 3 elements"),
        ({"index": np.zeros((2, 4), np.int64)}, ValueError, "'index' must have at least 3 rows"),
        ({"points": np.zeros((3, 5, 3))}, ValueError, r"'points' must have shape \(M, C, 3\)"),
        ({"points": np.zeros((2, 4, 3))}, ValueError, "'points' must have at least 3 rows"),
        ({"normals": np.zeros((2, 4, 3))}, ValueError, "'normals' must have at least 3 rows"),
        ({"depths": np.zeros((3, 5))}, ValueError, r"'depths' must have shape \(M, C\)"),
        ({"depths": np.zeros((2, 4))}, ValueError, "'depths' must have at least 3 rows"),
        ({"threads": 0}, ValueError, "'threads' must be at least 1"),
        ({"threads": 1.5}, TypeError, "'threads' must be int or None"),
    ],
)
def test_bad_batch_arguments_are_refused(change, exc, words):
    args = dict(cp0=np.zeros((3, 3)), cp1=np.zeros((3, 3)), radius=np.zeros(3),
                counts=np.zeros(3, np.int32), index=np.zeros((3, 4), np.int64),
                points=np.zeros((3, 4, 3)), normals=np.zeros((3, 4, 3)), depths=np.zeros((3, 4)))
    args.update(change)
    with pytest.raises(exc, match=words):
        MESH.capsule_contacts_batch(**args)
