"""Readable reference of the contact tests, in plain Python.

This module is the reference that the native module
:mod:`ravo_physics._collide_native` follows step for step: the same four
functions (``box_box``, ``sphere_sphere``, ``sphere_box``,
``capsule_triangles``), the same helpers under the same names, the same
formulas in the same evaluation order.  Every value is a plain Python float,
which is an IEEE double rounded after each operation (no fused multiply-add),
so a reference result is the same double as the native one, bit for bit.  It
is slow; use it to read, to debug and to check the native code, not in a
simulation loop.

Conventions shared with the native code:

* a vector is three floats (x, y, z); a rotation is nine floats in row-major
  order, element (i, j) at ``3*i + j``, and its column j is the world direction
  of the box's local axis j;
* sums of three terms are evaluated left to right, x then y then z;
* selections replace the current choice only on a strictly better score, so
  ties keep the earlier candidate;
* tolerances are absolute constants.

The public functions accept NumPy arrays or any sequences of numbers and read
only the leading elements (a rotation as its 3 x 3 top-left block, element
(i, j) = ``R[i][j]``).  Results have the shapes of the native functions:
``box_box``, ``sphere_sphere`` and ``sphere_box`` return a new tuple
``(count, (nx, ny, nz), [(x, y, z), ...], [depth, ...])``;
``capsule_triangles`` writes into the caller's arrays and returns None.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import math
from typing import Any, Callable, List, Sequence, Tuple, cast

__all__ = ["box_box", "sphere_sphere", "sphere_box", "capsule_triangles"]

Vec = Tuple[float, float, float]
Mat = Tuple[float, float, float, float, float, float, float, float, float]
ContactResult = Tuple[int, Vec, List[Vec], List[float]]

# ---- tolerances ----------------------------------------------------------------
# Absolute constants, never scaled by the size of the shapes: the table of
# geometry.hpp under the same names, with the same meanings and units
# (tests/test_structure.py compares the two).

# Squared length (length^2): a sum of squares strictly between these two is
# trusted to its square root; outside, underflow or overflow may have eaten
# its precision and the length is recomputed with hypot.
LENGTH_SQUARED_MIN = 1e-280
LENGTH_SQUARED_MAX = 1e280
# Length: a difference vector this short or shorter gives no usable direction,
# so a fixed fallback normal is used (sphere tests, capsule contact normal),
# and a sphere centre this close to a box counts as inside it.
MIN_DIRECTION_LENGTH = 1e-9
# Squared length of the cross product of two unit box axes (no unit): at or
# below it the two edges are taken as parallel and give no separating axis.
PARALLEL_AXES_CROSS_SQUARED = 1e-18
# Length: a clipped point up to this far above the contact plane still
# touches; it is moved onto the plane with depth 0.
ABOVE_PLANE_MAX = 1e-6
# Length: the starting least overlap, above the overlap of any real box pair.
OVERLAP_CEILING = 1e300
# Squared length (length^2): a segment this short or shorter is a point at
# its start.
POINT_SEGMENT_LENGTH_SQUARED = 1e-9
# Squared length of the cross product of two segment directions (length^4):
# at or below it the segments are taken as parallel.
PARALLEL_SEGMENTS_CROSS_SQUARED = 1e-9
# Length of the triangle's edge cross product (length^2, twice its area): at
# or below it the triangle has no usable plane and is skipped.
DEGENERATE_FACE_LENGTH = 1e-9
# Squared length (length^2): an end point's foot farther than this from the
# triangle's closest point lies outside the triangle.
FOOT_OUTSIDE_DISTANCE_SQUARED = 1e-18
# Length: the starting face-contact reach, below any real one.
NO_REACH = -1e300
# Squared length (length^2): the starting closest distance, above any real one.
NO_DISTANCE_SQUARED = 1e300

# ---- end of tolerances ---------------------------------------------------------


def _load_hypot() -> Callable[[float, float], float]:
    # The C library's hypot, the function the native code calls: math.hypot
    # may round differently.
    name = ctypes.util.find_library("m")
    try:
        libm = ctypes.CDLL(name) if name else ctypes.CDLL(None)
        hypot = libm.hypot
    except (OSError, AttributeError):
        hypot = ctypes.CDLL(None).hypot
    hypot.argtypes = [ctypes.c_double, ctypes.c_double]
    hypot.restype = ctypes.c_double
    return cast(Callable[[float, float], float], hypot)


_hypot = _load_hypot()


# ---- conversions -----------------------------------------------------------


def _to_double(x: Any) -> float:
    """A float argument, converted like the native float conversion.

    Floats, ints (also bool) and objects with ``__float__`` or ``__index__``
    are accepted; strings are refused.
    """
    if isinstance(x, float):
        return float(x)
    if isinstance(x, (str, bytes, bytearray)):
        raise TypeError(f"must be real number, not {type(x).__name__}")
    return float(x)


def _vec3(a: Any) -> Vec:
    """Elements 0, 1, 2 of a vector argument, as floats."""
    if a is None:
        raise TypeError("a vector argument must not be None")
    try:
        return (float(a[0]), float(a[1]), float(a[2]))
    except IndexError:
        raise ValueError("a vector argument needs at least 3 elements") from None


def _mat3(R: Any) -> Mat:
    """The 3 x 3 top-left block of a rotation argument, row-major, as floats."""
    if R is None:
        raise TypeError("a rotation argument must not be None")
    try:
        r0, r1, r2 = R[0], R[1], R[2]
        return (
            float(r0[0]), float(r0[1]), float(r0[2]),
            float(r1[0]), float(r1[1]), float(r1[2]),
            float(r2[0]), float(r2[1]), float(r2[2]),
        )
    except IndexError:
        raise ValueError("a rotation argument needs at least 3 x 3 elements") from None


# ---- small vector helpers --------------------------------------------------


def _dot3(a: Sequence[float], b: Sequence[float]) -> float:
    return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]


def _sub3(a: Sequence[float], b: Sequence[float]) -> Vec:
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def _add3(a: Sequence[float], b: Sequence[float]) -> Vec:
    return (a[0] + b[0], a[1] + b[1], a[2] + b[2])


def _neg3(a: Sequence[float]) -> Vec:
    return (-a[0], -a[1], -a[2])


def _dist2(a: Sequence[float], b: Sequence[float]) -> float:
    """Squared distance, the differences squared and summed x, y, z."""
    dx = a[0] - b[0]
    dy = a[1] - b[1]
    dz = a[2] - b[2]
    return (dx * dx + dy * dy) + dz * dz


def _column(R: Mat, k: int) -> Vec:
    """Column k of a rotation: the world direction of the box's axis k."""
    return (R[k], R[3 + k], R[6 + k])


def _div(a: float, b: float) -> float:
    """a / b, giving the IEEE infinity or NaN for a zero divisor.

    Used only for the divisions that have no guard in front of them.
    """
    if b != 0.0 or b != b:
        return a / b
    if a == 0.0 or a != a:
        return math.nan
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


def _length3(x: float, y: float, z: float) -> float:
    ss = (x * x + y * y) + z * z
    if LENGTH_SQUARED_MIN < ss < LENGTH_SQUARED_MAX:
        return math.sqrt(ss)
    return _hypot(_hypot(x, y), z)


def _no_contact() -> ContactResult:
    return (0, (0.0, 0.0, 0.0), [], [])


# ---- sphere tests ----------------------------------------------------------


def sphere_sphere(ca: Any, ra: Any, cb: Any, rb: Any) -> ContactResult:
    """Sphere against sphere: ``(count, normal a->b, [point], [depth])``."""
    ca = _vec3(ca)
    ra = _to_double(ra)
    cb = _vec3(cb)
    rb = _to_double(rb)

    dx = cb[0] - ca[0]
    dy = cb[1] - ca[1]
    dz = cb[2] - ca[2]
    dist = _length3(dx, dy, dz)
    r = ra + rb
    if dist >= r:  # exact touching is no contact; NaN goes on
        return _no_contact()

    if dist > MIN_DIRECTION_LENGTH:
        nx = dx / dist
        ny = dy / dist
        nz = dz / dist
    else:  # coincident centres (or NaN): fixed fallback normal
        nx, ny, nz = 0.0, 1.0, 0.0
    depth = r - dist
    f = ra - 0.5 * depth
    point = (nx * f + ca[0], ny * f + ca[1], nz * f + ca[2])
    return (1, (nx, ny, nz), [point], [depth])


def _clamp_half(l: float, h: float) -> float:
    """A box-frame coordinate clamped onto [-h, h]."""
    if l > h:
        return h
    if l < -h:
        return -h
    return l


def sphere_box(cs: Any, rs: Any, cb: Any, Rb: Any, hb: Any) -> ContactResult:
    """Sphere against oriented box: ``(count, normal sphere->box, [point], [depth])``."""
    cs = _vec3(cs)
    rs = _to_double(rs)
    cb = _vec3(cb)
    R = _mat3(Rb)
    hb = _vec3(hb)

    # Sphere centre relative to the box, then in the box frame (R transposed).
    sx = cs[0] - cb[0]
    sy = cs[1] - cb[1]
    sz = cs[2] - cb[2]
    lx = (R[0] * sx + R[3] * sy) + R[6] * sz
    ly = (R[1] * sx + R[4] * sy) + R[7] * sz
    lz = (R[2] * sx + R[5] * sy) + R[8] * sz

    # Nearest box point, box frame.
    cx = _clamp_half(lx, hb[0])
    cy = _clamp_half(ly, hb[1])
    cz = _clamp_half(lz, hb[2])
    dx = lx - cx
    dy = ly - cy
    dz = lz - cz
    dist = _length3(dx, dy, dz)
    if dist > rs:  # exact touching is a contact of depth 0
        return _no_contact()

    if dist > MIN_DIRECTION_LENGTH:
        # Centre outside: along the line from the nearest point to the centre.
        nlx = dx / dist
        nly = dy / dist
        nlz = dz / dist
        depth = rs - dist
    else:
        # Centre inside or on the box: out through the nearest face; ties keep
        # the lower axis, a zero coordinate counts as the + side.
        local = (lx, ly, lz)
        m = (hb[0] - abs(lx), hb[1] - abs(ly), hb[2] - abs(lz))
        axis = 0
        mm = m[0]
        if m[1] < mm:
            axis = 1
            mm = m[1]
        if m[2] < mm:
            axis = 2
            mm = m[2]
        nl = [0.0, 0.0, 0.0]
        nl[axis] = 1.0 if local[axis] >= 0.0 else -1.0
        nlx, nly, nlz = nl
        depth = rs + mm

    # World normal (box towards sphere) and the nearest point in the world.
    nx = (R[0] * nlx + R[1] * nly) + R[2] * nlz
    ny = (R[3] * nlx + R[4] * nly) + R[5] * nlz
    nz = (R[6] * nlx + R[7] * nly) + R[8] * nlz
    wx = ((cb[0] + R[0] * cx) + R[1] * cy) + R[2] * cz
    wy = ((cb[1] + R[3] * cx) + R[4] * cy) + R[5] * cz
    wz = ((cb[2] + R[6] * cx) + R[7] * cy) + R[8] * cz
    # Reported from the sphere towards the box; a +0.0 becomes -0.0.
    return (1, (-nx, -ny, -nz), [(wx, wy, wz)], [depth])


# ---- box-box chain ---------------------------------------------------------


def box_box(ca: Any, Ra: Any, ha: Any, cb: Any, Rb: Any, hb: Any) -> ContactResult:
    """Oriented box against oriented box: ``(count, normal a->b, points, depths)``.

    Up to four points; count 0 (normal (0.0, 0.0, 0.0)) when an axis separates
    the boxes.
    """
    ca = _vec3(ca)
    Ra = _mat3(Ra)
    ha = _vec3(ha)
    cb = _vec3(cb)
    Rb = _mat3(Rb)
    hb = _vec3(hb)
    count, normal, pts, deps = _box_box(ca, Ra, ha, cb, Rb, hb)
    return (count, normal, pts, deps)


def _box_box(
    ca: Vec, Ra: Mat, ha: Vec, cb: Vec, Rb: Mat, hb: Vec
) -> Tuple[int, Vec, List[Vec], List[float]]:
    """Separating-axis search over the 15 axes, then the clip.

    Returns ``(count, normal, points, depths)``; separated boxes give count 0,
    the normal (0.0, 0.0, 0.0) and no points.
    """
    A = [_column(Ra, k) for k in range(3)]
    B = [_column(Rb, k) for k in range(3)]

    # Face axes of A, of B, then the non-degenerate normalised A_i x B_j.
    axes = A + B
    for a in A:
        for b in B:
            cx = a[1] * b[2] - a[2] * b[1]
            cy = a[2] * b[0] - a[0] * b[2]
            cz = a[0] * b[1] - a[1] * b[0]
            ln2 = (cx * cx + cy * cy) + cz * cz
            if ln2 > PARALLEL_AXES_CROSS_SQUARED:
                inv = 1.0 / math.sqrt(ln2)
                axes.append((cx * inv, cy * inv, cz * inv))

    d = _sub3(cb, ca)
    best_depth = OVERLAP_CEILING
    best_axis: Vec = (0.0, 0.0, 0.0)
    for axl in axes:
        ra = (ha[0] * abs(_dot3(A[0], axl)) + ha[1] * abs(_dot3(A[1], axl))) + ha[2] * abs(
            _dot3(A[2], axl)
        )
        rb = (hb[0] * abs(_dot3(B[0], axl)) + hb[1] * abs(_dot3(B[1], axl))) + hb[2] * abs(
            _dot3(B[2], axl)
        )
        proj = _dot3(d, axl)
        dist = abs(proj)
        overlap = (ra + rb) - dist
        if overlap < 0.0:
            return (0, (0.0, 0.0, 0.0), [], [])
        if overlap < best_depth:  # ties keep the earlier axis
            best_depth = overlap
            best_axis = axl if proj >= 0.0 else _neg3(axl)

    pts, deps = _clip(ca, Ra, ha, cb, Rb, hb, best_axis, best_depth)
    return (len(pts), best_axis, pts, deps)


def _face_axis(R: Mat, direction: Sequence[float], sign: float = 1.0) -> Tuple[int, float]:
    """The box axis whose column is most nearly along ``direction``, and its side.

    Returns ``(axis, sign)``.  Ties keep the lower axis; a zero dot product
    gives the side +1.0.  When no axis is accepted (NaN input) the axis is 0
    and ``sign`` is returned as passed in.
    """
    best = -1.0
    axis = 0
    for m in range(3):
        dv = (R[m] * direction[0] + R[3 + m] * direction[1]) + R[6 + m] * direction[2]
        if abs(dv) > best:
            best = abs(dv)
            axis = m
            sign = 1.0 if dv >= 0.0 else -1.0
    return axis, sign


# The two axes spanning the face of each axis, in increasing order.
_SPANNING = ((1, 2), (0, 2), (0, 1))


def _face_vertices(c: Vec, R: Mat, half: Vec, axis: int, sign: float) -> List[Vec]:
    """The four corners of a face, in order around it, starting at (+o0, +o1)."""
    o0, o1 = _SPANNING[axis]
    fc = (
        c[0] + (sign * R[axis]) * half[axis],
        c[1] + (sign * R[3 + axis]) * half[axis],
        c[2] + (sign * R[6 + axis]) * half[axis],
    )
    u = (R[o0] * half[o0], R[3 + o0] * half[o0], R[6 + o0] * half[o0])
    v = (R[o1] * half[o1], R[3 + o1] * half[o1], R[6 + o1] * half[o1])
    return [
        _add3(_add3(fc, u), v),  # fc + u + v
        _add3(_sub3(fc, u), v),  # fc - u + v
        _sub3(_sub3(fc, u), v),  # fc - u - v
        _sub3(_add3(fc, u), v),  # fc + u - v
    ]


# Room of the working polygon; a clipping pass appends nothing past it.
POLY_CAPACITY = 16


def _clip_side(poly: List[Vec], plane_n: Vec, offset: float) -> List[Vec]:
    """One Sutherland-Hodgman pass: keep the part with plane_n . p <= offset."""
    out: List[Vec] = []
    n = len(poly)
    for i in range(n):
        p = poly[i]
        q = poly[(i + 1) % n]
        dc = _dot3(plane_n, p) - offset
        dn = _dot3(plane_n, q) - offset
        if dc <= 0.0 and len(out) < POLY_CAPACITY:
            out.append(p)
        if dc * dn < 0.0 and len(out) < POLY_CAPACITY:  # the edge crosses, strictly
            t = dc / (dc - dn)
            out.append((p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1]), p[2] + t * (q[2] - p[2])))
    return out


def _clip(
    ca: Vec, Ra: Mat, ha: Vec, cb: Vec, Rb: Mat, hb: Vec, normal: Vec, depth: float
) -> Tuple[List[Vec], List[float]]:
    """The manifold (1 to 4 points and depths) for boxes no axis separates."""
    # Reference box: the one with an axis most nearly along the normal, A on a tie.
    a_align = -1.0
    b_align = -1.0
    for m in range(3):
        dv = abs(_dot3(_column(Ra, m), normal))
        if dv > a_align:
            a_align = dv
        dv = abs(_dot3(_column(Rb, m), normal))
        if dv > b_align:
            b_align = dv
    if a_align >= b_align:
        rc, rR, rh, ic, iR, ih = ca, Ra, ha, cb, Rb, hb
        ref_n = normal
    else:
        rc, rR, rh, ic, iR, ih = cb, Rb, hb, ca, Ra, ha
        ref_n = _neg3(normal)
    neg = _neg3(ref_n)

    # Incident face (facing against ref_n) and reference face (along it).
    iaxis, isign = _face_axis(iR, neg)
    poly = _face_vertices(ic, iR, ih, iaxis, isign)
    raxis, rsign = _face_axis(rR, ref_n)
    face_point = _face_vertices(rc, rR, rh, raxis, rsign)[0]

    # Clip against the side planes of the reference face: the other two axes
    # in increasing order, the + side before the - side.
    for other in _SPANNING[raxis]:
        for s in (1.0, -1.0):
            col = _column(rR, other)
            plane_n = (s * col[0], s * col[1], s * col[2])
            offset = _dot3(plane_n, rc) + rh[other]
            poly = _clip_side(poly, plane_n, offset)
            if not poly:
                break
        if not poly:
            break

    # Keep points below (or at most ABOVE_PLANE_MAX above) the contact plane and
    # move them onto it.
    allpts: List[Vec] = []
    alldep: List[float] = []
    for p in poly:
        pen = ((face_point[0] - p[0]) * ref_n[0] + (face_point[1] - p[1]) * ref_n[1]) + (
            face_point[2] - p[2]
        ) * ref_n[2]
        if pen >= -ABOVE_PLANE_MAX:
            allpts.append((p[0] + pen * ref_n[0], p[1] + pen * ref_n[1], p[2] + pen * ref_n[2]))
            alldep.append(pen if pen > 0.0 else 0.0)
    if allpts:
        return _reduce(allpts, alldep)

    # Nothing survived: one contact halfway between the centres.
    mid = (0.5 * (ca[0] + cb[0]), 0.5 * (ca[1] + cb[1]), 0.5 * (ca[2] + cb[2]))
    return [mid], [depth]


def _reduce(allpts: List[Vec], alldep: List[float]) -> Tuple[List[Vec], List[float]]:
    """At most four well spread candidates, with their own depths, in pick order."""
    nc = len(allpts)
    if nc <= 4:
        return list(allpts), list(alldep)

    # Pick 0: largest world x.
    best = allpts[0][0]
    k0 = 0
    for i in range(1, nc):
        if allpts[i][0] > best:
            best = allpts[i][0]
            k0 = i

    # Pick 1: largest squared distance from pick 0.
    best = -1.0
    k1 = 0
    for i in range(nc):
        dd = _dist2(allpts[i], allpts[k0])
        if dd > best:
            best = dd
            k1 = i

    # Pick 2: largest sum of distances from picks 0 and 1.
    best = -1.0
    k2 = 0
    for i in range(nc):
        dsum = math.sqrt(_dist2(allpts[i], allpts[k0])) + math.sqrt(_dist2(allpts[i], allpts[k1]))
        if dsum > best:
            best = dsum
            k2 = i

    # Pick 3: largest distance from pick 2.
    best = -1.0
    k3 = 0
    for i in range(nc):
        dd = math.sqrt(_dist2(allpts[i], allpts[k2]))
        if dd > best:
            best = dd
            k3 = i

    # Repeated picks (same candidate index) are dropped.
    keep: List[int] = []
    for k in (k0, k1, k2, k3):
        if k not in keep:
            keep.append(k)
    return [allpts[k] for k in keep], [alldep[k] for k in keep]


# ---- capsule-triangle code -------------------------------------------------


def _closest_on_tri(p: Vec, a: Vec, b: Vec, c: Vec) -> Vec:
    """The point of triangle (a, b, c) closest to p (Voronoi regions in order)."""
    ab = _sub3(b, a)
    ac = _sub3(c, a)
    ap = _sub3(p, a)
    d1 = _dot3(ab, ap)
    d2 = _dot3(ac, ap)
    if d1 <= 0.0 and d2 <= 0.0:  # vertex a
        return a

    bp = _sub3(p, b)
    d3 = _dot3(ab, bp)
    d4 = _dot3(ac, bp)
    if d3 >= 0.0 and d4 <= d3:  # vertex b
        return b

    vc = d1 * d4 - d3 * d2
    if vc <= 0.0 and d1 >= 0.0 and d3 <= 0.0:  # edge ab
        v = _div(d1, d1 - d3)
        return (a[0] + v * ab[0], a[1] + v * ab[1], a[2] + v * ab[2])

    cp = _sub3(p, c)
    d5 = _dot3(ab, cp)
    d6 = _dot3(ac, cp)
    if d6 >= 0.0 and d5 <= d6:  # vertex c
        return c

    vb = d5 * d2 - d1 * d6
    if vb <= 0.0 and d2 >= 0.0 and d6 <= 0.0:  # edge ac
        w = _div(d2, d2 - d6)
        return (a[0] + w * ac[0], a[1] + w * ac[1], a[2] + w * ac[2])

    va = d3 * d6 - d5 * d4
    if va <= 0.0 and (d4 - d3) >= 0.0 and (d5 - d6) >= 0.0:  # edge bc
        w = _div(d4 - d3, (d4 - d3) + (d5 - d6))
        return (
            b[0] + w * (c[0] - b[0]),
            b[1] + w * (c[1] - b[1]),
            b[2] + w * (c[2] - b[2]),
        )

    # Face: barycentric coordinates.
    denom = _div(1.0, (va + vb) + vc)
    v = vb * denom
    w = vc * denom
    return (
        (a[0] + ab[0] * v) + ac[0] * w,
        (a[1] + ab[1] * v) + ac[1] * w,
        (a[2] + ab[2] * v) + ac[2] * w,
    )


def _clamp01(x: float) -> float:
    if x < 0.0:
        return 0.0
    if x > 1.0:
        return 1.0
    return x


def _closest_seg_seg(p1: Vec, q1: Vec, p2: Vec, q2: Vec) -> Tuple[Vec, Vec]:
    """A closest pair between segments p1-q1 and p2-q2: (point on the first, on the second)."""
    d1 = _sub3(q1, p1)
    d2 = _sub3(q2, p2)
    r = _sub3(p1, p2)
    aa = _dot3(d1, d1)
    e = _dot3(d2, d2)
    f = _dot3(d2, r)

    if aa <= POINT_SEGMENT_LENGTH_SQUARED and e <= POINT_SEGMENT_LENGTH_SQUARED:  # two points
        return p1, p2
    if aa <= POINT_SEGMENT_LENGTH_SQUARED:  # the first segment is a point
        s = 0.0
        t = _clamp01(f / e)
    else:
        cc = _dot3(d1, r)
        if e <= POINT_SEGMENT_LENGTH_SQUARED:  # the second segment is a point
            t = 0.0
            s = _clamp01(-cc / aa)
        else:
            bb = _dot3(d1, d2)
            denom = aa * e - bb * bb
            s = _clamp01((bb * f - cc * e) / denom) if denom > PARALLEL_SEGMENTS_CROSS_SQUARED else 0.0
            t = (bb * s + f) / e
            if t < 0.0:
                t = 0.0
                s = _clamp01(-cc / aa)
            elif t > 1.0:
                t = 1.0
                s = _clamp01((bb - cc) / aa)

    out1 = (p1[0] + s * d1[0], p1[1] + s * d1[1], p1[2] + s * d1[2])
    out2 = (p2[0] + t * d2[0], p2[1] + t * d2[1], p2[2] + t * d2[2])
    return out1, out2


def _write3(rows: Any, i: int, v: Vec) -> None:
    row = rows[i]
    row[0] = v[0]
    row[1] = v[1]
    row[2] = v[2]


def capsule_triangles(
    cp0: Any,
    cp1: Any,
    radius: Any,
    verts: Any,
    hit: Any,
    points: Any,
    normals: Any,
    depths: Any,
) -> None:
    """Fill ``hit``/``points``/``normals``/``depths`` for every triangle of ``verts``.

    ``verts`` is ``(N, 3, 3)``: triangle, vertex, axis.  ``hit[i]`` is always
    written (0 or 1); row i of ``points`` and ``normals`` and ``depths[i]``
    only where ``hit[i]`` is 1.  Nothing past row N - 1 or column 2 is touched.
    """
    c0 = _vec3(cp0)
    c1 = _vec3(cp1)
    radius = _to_double(radius)
    if verts is None:  # zero triangles
        return None
    centre = (0.5 * (c0[0] + c1[0]), 0.5 * (c0[1] + c1[1]), 0.5 * (c0[2] + c1[2]))

    for i in range(len(verts)):
        tri = verts[i]
        v0 = _vec3(tri[0])
        v1 = _vec3(tri[1])
        v2 = _vec3(tri[2])
        e1 = _sub3(v1, v0)
        e2 = _sub3(v2, v0)
        face = (
            e1[1] * e2[2] - e1[2] * e2[1],
            e1[2] * e2[0] - e1[0] * e2[2],
            e1[0] * e2[1] - e1[1] * e2[0],
        )
        face_len = math.sqrt(_dot3(face, face))
        if face_len <= DEGENERATE_FACE_LENGTH:  # degenerate triangle
            hit[i] = 0
            continue
        # Unit winding normal, then oriented towards the capsule's midpoint.
        winding = (face[0] / face_len, face[1] / face_len, face[2] / face_len)
        fn = winding
        g = _sub3(centre, v0)
        if (g[0] * fn[0] + g[1] * fn[1]) + g[2] * fn[2] < 0.0:
            fn = _neg3(fn)

        ends = (c0, c1)
        tps = (_closest_on_tri(c0, v0, v1, v2), _closest_on_tri(c1, v0, v1, v2))

        # Face phase: an end point whose foot lies on the triangle and whose
        # sphere reaches through the plane; the deeper one wins, cp0 on a tie.
        face_found = False
        best_reach = NO_REACH
        bestpt = tps[0]
        for s, tp in zip(ends, tps):
            height = _dot3(_sub3(s, v0), fn)
            foot = (s[0] - height * fn[0], s[1] - height * fn[1], s[2] - height * fn[2])
            if _dist2(foot, tp) > FOOT_OUTSIDE_DISTANCE_SQUARED:  # the foot lies outside
                continue
            reach = radius - height
            if reach > 0.0 and reach > best_reach:
                best_reach = reach
                face_found = True
                bestpt = tp
        if face_found:
            hit[i] = 1
            depths[i] = best_reach
            _write3(points, i, bestpt)
            _write3(normals, i, fn)
            continue

        # Closest-feature phase: both end points against the triangle, then
        # the axis against each edge; ties keep the earlier candidate.
        candidates = [
            (c0, tps[0]),
            (c1, tps[1]),
            _closest_seg_seg(c0, c1, v0, v1),
            _closest_seg_seg(c0, c1, v1, v2),
            _closest_seg_seg(c0, c1, v2, v0),
        ]
        best_d2 = NO_DISTANCE_SQUARED
        bsp, btp = candidates[0]
        for sp, tp in candidates:
            d2 = _dist2(sp, tp)
            if d2 < best_d2:
                best_d2 = d2
                bsp, btp = sp, tp
        if best_d2 >= radius * radius:  # out of reach, or exactly touching
            hit[i] = 0
            continue

        dist = math.sqrt(best_d2)
        if dist > MIN_DIRECTION_LENGTH:
            normal = (
                (bsp[0] - btp[0]) / dist,
                (bsp[1] - btp[1]) / dist,
                (bsp[2] - btp[2]) / dist,
            )
        else:  # the pair (nearly) touches: the winding normal, not oriented
            normal = winding
        hit[i] = 1
        depths[i] = radius - dist
        _write3(points, i, btp)
        _write3(normals, i, normal)
    return None
