"""capsule_triangles: worked cases, what is and is not written, and threads.

The base triangle T lies in z = 0 with vertices (-4, -4), (4, -4), (0, 4); its
winding normal is +z, and T_REV (the same triangle wound the other way) has
-z. The coordinates are chosen so that every expected value below is exact.
"""

import math
import sys
import threading

import numpy as np
import pytest

from ravo_physics import capsule_triangles, collide

from helpers import bits

T = ((-4.0, -4.0, 0.0), (4.0, -4.0, 0.0), (0.0, 4.0, 0.0))
T_REV = (T[0], T[2], T[1])
FAR = tuple((x + 100.0, y, z) for x, y, z in T)
SPARE = 2  # output rows beyond N, which must stay untouched


def run(cp0, cp1, radius, tris, *, hit_dtype=np.uint8, hit_fill=7, fill=np.nan,
        points_width=4, normals_width=3):
    """One call with outputs longer than N and pre-filled with sentinels."""
    n = len(tris)
    verts = np.array(tris, dtype=np.float64).reshape(n, 3, 3)
    hit = np.full(n + SPARE, hit_fill, dtype=hit_dtype)
    points = np.full((n + SPARE, points_width), fill)
    normals = np.full((n + SPARE, normals_width), fill)
    depths = np.full(n + SPARE, fill)
    result = capsule_triangles(np.array(cp0, dtype=np.float64),
                               np.array(cp1, dtype=np.float64), radius, verts,
                               hit, points, normals, depths)
    assert result is None
    return hit, points, normals, depths


def untouched(a, fill=np.nan):
    return bool(np.all(np.isnan(a))) if fill != fill else bool(np.all(a == fill))


# ---- contacts, one triangle at a time ------------------------------------------

A_ABOVE = (0.25, 0.25, 0.25)
A_BELOW = (0.25, 0.25, -0.25)
FOOT = (0.25, 0.25, 0.0)
UP, DOWN = (0.0, 0.0, 1.0), (0.0, 0.0, -1.0)
UP_FLIPPED, DOWN_FLIPPED = (-0.0, -0.0, 1.0), (-0.0, -0.0, -1.0)


@pytest.mark.parametrize(
    "tri, cp0, cp1, radius, point, normal, depth",
    [
        # Face contacts: the normal is the winding normal turned towards the
        # capsule's midpoint (all three components negated when it turns).
        pytest.param(T, A_ABOVE, (0.25, 0.25, 2.0), 0.5, FOOT, UP, 0.25, id="stand-above"),
        pytest.param(T_REV, A_ABOVE, (0.25, 0.25, 2.0), 0.5, FOOT, UP_FLIPPED, 0.25,
                     id="stand-above-reversed"),
        pytest.param(T, A_BELOW, (0.25, 0.25, -2.0), 0.5, FOOT, DOWN_FLIPPED, 0.25,
                     id="stand-below"),
        pytest.param(T_REV, A_BELOW, (0.25, 0.25, -2.0), 0.5, FOOT, DOWN, 0.25,
                     id="stand-below-reversed"),
        pytest.param(T, A_ABOVE, (-0.5, 0.25, 0.25), 0.5, FOOT, UP, 0.25,
                     id="lying-flat-cp0-wins-the-tie"),
        pytest.param(T, A_ABOVE, (-0.5, 0.25, 0.125), 0.5, (-0.5, 0.25, 0.0), UP, 0.375,
                     id="lying-cp1-deeper"),
        pytest.param(T, (0.25, 0.25, 0.0), (0.25, 0.25, 1.0), 0.5, FOOT, UP, 0.5,
                     id="end-point-in-plane"),
        pytest.param(T, A_BELOW, (0.25, 0.25, 1.0), 0.5, FOOT, UP, 0.75,
                     id="axis-crosses-plane"),
        pytest.param(T, A_ABOVE, A_ABOVE, 0.5, FOOT, UP, 0.25, id="sphere-on-face"),
        # Closest-feature contacts: the normal runs from the triangle point to
        # the axis point.
        pytest.param(T, (0.25, -4.75, 1.0), (0.25, -4.75, 1.0), 1.5, (0.25, -4.0, 0.0),
                     (0.0, -0.6, 0.8), 0.25, id="sphere-beside-edge"),
        pytest.param(T, (-1.0, -4.75, 1.0), (1.0, -4.75, 1.0), 1.5, (-1.0, -4.0, 0.0),
                     (0.0, -0.6, 0.8), 0.25, id="parallel-to-edge-cp0-wins-the-tie"),
        # The axis passes through edge v0-v1 with both feet outside: no
        # direction between the pair, so the un-oriented winding normal, even
        # though the midpoint lies below the plane.
        pytest.param(T, (0.25, -5.0, 1.0), (0.25, 5.0, -9.0), 0.5, (0.25, -4.0, 0.0),
                     UP, 0.5, id="axis-through-edge-winding-normal"),
        pytest.param(T_REV, (0.25, -5.0, 1.0), (0.25, 5.0, -9.0), 0.5, (0.25, -4.0, 0.0),
                     DOWN, 0.5, id="axis-through-edge-reversed-winding"),
    ],
)
def test_contact(tri, cp0, cp1, radius, point, normal, depth):
    hit, points, normals, depths = run(cp0, cp1, radius, [tri])
    assert hit[0] == 1
    assert bits(tuple(points[0, :3])) == bits(point)
    assert bits(tuple(normals[0])) == bits(normal)
    assert depths[0].hex() == float(depth).hex()


def test_far_side_end_point_gives_a_face_contact_even_beside_the_triangle():
    # Triangle in the plane x + y = 0, within the unit box. cp0's foot is the
    # origin, inside the triangle, 3*sqrt(2) behind the plane; the midpoint is
    # in front of it. The axis itself stays more than 1 away from the
    # triangle (x <= -2 throughout), yet the deeper end point makes it a face
    # contact of depth radius + 3*sqrt(2).
    tri = ((1.0, -1.0, -1.0), (-1.0, 1.0, -1.0), (0.0, 0.0, 1.0))
    hit, points, normals, depths = run((-3.0, -3.0, 0.0), (-2.0, 100.0, 0.0), 0.5, [tri])
    assert hit[0] == 1
    assert depths[0] == pytest.approx(0.5 + 3.0 * math.sqrt(2.0), rel=1e-15)
    assert points[0, :3] == pytest.approx([0.0, 0.0, 0.0], abs=1e-15)
    assert normals[0] == pytest.approx([math.sqrt(0.5), math.sqrt(0.5), 0.0], rel=1e-15)


@pytest.mark.parametrize(
    "tri, cp0, cp1, radius",
    [
        pytest.param(T, (0.25, 0.25, 0.5), (0.25, 0.25, 2.0), 0.5, id="face-touching"),
        pytest.param(T, (0.25, -4.75, 1.0), (0.25, -4.75, 1.0), 1.25, id="edge-touching"),
        pytest.param(T, (0.0, 0.0, 10.0), (1.0, 0.0, 10.0), 0.5, id="far"),
        # Degenerate triangles are skipped even with the capsule lying on them.
        pytest.param(((0, 0, 0), (0, 0, 0), (1, 0, 0)), (0, 0, 0), (1, 0, 0), 1.0,
                     id="coincident-vertices"),
        pytest.param(((0, 0, 0), (1, 1, 1), (2, 2, 2)), (0, 0, 0), (2, 2, 2), 1.0,
                     id="collinear"),
        pytest.param(((0, 0, 0), (1e-5, 0, 0), (0, 1e-5, 0)), (0, 0, 0), (0, 0, 1), 1.0,
                     id="twice-the-area-below-1e-9"),
    ],
)
def test_miss_writes_only_the_flag(tri, cp0, cp1, radius):
    hit, points, normals, depths = run(cp0, cp1, radius, [tri])
    assert hit[0] == 0
    assert all(hit[1:] == 7)
    assert untouched(points) and untouched(normals) and untouched(depths)


# ---- what is written where -----------------------------------------------------


@pytest.mark.parametrize("hit_dtype, hit_fill", [(np.uint8, 7), (np.bool_, True)])
def test_batch_writes_hit_rows_only_and_nothing_past_n_or_column_2(hit_dtype, hit_fill):
    degenerate = ((0, 0, 0), (1, 1, 1), (2, 2, 2))
    tris = [FAR, T, degenerate, T_REV]
    hit, points, normals, depths = run(A_ABOVE, (0.25, 0.25, 2.0), 0.5, tris,
                                       hit_dtype=hit_dtype, hit_fill=hit_fill,
                                       points_width=4, normals_width=5)
    assert hit.tolist() == [0, 1, 0, 1] + [hit_fill] * SPARE
    # Rows are addressed by the arrays' own row lengths (4 and 5 doubles).
    for i, normal in [(1, UP), (3, UP_FLIPPED)]:
        assert bits(tuple(points[i, :3])) == bits(FOOT)
        assert bits(tuple(normals[i, :3])) == bits(normal)
        assert depths[i] == 0.25
    assert untouched(points[:, 3:]) and untouched(normals[:, 3:])
    for i in [0, 2, 4, 5]:
        assert untouched(points[i]) and untouched(normals[i]) and untouched(depths[i])


@pytest.mark.parametrize("verts_none", [False, True])
def test_no_triangles_write_nothing(verts_none):
    hit = np.full(3, 7, np.uint8)
    points, normals, depths = np.full((3, 3), 7.0), np.full((3, 3), 7.0), np.full(3, 7.0)
    verts = None if verts_none else np.empty((0, 3, 3))
    assert capsule_triangles(np.zeros(3), np.ones(3), 1.0, verts,
                             hit, points, normals, depths) is None
    assert all(hit == 7) and untouched(points, 7.0) and untouched(normals, 7.0)
    assert untouched(depths, 7.0)


def test_reference_reads_every_triangle_before_writing():
    # Like the native entry, the reference converts all of verts first: a
    # malformed later triangle is refused with nothing written, also not the
    # flag of an earlier, well-formed one.
    hit = np.full(2, 7, np.uint8)
    points, normals, depths = np.full((2, 3), 7.0), np.full((2, 3), 7.0), np.full(2, 7.0)
    verts = [list(T), list(T[:2])]
    with pytest.raises(ValueError):
        collide.capsule_triangles(np.zeros(3), np.ones(3), 1.0, verts, hit, points, normals,
                                  depths)
    assert all(hit == 7) and untouched(points, 7.0) and untouched(normals, 7.0)
    assert untouched(depths, 7.0)


# ---- threads ---------------------------------------------------------------------


def _terrain(nx, ny, cell=0.1):
    """Two triangles per grid cell over a gently waving height field."""
    x, y = np.meshgrid(np.arange(nx) * cell - nx * cell / 2,
                       np.arange(ny) * cell - ny * cell / 2, indexing="ij")
    x, y = x.ravel(), y.ravel()

    def corner(dx, dy):
        px, py = x + dx * cell, y + dy * cell
        return np.stack([px, py, 0.05 * np.sin(3.0 * px) * np.cos(2.0 * py)], axis=1)

    c00, c10, c01, c11 = corner(0, 0), corner(1, 0), corner(0, 1), corner(1, 1)
    lower = np.stack([c00, c10, c01], axis=1)
    upper = np.stack([c10, c11, c01], axis=1)
    return np.ascontiguousarray(np.concatenate([lower, upper]))


def _fresh_outputs(n):
    return (np.full(n, 7, np.uint8), np.full((n, 3), np.nan), np.full((n, 3), np.nan),
            np.full(n, np.nan))


def test_concurrent_calls_match_serial_calls():
    verts = _terrain(100, 100)
    rng = np.random.default_rng(5)
    capsules = [(rng.uniform(-3, 3, 3) * (1, 1, 0.1), rng.uniform(-3, 3, 3) * (1, 1, 0.3),
                 float(rng.uniform(0.1, 0.8))) for _ in range(8)]
    serial = []
    for cp0, cp1, radius in capsules:
        out = _fresh_outputs(len(verts))
        capsule_triangles(cp0, cp1, radius, verts, *out)
        serial.append(b"".join(a.tobytes() for a in out))
    assert all(np.frombuffer(s[:len(verts)], np.uint8).any() for s in serial)

    barrier = threading.Barrier(len(capsules))
    got = [None] * len(capsules)

    def worker(k):
        out = _fresh_outputs(len(verts))
        barrier.wait()
        for _ in range(4):
            capsule_triangles(*capsules[k], verts, *out)
        got[k] = b"".join(a.tobytes() for a in out)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(len(capsules))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == serial


def test_other_threads_run_python_during_the_loop():
    # Triangles beside a capsule that crosses their plane: every one of them
    # goes through the whole test and misses, so the call is long.
    n = 1_000_000
    verts = np.ascontiguousarray(np.broadcast_to(np.array(T), (n, 3, 3)))
    hit = np.full(n, 7, np.uint8)
    out = (hit, np.empty((n, 3)), np.empty((n, 3)), np.empty(n))  # only hit is written
    count = 0
    stop = False

    def counter():
        nonlocal count
        while not stop:
            count += 1

    # With a long switch interval the counter cannot take the lock from this
    # thread during the call: it only runs if the call gives the lock up.
    old = sys.getswitchinterval()
    sys.setswitchinterval(0.5)
    thread = threading.Thread(target=counter)
    try:
        thread.start()
        while count == 0:
            pass
        before = count
        capsule_triangles(np.array([3.5, 3.5, -1.0]), np.array([3.5, 3.5, 1.0]), 0.5,
                          verts, *out)
        after = count
    finally:
        stop = True
        thread.join()
        sys.setswitchinterval(old)
    assert not hit.any()
    assert after > before
