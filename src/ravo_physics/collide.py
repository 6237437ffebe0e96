"""Readable reference of the contact tests, in plain Python.

This module is the reference that the native module
:mod:`ravo_physics._collide_native` follows step for step: the same four
functions (``box_box``, ``sphere_sphere``, ``sphere_box``,
``capsule_triangles``), the same formulas in the same evaluation order.  Every
value is a plain Python float, which is an IEEE double rounded after each
operation (no fused multiply-add), so a reference result is the same double as
the native one, bit for bit.  It is slow; use it to read, to debug and to check
the native code, not in a simulation loop.

It is laid out like the native sources, function for function and in the same
order, so that each routine stands opposite its twin:

* the tolerances and small helpers of ``geometry.hpp``;
* the sphere tests of ``sphere.cpp``;
* the box-box chain of ``box_box.cpp``;
* the capsule-triangle code of ``capsule.cpp`` (without the native loop's
  early miss screening, which never changes a result: see there);
* the entry points of ``_collide_native.cpp``: per function a thin converter
  that reads the arguments, runs the routine of the same name with a leading
  underscore and builds the result.

Where a native routine writes through an output pointer, its twin here fills a
list the caller passes (a one-element list for a single double) and returns
what the native routine returns.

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
from typing import Any, Callable, List, Optional, Sequence, Tuple, cast

__all__ = ["box_box", "sphere_sphere", "sphere_box", "capsule_triangles"]

Vec = Tuple[float, float, float]
ContactResult = Tuple[int, Vec, List[Vec], List[float]]
# What a native routine reads through a pointer, and what it writes through one.
In = Sequence[float]
Out = List[float]

# ---- tolerances ----------------------------------------------------------------
# Absolute constants, never scaled by the size of the shapes, except the
# ratios marked "no unit" (the capsule pairs'): the table of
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
# Squared sine (no unit) of a triangle's largest angle at or below which the
# exact capsule contact takes the triangle as flat: its plane is not trusted
# and it is its three edges (a segment, or a point, when degenerate).
FLAT_TRIANGLE_SINE_SQUARED = 1e-16
# Ratio (no unit): a triangle whose winding vector is at most this times its
# longest edge squared (about the sine of its smallest angle times its
# shortest-to-longest edge ratio) is a sliver: it has no face for the sphere
# and box tests, which take it as its three edges.
SLIVER_SINE = 1e-10
# Ratio (no unit): a sphere centre closer than this times the size (longest
# edge plus radius) to the triangle's boundary gives no direction of its own
# and takes the winding normal.
SHAPE_DIRECTION_RELATIVE = 1e-12
# Ratio (no unit): an edge-cross axis displaces a face axis of the box and
# triangle test only when its overlap is smaller by this times the size
# (longest edge plus the sum of the half-extents).
EDGE_AXIS_MARGIN_RELATIVE = 1e-12
# Squared sine (no unit): a box axis and a triangle edge whose cross product
# squared is at most this times the edge's length squared are parallel and
# give no separating axis.
BOX_TRIANGLE_PARALLEL_SINE_SQUARED = 1e-18
# No unit: the stable box-box manifold keeps its best face axis unless an
# edge axis overlaps less by more than this fraction of the face overlap's
# magnitude (plus STABLE_EDGE_ABSOLUTE). In a resting face contact the edge
# axes overlap within rounding and small tilts of the face axis; taking one
# would tilt the normal and collapse the points to one.
STABLE_EDGE_RELATIVE = 0.05
# No unit, a fraction of the smaller of the two boxes' largest half-extents (times
# it, a length): the part of an edge axis's required lead that does not shrink
# with the overlap, so that a contact just touching still keeps its face.
STABLE_EDGE_ABSOLUTE = 1e-3
# No unit: B's best face axis replaces A's as the reference only when its
# overlap is smaller by more than this fraction of A's overlap's magnitude
# (plus STABLE_FACE_ABSOLUTE), so that two nearly parallel faces (a resting
# stack) keep one reference box from frame to frame, and with it the ids.
STABLE_FACE_RELATIVE = 0.02
# No unit, a fraction of the smaller of the two boxes' largest half-extents: the part
# of B's required lead that does not shrink with the overlap.
STABLE_FACE_ABSOLUTE = 5e-4
# No unit, a fraction of the smaller of the two boxes' largest half-extents: clipped
# points whose depths are within this of the deepest count as deepest when
# the stable manifold keeps four of them, so that depths differing only by
# rounding or pose noise do not pin a poorly placed corner.
STABLE_DEEPEST_TIE = 1e-5
# No unit (the squared length of the cross product of two unit box axes):
# above it the stable manifold takes an edge axis's reach from the dot
# products of the two boxes' axes; at or below it (axes within about 1e-3 rad
# of parallel) it projects the boxes on the unit axis, since those dot
# products carry the rotations' rounding and drift magnified by the inverse
# length.
STABLE_EDGE_NEAR_PARALLEL_SQUARED = 1e-6
# Squared sine of the angle between two capsule axes (no unit, so relative
# to the capsules' size): at or below it, |d1 x d2|^2 <= this * |d1|^2 |d2|^2,
# the axes are parallel and overlapping projections give two contact points.
CAPSULE_PARALLEL_SINE_SQUARED = 1e-12
# Squared ratio (no unit, so relative to the distance): the offset from the
# box's closest point to the capsule axis lies on a face when its squared part
# across that face's normal is at most this times its squared part along it;
# the capsule then lies on the face and its segment is clipped to it.
CAPSULE_FACE_SINE_SQUARED = 1e-12
# Squared ratio (no unit, so relative to the capsule's axis length): two
# points of a capsule-box manifold closer than this times the axis length
# squared are one spot, and only the deeper is kept.
CAPSULE_SAME_SPOT_SQUARED = 1e-12
# Squared ratio (no unit, so relative to the operands' size): a capsule
# pair's closest-point offset whose squared length is below this times the
# squared size of the numbers it is the difference of (the squared axis
# lengths plus the squared distance from the origin of the closest point on
# the segment, or on A's axis for two capsules) has lost digits to
# cancellation; it is recomputed without rounding the difference
# (capsule_pairs.cpp). Above it the rounded offset leaves the normal within
# about 3e-14 rad (the most over 9,000 pairs at the bound, against the
# exact offset).
CAPSULE_SHORT_OFFSET_SQUARED = 1e-4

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


# ---- small helpers shared by the geometry (geometry.hpp) ------------------------


def _dot3(a: In, b: In) -> float:
    return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]


def _length3(x: float, y: float, z: float) -> float:
    ss = (x * x + y * y) + z * z
    if LENGTH_SQUARED_MIN < ss < LENGTH_SQUARED_MAX:
        return math.sqrt(ss)
    return _hypot(_hypot(x, y), z)


def _sub3(a: In, b: In, out: Out) -> None:
    """out = a - b, componentwise."""
    out[0] = a[0] - b[0]
    out[1] = a[1] - b[1]
    out[2] = a[2] - b[2]


def _neg3(a: In, out: Out) -> None:
    """out = -a, componentwise: a zero component becomes -0.0."""
    out[0] = -a[0]
    out[1] = -a[1]
    out[2] = -a[2]


def _along3(a: In, t: float, d: In, out: Out) -> None:
    """out = a + t * d, componentwise: the point at parameter t along d from a."""
    out[0] = a[0] + t * d[0]
    out[1] = a[1] + t * d[1]
    out[2] = a[2] + t * d[2]


def _copy3(src: In, dst: Any) -> None:
    dst[0] = src[0]
    dst[1] = src[1]
    dst[2] = src[2]


def _dist2(p: In, q: In) -> float:
    """Squared distance between two points: the differences squared, summed x, y, z."""
    dx = p[0] - q[0]
    dy = p[1] - q[1]
    dz = p[2] - q[2]
    return (dx * dx + dy * dy) + dz * dz


def _col_dot(R: In, k: int, v: In) -> float:
    """Column k of a row-major rotation (box axis k) dotted with v, summed x, y, z."""
    return (R[k] * v[0] + R[3 + k] * v[1]) + R[6 + k] * v[2]


def _cross3(a: In, b: In, out: Out) -> None:
    """out = a x b, each component as a difference of two products."""
    out[0] = a[1] * b[2] - a[2] * b[1]
    out[1] = a[2] * b[0] - a[0] * b[2]
    out[2] = a[0] * b[1] - a[1] * b[0]


def _min2(a: float, b: float) -> float:
    """The smaller of two values: b only when it is strictly smaller (a NaN
    is handled as in the native code)."""
    return b if b < a else a


def _max2(a: float, b: float) -> float:
    """The larger of two values: b only when it is strictly larger."""
    return b if b > a else a


def _clamp01(x: float) -> float:
    """Nearest value of [0, 1] to x (a segment parameter); a NaN stays NaN."""
    if x < 0.0:
        return 0.0
    if x > 1.0:
        return 1.0
    return x


def _clamp_half(l: float, h: float) -> float:
    """Nearest value of [-h, h] to l (a box-frame coordinate and its half-extent)."""
    if l > h:
        return h
    if l < -h:
        return -h
    return l


def _radius_along(R: In, h: In, axl: In) -> float:
    """Half-width of a box (rotation R, half-extents h) along axl: its
    half-extents weighted by how much each of its axes points along axl."""
    return (h[0] * abs(_col_dot(R, 0, axl)) + h[1] * abs(_col_dot(R, 1, axl))) + h[2] * abs(
        _col_dot(R, 2, axl))


def _at(buf: In, i: int) -> In:
    """Point i of a buffer of points laid out x, y, z one after the other.

    The native code takes its address, ``buf + 3 * i``; a slice is a copy, so
    it is read only.
    """
    return buf[3 * i:3 * i + 3]


def _div(a: float, b: float) -> float:
    """a / b as C divides doubles: a zero divisor gives an infinity or NaN.

    Used only where the native code divides without a guard in front.
    """
    if b != 0.0 or b != b:
        return a / b
    if a == 0.0 or a != a:
        return math.nan
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


# ---- sphere tests (sphere.cpp) ----------------------------------------------------


def _sphere_sphere(ca: In, ra: float, cb: In, rb: float, normal: Out, point: Out,
                   depth: Out) -> int:
    return _sphere_offset_rule(ca, ra, rb, cb[0] - ca[0], cb[1] - ca[1], cb[2] - ca[2],
                               normal, point, depth)


def _sphere_offset_rule(ca: In, ra: float, rb: float, dx: float, dy: float, dz: float,
                        normal: Out, point: Out, depth: Out) -> int:
    """The sphere rule on A's centre ca and the offset (dx, dy, dz) to B's."""
    dist = _length3(dx, dy, dz)
    r = ra + rb
    # Exactly touching spheres are apart; a NaN goes on to the contact branch.
    if dist >= r:
        return 0
    nx = 0.0
    ny = 1.0
    nz = 0.0
    if dist > MIN_DIRECTION_LENGTH:
        nx = dx / dist
        ny = dy / dist
        nz = dz / dist
    d = r - dist
    # From A's centre to the middle of the overlap along the normal.
    f = ra - 0.5 * d
    normal[0] = nx
    normal[1] = ny
    normal[2] = nz
    point[0] = nx * f + ca[0]
    point[1] = ny * f + ca[1]
    point[2] = nz * f + ca[2]
    depth[0] = d
    return 1


def _sphere_box(cs: In, rs: float, cb: In, Rb: In, hb: In, normal: Out, point: Out,
                depth: Out) -> int:
    s = [0.0] * 3
    _sub3(cs, cb, s)
    # Into the box frame: projections on the box axes (the columns of Rb).
    l = (_col_dot(Rb, 0, s), _col_dot(Rb, 1, s), _col_dot(Rb, 2, s))
    c = (_clamp_half(l[0], hb[0]), _clamp_half(l[1], hb[1]), _clamp_half(l[2], hb[2]))
    d = [0.0] * 3
    _sub3(l, c, d)
    dist = _length3(d[0], d[1], d[2])
    # Unlike two spheres, a sphere exactly touching the box is in contact.
    if dist > rs:
        return 0
    nl = [0.0, 0.0, 0.0]
    depth_here = 0.0
    if dist > MIN_DIRECTION_LENGTH:
        # Centre outside the box: along the line from the nearest box point.
        nl[0] = d[0] / dist
        nl[1] = d[1] / dist
        nl[2] = d[2] / dist
        depth_here = rs - dist
    else:
        # Centre inside or on the box (or NaN): out through the nearest face;
        # ties keep the lower axis, a zero coordinate counts as the + side.
        m = (hb[0] - abs(l[0]), hb[1] - abs(l[1]), hb[2] - abs(l[2]))
        axis = 0
        mm = m[0]
        if m[1] < mm:
            axis = 1
            mm = m[1]
        if m[2] < mm:
            axis = 2
            mm = m[2]
        nl[axis] = 1.0 if l[axis] >= 0.0 else -1.0
        depth_here = rs + mm
    # World normal (box towards sphere), reported from the sphere towards the
    # box: a +0.0 sum becomes -0.0.
    normal[0] = -((Rb[0] * nl[0] + Rb[1] * nl[1]) + Rb[2] * nl[2])
    normal[1] = -((Rb[3] * nl[0] + Rb[4] * nl[1]) + Rb[5] * nl[2])
    normal[2] = -((Rb[6] * nl[0] + Rb[7] * nl[1]) + Rb[8] * nl[2])
    # The nearest box point, back in the world.
    point[0] = ((cb[0] + Rb[0] * c[0]) + Rb[1] * c[1]) + Rb[2] * c[2]
    point[1] = ((cb[1] + Rb[3] * c[0]) + Rb[4] * c[1]) + Rb[5] * c[2]
    point[2] = ((cb[2] + Rb[6] * c[0]) + Rb[7] * c[1]) + Rb[8] * c[2]
    depth[0] = depth_here
    return 1


# ---- box-box chain (box_box.cpp) ----------------------------------------------------

MAX_AXES = 15  # 3 + 3 face axes, 9 edge pairs
MAX_POLY_VERTICES = 16  # room for the clipped incident face
MAX_CANDIDATES = 16  # at most one candidate per polygon vertex
MAX_CONTACTS = 4  # the manifold handed back


def _alignment(R: In, normal: In) -> float:
    """Largest |column . normal| over a box's three axes."""
    best = -1.0
    for m in range(3):
        dv = abs(_col_dot(R, m, normal))
        if dv > best:
            best = dv
    return best


def _face_axis(R: In, direction: In, sign: Out) -> int:
    """The box axis most nearly along direction; the side facing it goes to sign[0]."""
    # best starts below any |dv|, so axis 0 is accepted for finite input.
    best = -1.0
    axis = 0
    for m in range(3):
        dv = _col_dot(R, m, direction)
        # Strict: ties keep the lower axis.
        if abs(dv) > best:
            best = abs(dv)
            axis = m
            sign[0] = 1.0 if dv >= 0.0 else -1.0
    return axis


def _face_vertices(c: In, R: In, half: In, axis: int, sign: float, verts: Out) -> None:
    """The four corners of one face, in order around it, into verts[0:12]."""
    # The spanning axes are the other two, in increasing order.
    o0 = 1 if axis == 0 else 0
    o1 = 1 if axis == 2 else 2
    fc = [0.0] * 3
    u = [0.0] * 3
    v = [0.0] * 3
    for k in range(3):
        fc[k] = c[k] + (sign * R[3 * k + axis]) * half[axis]
        u[k] = R[3 * k + o0] * half[o0]
        v[k] = R[3 * k + o1] * half[o1]
    # Around the face, starting at the (+o0, +o1) corner.
    for k in range(3):
        verts[k] = (fc[k] + u[k]) + v[k]
        verts[3 + k] = (fc[k] - u[k]) + v[k]
        verts[6 + k] = (fc[k] - u[k]) - v[k]
        verts[9 + k] = (fc[k] + u[k]) - v[k]


def _append(poly: Out, n: int, p: In) -> int:
    """Appends a vertex to a polygon of fixed capacity; returns the new size.

    Exact arithmetic never needs more than 8 vertices; past the capacity the
    vertex is dropped, as in the native code, which must not write outside its
    storage.
    """
    if n >= MAX_POLY_VERTICES:
        return n
    poly[3 * n:3 * n + 3] = p[0:3]
    return n + 1


def _clip_pass(poly: In, npoly: int, plane_n: In, offset: float, buf: Out) -> int:
    """One Sutherland-Hodgman pass: keeps the part of poly[0:npoly] on the inner
    side of the plane plane_n . p <= offset, writing it to buf; returns its size."""
    nb = 0
    for i in range(npoly):
        j = 0 if i + 1 == npoly else i + 1
        pi = _at(poly, i)
        pj = _at(poly, j)
        dc = _dot3(plane_n, pi) - offset
        dn = _dot3(plane_n, pj) - offset
        if dc <= 0.0:
            nb = _append(buf, nb, pi)
        # Only a strict sign change makes a crossing, so dc - dn is never 0.
        if dc * dn < 0.0:
            t = dc / (dc - dn)
            edge = [0.0] * 3
            _sub3(pj, pi, edge)
            crossing = [0.0] * 3
            _along3(pi, t, edge, crossing)
            nb = _append(buf, nb, crossing)
    return nb


def _reduce(allpts: In, alldep: In, nc: int, out_pts: Out, out_depths: Out) -> int:
    """At most four well spread candidates, in the order they were picked."""
    if nc <= MAX_CONTACTS:
        for i in range(nc):
            out_pts[3 * i:3 * i + 3] = _at(allpts, i)
            out_depths[i] = alldep[i]
        return nc

    # Greedy spread by position only; every scan keeps the first index
    # reaching the largest score.
    keep = [0] * MAX_CONTACTS

    # Pick 0: the largest world x.
    best = allpts[0]
    keep[0] = 0
    for i in range(1, nc):
        if allpts[3 * i] > best:
            best = allpts[3 * i]
            keep[0] = i

    # Pick 1: farthest from pick 0 (squared distance).
    best = -1.0
    keep[1] = 0
    for i in range(nc):
        dd = _dist2(_at(allpts, i), _at(allpts, keep[0]))
        if dd > best:
            best = dd
            keep[1] = i

    # Pick 2: the largest sum of distances to picks 0 and 1.
    best = -1.0
    keep[2] = 0
    for i in range(nc):
        dsum = math.sqrt(_dist2(_at(allpts, i), _at(allpts, keep[0]))) + math.sqrt(
            _dist2(_at(allpts, i), _at(allpts, keep[1]))
        )
        if dsum > best:
            best = dsum
            keep[2] = i

    # Pick 3: farthest from pick 2 (the distance itself).
    best = -1.0
    keep[3] = 0
    for i in range(nc):
        dd = math.sqrt(_dist2(_at(allpts, i), _at(allpts, keep[2])))
        if dd > best:
            best = dd
            keep[3] = i

    # Repeats are the same candidate index, not the same place.
    nkeep = 0
    for i in range(MAX_CONTACTS):
        dup = False
        for j in range(nkeep):
            if keep[j] == keep[i]:
                dup = True
        if not dup:
            keep[nkeep] = keep[i]
            nkeep += 1

    for i in range(nkeep):
        out_pts[3 * i:3 * i + 3] = _at(allpts, keep[i])
        out_depths[i] = alldep[keep[i]]
    return nkeep


def _midpoint_contact(ca: In, cb: In, depth: float, out_pts: Out, out_depths: Out) -> int:
    """The one contact reported when clipping leaves nothing: halfway between the
    centres, with the separating-axis depth."""
    for k in range(3):
        out_pts[k] = 0.5 * (ca[k] + cb[k])
    out_depths[0] = depth
    return 1


def _clip(ca: In, Ra: In, ha: In, cb: In, Rb: In, hb: In, normal: In, depth: float,
          out_pts: Out, out_depths: Out) -> int:
    """Contacts from clipping the incident face by the reference box's side planes."""
    # The reference box has the axis most nearly along the normal; A on a tie.
    a_align = _alignment(Ra, normal)
    b_align = _alignment(Rb, normal)
    flip = not (a_align >= b_align)  # B only when strictly better
    rc, rR, rh = (cb, Rb, hb) if flip else (ca, Ra, ha)
    ic, iR, ih = (ca, Ra, ha) if flip else (cb, Rb, hb)

    # ref_n points out of the reference box towards the incident one.
    ref_n = [0.0] * 3
    if flip:
        _neg3(normal, ref_n)
    else:
        _copy3(normal, ref_n)
    neg = [0.0] * 3
    _neg3(ref_n, neg)

    poly = [0.0] * (MAX_POLY_VERTICES * 3)
    buf = [0.0] * (MAX_POLY_VERTICES * 3)

    # A NaN direction accepts no axis; the face then lies on the + side.
    isign = [1.0]
    iaxis = _face_axis(iR, neg, isign)
    _face_vertices(ic, iR, ih, iaxis, isign[0], poly)
    npoly = 4

    rsign = [1.0]
    raxis = _face_axis(rR, ref_n, rsign)
    refv = [0.0] * 12
    _face_vertices(rc, rR, rh, raxis, rsign[0], refv)
    face_point = _at(refv, 0)  # corner 0 fixes the contact plane

    # Side planes of the reference face: the other two axes in increasing
    # order, the + side before the - side.
    sides = (1 if raxis == 0 else 0, 1 if raxis == 2 else 2)
    for plane in range(4):
        other = sides[plane // 2]
        s = 1.0 if plane % 2 == 0 else -1.0
        plane_n = (s * rR[other], s * rR[3 + other], s * rR[6 + other])
        offset = _dot3(plane_n, rc) + rh[other]
        nb = _clip_pass(poly, npoly, plane_n, offset, buf)
        poly[:3 * nb] = buf[:3 * nb]
        npoly = nb
        # Nothing left to cut: the remaining planes are skipped.
        if npoly == 0:
            break

    # Keep points below or barely above the contact plane, moved onto it.
    allpts = [0.0] * (MAX_CANDIDATES * 3)
    alldep = [0.0] * MAX_CANDIDATES
    nc = 0
    for i in range(npoly):
        p = _at(poly, i)
        pen = ((face_point[0] - p[0]) * ref_n[0] + (face_point[1] - p[1]) * ref_n[1]) + (
            face_point[2] - p[2]
        ) * ref_n[2]
        # Negated comparison: a NaN pen is dropped.
        if pen >= -ABOVE_PLANE_MAX:
            allpts[3 * nc] = p[0] + pen * ref_n[0]
            allpts[3 * nc + 1] = p[1] + pen * ref_n[1]
            allpts[3 * nc + 2] = p[2] + pen * ref_n[2]
            alldep[nc] = pen if pen > 0.0 else 0.0
            nc += 1

    if nc >= 1:
        return _reduce(allpts, alldep, nc, out_pts, out_depths)
    return _midpoint_contact(ca, cb, depth, out_pts, out_depths)


def _box_box(ca: In, Ra: In, ha: In, cb: In, Rb: In, hb: In, out_normal: Out, out_pts: Out,
             out_depths: Out) -> int:
    """Least-overlap axis of the 15 candidates, oriented from A to B, then the
    clip; 0 when one of the axes separates the boxes (nothing written)."""
    axes = [[0.0] * 3 for _ in range(MAX_AXES)]
    for k in range(3):
        axes[k][0] = Ra[k]
        axes[k][1] = Ra[3 + k]
        axes[k][2] = Ra[6 + k]
        axes[3 + k][0] = Rb[k]
        axes[3 + k][1] = Rb[3 + k]
        axes[3 + k][2] = Rb[6 + k]
    nax = 6

    # Edge axes, A's axis first; parallel pairs leave no row behind.
    for i in range(3):
        ax, ay, az = Ra[i], Ra[3 + i], Ra[6 + i]
        for j in range(3):
            bx, by, bz = Rb[j], Rb[3 + j], Rb[6 + j]
            cx = ay * bz - az * by
            cy = az * bx - ax * bz
            cz = ax * by - ay * bx
            ln2 = (cx * cx + cy * cy) + cz * cz
            # Also false for NaN: such a pair gives no axis.
            if ln2 > PARALLEL_AXES_CROSS_SQUARED:
                inv = 1.0 / math.sqrt(ln2)
                axes[nax][0] = cx * inv
                axes[nax][1] = cy * inv
                axes[nax][2] = cz * inv
                nax += 1

    d = [0.0] * 3
    _sub3(cb, ca, d)
    best_depth = OVERLAP_CEILING
    best_axis = [0.0, 0.0, 0.0]

    for k in range(nax):
        axl = axes[k]
        ra = _radius_along(Ra, ha, axl)
        rb = _radius_along(Rb, hb, axl)
        proj = _dot3(d, axl)
        dist = abs(proj)
        overlap = (ra + rb) - dist
        # Touching (overlap 0) is contact; only a gap separates.
        if overlap < 0.0:
            return 0
        # Strict: ties keep the earlier axis; a NaN overlap is never chosen.
        if overlap < best_depth:
            best_depth = overlap
            if proj >= 0.0:
                _copy3(axl, best_axis)
            else:
                _neg3(axl, best_axis)  # zero components become -0.0

    _copy3(best_axis, out_normal)
    return _clip(ca, Ra, ha, cb, Rb, hb, best_axis, best_depth, out_pts, out_depths)


# ---- capsule-triangle code (capsule.cpp) -----------------------------------------


def _closest_on_tri(p: In, a: In, b: In, c: In, out: Out) -> None:
    """The point of triangle (a, b, c) closest to p: Voronoi regions in a fixed
    order, the first that holds decides."""
    ab = [0.0] * 3
    _sub3(b, a, ab)
    ac = [0.0] * 3
    _sub3(c, a, ac)
    ap = [0.0] * 3
    _sub3(p, a, ap)
    d1 = _dot3(ab, ap)
    d2 = _dot3(ac, ap)
    if d1 <= 0.0 and d2 <= 0.0:
        _copy3(a, out)
        return

    bp = [0.0] * 3
    _sub3(p, b, bp)
    d3 = _dot3(ab, bp)
    d4 = _dot3(ac, bp)
    if d3 >= 0.0 and d4 <= d3:
        _copy3(b, out)
        return

    vc = d1 * d4 - d3 * d2
    if vc <= 0.0 and d1 >= 0.0 and d3 <= 0.0:
        # d1 - d3 is |ab|^2, positive for any triangle the batch lets through.
        v = _div(d1, d1 - d3)
        _along3(a, v, ab, out)
        return

    cp = [0.0] * 3
    _sub3(p, c, cp)
    d5 = _dot3(ab, cp)
    d6 = _dot3(ac, cp)
    if d6 >= 0.0 and d5 <= d6:
        _copy3(c, out)
        return

    vb = d5 * d2 - d1 * d6
    if vb <= 0.0 and d2 >= 0.0 and d6 <= 0.0:
        w = _div(d2, d2 - d6)
        _along3(a, w, ac, out)
        return

    va = d3 * d6 - d5 * d4
    if va <= 0.0 and (d4 - d3) >= 0.0 and (d5 - d6) >= 0.0:
        w = _div(d4 - d3, (d4 - d3) + (d5 - d6))
        bc = [0.0] * 3
        _sub3(c, b, bc)
        _along3(b, w, bc, out)
        return

    # One reciprocal instead of two divisions; the sum is |ab x ac|^2.
    denom = _div(1.0, (va + vb) + vc)
    v = vb * denom
    w = vc * denom
    out[0] = (a[0] + ab[0] * v) + ac[0] * w
    out[1] = (a[1] + ab[1] * v) + ac[1] * w
    out[2] = (a[2] + ab[2] * v) + ac[2] * w


def _closest_seg_seg(p1: In, q1: In, p2: In, q2: In, out1: Out, out2: Out) -> None:
    """A closest pair between segments p1-q1 (out1) and p2-q2 (out2)."""
    d1 = [0.0] * 3
    _sub3(q1, p1, d1)
    d2 = [0.0] * 3
    _sub3(q2, p2, d2)
    r = [0.0] * 3
    _sub3(p1, p2, r)
    aa = _dot3(d1, d1)
    e = _dot3(d2, d2)
    f = _dot3(d2, r)

    s1_point = aa <= POINT_SEGMENT_LENGTH_SQUARED
    s2_point = e <= POINT_SEGMENT_LENGTH_SQUARED
    if s1_point and s2_point:
        _copy3(p1, out1)
        _copy3(p2, out2)
        return
    if s1_point:
        s = 0.0
        t = _clamp01(f / e)
    else:
        cc = _dot3(d1, r)
        if s2_point:
            t = 0.0
            s = _clamp01(-cc / aa)
        else:
            bb = _dot3(d1, d2)
            denom = aa * e - bb * bb
            # Nearly parallel segments have no stable line-line solution;
            # start at p1 and let the clamping below find the pair.
            if denom > PARALLEL_SEGMENTS_CROSS_SQUARED:
                s = _clamp01((bb * f - cc * e) / denom)
            else:
                s = 0.0
            t = (bb * s + f) / e
            # t off the segment: pin it to that end and redo s for the end.
            if t < 0.0:
                t = 0.0
                s = _clamp01(-cc / aa)
            elif t > 1.0:
                t = 1.0
                s = _clamp01((bb - cc) / aa)
    _along3(p1, s, d1, out1)
    _along3(p2, t, d2, out2)


# ---- stages of the batch


def _winding_vector(v0: In, v1: In, v2: In, face: Out) -> None:
    """The winding vector e1 x e2: the normal direction times twice the area."""
    e1 = [0.0] * 3
    _sub3(v1, v0, e1)
    e2 = [0.0] * 3
    _sub3(v2, v0, e2)
    _cross3(e1, e2, face)


def _orient_to_centre(wn: In, v0: In, centre: In, fn: Out) -> None:
    """The winding normal flipped, if needed, towards the capsule's midpoint, so a
    face contact pushes the capsule back to the side it came from."""
    g = [0.0] * 3
    _sub3(centre, v0, g)
    if _dot3(g, wn) < 0.0:
        _neg3(wn, fn)
    else:
        _copy3(wn, fn)


class _FaceBids:
    """The face phase's running best: the native code's face_found, best_reach
    and bestpt, which _face_bid updates through pointers."""

    def __init__(self, first: In) -> None:
        self.face_found = False
        self.best_reach = NO_REACH
        self.bestpt = first


def _face_bid(s: In, v0: In, fn: In, tp: In, radius: float, bids: _FaceBids) -> None:
    """One end point's bid for a face contact: its reach through the plane when its
    foot lies inside the triangle. tp is that end point's closest triangle point."""
    rel = [0.0] * 3
    _sub3(s, v0, rel)
    height = _dot3(rel, fn)
    foot = (s[0] - height * fn[0], s[1] - height * fn[1], s[2] - height * fn[2])
    if _dist2(foot, tp) > FOOT_OUTSIDE_DISTANCE_SQUARED:
        return
    reach = radius - height
    # Strict: cp1 displaces cp0 only when it is really deeper.
    if reach > 0.0 and reach > bids.best_reach:
        bids.best_reach = reach
        bids.face_found = True
        bids.bestpt = tp


def _offer_pair(axis_pt: In, tri_pt: In, d2: float, best_d2: Out, bsp: Out, btp: Out) -> None:
    """Keeps the candidate pair if it is strictly closer than the best so far
    (best_d2[0]), so ties go to the earlier candidate."""
    if d2 < best_d2[0]:
        best_d2[0] = d2
        _copy3(axis_pt, bsp)
        _copy3(tri_pt, btp)


def _closest_feature(c0: In, c1: In, v0: In, v1: In, v2: In, tp0: In, d2_0: float, tp1: In,
                     d2_1: float, bsp: Out, btp: Out) -> float:
    """Closest pair between the capsule axis and the triangle, into bsp and btp;
    returns its squared distance. The two end-point candidates come in ready."""
    # Seeded with the first candidate so the pair is defined even if nothing
    # scores below the starting value (coordinates near overflow).
    _copy3(c0, bsp)
    _copy3(tp0, btp)
    best_d2 = [NO_DISTANCE_SQUARED]
    _offer_pair(c0, tp0, d2_0, best_d2, bsp, btp)
    _offer_pair(c1, tp1, d2_1, best_d2, bsp, btp)

    for edge in ((v0, v1), (v1, v2), (v2, v0)):
        axis_pt = [0.0] * 3
        edge_pt = [0.0] * 3
        _closest_seg_seg(c0, c1, edge[0], edge[1], axis_pt, edge_pt)
        _offer_pair(axis_pt, edge_pt, _dist2(axis_pt, edge_pt), best_d2, bsp, btp)
    return best_d2[0]


# ---- the batch
#
# The native file has a section here that this reference leaves out: an early
# miss screening (two tests, each a few comparisons against bounding boxes and
# the triangle's plane) that lets the loop skip a triangle before its closest
# points and again before its normal. It only ever answers "no contact" where
# the full test below certainly answers it too, with margins far wider than
# any rounding (an absolute 1e-8 and 1e-10 of the coordinates' magnitudes),
# and it switches itself off for NaN or infinite input and for radii outside
# [0, 1e100]; so the hit flags and rows it writes are the ones written here,
# bit for bit. The loop below marks the two places where it runs.


def _write_contact(i: int, pt: In, nrm: In, depth: float, hit: Any, points: Any, normals: Any,
                   depths: Any) -> None:
    """Row i of the outputs for a hit."""
    hit[i] = 1
    depths[i] = depth
    _copy3(pt, points[i])
    _copy3(nrm, normals[i])


def _capsule_triangles(c0: In, c1: In, radius: float, verts: In, n: int, hit: Any, points: Any,
                       normals: Any, depths: Any) -> None:
    """One capsule (axis c0-c1, radius) against n triangles laid out as n x 3 x 3
    doubles in verts. Writes hit[i] for every triangle; row i of points and
    normals and depths[i] only for hits (the rows are indexed, so the native
    row strides have no counterpart here)."""
    centre = (0.5 * (c0[0] + c1[0]), 0.5 * (c0[1] + c1[1]), 0.5 * (c0[2] + c1[2]))
    radius_sq = radius * radius

    for i in range(n):
        v0 = verts[9 * i:9 * i + 3]
        v1 = verts[9 * i + 3:9 * i + 6]
        v2 = verts[9 * i + 6:9 * i + 9]

        face = [0.0] * 3
        _winding_vector(v0, v1, v2, face)
        # (The native loop's first early miss test runs here.)
        face_len = math.sqrt(_dot3(face, face))
        if face_len <= DEGENERATE_FACE_LENGTH:
            hit[i] = 0
            continue

        # Each end point's closest triangle point serves both phases.
        tp0 = [0.0] * 3
        tp1 = [0.0] * 3
        _closest_on_tri(c0, v0, v1, v2, tp0)
        _closest_on_tri(c1, v0, v1, v2, tp1)
        d2_0 = _dist2(c0, tp0)
        d2_1 = _dist2(c1, tp1)
        # (The native loop's second early miss test runs here.)

        wn = (face[0] / face_len, face[1] / face_len, face[2] / face_len)
        fn = [0.0] * 3
        _orient_to_centre(wn, v0, centre, fn)

        bids = _FaceBids(tp0)
        _face_bid(c0, v0, fn, tp0, radius, bids)
        _face_bid(c1, v0, fn, tp1, radius, bids)
        if bids.face_found:
            _write_contact(i, bids.bestpt, fn, bids.best_reach, hit, points, normals, depths)
            continue

        bsp = [0.0] * 3
        btp = [0.0] * 3
        best_d2 = _closest_feature(c0, c1, v0, v1, v2, tp0, d2_0, tp1, d2_1, bsp, btp)
        # Exact touching is not contact.
        if best_d2 >= radius_sq:
            hit[i] = 0
            continue
        dist = math.sqrt(best_d2)
        nrm = [0.0] * 3
        if dist > MIN_DIRECTION_LENGTH:
            nrm[0] = (bsp[0] - btp[0]) / dist
            nrm[1] = (bsp[1] - btp[1]) / dist
            nrm[2] = (bsp[2] - btp[2]) / dist
        else:
            # The axis meets the triangle: there is no side to push towards,
            # so the winding decides, not the midpoint.
            _copy3(wn, nrm)
        _write_contact(i, btp, nrm, radius - dist, hit, points, normals, depths)


# ---- entry points (_collide_native.cpp) ----------------------------------------------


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


def _vec3(a: Any) -> List[float]:
    """Elements 0, 1, 2 of a vector argument, as floats."""
    if a is None:
        raise TypeError("a vector argument must not be None")
    try:
        return [float(a[0]), float(a[1]), float(a[2])]
    except IndexError:
        raise ValueError("a vector argument needs at least 3 elements") from None


def _mat3(R: Any) -> List[float]:
    """The 3 x 3 top-left block of a rotation argument, row-major, as floats."""
    if R is None:
        raise TypeError("a rotation argument must not be None")
    try:
        r0, r1, r2 = R[0], R[1], R[2]
        return [
            float(r0[0]), float(r0[1]), float(r0[2]),
            float(r1[0]), float(r1[1]), float(r1[2]),
            float(r2[0]), float(r2[1]), float(r2[2]),
        ]
    except IndexError:
        raise ValueError("a rotation argument needs at least 3 x 3 elements") from None


def _triangles(verts: Any) -> List[float]:
    """The triangles of a (N, 3, 3) argument as 9 N floats, triangle by triangle,
    all read before any output is written."""
    flat: List[float] = []
    for tri in verts:
        try:
            rows = (tri[0], tri[1], tri[2])
        except IndexError:
            raise ValueError("a triangle needs 3 vertices") from None
        for row in rows:
            flat.extend(_vec3(row))
    return flat


def _contact_result(n: int, normal: In, pts: In, dep: In) -> ContactResult:
    """(count, normal, points, depths); points are rows of three doubles."""
    points = [(pts[3 * i], pts[3 * i + 1], pts[3 * i + 2]) for i in range(n)]
    depths = [dep[i] for i in range(n)]
    return (n, (normal[0], normal[1], normal[2]), points, depths)


def _sphere_result(n: int, normal: In, point: In, depth: float) -> ContactResult:
    """The sphere tests share one result shape: a miss carries the zero normal."""
    if n == 0:
        return _contact_result(0, (0.0, 0.0, 0.0), (), ())
    return _contact_result(1, normal, point, (depth,))


def box_box(ca: Any, Ra: Any, ha: Any, cb: Any, Rb: Any, hb: Any) -> ContactResult:
    """Oriented box against oriented box: ``(count, normal a->b, points, depths)``.

    Up to four points; count 0 (normal (0.0, 0.0, 0.0)) when an axis separates
    the boxes.
    """
    args = (_vec3(ca), _mat3(Ra), _vec3(ha), _vec3(cb), _mat3(Rb), _vec3(hb))
    normal = [0.0, 0.0, 0.0]
    pts = [0.0] * (MAX_CONTACTS * 3)
    dep = [0.0] * MAX_CONTACTS
    n = _box_box(*args, normal, pts, dep)
    return _contact_result(n, normal, pts, dep)


def sphere_sphere(ca: Any, ra: Any, cb: Any, rb: Any) -> ContactResult:
    """Sphere against sphere: ``(count, normal a->b, [point], [depth])``."""
    args = (_vec3(ca), _to_double(ra), _vec3(cb), _to_double(rb))
    normal = [0.0] * 3
    point = [0.0] * 3
    depth = [0.0]
    n = _sphere_sphere(*args, normal, point, depth)
    return _sphere_result(n, normal, point, depth[0])


def sphere_box(cs: Any, rs: Any, cb: Any, Rb: Any, hb: Any) -> ContactResult:
    """Sphere against oriented box: ``(count, normal sphere->box, [point], [depth])``."""
    args = (_vec3(cs), _to_double(rs), _vec3(cb), _mat3(Rb), _vec3(hb))
    normal = [0.0] * 3
    point = [0.0] * 3
    depth = [0.0]
    n = _sphere_box(*args, normal, point, depth)
    return _sphere_result(n, normal, point, depth[0])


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
    r = _to_double(radius)
    # No triangle array means no triangles.
    tri = [] if verts is None else _triangles(verts)
    _capsule_triangles(c0, c1, r, tri, len(tri) // 9, hit, points, normals, depths)
    return None


# ---- many pairs per call ---------------------------------------------------
#
# The batch functions below are plain loops over the single-pair functions
# above.  They read rows by indexing (``ca[i]``, ``Ra[i]``, ``ra[i]``) and
# write rows the same way, so NumPy arrays work without this module importing
# NumPy.  Shapes and dtypes are not checked here (the native module does
# that); the lengths, the pair indices, the outputs' lengths and ``threads``
# are, before anything is written.

__all__ += ["box_box_batch", "sphere_sphere_batch", "sphere_box_batch"]


def _batch_pairs(fname: str, a_rows: Sequence[Any], b_rows: Sequence[Any],
                 pairs: Any, outputs: Sequence[Tuple[str, Any]],
                 threads: Any) -> List[Tuple[int, int]]:
    """The (A row, B row) of every pair, after the checks common to the batches."""
    if threads is None:
        threads = 1
    if not isinstance(threads, int):
        raise TypeError(f"{fname}() argument 'threads' must be int or None, "
                        f"not {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"{fname}() argument 'threads' must be at least 1, got {threads}")
    ma = len(a_rows[0])
    mb = len(b_rows[0])
    if any(len(a) != ma for a in a_rows) or any(len(b) != mb for b in b_rows):
        raise ValueError(f"{fname}() the arrays of one side must have equal lengths")
    if pairs is None:
        if ma != mb:
            raise ValueError(f"{fname}() aligned pairs need as many A rows as B rows, "
                             f"got {ma} and {mb}")
        rows = [(k, k) for k in range(ma)]
    else:
        rows = []
        for k in range(len(pairs)):
            i, j = int(pairs[k][0]), int(pairs[k][1])
            if not (0 <= i < ma and 0 <= j < mb):
                raise ValueError(f"{fname}() argument 'pairs' row {k} is ({i}, {j}), "
                                 f"outside {ma} A rows and {mb} B rows")
            rows.append((i, j))
    for name, out in outputs:
        if len(out) < len(rows):
            raise ValueError(f"{fname}() argument '{name}' must have at least "
                             f"{len(rows)} rows, got {len(out)}")
    return rows


def _put3(rows: Any, i: int, v: Sequence[float]) -> None:
    row = rows[i]
    row[0] = v[0]
    row[1] = v[1]
    row[2] = v[2]


def _store_batch(k: int, result: ContactResult, counts: Any, normals: Any,
                 points: Any, depths: Any, many: bool) -> int:
    """Pair k's result into row k; a pair without contacts writes only its count."""
    n, normal, pts, deps = result
    counts[k] = n
    if n == 0:
        return 0
    _put3(normals, k, normal)
    if many:  # up to four points per pair: row k is (4, 3) and (4,)
        for j in range(n):
            _put3(points[k], j, pts[j])
            depths[k][j] = deps[j]
    else:
        _put3(points, k, pts[0])
        depths[k] = deps[0]
    return n


def box_box_batch(ca: Any, Ra: Any, ha: Any, cb: Any, Rb: Any, hb: Any,
                  counts: Any, normals: Any, points: Any, depths: Any,
                  *, pairs: Any = None, threads: Any = 1) -> int:
    """``box_box`` for every pair; returns the total number of contacts.

    Pair k is (row k of the A arrays, row k of the B arrays), or the two rows
    that ``pairs[k]`` names.  ``counts[k]`` is always written; ``normals[k]``,
    ``points[k][:n]`` and ``depths[k][:n]`` only for the n > 0 contacts of
    pair k.  ``threads`` is checked and otherwise has no effect here.
    """
    rows = _batch_pairs("box_box_batch", (ca, Ra, ha), (cb, Rb, hb), pairs,
                        (("counts", counts), ("normals", normals),
                         ("points", points), ("depths", depths)), threads)
    total = 0
    for k, (i, j) in enumerate(rows):
        result = box_box(ca[i], Ra[i], ha[i], cb[j], Rb[j], hb[j])
        total += _store_batch(k, result, counts, normals, points, depths, True)
    return total


def sphere_sphere_batch(ca: Any, ra: Any, cb: Any, rb: Any,
                        counts: Any, normals: Any, points: Any, depths: Any,
                        *, pairs: Any = None, threads: Any = 1) -> int:
    """``sphere_sphere`` for every pair; rows as in :func:`box_box_batch`,
    one point per pair (``points[k]`` and ``depths[k]``)."""
    rows = _batch_pairs("sphere_sphere_batch", (ca, ra), (cb, rb), pairs,
                        (("counts", counts), ("normals", normals),
                         ("points", points), ("depths", depths)), threads)
    total = 0
    for k, (i, j) in enumerate(rows):
        result = sphere_sphere(ca[i], ra[i], cb[j], rb[j])
        total += _store_batch(k, result, counts, normals, points, depths, False)
    return total


def sphere_box_batch(cs: Any, rs: Any, cb: Any, Rb: Any, hb: Any,
                     counts: Any, normals: Any, points: Any, depths: Any,
                     *, pairs: Any = None, threads: Any = 1) -> int:
    """``sphere_box`` for every pair (the sphere rows are side A); rows as in
    :func:`sphere_sphere_batch`."""
    rows = _batch_pairs("sphere_box_batch", (cs, rs), (cb, Rb, hb), pairs,
                        (("counts", counts), ("normals", normals),
                         ("points", points), ("depths", depths)), threads)
    total = 0
    for k, (i, j) in enumerate(rows):
        result = sphere_box(cs[i], rs[i], cb[j], Rb[j], hb[j])
        total += _store_batch(k, result, counts, normals, points, depths, False)
    return total


# ---- exact capsule-triangle contact (capsule_triangle.cpp) --------------------------
#
# The closest pair of the capsule's axis and the triangle from a complete set
# of candidates (each end point against the face, the axis against each
# edge), contact below the radius; a segment that meets the triangle always
# gives a contact, pushed out along the least overlap over the face normal
# and the three directions axis x edge. See capsule_triangle.hpp.

__all__ += ["capsule_triangle_exact"]

FEATURE_FACE = 0
FEATURE_EDGE = 1  # + k for edge k, from vertex k to vertex k + 1
FEATURE_VERTEX = 4  # + k for vertex k


class _Best:
    """The closest pair found so far (the native struct Best)."""

    def __init__(self, p: In, v0: In) -> None:
        self.d2 = math.inf
        self.dist = -1.0
        self.sp = [p[0], p[1], p[2]]
        self.tp = [v0[0], v0[1], v0[2]]
        self.feature = FEATURE_FACE
        self.side = 1


def _offer(best: _Best, sp: In, tp: In, d2: float, dist: float, feature: int,
           side: int) -> None:
    """Keeps the candidate when it is strictly closer, so ties go to the earlier."""
    if d2 < best.d2:
        best.d2 = d2
        best.dist = dist
        _copy3(sp, best.sp)
        _copy3(tp, best.tp)
        best.feature = feature
        best.side = side


def _project_on_segment(x: In, a: In, b: In, d: In, out: Out) -> float:
    """x projected onto the segment from a to b (direction d) into out; returns
    the parameter, exactly 0 or 1 at an end (whose point is then copied). The
    ends are decided on the numerator, before any division."""
    dd = _dot3(d, d)
    r = [0.0] * 3
    _sub3(x, a, r)
    num = _dot3(r, d)
    if not (dd > 0.0) or num <= 0.0:
        _copy3(a, out)
        return 0.0
    if num >= dd:
        _copy3(b, out)
        return 1.0
    t = num / dd
    _along3(a, t, d, out)
    return t


def _edge_feature(k: int, t: float) -> int:
    if t == 0.0:
        return FEATURE_VERTEX + k
    if t == 1.0:
        return FEATURE_VERTEX + (k + 1) % 3
    return FEATURE_EDGE + k


def _segment_edge(p: In, q: In, d: In, a: In, b: In, e: In, k: int, best: _Best) -> None:
    """The segment p-q against edge k from a to b: end points projected both
    ways, then the interior pair of the two lines from cross products."""
    sp = [0.0] * 3
    tp = [0.0] * 3
    t = _project_on_segment(p, a, b, e, tp)
    _offer(best, p, tp, _dist2(p, tp), -1.0, _edge_feature(k, t), 1)
    t = _project_on_segment(q, a, b, e, tp)
    _offer(best, q, tp, _dist2(q, tp), -1.0, _edge_feature(k, t), 1)
    # Vertex k comes once, with edge 0 (vertex 0) or as the end of edge k - 1:
    # offered again it would be the same candidate, which never replaces.
    if k == 0:
        _project_on_segment(a, p, q, d, sp)
        _offer(best, sp, a, _dist2(sp, a), -1.0, FEATURE_VERTEX + k, 1)
    if k < 2:
        _project_on_segment(b, p, q, d, sp)
        _offer(best, sp, b, _dist2(sp, b), -1.0, FEATURE_VERTEX + (k + 1) % 3, 1)

    n = [0.0] * 3
    _cross3(d, e, n)
    nn = _dot3(n, n)
    if nn > 0.0:
        w = [0.0] * 3
        _sub3(a, p, w)
        c = [0.0] * 3
        _cross3(w, e, c)
        sn = _dot3(c, n)
        _cross3(w, d, c)
        en = _dot3(c, n)
        # Inside both segments, decided on the numerators.
        if 0.0 < sn < nn and 0.0 < en < nn:
            _along3(p, sn / nn, d, sp)
            _along3(a, en / nn, e, tp)
            _offer(best, sp, tp, _dist2(sp, tp), -1.0, FEATURE_EDGE + k, 1)


def _inside(x: In, tri: Sequence[In], side: Sequence[In]) -> bool:
    """Whether x projects into the triangle: side[k] is n x e[k], pointing into
    the triangle from edge k. A NaN answers False."""
    for k in range(3):
        r = [0.0] * 3
        _sub3(x, tri[k], r)
        if not (_dot3(r, side[k]) >= 0.0):
            return False
    return True


class TriangleContact:
    """One contact of a capsule with a triangle (the native struct)."""

    def __init__(self) -> None:
        self.point = [0.0] * 3
        self.normal = [0.0] * 3
        self.depth = 0.0
        self.feature = FEATURE_FACE
        self.pierced = 0
        # The same contact as a face contact (see capsule_triangle.hpp).
        self.face_normal = [0.0] * 3
        self.face_depth = 0.0


def _capsule_triangle_exact(p: In, q: In, r: float, v0: In, v1: In, v2: In,
                            out: TriangleContact) -> int:
    """The exact contact of the capsule (axis p-q, radius r) with the triangle:
    1 and out filled, or 0 and out untouched."""
    if not (r >= 0.0):
        return 0
    tri = (v0, v1, v2)
    d = [0.0] * 3
    _sub3(q, p, d)
    e = [[0.0] * 3 for _ in range(3)]
    _sub3(v1, v0, e[0])
    _sub3(v2, v1, e[1])
    _sub3(v0, v2, e[2])
    len2 = (_dot3(e[0], e[0]), _dot3(e[1], e[1]), _dot3(e[2], e[2]))

    # The plane from the two edges at the largest angle.
    m = 0
    if len2[1] > len2[m]:
        m = 1
    if len2[2] > len2[m]:
        m = 2
    j = (m + 2) % 3
    o = tri[j]
    ea = [0.0] * 3
    _sub3(tri[(j + 1) % 3], o, ea)
    eb = [0.0] * 3
    _sub3(tri[(j + 2) % 3], o, eb)
    n = [0.0] * 3
    _cross3(ea, eb, n)
    nn = _dot3(n, n)
    flat = not (nn > FLAT_TRIANGLE_SINE_SQUARED * (len2[j] * len2[(j + 2) % 3]))

    best = _Best(p, v0)

    # The end points against the face.
    h = [0.0, 0.0]
    un = [0.0, 0.0, 0.0]
    side = [[0.0] * 3 for _ in range(3)]
    if not flat:
        _cross3(n, e[0], side[0])
        _cross3(n, e[1], side[1])
        _cross3(n, e[2], side[2])
        len_n = math.sqrt(nn)
        un[0] = n[0] / len_n
        un[1] = n[1] / len_n
        un[2] = n[2] / len_n
        for i, end in enumerate((p, q)):
            w = [0.0] * 3
            _sub3(end, o, w)
            h[i] = _dot3(w, n)
            if _inside(end, tri, side):
                dist = abs(h[i]) / len_n
                s = h[i] / nn
                foot = (end[0] - s * n[0], end[1] - s * n[1], end[2] - s * n[2])
                _offer(best, end, foot, dist * dist, dist, FEATURE_FACE,
                       -1 if h[i] < 0.0 else 1)

    # The segment against the edges.
    for k in range(3):
        _segment_edge(p, q, d, tri[k], tri[(k + 1) % 3], e[k], k, best)

    # Does the segment cross the plane inside the triangle?
    crosses = False
    x = [0.0, 0.0, 0.0]
    if not flat:
        h0, h1 = h[0], h[1]
        if ((h0 <= 0.0 and h1 >= 0.0) or (h0 >= 0.0 and h1 <= 0.0)) and h0 != h1:
            t = h0 / (h0 - h1)
            _along3(p, t, d, x)
            crosses = _inside(x, tri, side)

    if not crosses and best.d2 != 0.0:
        dist = best.dist if best.dist >= 0.0 else math.sqrt(best.d2)
        # Exact touching is not contact.
        if not (dist < r):
            return 0
        if best.dist >= 0.0:
            if best.side < 0:
                _neg3(un, out.normal)
            else:
                _copy3(un, out.normal)
        else:
            out.normal[0] = (best.sp[0] - best.tp[0]) / dist
            out.normal[1] = (best.sp[1] - best.tp[1]) / dist
            out.normal[2] = (best.sp[2] - best.tp[2]) / dist
        _copy3(best.tp, out.point)
        out.depth = r - dist
        out.feature = best.feature
        out.pierced = 0
        if flat:
            _copy3(un, out.face_normal)
            out.face_depth = out.depth
        else:
            rel = [0.0] * 3
            _sub3(best.sp, o, rel)
            # The side where the larger part of the axis lies, as for a
            # segment meeting the triangle.
            height = _dot3(rel, un)
            if h[0] + h[1] < 0.0:
                _neg3(un, out.face_normal)
                out.face_depth = r + height
            else:
                _copy3(un, out.face_normal)
                out.face_depth = r - height
        return 1

    # The segment meets the triangle: least overlap over the face normal and
    # axis x edge k, the projections taken relative to o.
    w0 = [0.0] * 3
    _sub3(p, o, w0)
    w1 = [0.0] * 3
    _sub3(q, o, w1)
    least = math.inf
    push = [0.0, 0.0, 1.0]
    feature = FEATURE_FACE
    face_push = [0.0, 0.0, 0.0]
    face_least = 0.0
    for a in range(4):
        u = [0.0] * 3
        if a == 0:
            if flat:
                continue
            _copy3(un, u)
        else:
            c = [0.0] * 3
            _cross3(d, e[a - 1], c)
            cc = _dot3(c, c)
            if not (cc > 0.0):
                continue
            lc = math.sqrt(cc)
            u[0] = c[0] / lc
            u[1] = c[1] / lc
            u[2] = c[2] / lc
        s0 = _dot3(w0, u)
        s1 = _dot3(w1, u)
        ta = _dot3(ea, u)
        tb = _dot3(eb, u)
        s_lo = _min2(s0, s1)
        s_hi = _max2(s0, s1)
        t_lo = _min2(_min2(0.0, ta), tb)
        t_hi = _max2(_max2(0.0, ta), tb)
        up = t_hi - s_lo
        down = s_hi - t_lo
        f = FEATURE_FACE if a == 0 else FEATURE_EDGE + (a - 1)
        if a == 0:
            if down < up:
                _neg3(u, face_push)
                face_least = down
            else:
                _copy3(u, face_push)
                face_least = up
        if up < least:
            least = up
            _copy3(u, push)
            feature = f
        if down < least:
            least = down
            _neg3(u, push)
            feature = f
    if least == math.inf:
        # No usable direction: the fixed normal +z and the radius as depth.
        least = 0.0
    _copy3(x if crosses else best.tp, out.point)
    _copy3(push, out.normal)
    out.depth = r + least
    out.feature = feature
    out.pierced = 1
    _copy3(face_push, out.face_normal)
    out.face_depth = out.depth if flat else r + face_least
    return 1


def capsule_triangle_exact(cp0: Any, cp1: Any, radius: Any, tri: Any) -> ContactResult:
    """The exact contact of one capsule with one triangle (``tri`` is 3 x 3,
    vertex by axis): ``(count, normal, [point], [depth])``, the normal from the
    triangle towards the capsule; count 0 with the zero normal for no contact."""
    c0 = _vec3(cp0)
    c1 = _vec3(cp1)
    r = _to_double(radius)
    t = _triangles([tri])
    out = TriangleContact()
    if _capsule_triangle_exact(c0, c1, r, t[0:3], t[3:6], t[6:9], out) == 0:
        return _contact_result(0, (0.0, 0.0, 0.0), (), ())
    return _contact_result(1, out.normal, out.point, (out.depth,))


# ---- sphere and box against one triangle (shape_triangle.cpp) ---------------------
#
# Normals point from the triangle towards the other shape, points lie on the
# triangle; a sliver (winding vector at most SLIVER_SINE times the longest
# edge squared) answers as its three edges. See shape_triangle.hpp.

__all__ += ["sphere_triangle", "box_triangle"]

_SHAPE_POLY_MAX = 16
_SHAPE_CONTACTS_MAX = 4


def _scale3(a: In, s: float, out: Out) -> None:
    out[0] = a[0] * s
    out[1] = a[1] * s
    out[2] = a[2] * s


def _closest_on_segment(p: In, a: In, b: In, out: Out) -> float:
    """The point of segment a-b closest to p (a itself for a zero-length
    segment); returns its parameter along a-b.

    _closest_on_axis (capsule pairs) and _project_on_segment (exact capsule)
    find the same point but copy an end point once the parameter reaches it;
    this one always evaluates a + t (b - a), which at t = 0 turns a -0.0
    coordinate into +0.0 and at t = 1 need not round to b. Their bits differ,
    so each family keeps its own.
    """
    ab = [0.0] * 3
    _sub3(b, a, ab)
    ap = [0.0] * 3
    _sub3(p, a, ap)
    len2 = _dot3(ab, ab)
    t = 0.0
    if len2 > 0.0:
        t = _clamp01(_dot3(ap, ab) / len2)
    _along3(a, t, ab, out)
    return t


# Edge masks of shape_triangle.cpp: bit k, edge k (vertex k to k + 1) active.
_ALL_ACTIVE = 7


def _edge_active(active: int, k: int) -> bool:
    return ((active >> k) & 1) != 0


def _vertex_active(active: int, k: int) -> bool:
    return _edge_active(active, k) or _edge_active(active, (k + 2) % 3)


def _rule_mask(face_normals: bool, active: Optional[int]) -> int:
    """The mask the native entry passes: _face forms 0, plain ones
    _ALL_ACTIVE, the _edges forms the caller's low three bits."""
    if face_normals:
        return 0
    return _ALL_ACTIVE if active is None else active & _ALL_ACTIVE


class _TriangleFrame:
    """Edges v0->v1, v1->v2, v2->v0, their squared lengths, the winding vector
    and whether it is a usable face."""

    def __init__(self, v0: In, v1: In, v2: In) -> None:
        self.e = [[0.0] * 3 for _ in range(3)]
        _sub3(v1, v0, self.e[0])
        _sub3(v2, v1, self.e[1])
        _sub3(v0, v2, self.e[2])
        ac = [0.0] * 3
        _sub3(v2, v0, ac)
        self.face = [0.0] * 3
        _cross3(self.e[0], ac, self.face)
        self.len2 = [_dot3(self.e[j], self.e[j]) for j in range(3)]
        self.longest2 = _max2(_max2(self.len2[0], self.len2[1]), self.len2[2])
        self.area2 = _dot3(self.face, self.face)
        bound = SLIVER_SINE * self.longest2
        self.has_face = self.area2 > bound * bound


def _overlap_along(l: In, h: In, t: Sequence[In], side: Out) -> float:
    """Overlap of the box (at the origin of its own frame) and the triangle t
    (in that frame) along axis l, scaled by |l|; side[0] is +1 when the box
    leaves along +l, -1 along -l. Equal overlaps go to +l."""
    rb = (h[0] * abs(l[0]) + h[1] * abs(l[1])) + h[2] * abs(l[2])
    p0 = _dot3(t[0], l)
    p1 = _dot3(t[1], l)
    p2 = _dot3(t[2], l)
    lo = _min2(_min2(p0, p1), p2)
    hi = _max2(_max2(p0, p1), p2)
    up = hi + rb
    down = rb - lo
    if up <= down:
        side[0] = 1.0
        return up
    side[0] = -1.0
    return down


def _poly_append(poly: Out, n: int, p: In) -> int:
    if n >= _SHAPE_POLY_MAX:
        return n
    poly[3 * n:3 * n + 3] = [p[0], p[1], p[2]]
    return n + 1


def _clip_keep(poly: In, n: int, o: In, m: In, buf: Out) -> int:
    """One Sutherland-Hodgman pass: keeps the part where (p - o) . m >= 0."""
    nb = 0
    for i in range(n):
        j = 0 if i + 1 == n else i + 1
        pi = _at(poly, i)
        pj = _at(poly, j)
        ri = [0.0] * 3
        _sub3(pi, o, ri)
        rj = [0.0] * 3
        _sub3(pj, o, rj)
        di = _dot3(ri, m)
        dj = _dot3(rj, m)
        in_i = di >= 0.0
        in_j = dj >= 0.0
        if in_i:
            nb = _poly_append(buf, nb, pi)
        if in_i != in_j:
            t = di / (di - dj)
            edge = [0.0] * 3
            _sub3(pj, pi, edge)
            crossing = [0.0] * 3
            _along3(pi, t, edge, crossing)
            nb = _poly_append(buf, nb, crossing)
    return nb


def _box_face_corners(h: In, axis: int, sign: float, out: Out) -> None:
    """The four corners of a box face in the box's frame, in order around it."""
    o0 = 1 if axis == 0 else 0
    o1 = 1 if axis == 2 else 2
    su = (1.0, -1.0, -1.0, 1.0)
    sw = (1.0, 1.0, -1.0, -1.0)
    for i in range(4):
        out[3 * i + axis] = sign * h[axis]
        out[3 * i + o0] = su[i] * h[o0]
        out[3 * i + o1] = sw[i] * h[o1]


def _clip_slab(poly: In, n: int, axis: int, sign: float, bound: float, buf: Out) -> int:
    """Keeps the part where sign * p[axis] <= bound."""
    nb = 0
    for i in range(n):
        j = 0 if i + 1 == n else i + 1
        pi = _at(poly, i)
        pj = _at(poly, j)
        di = bound - sign * pi[axis]
        dj = bound - sign * pj[axis]
        in_i = di >= 0.0
        in_j = dj >= 0.0
        if in_i:
            nb = _poly_append(buf, nb, pi)
        if in_i != in_j:
            t = di / (di - dj)
            edge = [0.0] * 3
            _sub3(pj, pi, edge)
            crossing = [0.0] * 3
            _along3(pi, t, edge, crossing)
            nb = _poly_append(buf, nb, crossing)
    return nb


def _keep_four(pts: In, deps: In, n: int, out_pts: Out, out_deps: Out) -> int:
    """The deepest, then each next the farthest from those kept."""
    taken = [False] * n
    first = 0
    for i in range(1, n):
        if deps[i] > deps[first]:
            first = i
    taken[first] = True
    chosen = [first, 0, 0, 0]
    near2 = [_dist2(_at(pts, i), _at(pts, first)) for i in range(n)]
    for k in range(1, _SHAPE_CONTACTS_MAX):
        pick = -1
        for i in range(n):
            if not taken[i] and (pick < 0 or near2[i] > near2[pick]):
                pick = i
        taken[pick] = True
        chosen[k] = pick
        for i in range(n):
            near2[i] = _min2(near2[i], _dist2(_at(pts, i), _at(pts, pick)))
    for k in range(_SHAPE_CONTACTS_MAX):
        out_pts[3 * k:3 * k + 3] = _at(pts, chosen[k])
        out_deps[k] = deps[chosen[k]]
    return _SHAPE_CONTACTS_MAX


def _emit(pts: In, deps: In, n: int, out_pts: Out, out_deps: Out) -> int:
    if n > _SHAPE_CONTACTS_MAX:
        return _keep_four(pts, deps, n, out_pts, out_deps)
    for i in range(n):
        out_pts[3 * i:3 * i + 3] = _at(pts, i)
        out_deps[i] = deps[i]
    return n


def _closest_segments(p1: In, q1: In, p2: In, q2: In, out1: Out, out2: Out) -> None:
    """A closest pair between segments p1-q1 (out1) and p2-q2 (out2).

    _closest_seg_seg (capsule.cpp's) is the same search with absolute
    tolerances (a segment shorter than POINT_SEGMENT_LENGTH_SQUARED is a
    point, parallel up to PARALLEL_SEGMENTS_CROSS_SQUARED) and copies the
    start points of two point segments; here only exact zeros count, so the
    bits differ and both stay.
    """
    d1 = [0.0] * 3
    _sub3(q1, p1, d1)
    d2 = [0.0] * 3
    _sub3(q2, p2, d2)
    r = [0.0] * 3
    _sub3(p1, p2, r)
    a = _dot3(d1, d1)
    e = _dot3(d2, d2)
    f = _dot3(d2, r)
    s = 0.0
    t = 0.0
    if a <= 0.0 and e <= 0.0:
        pass
    elif a <= 0.0:
        t = _clamp01(f / e)
    else:
        c = _dot3(d1, r)
        if e <= 0.0:
            s = _clamp01(-c / a)
        else:
            bb = _dot3(d1, d2)
            denom = a * e - bb * bb
            s = _clamp01((bb * f - c * e) / denom) if denom > 0.0 else 0.0
            t = (bb * s + f) / e
            if t < 0.0:
                t = 0.0
                s = _clamp01(-c / a)
            elif t > 1.0:
                t = 1.0
                s = _clamp01((bb - c) / a)
    _along3(p1, s, d1, out1)
    _along3(p2, t, d2, out2)


_AXIS_TRIANGLE_FACE = 0
_AXIS_BOX_FACE = 1
_AXIS_EDGE_CROSS = 2


def _triangle_face_contact(h: In, t: Sequence[In], f: _TriangleFrame, l: In, overlap: float,
                           pts: Out, deps: Out) -> None:
    axis = 0
    most = -1.0
    sign = 1.0
    for m in range(3):
        if abs(l[m]) > most:
            most = abs(l[m])
            axis = m
            sign = -1.0 if l[m] >= 0.0 else 1.0
    corners = [0.0] * 12
    _box_face_corners(h, axis, sign, corners)
    poly = list(corners)
    n = 4
    for j in range(3):
        inward = [0.0] * 3
        _cross3(f.face, f.e[j], inward)
        buf = [0.0] * (3 * _SHAPE_POLY_MAX)
        n = _clip_keep(poly, n, t[j], inward, buf)
        poly = buf
    for i in range(n):
        rel = [0.0] * 3
        _sub3(_at(poly, i), t[0], rel)
        depth = -_dot3(rel, l)
        if depth > 0.0:
            q = [0.0] * 3
            _along3(_at(poly, i), depth, l, q)
            pts.extend(q)
            deps.append(depth)
    if not deps:
        deepest = 0
        low = 0.0
        for i in range(4):
            rel = [0.0] * 3
            _sub3(_at(corners, i), t[0], rel)
            height = _dot3(rel, l)
            if i == 0 or height < low:
                low = height
                deepest = i
        q = [0.0] * 3
        _along3(_at(corners, deepest), -low, l, q)
        pts.extend(q)
        deps.append(overlap)


def _deepest_vertex(t: Sequence[In], axis: int, side: float) -> int:
    deepest = 0
    high = 0.0
    for j in range(3):
        along = side * t[j][axis]
        if j == 0 or along > high:
            high = along
            deepest = j
    return deepest


def _box_face_contact(h: In, t: Sequence[In], axis: int, side: float, overlap: float,
                      pts: Out, deps: Out) -> None:
    poly: Out = []
    for j in range(3):
        poly.extend(t[j][0:3])
    n = 3
    for m in range(3):
        if m == axis:
            continue
        buf = [0.0] * (3 * _SHAPE_POLY_MAX)
        n = _clip_slab(poly, n, m, 1.0, h[m], buf)
        poly = buf
        buf = [0.0] * (3 * _SHAPE_POLY_MAX)
        n = _clip_slab(poly, n, m, -1.0, h[m], buf)
        poly = buf
    for i in range(n):
        depth = h[axis] + side * poly[3 * i + axis]
        if depth > 0.0:
            pts.extend(_at(poly, i))
            deps.append(depth)
    if not deps:
        pts.extend(t[_deepest_vertex(t, axis, side)][0:3])
        deps.append(overlap)


def _edge_contact(h: In, t: Sequence[In], i: int, j: int, l: In, overlap: float, pts: Out,
                  deps: Out) -> None:
    a0 = [0.0] * 3
    a1 = [0.0] * 3
    for m in range(3):
        s = -1.0 if l[m] > 0.0 else 1.0
        a0[m] = -h[m] if m == i else s * h[m]
        a1[m] = h[m] if m == i else s * h[m]
    on_box = [0.0] * 3
    on_tri = [0.0] * 3
    _closest_segments(a0, a1, t[j], t[0 if j == 2 else j + 1], on_box, on_tri)
    pts.extend(on_tri)
    deps.append(overlap)


def _sphere_triangle(p: In, r: float, v0: In, v1: In, v2: In, normal: Out, point: Out,
                     depth: Out, face_normals: bool = False,
                     active: Optional[int] = None) -> int:
    """sphere_triangle; with face_normals, _sphere_triangle_face (every contact
    on the face normal, see shape_triangle.hpp); with an edge mask `active`,
    _sphere_triangle_edges."""
    active = _rule_mask(face_normals, active)
    # Early miss: the centre at least a radius from the triangle's box.
    gap2 = 0.0
    for k in range(3):
        lo = _min2(_min2(v0[k], v1[k]), v2[k])
        hi = _max2(_max2(v0[k], v1[k]), v2[k])
        gap = lo - p[k] if p[k] < lo else (p[k] - hi if p[k] > hi else 0.0)
        gap2 = gap2 + gap * gap
    if not gap2 < r * r:
        return 0
    f = _TriangleFrame(v0, v1, v2)
    size = math.sqrt(f.longest2) + r
    wn = [0.0, 0.0, 1.0]
    if f.area2 > 0.0:
        length = math.sqrt(f.area2)
        wn = [f.face[0] / length, f.face[1] / length, f.face[2] / length]
    if f.has_face:
        v = (v0, v1, v2)
        inside = True
        for j in range(3):
            inward = [0.0] * 3
            _cross3(f.face, f.e[j], inward)
            rel = [0.0] * 3
            _sub3(p, v[j], rel)
            inside = inside and _dot3(rel, inward) >= 0.0
        if inside:
            rel = [0.0] * 3
            _sub3(p, v0, rel)
            height = _dot3(rel, wn)
            dist = abs(height)
            if not dist < r:
                return 0
            if height >= 0.0:
                _copy3(wn, normal)
            else:
                _neg3(wn, normal)
            _along3(p, -height, wn, point)
            depth[0] = r - dist
            return 1
    q = [0.0] * 3
    _copy3(v0, q)
    best = NO_DISTANCE_SQUARED
    near_edge = 0
    near_t = 0.0
    for j, (a, b) in enumerate(((v0, v1), (v1, v2), (v2, v0))):
        cp = [0.0] * 3
        t = _closest_on_segment(p, a, b, cp)
        d2 = _dist2(p, cp)
        if d2 < best:
            best = d2
            _copy3(cp, q)
            near_edge = j
            near_t = t
    d = [0.0] * 3
    _sub3(p, q, d)
    dist = _length3(d[0], d[1], d[2])
    if not dist < r:
        return 0
    feature_active = _edge_active(active, near_edge)
    if near_t == 0.0:
        feature_active = _vertex_active(active, near_edge)
    elif near_t == 1.0:
        feature_active = _vertex_active(active, 0 if near_edge == 2 else near_edge + 1)
    if not feature_active and f.has_face:
        rel = [0.0] * 3
        _sub3(p, v0, rel)
        height = _dot3(rel, wn)
        if height >= 0.0:
            _copy3(wn, normal)
        else:
            _neg3(wn, normal)
        _copy3(q, point)
        depth[0] = r - abs(height)
        return 1
    if dist > SHAPE_DIRECTION_RELATIVE * size:
        normal[0] = d[0] / dist
        normal[1] = d[1] / dist
        normal[2] = d[2] / dist
    else:
        _copy3(wn, normal)
    _copy3(q, point)
    depth[0] = r - dist
    return 1


def _box_triangle(c: In, R: In, h: In, v0: In, v1: In, v2: In, out_normal: Out, out_pts: Out,
                  out_deps: Out, face_normals: bool = False,
                  active: Optional[int] = None) -> int:
    """box_triangle; with face_normals, _box_triangle_face; with an edge mask
    `active`, _box_triangle_edges."""
    active = _rule_mask(face_normals, active)
    v = (v0, v1, v2)
    # Everything below runs in the box's frame.
    t = [[0.0] * 3 for _ in range(3)]
    for j in range(3):
        d = [0.0] * 3
        _sub3(v[j], c, d)
        t[j][0] = _col_dot(R, 0, d)
        t[j][1] = _col_dot(R, 1, d)
        t[j][2] = _col_dot(R, 2, d)
    f = _TriangleFrame(t[0], t[1], t[2])
    size = math.sqrt(f.longest2) + ((h[0] + h[1]) + h[2])
    margin = EDGE_AXIS_MARGIN_RELATIVE * size

    best = OVERLAP_CEILING
    best_l = [0.0, 0.0, 0.0]
    best_side = 1.0
    kind = -1
    bi = 0
    bj = 0
    side = [1.0]
    if f.has_face:
        length = math.sqrt(f.area2)
        n = (f.face[0] / length, f.face[1] / length, f.face[2] / length)
        o = _overlap_along(n, h, t, side)
        if not o > 0.0:
            return 0
        if o < best:
            best = o
            _scale3(n, side[0], best_l)
            kind = _AXIS_TRIANGLE_FACE
    for k in range(3):
        lo = _min2(_min2(t[0][k], t[1][k]), t[2][k])
        hi = _max2(_max2(t[0][k], t[1][k]), t[2][k])
        up = hi + h[k]
        down = h[k] - lo
        sd = 1.0 if up <= down else -1.0
        o = up if up <= down else down
        if not o > 0.0:
            return 0
        if o < best or kind < 0:
            best = o
            best_l = [0.0, 0.0, 0.0]
            best_l[k] = sd
            best_side = sd
            kind = _AXIS_BOX_FACE
            bi = k
    for i in range(3):
        for j in range(3):
            e = f.e[j]
            if i == 0:
                x = (0.0, -e[2], e[1])
            elif i == 1:
                x = (e[2], 0.0, -e[0])
            else:
                x = (-e[1], e[0], 0.0)
            x2 = _dot3(x, x)
            if not x2 > BOX_TRIANGLE_PARALLEL_SINE_SQUARED * f.len2[j]:
                continue
            scaled = _overlap_along(x, h, t, side)
            if not scaled > 0.0:
                return 0
            # scaled / |x| < bar, compared without the root and the division.
            bar = best if kind == _AXIS_EDGE_CROSS else best - margin
            if bar > 0.0 and scaled * scaled < (bar * bar) * x2:
                length = math.sqrt(x2)
                best = scaled / length
                l = (x[0] / length, x[1] / length, x[2] / length)
                _scale3(l, side[0], best_l)
                kind = _AXIS_EDGE_CROSS
                bi = i
                bj = j
    face_rule = active == 0
    if kind == _AXIS_EDGE_CROSS:
        face_rule = not _edge_active(active, bj)
    elif kind == _AXIS_BOX_FACE and not face_rule:
        face_rule = not _vertex_active(active, _deepest_vertex(t, bi, best_side))
    if face_rule and f.has_face:
        length = math.sqrt(f.area2)
        n = (f.face[0] / length, f.face[1] / length, f.face[2] / length)
        towards = 1.0 if -_dot3(t[0], n) >= 0.0 else -1.0
        _scale3(n, towards, best_l)
        rb = (h[0] * abs(best_l[0]) + h[1] * abs(best_l[1])) + h[2] * abs(best_l[2])
        hi = _max2(_max2(_dot3(t[0], best_l), _dot3(t[1], best_l)), _dot3(t[2], best_l))
        best = hi + rb
        kind = _AXIS_TRIANGLE_FACE
    pts: Out = []
    deps: Out = []
    if kind == _AXIS_TRIANGLE_FACE:
        _triangle_face_contact(h, t, f, best_l, best, pts, deps)
    elif kind == _AXIS_BOX_FACE:
        _box_face_contact(h, t, bi, best_side, best, pts, deps)
    else:
        _edge_contact(h, t, bi, bj, best_l, best, pts, deps)
    for r in range(3):
        out_normal[r] = (R[3 * r] * best_l[0] + R[3 * r + 1] * best_l[1]) + R[3 * r + 2] * best_l[2]
    world: Out = []
    for i in range(len(deps)):
        q = _at(pts, i)
        for r in range(3):
            world.append(((c[r] + R[3 * r] * q[0]) + R[3 * r + 1] * q[1]) + R[3 * r + 2] * q[2])
    return _emit(world, deps, len(deps), out_pts, out_deps)


def _triangle_arg(tri: Any) -> List[List[float]]:
    """The three vertices of a (3, 3) triangle argument, as floats."""
    if tri is None:
        raise TypeError("a triangle argument must not be None")
    try:
        return [_vec3(tri[0]), _vec3(tri[1]), _vec3(tri[2])]
    except IndexError:
        raise ValueError("a triangle needs 3 vertices") from None


def sphere_triangle(center: Any, radius: Any, tri: Any) -> ContactResult:
    """Sphere against one triangle: ``(count, normal triangle->sphere, [point],
    [depth])``; the point is the triangle's point closest to the centre."""
    c = _vec3(center)
    r = _to_double(radius)
    v = _triangle_arg(tri)
    normal = [0.0] * 3
    point = [0.0] * 3
    depth = [0.0]
    n = _sphere_triangle(c, r, v[0], v[1], v[2], normal, point, depth)
    return _sphere_result(n, normal, point, depth[0])


def box_triangle(center: Any, rotation: Any, half: Any, tri: Any) -> ContactResult:
    """Oriented box against one triangle: ``(count, normal triangle->box,
    points on the triangle, depths)``, up to four points."""
    c = _vec3(center)
    R = _mat3(rotation)
    h = _vec3(half)
    v = _triangle_arg(tri)
    normal = [0.0, 0.0, 0.0]
    pts = [0.0] * (_SHAPE_CONTACTS_MAX * 3)
    dep = [0.0] * _SHAPE_CONTACTS_MAX
    n = _box_triangle(c, R, h, v[0], v[1], v[2], normal, pts, dep)
    if n == 0:
        return _contact_result(0, (0.0, 0.0, 0.0), (), ())
    return _contact_result(n, normal, pts, dep)
# ---- the stable box-box manifold (box_stable.cpp) ---------------------------------
#
# A second box-box manifold, made for a simulation step: see box_stable.hpp
# for the rules, the pair info and the feature ids. The routines stand in the
# order of the native file; a box is its (centre, rotation, half-extents).

__all__ += ["box_box_stable", "box_box_stable_batch"]

STABLE_INFO_B_FACE = 3
STABLE_INFO_EDGE = 6
STABLE_LOCAL_IDS = 64
STABLE_EDGE_IDS = 2 * 36 * STABLE_LOCAL_IDS  # 4608

_POLY_CAPACITY = 16  # the clipped incident face (8 in exact arithmetic)
_KEEP_MAX = 4  # points handed back
_PLANE_LABEL = 4  # polygon edge labels: 0..3 incident edges, 4..7 side planes

StableBox = Tuple[In, In, In]
StableResult = Tuple[int, Vec, List[Vec], List[float], List[int], int]


class _Polygon:
    """The clipped polygon in the reference face's own coordinates: per point
    (u, v, depth), u and v along the face's two side axes from the reference
    centre, depth below the face along its outward normal; the feature id of
    each point and the label of the edge leaving it."""

    def __init__(self) -> None:
        self.p = [0.0] * (_POLY_CAPACITY * 3)
        self.id = [0] * _POLY_CAPACITY
        self.label = [0] * _POLY_CAPACITY
        self.n = 0

    def copy_from(self, other: "_Polygon") -> None:
        self.p[:] = other.p
        self.id[:] = other.id
        self.label[:] = other.label
        self.n = other.n


def _push(poly: _Polygon, p: In, id_: int, label: int) -> None:
    """Appends a point; past the capacity it is dropped (never in exact arithmetic)."""
    if poly.n >= _POLY_CAPACITY:
        return
    poly.p[3 * poly.n:3 * poly.n + 3] = p[0:3]
    poly.id[poly.n] = id_
    poly.label[poly.n] = label
    poly.n += 1


def _crossing_id(label: int, plane: int) -> int:
    """The local id of the point where a polygon edge with this label crosses
    side plane ``plane``."""
    if label < _PLANE_LABEL:
        return 4 + 4 * label + plane
    q = label - _PLANE_LABEL
    lo = q if q < plane else plane
    hi = plane if q < plane else q
    return 20 + 2 * (lo & 1) + (hi & 1)


def _clip_side(inp: _Polygon, axis: int, s: float, offset: float, plane: int,
               out: _Polygon) -> None:
    """One Sutherland-Hodgman pass against side plane ``plane``:
    s * p[axis] <= offset, carrying ids and edge labels."""
    out.n = 0
    for i in range(inp.n):
        j = 0 if i + 1 == inp.n else i + 1
        pi = _at(inp.p, i)
        pj = _at(inp.p, j)
        dc = s * pi[axis] - offset
        dn = s * pj[axis] - offset
        if dc <= 0.0:
            # On the plane and leaving it: the new edge runs along the plane.
            label = _PLANE_LABEL + plane if (dc == 0.0 and dn > 0.0) else inp.label[i]
            _push(out, pi, inp.id[i], label)
        # Only a strict sign change makes a crossing, so dc - dn is never 0.
        if dc * dn < 0.0:
            t = dc / (dc - dn)
            edge = [0.0] * 3
            _sub3(pj, pi, edge)
            crossing = [0.0] * 3
            _along3(pi, t, edge, crossing)
            # Going out, the polygon follows the plane; coming in, the edge.
            label = _PLANE_LABEL + plane if dc < 0.0 else inp.label[i]
            _push(out, crossing, _crossing_id(inp.label[i], plane), label)


def _tri(wx: In, wy: In, f: int, t: int) -> float:
    """Doubled area of the triangle (corner, f, t), from the coordinates of the
    candidates relative to the corner."""
    return abs(wx[f] * wy[t] - wy[f] * wx[t])


def _choose(x: In, y: In, dep: In, n: int, tie: float, keep: List[int]) -> int:
    """Which candidates are kept, in output order: all of up to four in polygon
    order from the deepest on; else the quadrilateral of largest area with a
    deepest candidate (within ``tie`` of the deepest depth) as a corner. The
    candidates are a convex polygon in order, so for each corner the far
    corner walks once around while the farthest candidate on each side of the
    diagonal walks behind it, moving on while the area does not drop."""
    i0 = 0
    deepest = dep[0]
    for i in range(1, n):
        if dep[i] > deepest:
            deepest = dep[i]
            i0 = i
    if n <= _KEEP_MAX:
        for i in range(n):
            keep[i] = i0 + i if i0 + i < n else i0 + i - n
        return n
    level = deepest - tie
    found = [i0, -1, -1, -1]
    best = 0.0
    for q in range(-1, n):
        c = i0 if q < 0 else q
        if q >= 0 and (q == i0 or not (dep[q] >= level)):
            continue
        # Candidates in order from the corner, relative to it.
        at = [c + t if c + t < n else c + t - n for t in range(n)]
        wx = [x[at[t]] - x[c] for t in range(n)]
        wy = [y[at[t]] - y[c] for t in range(n)]
        a = 1
        b = 3
        for f in range(2, n - 1):
            while a + 1 < f and _tri(wx, wy, f, a + 1) >= _tri(wx, wy, f, a):
                a += 1
            if b <= f:
                b = f + 1
            while b + 1 < n and _tri(wx, wy, f, b + 1) >= _tri(wx, wy, f, b):
                b += 1
            area = _tri(wx, wy, f, a) + _tri(wx, wy, f, b)
            if area > best:
                best = area
                found = [c, at[a], at[f], at[b]]
    if found[1] >= 0:
        keep[0:4] = found
        return 4
    # Every candidate on one line (or NaN): the deepest and the candidate
    # farthest from it, if any.
    keep[0] = i0
    far = -1
    reach = 0.0
    for j in range(n):
        dx = x[j] - x[i0]
        dy = y[j] - y[i0]
        dd = dx * dx + dy * dy
        if dd > reach:
            reach = dd
            far = j
    if far < 0:
        return 1
    keep[1] = far
    return 2


def _face_contact(r: StableBox, inc: StableBox, k: int, ref_n: In, margin: float,
                  size: float, normal: In, base: int, out_normal: Out, out_pts: Out, out_depths: Out,
                  features: List[int]) -> int:
    """The face contact: reference box r (face axis k, outward normal ref_n)
    against incident box inc."""
    rc, rR, rh = r
    ic, iR, ih = inc
    # The incident face: the incident axis most nearly along ref_n, on the
    # side facing against it. A NaN direction accepts no axis: axis 0, + side.
    best = -1.0
    m = 0
    isign = 1.0
    for q in range(3):
        dv = _col_dot(iR, q, ref_n)
        if abs(dv) > best:
            best = abs(dv)
            m = q
            isign = -1.0 if dv > 0.0 else 1.0
    inc_face = 2 * m + (1 if isign < 0.0 else 0)
    face_base = STABLE_LOCAL_IDS * (base + inc_face)

    # Its corners relative to the reference centre, in order around it,
    # then in the reference face's coordinates.
    o0 = 1 if m == 0 else 0
    o1 = 1 if m == 2 else 2
    sides = (1 if k == 0 else 0, 1 if k == 2 else 2)
    rel = [0.0] * 3
    fc = [0.0] * 3
    u = [0.0] * 3
    w = [0.0] * 3
    _sub3(ic, rc, rel)
    for q in range(3):
        fc[q] = rel[q] + (isign * iR[3 * q + m]) * ih[m]
        u[q] = iR[3 * q + o0] * ih[o0]
        w[q] = iR[3 * q + o1] * ih[o1]
    corners = [0.0] * 12
    for q in range(3):
        corners[q] = (fc[q] + u[q]) + w[q]
        corners[3 + q] = (fc[q] - u[q]) + w[q]
        corners[6 + q] = (fc[q] - u[q]) - w[q]
        corners[9 + q] = (fc[q] + u[q]) - w[q]
    poly = _Polygon()
    nxt = _Polygon()
    poly.n = 4
    for c in range(4):
        p = _at(corners, c)
        poly.p[3 * c] = _col_dot(rR, sides[0], p)
        poly.p[3 * c + 1] = _col_dot(rR, sides[1], p)
        poly.p[3 * c + 2] = rh[k] - _dot3(ref_n, p)
        poly.id[c] = c
        poly.label[c] = c

    # The side planes: the other two reference axes in increasing order, the
    # + side before the - side, each at its half-extent from the centre.
    plane = 0
    while plane < 4 and poly.n > 0:
        s = 1.0 if plane % 2 == 0 else -1.0
        _clip_side(poly, plane // 2, s, rh[sides[plane // 2]], plane, nxt)
        poly, nxt = nxt, poly
        plane += 1

    # Candidates: each with its own depth; those above the face by more than
    # the margin (and the touching slack) go.
    fx = [0.0] * _POLY_CAPACITY
    fy = [0.0] * _POLY_CAPACITY
    dep = [0.0] * _POLY_CAPACITY
    ids = [0] * _POLY_CAPACITY
    n = 0
    floor = 0.0 - margin  # +0.0 for margin 0, as _box_box clamps
    for i in range(poly.n):
        p = _at(poly.p, i)
        # Negated comparison: a NaN depth is dropped.
        if p[2] >= floor - ABOVE_PLANE_MAX:
            fx[n] = p[0]
            fy[n] = p[1]
            dep[n] = p[2] if p[2] > floor else floor
            ids[n] = face_base + poly.id[i]
            n += 1

    keep = [0] * _KEEP_MAX
    if n > 0:
        count = _choose(fx, fy, dep, n, STABLE_DEEPEST_TIE * size, keep)
    else:
        # Nothing left: the incident box's corner deepest along -ref_n.
        pc = list(rel)
        corner = 0
        for q in range(3):
            sq = -1.0 if _col_dot(iR, q, ref_n) > 0.0 else 1.0
            if sq < 0.0:
                corner += 1 << q
            for x in range(3):
                pc[x] = pc[x] + (sq * iR[3 * x + q]) * ih[q]
        depth = rh[k] - _dot3(ref_n, pc)
        fx[0] = _col_dot(rR, sides[0], pc)
        fy[0] = _col_dot(rR, sides[1], pc)
        dep[0] = depth if depth > floor else floor
        ids[0] = face_base + 24 + corner
        keep[0] = 0
        count = 1

    # Each point on the reference face: its (u, v) at the face's height.
    _copy3(normal, out_normal)
    for i in range(count):
        q = keep[i]
        for x in range(3):
            out_pts[3 * i + x] = rc[x] + ((fx[q] * rR[3 * x + sides[0]]
                                           + fy[q] * rR[3 * x + sides[1]]) + rh[k] * ref_n[x])
        out_depths[i] = dep[q]
        features[i] = ids[q]
    return count


def _clamp(x: float, lo: float, hi: float) -> float:
    return lo if x < lo else (hi if x > hi else x)


def _stable_edge_contact(a: StableBox, b: StableBox, i: int, j: int, normal: In,
                         depth: float, out_normal: Out, out_pts: Out, out_depths: Out,
                         features: List[int]) -> int:
    """The edge-edge contact on axis A_i x B_j: one point halfway between the
    closest points of the two edges, with the axis overlap as depth."""
    ac, aR, ah = a
    bc, bR, bh = b
    pa = [0.0, 0.0, 0.0]
    pb = [0.0] * 3
    _sub3(bc, ac, pb)
    ea = 4 * i
    eb = 4 * j
    bit = 2
    for q in range(3):
        if q == i:
            continue
        sq = 1.0 if _col_dot(aR, q, normal) >= 0.0 else -1.0
        if sq < 0.0:
            ea += bit
        bit = 1
        for x in range(3):
            pa[x] = pa[x] + (sq * aR[3 * x + q]) * ah[q]
    bit = 2
    for q in range(3):
        if q == j:
            continue
        sq = -1.0 if _col_dot(bR, q, normal) > 0.0 else 1.0
        if sq < 0.0:
            eb += bit
        bit = 1
        for x in range(3):
            pb[x] = pb[x] + (sq * bR[3 * x + q]) * bh[q]
    da = (aR[i], aR[3 + i], aR[6 + i])
    db = (bR[j], bR[3 + j], bR[6 + j])
    r = [0.0] * 3
    _sub3(pb, pa, r)
    aa = _dot3(da, da)
    ee = _dot3(db, db)
    ab = _dot3(da, db)
    c = _dot3(da, r)
    f = _dot3(db, r)
    denom = aa * ee - ab * ab
    s = _clamp((c * ee - ab * f) / denom, -ah[i], ah[i]) if denom > 0.0 else 0.0
    t = _clamp((ab * s - f) / ee, -bh[j], bh[j]) if ee > 0.0 else 0.0
    s = _clamp((ab * t + c) / aa, -ah[i], ah[i]) if aa > 0.0 else s
    xa = [0.0] * 3
    xb = [0.0] * 3
    _along3(pa, s, da, xa)
    _along3(pb, t, db, xb)
    _copy3(normal, out_normal)
    for x in range(3):
        out_pts[x] = ac[x] + 0.5 * (xa[x] + xb[x])
    out_depths[0] = depth
    features[0] = STABLE_EDGE_IDS + 12 * ea + eb
    return 1


def _box_box_stable(a: StableBox, b: StableBox, margin: float, out_normal: Out,
                    out_pts: Out, out_depths: Out, features: List[int], info: List[int]) -> int:
    """The stable manifold's count (0 to 4); with contacts it fills the normal,
    points, depths, features and info[0]; with none it writes nothing."""
    d = [0.0] * 3
    _sub3(b[0], a[0], d)
    floor = 0.0 - margin

    # C[3 i + j]: A's axis i dotted with B's axis j, and its magnitude.
    aR, ah = a[1], a[2]
    bR, bh = b[1], b[2]
    C = [0.0] * 9
    absC = [0.0] * 9
    for i in range(3):
        for j in range(3):
            C[3 * i + j] = (aR[i] * bR[j] + aR[3 + i] * bR[3 + j]) + aR[6 + i] * bR[6 + j]
            absC[3 * i + j] = abs(C[3 * i + j])

    # Face axes: A's then B's, each box's own half-extent along its own axis
    # and the other's half-width along it.
    face_overlap = [OVERLAP_CEILING, OVERLAP_CEILING]
    face_axis = [-1, -1]
    face_proj = [0.0, 0.0]
    for side in range(2):
        own = a if side == 0 else b
        other = b if side == 0 else a
        oR, oh = own[1], own[2]
        xh = other[2]
        for k in range(3):
            proj = _col_dot(oR, k, d)
            # Row k of C for A's axis k, column k for B's.
            c0 = 3 * k if side == 0 else k
            step = 1 if side == 0 else 3
            width = (xh[0] * absC[c0] + xh[1] * absC[c0 + step]) + xh[2] * absC[c0 + 2 * step]
            overlap = (oh[k] + width) - abs(proj)
            if overlap < floor:
                return 0
            if overlap < face_overlap[side]:
                face_overlap[side] = overlap
                face_axis[side] = k
                face_proj[side] = proj

    # Edge axes A_i x B_j, A's axis first; parallel pairs give none. The
    # reach along the unnormalised cross product comes from C; the overlap is
    # scaled by 1 / |L| afterwards.
    edge_overlap = OVERLAP_CEILING
    edge_i = -1
    edge_j = -1
    edge_axis = [0.0, 0.0, 0.0]
    edge_scale = 0.0
    for i in range(3):
        ax, ay, az = aR[i], aR[3 + i], aR[6 + i]
        i1 = 1 if i == 0 else 0
        i2 = 1 if i == 2 else 2
        for j in range(3):
            bx, by, bz = bR[j], bR[3 + j], bR[6 + j]
            cx = ay * bz - az * by
            cy = az * bx - ax * bz
            cz = ax * by - ay * bx
            ln2 = (cx * cx + cy * cy) + cz * cz
            if not (ln2 > PARALLEL_AXES_CROSS_SQUARED):
                continue
            cr = (cx, cy, cz)
            inv = 1.0 / math.sqrt(ln2)
            if ln2 > STABLE_EDGE_NEAR_PARALLEL_SQUARED:
                j1 = 1 if j == 0 else 0
                j2 = 1 if j == 2 else 2
                reach = (ah[i1] * absC[3 * i2 + j] + ah[i2] * absC[3 * i1 + j]) + (
                    bh[j1] * absC[3 * i + j2] + bh[j2] * absC[3 * i + j1])
                proj = _dot3(d, cr)
                overlap = (reach - abs(proj)) * inv
            else:
                # Nearly parallel axes: both boxes projected on the unit axis.
                axl = (cx * inv, cy * inv, cz * inv)
                proj = _dot3(d, axl)
                overlap = (_radius_along(aR, ah, axl) + _radius_along(bR, bh, axl)) - abs(proj)
            if overlap < floor:
                return 0
            if overlap < edge_overlap:
                edge_overlap = overlap
                edge_i = i
                edge_j = j
                edge_scale = inv if proj >= 0.0 else -inv
                _copy3(cr, edge_axis)
    # The chosen edge axis, unit length, from A to B.
    for x in range(3):
        edge_axis[x] = edge_axis[x] * edge_scale

    # No face axis chosen: NaN input, no contact.
    if face_axis[0] < 0 or face_axis[1] < 0:
        return 0

    # The size: the smaller of the two boxes' largest half-extents, so that
    # a box on a large floor is measured by itself.
    size_a = 0.0
    size_b = 0.0
    for k in range(3):
        size_a = ah[k] if ah[k] > size_a else size_a
        size_b = bh[k] if bh[k] > size_b else size_b
    size = size_b if size_b < size_a else size_a

    # A's face unless B's leads by the face tolerance; that face unless the
    # best edge leads it by the edge tolerance.
    side = 0
    lead_b = STABLE_FACE_RELATIVE * abs(face_overlap[0]) + STABLE_FACE_ABSOLUTE * size
    if face_overlap[1] + lead_b < face_overlap[0]:
        side = 1
    fo = face_overlap[side]
    lead_e = STABLE_EDGE_RELATIVE * abs(fo) + STABLE_EDGE_ABSOLUTE * size
    if edge_i >= 0 and edge_overlap + lead_e < fo:
        info[0] = STABLE_INFO_EDGE + 3 * edge_i + edge_j
        return _stable_edge_contact(a, b, edge_i, edge_j, edge_axis, edge_overlap,
                                    out_normal, out_pts, out_depths, features)

    # The reported normal: the chosen column, signed from A to B.
    r = a if side == 0 else b
    inc = b if side == 0 else a
    rR = r[1]
    k = face_axis[side]
    s = 1.0 if face_proj[side] >= 0.0 else -1.0
    normal = (s * rR[k], s * rR[3 + k], s * rR[6 + k])
    # Out of the reference box: the normal itself for A, reversed for B.
    rs = s if side == 0 else -s
    ref_n = (rs * rR[k], rs * rR[3 + k], rs * rR[6 + k])
    ref_face = 2 * k + (1 if rs < 0.0 else 0)
    info[0] = k if side == 0 else STABLE_INFO_B_FACE + k
    return _face_contact(r, inc, k, ref_n, margin, size, normal, 36 * side + 6 * ref_face,
                         out_normal, out_pts, out_depths, features)


def _margin(fname: str, margin: Any) -> float:
    """``margin=``: a float of at least 0 (NaN refused)."""
    value = _to_double(margin)
    if not value >= 0.0:
        raise ValueError(f"{fname}() argument 'margin' must be at least 0, got {value!r}")
    return value


def box_box_stable(ca: Any, Ra: Any, ha: Any, cb: Any, Rb: Any, hb: Any, *,
                   margin: Any = 0.0) -> StableResult:
    """The stable box-box manifold: ``(count, normal a->b, points, depths,
    features, info)``.

    Up to four points; with none, the normal is (0.0, 0.0, 0.0), features is
    empty and info is -1.
    """
    args = (_vec3(ca), _mat3(Ra), _vec3(ha), _vec3(cb), _mat3(Rb), _vec3(hb))
    m = _margin("box_box_stable", margin)
    normal = [0.0, 0.0, 0.0]
    pts = [0.0] * (MAX_CONTACTS * 3)
    dep = [0.0] * MAX_CONTACTS
    feats = [0] * MAX_CONTACTS
    info = [-1]
    n = _box_box_stable((args[0], args[1], args[2]), (args[3], args[4], args[5]), m,
                        normal, pts, dep, feats, info)
    if n == 0:
        return (0, (0.0, 0.0, 0.0), [], [], [], -1)
    count, nrm, points, depths = _contact_result(n, normal, pts, dep)
    return (count, nrm, points, depths, feats[:n], info[0])


def box_box_stable_batch(ca: Any, Ra: Any, ha: Any, cb: Any, Rb: Any, hb: Any,
                         counts: Any, normals: Any, points: Any, depths: Any, *,
                         features: Any = None, info: Any = None, margin: Any = 0.0,
                         pairs: Any = None, threads: Any = 1) -> int:
    """``box_box_stable`` for every pair; returns the total number of contacts.

    Rows, pairs and outputs as in :func:`box_box_batch`; ``features[k][:n]``
    and ``info[k]`` (when given) are written only for the n > 0 contacts of
    pair k.
    """
    outputs = [("counts", counts), ("normals", normals), ("points", points),
               ("depths", depths)]
    if features is not None:
        outputs.append(("features", features))
    if info is not None:
        outputs.append(("info", info))
    m = _margin("box_box_stable_batch", margin)
    rows = _batch_pairs("box_box_stable_batch", (ca, Ra, ha), (cb, Rb, hb), pairs,
                        outputs, threads)
    total = 0
    for k, (i, j) in enumerate(rows):
        n, nrm, pts, deps, feats, inf = box_box_stable(ca[i], Ra[i], ha[i], cb[j], Rb[j],
                                                       hb[j], margin=m)
        total += _store_batch(k, (n, nrm, pts, deps), counts, normals, points, depths, True)
        if n > 0:
            if features is not None:
                for q in range(n):
                    features[k][q] = feats[q]
            if info is not None:
                info[k] = inf
    return total


# ---- capsule pairs (capsule_pairs.cpp) ----------------------------------------------
#
# Capsule against sphere, capsule and oriented box.  A capsule is (p0, p1, r);
# the normal points from the capsule towards the other body.  Each routine
# fills ``normal`` (3), ``points`` (3 per point, up to two) and ``depths`` and
# returns the count; with no contact it writes nothing.

CAPSULE_MAX_POINTS = 2


def _point_at(p0: In, p1: In, d: In, t: float, out: Out) -> None:
    """The point at parameter t of p0-p1 (d = p1 - p0); the end points
    themselves at t = 0 and t = 1."""
    if t == 0.0:
        _copy3(p0, out)
    elif t == 1.0:
        _copy3(p1, out)
    else:
        _along3(p0, t, d, out)


def _closest_on_axis(p0: In, p1: In, x: In, out: Out) -> float:
    """The point of p0-p1 closest to x; p0 for a zero-length segment. Returns
    its parameter (0 or 1 at an end, 0 for a zero-length segment).

    Not _project_on_segment (exact capsule): that one decides the ends on the
    numerator, this one on the quotient, and where the quotient rounds to 0 or
    to 1 they give different bits (p1 here, p0 + 1 * d there).
    """
    d = [0.0] * 3
    _sub3(p1, p0, d)
    aa = _dot3(d, d)
    if not aa > 0.0:
        _copy3(p0, out)
        return 0.0
    w = [0.0] * 3
    _sub3(x, p0, w)
    # At or past an end, that end point itself (clamped to exactly 0 or 1).
    t = _clamp01(_dot3(w, d) / aa)
    _point_at(p0, p1, d, t, out)
    return t


# Short offsets: where the closest points are close against the coordinates
# they come from (CAPSULE_SHORT_OFFSET_SQUARED), the offset is recomputed from
# the inputs with error-free transformations (Python floats are doubles, and
# nothing here fuses a multiply and an add), then its part along the axis is
# removed, as capsule_pairs.cpp does.

def _two_sum(a: float, b: float) -> tuple[float, float]:
    """(s, err) with s + err = a + b exactly."""
    s = a + b
    bv = s - a
    return s, (a - (s - bv)) + (b - bv)


def _split(a: float) -> tuple[float, float]:
    """(hi, lo) = a, each with at most 26 significant bits (by 2^27 + 1)."""
    c = 134217729.0 * a
    h = c - (c - a)
    return h, a - h


def _two_product(a: float, b: float) -> tuple[float, float]:
    """(p, err) with p + err = a * b exactly, barring underflow and overflow."""
    p = a * b
    ah, al = _split(a)
    bh, bl = _split(b)
    return p, (((ah * bh - p) + ah * bl) + al * bh) + al * bl


def _short_offset(p0: In, p1: In, d: In, aa: float, t: float, x: In, w: Out) -> None:
    """x - (p0 + t (p1 - p0)) for 0 < t < 1, rounded once per component, then
    its part along d (= p1 - p0 rounded, aa = d . d) removed."""
    for k in range(3):
        eh, el = _two_sum(x[k], -p0[k])
        dh, dl = _two_sum(p1[k], -p0[k])
        th, tl = _two_product(t, dh)
        sh, sl = _two_sum(eh, -th)
        w[k] = sh + (((sl + el) - tl) - t * dl)
    along = _dot3(w, d) / aa
    w[0] = w[0] - along * d[0]
    w[1] = w[1] - along * d[1]
    w[2] = w[2] - along * d[2]


def _short_against(ss: float, size: float) -> bool:
    """Whether an offset of squared length ss is short against the squared
    size of its operands (sizes of 1e280 and more, and NaN, keep it)."""
    return ss < CAPSULE_SHORT_OFFSET_SQUARED * size and size < LENGTH_SQUARED_MAX


def _segment_sphere(p0: In, p1: In, rs: float, x: In, rx: float, x_is_a: bool, normal: Out,
                    points: Out, depths: Out) -> int:
    """The sphere rule between x (radius rx) and its closest point of p0-p1
    (radius rs); x_is_a: x is body A, else the segment is."""
    q = [0.0] * 3
    t = _closest_on_axis(p0, p1, x, q)
    d = [0.0] * 3
    _sub3(p1, p0, d)
    aa = _dot3(d, d)
    gx = x[0] - q[0]
    gy = x[1] - q[1]
    gz = x[2] - q[2]
    point = [0.0] * 3
    depth = [0.0]
    if _short_against((gx * gx + gy * gy) + gz * gz, aa + _dot3(q, q)) and 0.0 < t < 1.0:
        w = [0.0] * 3
        _short_offset(p0, p1, d, aa, t, x, w)
        if x_is_a:
            n = _sphere_offset_rule(x, rx, rs, -w[0], -w[1], -w[2], normal, point, depth)
        else:
            n = _sphere_offset_rule(q, rs, rx, w[0], w[1], w[2], normal, point, depth)
    elif x_is_a:
        n = _sphere_sphere(x, rx, q, rs, normal, point, depth)
    else:
        n = _sphere_sphere(q, rs, x, rx, normal, point, depth)
    if n:
        points[0:3] = point
        depths[0] = depth[0]
    return n


def _parallel_pair(a0: In, a1: In, ra: float, b0: In, b1: In, rb: float, d1: In,
                   lo: float, hi: float, normal: Out, points: Out, depths: Out) -> int:
    """Two points at the ends of the overlap along A, each by the sphere rule."""
    nrm = [[0.0] * 3, [0.0] * 3]
    pts = [[0.0] * 3, [0.0] * 3]
    dep = [[0.0], [0.0]]
    hit = [0, 0]
    for i, s in enumerate((lo, hi)):
        p = [0.0] * 3
        _point_at(a0, a1, d1, s, p)
        hit[i] = _segment_sphere(b0, b1, rb, p, ra, True, nrm[i], pts[i], dep[i])
    lead = 0 if hit[0] != 0 and (hit[1] == 0 or dep[0][0] >= dep[1][0]) else 1
    if hit[0] == 0 and hit[1] == 0:
        return 0
    _copy3(nrm[lead], normal)
    n = 0
    for i in range(2):
        if hit[i] != 0:
            points[3 * n:3 * n + 3] = pts[i]
            depths[n] = dep[i][0]
            n += 1
    return n


def _capsule_sphere(a0: In, a1: In, ra: float, cs: In, rs: float, normal: Out,
                    points: Out, depths: Out) -> int:
    return _segment_sphere(a0, a1, ra, cs, rs, False, normal, points, depths)


def _sphere_rule(p: In, ra: float, q: In, rb: float, normal: Out, points: Out,
                 depths: Out) -> int:
    point = [0.0] * 3
    depth = [0.0]
    n = _sphere_sphere(p, ra, q, rb, normal, point, depth)
    if n:
        points[0:3] = point
        depths[0] = depth[0]
    return n


def _capsule_capsule(a0: In, a1: In, ra: float, b0: In, b1: In, rb: float, normal: Out,
                     points: Out, depths: Out) -> int:
    d1 = [0.0] * 3
    _sub3(a1, a0, d1)
    d2 = [0.0] * 3
    _sub3(b1, b0, d2)
    aa = _dot3(d1, d1)
    e = _dot3(d2, d2)
    p = [0.0] * 3
    q = [0.0] * 3
    if not aa > 0.0:
        return _segment_sphere(b0, b1, rb, a0, ra, True, normal, points, depths)
    if not e > 0.0:
        return _segment_sphere(a0, a1, ra, b0, rb, False, normal, points, depths)
    r = [0.0] * 3
    _sub3(a0, b0, r)
    bb = _dot3(d1, d2)
    c = _dot3(d1, r)
    f = _dot3(d2, r)
    cr = [0.0] * 3
    _cross3(d1, d2, cr)
    cross2 = _dot3(cr, cr)
    parallel = cross2 <= CAPSULE_PARALLEL_SINE_SQUARED * (aa * e)
    s = 0.0
    if parallel:
        u0 = -c / aa
        u1 = (bb - c) / aa
        lo = u0 if u0 < u1 else u1
        hi = u1 if u0 < u1 else u0
        lo_in = lo if lo > 0.0 else 0.0
        hi_in = hi if hi < 1.0 else 1.0
        if lo_in < hi_in:
            n = _parallel_pair(a0, a1, ra, b0, b1, rb, d1, lo_in, hi_in, normal, points,
                               depths)
            if n > 0:
                return n
    else:
        w = [0.0] * 3
        _neg3(r, w)
        wd2 = [0.0] * 3
        _cross3(w, d2, wd2)
        s = _clamp01(_dot3(wd2, cr) / cross2)
    t = (bb * s + f) / e
    if t < 0.0:
        t = 0.0
        s = _clamp01(-c / aa)
    elif t > 1.0:
        t = 1.0
        s = _clamp01((bb - c) / aa)
    _point_at(a0, a1, d1, s, p)
    _point_at(b0, b1, d2, t, q)
    gx = q[0] - p[0]
    gy = q[1] - p[1]
    gz = q[2] - p[2]
    dist = _length3(gx, gy, gz)
    if parallel:
        return _sphere_rule(p, ra, q, rb, normal, points, depths)
    if dist > MIN_DIRECTION_LENGTH:
        size = (aa + e) + _dot3(p, p)
        ss = (gx * gx + gy * gy) + gz * gz
        if not _short_against(ss, size):
            return _sphere_rule(p, ra, q, rb, normal, points, depths)
        # A short offset: recomputed across the axis whose closest point is
        # inside; with both inside, the normal across the axes where d1 x d2
        # is the closer direction (capsule_pairs.cpp).
        s_in = 0.0 < s < 1.0
        t_in = 0.0 < t < 1.0
        if (not s_in and not t_in) or (s_in and t_in and not cross2 * size > ss * (aa * e)):
            return _sphere_rule(p, ra, q, rb, normal, points, depths)
        w = [0.0] * 3
        point = [0.0] * 3
        depth = [0.0]
        if not t_in or not s_in:
            if not t_in:
                _short_offset(a0, a1, d1, aa, s, q, w)
                n = _sphere_offset_rule(p, ra, rb, w[0], w[1], w[2], normal, point, depth)
            else:
                _short_offset(b0, b1, d2, e, t, p, w)
                n = _sphere_offset_rule(p, ra, rb, -w[0], -w[1], -w[2], normal, point, depth)
            if n:
                points[0:3] = point
                depths[0] = depth[0]
            return n
        g = (gx, gy, gz)
    else:
        # The axes cross: the normal across both, from A's middle towards B's.
        g = ((b0[0] + b1[0]) - (a0[0] + a1[0]),
             (b0[1] + b1[1]) - (a0[1] + a1[1]),
             (b0[2] + b1[2]) - (a0[2] + a1[2]))
    rsum = ra + rb
    if dist >= rsum:
        return 0
    ln = _length3(cr[0], cr[1], cr[2])
    nv = [cr[0] / ln, cr[1] / ln, cr[2] / ln]
    if _dot3(g, nv) < 0.0:
        _neg3(nv, nv)
    depth = rsum - dist
    fa = ra - 0.5 * depth
    _copy3(nv, normal)
    points[0] = nv[0] * fa + p[0]
    points[1] = nv[1] * fa + p[1]
    points[2] = nv[2] * fa + p[2]
    depths[0] = depth
    return 1


def _slope(l0: In, dl: In, h: In, t: float) -> float:
    """Half the slope at t of the squared distance from l0 + t dl to the box."""
    g = [0.0] * 3
    for k in range(3):
        x = l0[k] + t * dl[k]
        ex = 0.0
        if x > h[k]:
            ex = x - h[k]
        elif x < -h[k]:
            ex = x + h[k]
        g[k] = dl[k] * ex
    return (g[0] + g[1]) + g[2]


def _closest_param(l0: In, dl: In, h: In) -> float:
    """The parameter in [0, 1] of the segment point closest to the box (box frame)."""
    if not _slope(l0, dl, h, 0.0) < 0.0:
        return 0.0
    if not _slope(l0, dl, h, 1.0) > 0.0:
        return 1.0
    lo = 0.0
    hi = 1.0
    for k in range(3):
        if dl[k] == 0.0:
            continue
        for bound in (-h[k], h[k]):
            u = (bound - l0[k]) / dl[k]
            if lo < u < hi:
                g = _slope(l0, dl, h, u)
                if g < 0.0:
                    lo = u
                elif g > 0.0:
                    hi = u
                else:
                    return u
    mid = 0.5 * (lo + hi)
    num = [0.0] * 3
    den = [0.0] * 3
    for k in range(3):
        x = l0[k] + mid * dl[k]
        if x > h[k]:
            num[k] = dl[k] * (h[k] - l0[k])
            den[k] = dl[k] * dl[k]
        elif x < -h[k]:
            num[k] = dl[k] * (-h[k] - l0[k])
            den[k] = dl[k] * dl[k]
    dsum = (den[0] + den[1]) + den[2]
    if not dsum > 0.0:
        return mid
    t = ((num[0] + num[1]) + num[2]) / dsum
    if t < lo:
        return lo
    if t > hi:
        return hi
    return t


def _box_to_world(cb: In, Rb: In, bl: In, out: Out) -> None:
    out[0] = ((cb[0] + Rb[0] * bl[0]) + Rb[1] * bl[1]) + Rb[2] * bl[2]
    out[1] = ((cb[1] + Rb[3] * bl[0]) + Rb[4] * bl[1]) + Rb[5] * bl[2]
    out[2] = ((cb[2] + Rb[6] * bl[0]) + Rb[7] * bl[1]) + Rb[8] * bl[2]


def _face_normal(Rb: In, nl: In, out: Out) -> None:
    out[0] = -((Rb[0] * nl[0] + Rb[1] * nl[1]) + Rb[2] * nl[2])
    out[1] = -((Rb[3] * nl[0] + Rb[4] * nl[1]) + Rb[5] * nl[2])
    out[2] = -((Rb[6] * nl[0] + Rb[7] * nl[1]) + Rb[8] * nl[2])


def _same_spot(q0: In, q1: In, dl: In) -> bool:
    """Two box points closer than CAPSULE_SAME_SPOT_SQUARED relative to the axis."""
    return _dist2(q0, q1) <= CAPSULE_SAME_SPOT_SQUARED * _dot3(dl, dl)


def _ends_on_box(r: float, hb: In, l0: In, l1: In, dl: In, ts: Sequence[float], bl: Out,
                 dep: Out, keep: List[bool]) -> None:
    """The ends ts[0] and ts[1] of a clip of the segment l0-l1 (box frame), each
    against the box: its closest box point bl[i], the radius less the distance
    dep[i], and keep[i] when within it; of two kept ends over one spot only the
    deeper stays."""
    for i in range(2):
        lu = [0.0] * 3
        _point_at(l0, l1, dl, ts[i], lu)
        bl[i][0] = _clamp_half(lu[0], hb[0])
        bl[i][1] = _clamp_half(lu[1], hb[1])
        bl[i][2] = _clamp_half(lu[2], hb[2])
        du = _length3(lu[0] - bl[i][0], lu[1] - bl[i][1], lu[2] - bl[i][2])
        keep[i] = du <= r
        dep[i] = r - du
    if keep[0] and keep[1] and _same_spot(bl[0], bl[1], dl):
        keep[1 if dep[0] >= dep[1] else 0] = False


def _emit_kept(cb: In, Rb: In, bl: In, dep: In, keep: Sequence[bool], ends: int, points: Out,
               depths: Out) -> int:
    """The kept ones of the first ``ends`` box points, in order, into points (in
    the world) and depths; returns their count."""
    n = 0
    for i in range(ends):
        if keep[i]:
            pt = [0.0] * 3
            _box_to_world(cb, Rb, bl[i], pt)
            points[3 * n:3 * n + 3] = pt
            depths[n] = dep[i]
            n += 1
    return n


def _lying_on_face(ra: float, cb: In, Rb: In, hb: In, l0: In, l1: In, dl: In, v: In,
                   axis: int, sg: float, normal: Out, points: Out, depths: Out) -> int:
    """The segment clipped to face ``axis``, a point at each end of the clip."""
    ta = 0.0
    tb = 1.0
    for j in range(3):
        if j == axis or dl[j] == 0.0:
            continue
        lim = hb[j] + abs(v[j])
        u1 = (-lim - l0[j]) / dl[j]
        u2 = (lim - l0[j]) / dl[j]
        if u1 > u2:
            u1, u2 = u2, u1
        if u1 > ta:
            ta = u1
        if u2 < tb:
            tb = u2
    if not ta < tb:
        return 0
    bl = [[0.0] * 3, [0.0] * 3]
    dep = [0.0, 0.0]
    keep = [False, False]
    _ends_on_box(ra, hb, l0, l1, dl, (ta, tb), bl, dep, keep)
    if not keep[0] and not keep[1]:
        return 0
    nl = [0.0, 0.0, 0.0]
    nl[axis] = sg
    _face_normal(Rb, nl, normal)
    return _emit_kept(cb, Rb, bl, dep, keep, 2, points, depths)


def _edge_in_capsule(cb: In, Rb: In, hb: In, l0: In, dl: In, k: int, en: In, depth: float,
                     normal: Out, points: Out, depths: Out) -> int:
    """An edge of the box along axis k in the capsule's side; one point on it."""
    e0 = [-hb[j] if en[j] > 0.0 else hb[j] for j in range(3)]
    e0[k] = -hb[k]
    w = [0.0] * 3
    _sub3(l0, e0, w)
    aa = _dot3(dl, dl)
    bb = dl[k]
    d = _dot3(dl, w)
    denom = aa - bb * bb
    t = (aa * w[k] - bb * d) / denom
    span = 2.0 * hb[k]
    if not t > 0.0:
        t = 0.0
    elif t > span:
        t = span
    bl = list(e0)
    bl[k] = e0[k] + t
    normal[0] = (Rb[0] * en[0] + Rb[1] * en[1]) + Rb[2] * en[2]
    normal[1] = (Rb[3] * en[0] + Rb[4] * en[1]) + Rb[5] * en[2]
    normal[2] = (Rb[6] * en[0] + Rb[7] * en[1]) + Rb[8] * en[2]
    pt = [0.0] * 3
    _box_to_world(cb, Rb, bl, pt)
    points[0:3] = pt
    depths[0] = depth
    return 1


def _along_edge(ra: float, cb: In, Rb: In, hb: In, l0: In, l1: In, dl: In, v: In,
                dist: float, e: int, normal: Out, points: Out, depths: Out) -> int:
    """The capsule along a box edge: the segment clipped to the edge's extent."""
    lim = hb[e] + abs(v[e])
    ta = (-lim - l0[e]) / dl[e]
    tb = (lim - l0[e]) / dl[e]
    if ta > tb:
        ta, tb = tb, ta
    if ta < 0.0:
        ta = 0.0
    if tb > 1.0:
        tb = 1.0
    if not ta < tb:
        return 0
    bl = [[0.0] * 3, [0.0] * 3]
    dep = [0.0, 0.0]
    keep = [False, False]
    _ends_on_box(ra, hb, l0, l1, dl, (ta, tb), bl, dep, keep)
    if not keep[0] and not keep[1]:
        return 0
    nl = (v[0] / dist, v[1] / dist, v[2] / dist)
    _face_normal(Rb, nl, normal)
    return _emit_kept(cb, Rb, bl, dep, keep, 2, points, depths)


def _segment_in_box(ra: float, cb: In, Rb: In, hb: In, l0: In, l1: In, dl: In,
                    normal: Out, points: Out, depths: Out) -> int:
    """Out through the face of least overlap; the segment clipped to that face."""
    axis = 0
    sg = 1.0
    best = OVERLAP_CEILING
    first = True
    for k in range(3):
        lo = l0[k] if l0[k] < l1[k] else l1[k]
        hi = l1[k] if l0[k] < l1[k] else l0[k]
        plus = ra + (hb[k] - lo)
        minus = ra + (hb[k] + hi)
        if first or plus < best:
            axis = k
            sg = 1.0
            best = plus
            first = False
        if minus < best:
            axis = k
            sg = -1.0
            best = minus
    # The axis crossed with each box edge direction, only when strictly less.
    dd = _dot3(dl, dl)
    edge = -1
    en = [0.0, 0.0, 0.0]
    for k in range(3):
        ek = [0.0, 0.0, 0.0]
        ek[k] = 1.0
        u = [0.0] * 3
        _cross3(dl, ek, u)
        uu = _dot3(u, u)
        if not uu > CAPSULE_PARALLEL_SINE_SQUARED * dd:
            continue
        ul = math.sqrt(uu)
        u[0] = u[0] / ul
        u[1] = u[1] / ul
        u[2] = u[2] / ul
        # Along a face normal already (u has no part along axis k itself).
        m1 = 1 if k == 0 else 0
        m2 = 1 if k == 2 else 2
        small = u[m1] if abs(u[m1]) < abs(u[m2]) else u[m2]
        if small * small <= CAPSULE_PARALLEL_SINE_SQUARED:
            continue
        sc = _dot3(l0, u)
        rb = (hb[0] * abs(u[0]) + hb[1] * abs(u[1])) + hb[2] * abs(u[2])
        up = (sc + ra) + rb
        down = rb - (sc - ra)
        o = up if up < down else down
        if o < best:
            best = o
            edge = k
            if up < down:
                _copy3(u, en)
            else:
                _neg3(u, en)
    if edge >= 0:
        return _edge_in_capsule(cb, Rb, hb, l0, dl, edge, en, best, normal, points, depths)
    ta = 0.0
    tb = 1.0
    for j in range(3):
        if j == axis or dl[j] == 0.0:
            continue
        u1 = (-hb[j] - l0[j]) / dl[j]
        u2 = (hb[j] - l0[j]) / dl[j]
        if u1 > u2:
            u1, u2 = u2, u1
        if u1 > ta:
            ta = u1
        if u2 < tb:
            tb = u2
    nl = [0.0, 0.0, 0.0]
    nl[axis] = sg
    _face_normal(Rb, nl, normal)
    ends = 2 if ta < tb else 1
    bl = [[0.0] * 3, [0.0] * 3]
    dep = [0.0, 0.0]
    keep = [False, False]
    for i, u in enumerate((ta, tb)[:ends]):
        lu = [0.0] * 3
        _point_at(l0, l1, dl, u, lu)
        dep[i] = ra + (hb[axis] - sg * lu[axis])
        keep[i] = dep[i] >= 0.0 or (i == ends - 1 and (i == 0 or not keep[0]))
        bl[i] = [_clamp_half(lu[0], hb[0]), _clamp_half(lu[1], hb[1]),
                 _clamp_half(lu[2], hb[2])]
        bl[i][axis] = sg * hb[axis]
    if keep[0] and keep[1] and _same_spot(bl[0], bl[1], dl):
        keep[1 if dep[0] >= dep[1] else 0] = False
    return _emit_kept(cb, Rb, bl, dep, keep, ends, points, depths)


def _capsule_box(a0: In, a1: In, ra: float, cb: In, Rb: In, hb: In, normal: Out,
                 points: Out, depths: Out) -> int:
    d = [0.0] * 3
    _sub3(a1, a0, d)
    if not _dot3(d, d) > 0.0:
        return _sphere_box_rule(a0, ra, cb, Rb, hb, normal, points, depths)
    s0 = [0.0] * 3
    _sub3(a0, cb, s0)
    s1 = [0.0] * 3
    _sub3(a1, cb, s1)
    l0 = (_col_dot(Rb, 0, s0), _col_dot(Rb, 1, s0), _col_dot(Rb, 2, s0))
    l1 = (_col_dot(Rb, 0, s1), _col_dot(Rb, 1, s1), _col_dot(Rb, 2, s1))
    dl = [0.0] * 3
    _sub3(l1, l0, dl)
    t = _closest_param(l0, dl, hb)
    lt = [0.0] * 3
    _point_at(l0, l1, dl, t, lt)
    v = (lt[0] - _clamp_half(lt[0], hb[0]), lt[1] - _clamp_half(lt[1], hb[1]),
         lt[2] - _clamp_half(lt[2], hb[2]))
    dist = _length3(v[0], v[1], v[2])
    if not dist > MIN_DIRECTION_LENGTH:
        return _segment_in_box(ra, cb, Rb, hb, l0, l1, dl, normal, points, depths)
    if dist > ra:
        return 0
    axis = 0
    big = abs(v[0])
    if abs(v[1]) > big:
        axis = 1
        big = abs(v[1])
    if abs(v[2]) > big:
        axis = 2
        big = abs(v[2])
    j1 = 1 if axis == 0 else 0
    j2 = 1 if axis == 2 else 2
    across = v[j1] * v[j1] + v[j2] * v[j2]
    if across <= CAPSULE_FACE_SINE_SQUARED * (v[axis] * v[axis]):
        n = _lying_on_face(ra, cb, Rb, hb, l0, l1, dl, v, axis,
                           1.0 if v[axis] > 0.0 else -1.0, normal, points, depths)
        if n > 0:
            return n
    else:
        # Off a face: the axis parallel to a box edge direction lies along it.
        e = 0
        if abs(dl[1]) > abs(dl[e]):
            e = 1
        if abs(dl[2]) > abs(dl[e]):
            e = 2
        e1 = 1 if e == 0 else 0
        e2 = 1 if e == 2 else 2
        off = dl[e1] * dl[e1] + dl[e2] * dl[e2]
        if off <= CAPSULE_PARALLEL_SINE_SQUARED * _dot3(dl, dl):
            n = _along_edge(ra, cb, Rb, hb, l0, l1, dl, v, dist, e, normal, points, depths)
            if n > 0:
                return n
    p = [0.0] * 3
    _point_at(a0, a1, d, t, p)
    return _sphere_box_rule(p, ra, cb, Rb, hb, normal, points, depths)


def _sphere_box_rule(p: In, ra: float, cb: In, Rb: In, hb: In, normal: Out, points: Out,
                     depths: Out) -> int:
    point = [0.0] * 3
    depth = [0.0]
    n = _sphere_box(p, ra, cb, Rb, hb, normal, point, depth)
    if n:
        points[0:3] = point
        depths[0] = depth[0]
    return n


# ---- capsule pair entry points (_capsule_native.cpp) ------------------------------

__all__ += ["capsule_sphere", "capsule_capsule", "capsule_box",
            "capsule_sphere_batch", "capsule_capsule_batch", "capsule_box_batch"]


def _pair_result(n: int, normal: In, pts: In, dep: In) -> ContactResult:
    if n == 0:
        return _contact_result(0, (0.0, 0.0, 0.0), (), ())
    return _contact_result(n, normal, pts, dep)


def capsule_sphere(p0: Any, p1: Any, rc: Any, cs: Any, rs: Any) -> ContactResult:
    """Capsule (p0, p1, rc) against sphere (cs, rs):
    ``(count, normal capsule->sphere, [point], [depth])``."""
    args = (_vec3(p0), _vec3(p1), _to_double(rc), _vec3(cs), _to_double(rs))
    normal = [0.0] * 3
    pts = [0.0] * 6
    dep = [0.0] * 2
    n = _capsule_sphere(*args, normal, pts, dep)
    return _pair_result(n, normal, pts, dep)


def capsule_capsule(a0: Any, a1: Any, ra: Any, b0: Any, b1: Any, rb: Any) -> ContactResult:
    """Capsule A (a0, a1, ra) against capsule B (b0, b1, rb):
    ``(count, normal a->b, points, depths)``, up to two points."""
    args = (_vec3(a0), _vec3(a1), _to_double(ra), _vec3(b0), _vec3(b1), _to_double(rb))
    normal = [0.0] * 3
    pts = [0.0] * 6
    dep = [0.0] * 2
    n = _capsule_capsule(*args, normal, pts, dep)
    return _pair_result(n, normal, pts, dep)


def capsule_box(p0: Any, p1: Any, rc: Any, cb: Any, Rb: Any, hb: Any) -> ContactResult:
    """Capsule (p0, p1, rc) against oriented box (cb, Rb, hb):
    ``(count, normal capsule->box, points, depths)``, up to two points."""
    args = (_vec3(p0), _vec3(p1), _to_double(rc), _vec3(cb), _mat3(Rb), _vec3(hb))
    normal = [0.0] * 3
    pts = [0.0] * 6
    dep = [0.0] * 2
    n = _capsule_box(*args, normal, pts, dep)
    return _pair_result(n, normal, pts, dep)


def _store_pair(k: int, result: ContactResult, counts: Any, normals: Any, points: Any,
                depths: Any) -> int:
    """Pair k's result into row k: points (K, 2, 3), depths (K, 2)."""
    n, normal, pts, deps = result
    counts[k] = n
    if n == 0:
        return 0
    _put3(normals, k, normal)
    for j in range(n):
        _put3(points[k], j, pts[j])
        depths[k][j] = deps[j]
    return n


def _outputs(counts: Any, normals: Any, points: Any, depths: Any) -> Tuple[Tuple[str, Any], ...]:
    return (("counts", counts), ("normals", normals), ("points", points), ("depths", depths))


def capsule_sphere_batch(p0: Any, p1: Any, rc: Any, cs: Any, rs: Any,
                         counts: Any, normals: Any, points: Any, depths: Any,
                         *, pairs: Any = None, threads: Any = 1) -> int:
    """``capsule_sphere`` for every pair (capsules are side A); points (K, 2, 3)
    and depths (K, 2), rows as in :func:`box_box_batch`."""
    rows = _batch_pairs("capsule_sphere_batch", (p0, p1, rc), (cs, rs), pairs,
                        _outputs(counts, normals, points, depths), threads)
    total = 0
    for k, (i, j) in enumerate(rows):
        result = capsule_sphere(p0[i], p1[i], rc[i], cs[j], rs[j])
        total += _store_pair(k, result, counts, normals, points, depths)
    return total


def capsule_capsule_batch(a0: Any, a1: Any, ra: Any, b0: Any, b1: Any, rb: Any,
                          counts: Any, normals: Any, points: Any, depths: Any,
                          *, pairs: Any = None, threads: Any = 1) -> int:
    """``capsule_capsule`` for every pair; rows as in :func:`capsule_sphere_batch`."""
    rows = _batch_pairs("capsule_capsule_batch", (a0, a1, ra), (b0, b1, rb), pairs,
                        _outputs(counts, normals, points, depths), threads)
    total = 0
    for k, (i, j) in enumerate(rows):
        result = capsule_capsule(a0[i], a1[i], ra[i], b0[j], b1[j], rb[j])
        total += _store_pair(k, result, counts, normals, points, depths)
    return total


def capsule_box_batch(p0: Any, p1: Any, rc: Any, cb: Any, Rb: Any, hb: Any,
                      counts: Any, normals: Any, points: Any, depths: Any,
                      *, pairs: Any = None, threads: Any = 1) -> int:
    """``capsule_box`` for every pair (capsules are side A, boxes side B); rows
    as in :func:`capsule_sphere_batch`."""
    rows = _batch_pairs("capsule_box_batch", (p0, p1, rc), (cb, Rb, hb), pairs,
                        _outputs(counts, normals, points, depths), threads)
    total = 0
    for k, (i, j) in enumerate(rows):
        result = capsule_box(p0[i], p1[i], rc[i], cb[j], Rb[j], hb[j])
        total += _store_pair(k, result, counts, normals, points, depths)
    return total
