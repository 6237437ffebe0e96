"""The shipped type stubs accept what the functions take and reject what they refuse."""

import os
import re
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

pytest.importorskip("mypy")

USAGE = textwrap.dedent(
    """
    import numpy as np
    from ravo_physics import box_box, capsule_triangles, sphere_box, sphere_sphere

    c = np.zeros(3)
    R = np.eye(3)
    count, normal, points, depths = box_box(c, R, c, c, R, c)
    total: int = count + len(points)
    x: float = normal[0] + depths[0] if depths else 0.0
    n2 = sphere_sphere(ca=c, ra=1, cb=c, rb=0.5)[0]
    n3 = sphere_box(np.array([1.0, 2.0, 3.0]), np.float64(1.0), c, R, c)[2]
    verts = np.zeros((1, 3, 3))
    capsule_triangles(c, c, 0.5, verts, np.zeros(1, np.uint8),
                      np.zeros((1, 3)), np.zeros((1, 3)), np.zeros(1))
    capsule_triangles(c, c, 0.5, None, np.zeros(0, dtype=bool),
                      np.zeros((0, 3)), np.zeros((0, 3)), np.zeros(0))
    from ravo_physics import TriangleMesh
    mesh = TriangleMesh(verts.astype(np.float32))
    mesh = TriangleMesh.from_indexed(np.zeros((3, 3)), np.zeros((1, 3), np.int32))
    found: int = mesh.capsule_contacts(c, c, 0.5, np.zeros(4, np.int64), np.zeros((4, 3)),
                                       np.zeros((4, 3)), np.zeros(4)) + len(mesh) + mesh.nbytes
    written: int = mesh.capsule_contacts_batch(
        np.zeros((1, 3)), np.zeros((1, 3)), np.zeros(1), np.zeros(1, np.int32),
        np.zeros((1, 4), np.int32), np.zeros((1, 4, 3)), np.zeros((1, 4, 3)), np.zeros((1, 4)),
        threads=2)
    import copy, pickle
    from numpy.typing import NDArray
    tri: NDArray[np.float64] = pickle.loads(pickle.dumps(copy.deepcopy(mesh))).triangles
    restore, state = mesh.__reduce__()
    again: TriangleMesh = restore(*state)

    from ravo_physics import box_box_batch, sphere_box_batch, sphere_sphere_batch
    cs, Rs, rs = np.zeros((2, 3)), np.zeros((2, 3, 3)), np.zeros(2)
    counts, rows = np.zeros(2, np.int32), np.zeros((2, 3))
    pairs = np.zeros((2, 2), np.int64)
    t1: int = box_box_batch(cs, Rs, cs, cs, Rs, cs, counts, rows, np.zeros((2, 4, 3)),
                            np.zeros((2, 4)), pairs=pairs, threads=2)
    t2: int = sphere_sphere_batch(cs, rs, cs, rs, counts, rows, rows.copy(), rs.copy())
    t3: int = sphere_box_batch(cs, rs, cs, Rs, cs, counts, rows, rows.copy(), rs.copy(),
                               threads=None)

    from ravo_physics import (BroadPhase, aabb_boxes, aabb_capsules, aabb_spheres,
                              box_box_packed, broad_pairs, broad_pairs_between,
                              frame_boxes, frame_spheres, sphere_box_packed,
                              sphere_sphere_packed)
    lo, hi = np.zeros((2, 3)), np.zeros((2, 3))
    aabb_boxes(cs, Rs, cs, lo, hi, margin=0.1, threads=2)
    aabb_spheres(cs, rs, lo, hi)
    aabb_capsules(cs, cs, rs, lo, hi, margin=0)
    out_pairs = np.zeros((4, 2), np.int32)
    k1: int = broad_pairs(lo, hi, out_pairs, threads=None)
    k2: int = broad_pairs_between(lo, hi, lo, hi, out_pairs)
    bp = BroadPhase()
    k3: int = bp.pairs(lo, hi, out_pairs) + bp.pairs_between(lo, hi, lo, hi, out_pairs)
    built: int = bp.builds
    m1: int = box_box_packed(cs, Rs, cs, cs, Rs, cs, out_pairs, counts, rows,
                             np.zeros((2, 4, 3)), np.zeros((2, 4)), pairs=out_pairs)
    m2: int = sphere_sphere_packed(cs, rs, cs, rs, out_pairs, counts, rows, rows.copy(),
                                   rs.copy(), threads=3)
    m3: int = sphere_box_packed(cs, rs, cs, Rs, cs, out_pairs, counts, rows, rows.copy(),
                                rs.copy())
    m4: int = frame_boxes(cs, Rs, cs, out_pairs, counts, rows, np.zeros((2, 4, 3)),
                          np.zeros((2, 4)), margin=0.01, broad=bp, threads=2)
    m5: int = frame_spheres(cs, rs, out_pairs, counts, rows, rows.copy(), rs.copy(),
                            broad=None)
    from ravo_physics import box_triangle, sphere_triangle
    n4, nrm4, pts4, deps4 = box_triangle(c, R, c, np.zeros((3, 3)))
    n5: int = sphere_triangle(c, 0.5, np.zeros((3, 3)))[0] + n4 + len(pts4)
    idx4, p4 = np.zeros(4, np.int32), np.zeros((4, 3))
    s1: int = mesh.sphere_contacts(c, 0.5, idx4, p4, p4.copy(), np.zeros(4), reduce=True,
                                   face_normals=True)
    s2: int = mesh.box_contacts(c, R, c, idx4, p4, p4.copy(), np.zeros(4), max_contacts=2,
                                internal_edges=True)
    s3: int = mesh.sphere_contacts_batch(cs, rs, counts, np.zeros((2, 4), np.int64),
                                         np.zeros((2, 4, 3)), np.zeros((2, 4, 3)),
                                         np.zeros((2, 4)), threads=2)
    s4: int = mesh.box_contacts_batch(cs, Rs, cs, counts, np.zeros((2, 4), np.int64),
                                      np.zeros((2, 4, 3)), np.zeros((2, 4, 3)),
                                      np.zeros((2, 4)), reduce=True, max_contacts=4)
    from ravo_physics import box_box_stable, box_box_stable_batch
    n6, normal6, points6, depths6, features6, info6 = box_box_stable(c, R, c, c, R, c,
                                                                     margin=0.01)
    fid: int = features6[0] + info6 + n6 if features6 else info6
    y: float = points6[0][2] + depths6[0] + normal6[2] if points6 else 0.0
    box_box_stable([0.0, 0.0, 0.0], R, (0.5, 0.5, 0.5), c, R, c)
    t4: int = box_box_stable_batch(cs, Rs, cs, cs, Rs, cs, counts, rows, np.zeros((2, 4, 3)),
                                   np.zeros((2, 4)), features=np.zeros((2, 4), np.int32),
                                   info=counts.copy(), margin=0.0, pairs=pairs, threads=2)
    from ravo_physics import (capsule_box, capsule_box_batch, capsule_capsule,
                              capsule_capsule_batch, capsule_sphere, capsule_sphere_batch)
    q1, n1, p1, d1 = capsule_sphere(c, c, 0.5, c, 1)
    q2: int = capsule_capsule(a0=c, a1=c, ra=0.5, b0=c, b1=c, rb=np.float64(0.5))[0]
    d3: list[float] = capsule_box(c, c, 0.5, c, R, c)[3]
    two_pts, two_deps = np.zeros((2, 2, 3)), np.zeros((2, 2))
    u4: int = capsule_sphere_batch(cs, cs, rs, cs, rs, counts, rows, two_pts, two_deps)
    u5: int = capsule_capsule_batch(cs, cs, rs, cs, cs, rs, counts, rows, two_pts, two_deps,
                                    pairs=np.zeros((2, 2), np.int32), threads=3)
    u6: int = capsule_box_batch(cs, cs, rs, cs, Rs, cs, counts, rows, two_pts, two_deps,
                                threads=None)
    """
)

# Every line marked "# refused" must draw an error, and no other line. The
# wrong arrays are named: written inline, NumPy's overloads fall back to an
# untyped array in the context of the call and nothing could be caught.
MISUSE = textwrap.dedent(
    """
    import numpy as np
    from ravo_physics import box_box, capsule_triangles, sphere_sphere

    c = np.zeros(3)
    R = np.eye(3)
    c32 = np.zeros(3, np.float32)
    R64 = np.eye(3, dtype=np.int64)
    box_box(c32, R, c, c, R, c)  # refused
    box_box(c, R64, c, c, R, c)  # refused
    box_box(c, R, c, c, R, [0.5, 0.5, 0.5])  # refused
    count: str = sphere_sphere(c, 1.0, c, 1.0)[0]  # refused
    sphere_sphere(c, "1.0", c, 1.0)  # refused
    hit64 = np.zeros(0, np.int64)
    points32 = np.zeros((0, 3), np.float32)
    capsule_triangles(c, c, 0.5, None, hit64,  # refused
                      np.zeros((0, 3)), np.zeros((0, 3)), np.zeros(0))
    capsule_triangles(c, c, 0.5, None, np.zeros(0, np.uint8),
                      points32, np.zeros((0, 3)), np.zeros(0))  # refused
    from ravo_physics import TriangleMesh
    faces64 = np.zeros((1, 3))
    TriangleMesh.from_indexed(np.zeros((3, 3)), faces64)  # refused
    index64 = np.zeros(4)
    mesh = TriangleMesh(np.zeros((1, 3, 3)))
    mesh.capsule_contacts(c, c, 0.5, index64, np.zeros((4, 3)),  # refused
                          np.zeros((4, 3)), np.zeros(4))
    from ravo_physics import BroadPhase, broad_pairs, frame_boxes
    lo = np.zeros((2, 3))
    broad_pairs(lo, lo, np.zeros((2, 2), np.int32), 2)  # refused
    frame_boxes(lo, np.zeros((2, 3, 3)), lo, np.zeros((2, 2), np.int32),
                np.zeros(2, np.int32), lo, lo, lo, broad="tree")  # refused
    BroadPhase(4)  # refused
    counts64 = np.zeros(1, np.int64)
    mesh.sphere_contacts_batch(np.zeros((1, 3)), np.zeros(1), counts64,  # refused
                               np.zeros((1, 4), np.int64), np.zeros((1, 4, 3)),
                               np.zeros((1, 4, 3)), np.zeros((1, 4)))
    from ravo_physics import box_box_stable, box_box_stable_batch
    box_box_stable(c, R, c, c, R, c, 0.01)  # refused
    box_box_stable(c32, R, c, c, R, c)  # refused
    ids: str = box_box_stable(c, R, c, c, R, c)[4][0]  # refused
    box_box_stable(c, R, c, c, R, c, margin="0.1")  # refused
    k2 = np.zeros((2, 3))
    box_box_stable_batch(k2, k2, k2, k2, k2, k2, k2, k2, k2, k2, colour=1)  # refused
    m3 = np.zeros((1, 3))
    m3_32 = np.zeros((1, 3), np.float32)
    counts64 = np.zeros(1, np.int64)
    counts32 = np.zeros(1, np.int32)
    rows = (np.zeros((1, 4), np.int32), np.zeros((1, 4, 3)), np.zeros((1, 4, 3)),
            np.zeros((1, 4)))
    mesh.capsule_contacts_batch(m3, m3, np.zeros(1), counts64, *rows)  # refused
    mesh.capsule_contacts_batch(m3_32, m3, np.zeros(1), counts32, *rows)  # refused
    mesh.capsule_contacts_batch(m3, m3, np.zeros(1), counts32, *rows, threads=1.5)  # refused
    none: None = mesh.capsule_contacts_batch(m3, m3, np.zeros(1), counts32, *rows)  # refused
    from ravo_physics import box_box_batch, sphere_box_batch, sphere_sphere_batch
    R3 = np.zeros((1, 3, 3))
    R3_32 = np.zeros((1, 3, 3), np.float32)
    r1 = np.zeros(1)
    pairs_f = np.zeros((1, 2))
    box_out = (np.zeros((1, 3)), np.zeros((1, 4, 3)), np.zeros((1, 4)))
    box_box_batch(m3, R3_32, m3, m3, R3, m3, counts32, *box_out)  # refused
    box_box_batch(m3, R3, m3, m3, R3, m3, counts64, *box_out)  # refused
    box_box_batch(m3, R3, m3, m3, R3, m3, counts32, *box_out, pairs=pairs_f)  # refused
    box_box_batch(m3, R3, m3, m3, R3, m3, counts32, *box_out, None)  # refused
    sphere_sphere_batch(m3_32, r1, m3, r1, counts32, m3, m3, r1)  # refused
    sphere_sphere_batch(m3, r1, m3, r1, counts64, m3, m3, r1)  # refused
    sphere_box_batch(m3, r1, m3, R3_32, m3, counts32, m3, m3, r1)  # refused
    sphere_box_batch(m3, r1, m3, R3, m3, counts64, m3, m3, r1)  # refused
    mesh.triangles = np.zeros((1, 3, 3))  # refused
    from ravo_physics import capsule_box, capsule_sphere_batch
    capsule_box(c, c, "0.5", c, R, c)  # refused
    counts64b = np.zeros(2, np.int64)
    rows2, radii2 = np.zeros((2, 3)), np.zeros(2)
    capsule_sphere_batch(rows2, rows2, radii2, rows2, radii2, counts64b, rows2,  # refused
                         np.zeros((2, 2, 3)), np.zeros((2, 2)))
    """
)


def _mypy_env():
    """An editable install keeps the package in the source tree, where mypy does
    not look by itself; an installed one is found in site-packages."""
    import ravo_physics

    home = Path(ravo_physics.__file__).resolve().parent.parent
    installed = {Path(sysconfig.get_paths()[k]).resolve() for k in ("purelib", "platlib")}
    return os.environ if home in installed else dict(os.environ, MYPYPATH=str(home))


def test_stubs_accept_usage_and_refuse_misuse(tmp_path):
    (tmp_path / "usage.py").write_text(USAGE)
    (tmp_path / "misuse.py").write_text(MISUSE)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--no-error-summary",
         "--cache-dir", str(tmp_path / "cache"), "usage.py", "misuse.py"],
        capture_output=True, text=True, cwd=tmp_path, env=_mypy_env(),
    )
    errors = re.findall(r"^(\w+)\.py:(\d+): error:", result.stdout, re.M)
    marked = [i + 1 for i, line in enumerate(MISUSE.splitlines()) if line.endswith("# refused")]
    assert sorted(int(n) for f, n in errors if f == "misuse") == marked, result.stdout
    assert [n for f, n in errors if f != "misuse"] == [], result.stdout + result.stderr


# ---- the exact capsule contact and query -------------------------------------------

EXACT_USAGE = textwrap.dedent(
    """
    import numpy as np
    from ravo_physics import TriangleMesh, capsule_triangle_exact

    c = np.zeros(3)
    n, normal, points, depths = capsule_triangle_exact(c, c, 0.5, np.eye(3))
    x: float = normal[0] + (depths[0] if depths else 0.0) + n
    mesh = TriangleMesh(np.zeros((1, 3, 3)))
    k: int = mesh.capsule_contacts_exact(c, c, 0.5, np.zeros(4, np.int32), np.zeros((4, 3)),
                                         np.zeros((4, 3)), np.zeros(4), max_contacts=None,
                                         internal_edges=False)
    t: int = mesh.capsule_contacts_exact_batch(
        np.zeros((1, 3)), np.zeros((1, 3)), np.zeros(1), np.zeros(1, np.int32),
        np.zeros((1, 4), np.int64), np.zeros((1, 4, 3)), np.zeros((1, 4, 3)), np.zeros((1, 4)),
        max_contacts=2, threads=2)
    """
)

EXACT_MISUSE = textwrap.dedent(
    """
    import numpy as np
    from ravo_physics import TriangleMesh, capsule_triangle_exact

    c = np.zeros(3)
    tri32 = np.zeros((3, 3), np.float32)
    capsule_triangle_exact(c, c, 0.5, tri32)  # refused
    mesh = TriangleMesh(np.zeros((1, 3, 3)))
    out = np.zeros((4, 3))
    mesh.capsule_contacts_exact(c, c, 0.5, np.zeros(4, np.int32), out, out, np.zeros(4),
                                max_contacts="4")  # refused
    counts64 = np.zeros(1, np.int64)
    mesh.capsule_contacts_exact_batch(np.zeros((1, 3)), np.zeros((1, 3)), np.zeros(1),
                                      counts64,  # refused
                                      np.zeros((1, 4), np.int64), np.zeros((1, 4, 3)),
                                      np.zeros((1, 4, 3)), np.zeros((1, 4)))
    """
)


def test_exact_stubs_accept_usage_and_refuse_misuse(tmp_path):
    (tmp_path / "exact_usage.py").write_text(EXACT_USAGE)
    (tmp_path / "exact_misuse.py").write_text(EXACT_MISUSE)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--no-error-summary",
         "--cache-dir", str(tmp_path / "cache"), "exact_usage.py", "exact_misuse.py"],
        capture_output=True, text=True, cwd=tmp_path, env=_mypy_env(),
    )
    errors = re.findall(r"^(\w+)\.py:(\d+): error:", result.stdout, re.M)
    lines = EXACT_MISUSE.splitlines()
    marked = [i + 1 for i, line in enumerate(lines) if line.endswith("# refused")]
    got = sorted(int(n) for f, n in errors if f == "exact_misuse")
    assert got == marked, result.stdout
    assert [n for f, n in errors if f != "exact_misuse"] == [], result.stdout + result.stderr
