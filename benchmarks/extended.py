"""Extended-precision references of the contact geometry, vectorised over cases.

Everything here is computed in ``np.longdouble`` (64-bit mantissa on x86-64)
from the float64 inputs, and none of it follows the library's arithmetic:
these are the textbook answers the library's results are measured against.

- Two boxes: the penetration depth is the least overlap of their projections
  over the 15 candidate axes (the face normals of both boxes and every
  non-zero edge cross product); a negative value means separated.
- Points against boxes, spheres, capsules and triangles: signed distances.
- A capsule against a triangle: the exact segment-triangle distance and, when
  the axis pierces the triangle, the least overlap of segment and triangle
  over the face normal and the axis-edge cross products, so that the
  penetration depth is ``radius - distance`` or ``radius + overlap``.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

LD = np.longdouble


def ld(a: object) -> np.ndarray:
    return np.asarray(a, dtype=LD)


def dot(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    return np.sum(a * b, axis=-1)


def norm(a: np.ndarray) -> np.ndarray:
    return np.sqrt(dot(a, a))


def columns(R: np.ndarray) -> np.ndarray:
    """(..., 3, 3) rotations -> (..., 3, 3) with row k = column k (box axis k)."""
    return np.swapaxes(R, -1, -2)


# ---- boxes ----------------------------------------------------------------------

class BoxDepth(NamedTuple):
    depth: np.ndarray  # (N,) least overlap; < 0 when some axis separates
    axis: np.ndarray  # (N,) index of that axis: 0-2 A's faces, 3-5 B's, 6-14 A_i x B_j
    normal: np.ndarray  # (N, 3) that axis, unit, oriented from A towards B
    overlaps: np.ndarray  # (N, 15) overlap on every axis (+inf for a zero cross product)


def box_depth(ca, Ra, ha, cb, Rb, hb) -> BoxDepth:
    """Least overlap of two boxes over their 15 axes (arrays of N cases)."""
    ca, Ra, ha, cb, Rb, hb = (ld(x) for x in (ca, Ra, ha, cb, Rb, hb))
    A, B = columns(Ra), columns(Rb)  # (N, 3, 3)
    cross = np.cross(A[:, :, None, :], B[:, None, :, :]).reshape(-1, 9, 3)
    ln = norm(cross)
    ok = ln > 0
    cross = np.where(ok[..., None], cross / np.where(ok, ln, 1)[..., None], 0)
    axes = np.concatenate([A, B, cross], axis=1)  # (N, 15, 3)
    ra = np.sum(ha[:, None, :] * np.abs(np.einsum("nkc,nac->nak", A, axes)), axis=-1)
    rb = np.sum(hb[:, None, :] * np.abs(np.einsum("nkc,nac->nak", B, axes)), axis=-1)
    proj = np.einsum("nc,nac->na", cb - ca, axes)
    overlaps = ra + rb - np.abs(proj)
    overlaps[:, 6:] = np.where(ok, overlaps[:, 6:], np.inf)
    k = np.argmin(overlaps, axis=1)
    rows = np.arange(len(k))
    sign = np.where(proj[rows, k] >= 0, 1, -1).astype(LD)
    return BoxDepth(overlaps[rows, k], k, axes[rows, k] * sign[:, None], overlaps)


def box_sdf(p, c, R, h) -> np.ndarray:
    """Signed distance of points p (..., 3) from boxes (c, R, h) broadcast against them."""
    p, c, R, h = ld(p), ld(c), ld(R), ld(h)
    local = np.einsum("...ji,...j->...i", R, p - c)  # R^T (p - c)
    q = np.abs(local) - h
    outside = norm(np.maximum(q, 0))
    return outside + np.minimum(np.max(q, axis=-1), 0)


# ---- triangles and segments -----------------------------------------------------

def closest_on_segment(p, a, b) -> np.ndarray:
    p, a, b = ld(p), ld(a), ld(b)
    ab = b - a
    den = dot(ab, ab)
    t = np.clip(dot(p - a, ab) / np.where(den > 0, den, 1), 0, 1)
    return a + t[..., None] * ab


def closest_on_triangle(p, a, b, c) -> np.ndarray:
    """The point of each triangle closest to p: the foot when it lies inside,
    else the closest point of the nearest edge."""
    p, a, b, c = ld(p), ld(a), ld(b), ld(c)
    n = np.cross(b - a, c - a)
    nn = dot(n, n)
    foot = p - (dot(p - a, n) / np.where(nn > 0, nn, 1))[..., None] * n
    inside = nn > 0
    for u, v in ((a, b), (b, c), (c, a)):
        inside &= dot(np.cross(v - u, foot - u), n) >= 0
    best = foot
    best_d = np.where(inside, 0, np.inf)
    for u, v in ((a, b), (b, c), (c, a)):
        q = closest_on_segment(p, u, v)
        d = dot(q - p, q - p) + np.where(inside, np.inf, 0)
        better = d < best_d
        best = np.where(better[..., None], q, best)
        best_d = np.where(better, d, best_d)
    return best


def closest_segment_segment(p1, q1, p2, q2) -> tuple[np.ndarray, np.ndarray]:
    """Closest points of segments p1q1 and p2q2 (the clamped line solution,
    refined by re-projecting each clamped end; parallel segments take s = 0)."""
    p1, q1, p2, q2 = ld(p1), ld(q1), ld(p2), ld(q2)
    d1, d2, r = q1 - p1, q2 - p2, p1 - p2
    a, e, f = dot(d1, d1), dot(d2, d2), dot(d2, r)
    b, c = dot(d1, d2), dot(d1, r)
    den = a * e - b * b
    s = np.where(den > 1e-30 * a * e, np.clip((b * f - c * e) / np.where(den != 0, den, 1), 0, 1), 0)
    t = (b * s + f) / np.where(e > 0, e, 1)
    t_c = np.clip(t, 0, 1)
    s = np.where(t != t_c, np.clip((b * t_c - c) / np.where(a > 0, a, 1), 0, 1), s)
    x1 = p1 + s[..., None] * d1
    x2 = p2 + t_c[..., None] * d2
    return x1, x2


class CapsuleRef(NamedTuple):
    distance: np.ndarray  # (N,) segment-triangle distance (0 when the axis pierces)
    pierces: np.ndarray  # (N,) the axis crosses the triangle's interior
    depth: np.ndarray  # (N,) radius - distance, or radius + overlap when piercing
    normal: np.ndarray  # (N, 3) unit, from the triangle towards the capsule
    seg_pt: np.ndarray  # (N, 3) closest point on the axis
    tri_pt: np.ndarray  # (N, 3) closest point on the triangle


def capsule_triangle(p0, p1, radius, a, b, c) -> CapsuleRef:
    """Distance, penetration depth and separating direction of capsules and triangles."""
    p0, p1, a, b, c = (ld(x) for x in (p0, p1, a, b, c))
    radius = ld(radius)
    cands = []
    for s in (p0, p1):
        cands.append((s, closest_on_triangle(s, a, b, c)))
    for u, v in ((a, b), (b, c), (c, a)):
        cands.append(closest_segment_segment(p0, p1, u, v))
    d2 = np.stack([dot(x - y, x - y) for x, y in cands])  # (5, N)
    k = np.argmin(d2, axis=0)
    rows = np.arange(d2.shape[1])
    seg_pt = np.stack([x for x, _ in cands])[k, rows]
    tri_pt = np.stack([y for _, y in cands])[k, rows]
    dist = np.sqrt(d2[k, rows])

    # Does the axis cross the plane inside the triangle?
    n = np.cross(b - a, c - a)
    h0, h1 = dot(p0 - a, n), dot(p1 - a, n)
    crosses = (h0 * h1 <= 0) & (h0 != h1)
    t = h0 / np.where(h0 != h1, h0 - h1, 1)
    x = p0 + t[..., None] * (p1 - p0)
    inside = crosses.copy()
    for u, v in ((a, b), (b, c), (c, a)):
        inside &= dot(np.cross(v - u, x - u), n) >= 0

    # Piercing: least overlap of segment and triangle over the face normal and
    # the axis x edge directions; the capsule moves along the winning direction.
    d = p1 - p0
    dirs = [n] + [np.cross(d, v - u) for u, v in ((a, b), (b, c), (c, a))]
    best = np.full(len(rows), np.inf, dtype=LD)
    push = np.zeros((len(rows), 3), dtype=LD)
    for u in dirs:
        ln = norm(u)
        u = u / np.where(ln > 0, ln, 1)[..., None]
        s_lo, s_hi = np.minimum(dot(p0, u), dot(p1, u)), np.maximum(dot(p0, u), dot(p1, u))
        tv = np.stack([dot(a, u), dot(b, u), dot(c, u)])
        t_lo, t_hi = tv.min(axis=0), tv.max(axis=0)
        up, down = t_hi - s_lo, s_hi - t_lo  # move the capsule along +u, or along -u
        for amount, sign in ((up, 1), (down, -1)):
            better = (ln > 0) & (amount < best)
            best = np.where(better, amount, best)
            push = np.where(better[..., None], sign * u, push)
    dist = np.where(inside, 0, dist)
    depth = np.where(inside, radius + best, radius - dist)
    away = (seg_pt - tri_pt) / np.where(dist > 0, dist, 1)[..., None]
    normal = np.where(inside[..., None], push, away)
    return CapsuleRef(dist, inside, depth, normal, seg_pt, tri_pt)


def capsule_sdf(p, p0, p1, radius) -> np.ndarray:
    q = closest_on_segment(p, p0, p1)
    return norm(ld(p) - q) - ld(radius)


def triangle_distance(p, a, b, c) -> np.ndarray:
    return norm(ld(p) - closest_on_triangle(p, a, b, c))


def angle_deg(u, v) -> np.ndarray:
    """Angle between directions, robust near 0 and 180 degrees (atan2 of |u x v| and u.v)."""
    u, v = ld(u), ld(v)
    return np.degrees(np.arctan2(norm(np.cross(u, v)), dot(u, v)))


# ---- exact rational segment-triangle distance ----------------------------------
#
# The squared distance of a segment and a triangle is rational in the input
# coordinates (every closest point is a projection), so it is computed here
# without any rounding in Python fractions: the answer against which contact
# flags are judged (distance below the radius, or the segment meets the
# triangle). Slow: for hundreds to a few thousand cases.

from fractions import Fraction  # noqa: E402


def _fq(v) -> tuple:
    return tuple(Fraction(float(x)) for x in v)


def _fsub(a, b):
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def _fdot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def _fcross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def _falong(a, t, d):
    return (a[0] + t * d[0], a[1] + t * d[1], a[2] + t * d[2])


def _fpoint_segment_d2(x, a, b):
    d = _fsub(b, a)
    dd = _fdot(d, d)
    t = Fraction(0) if dd == 0 else min(max(_fdot(_fsub(x, a), d) / dd, Fraction(0)), Fraction(1))
    q = _falong(a, t, d)
    r = _fsub(x, q)
    return _fdot(r, r)


def _fsegment_segment_d2(p, q, a, b):
    best = min(_fpoint_segment_d2(p, a, b), _fpoint_segment_d2(q, a, b),
               _fpoint_segment_d2(a, p, q), _fpoint_segment_d2(b, p, q))
    d1, d2 = _fsub(q, p), _fsub(b, a)
    n = _fcross(d1, d2)
    nn = _fdot(n, n)
    if nn != 0:
        w = _fsub(a, p)
        s = _fdot(_fcross(w, d2), n) / nn
        t = _fdot(_fcross(w, d1), n) / nn
        if 0 < s < 1 and 0 < t < 1:
            r = _fsub(_falong(p, s, d1), _falong(a, t, d2))
            best = min(best, _fdot(r, r))
    return best


def _finside(x, tri, n) -> bool:
    return all(_fdot(_fcross(_fsub(tri[(k + 1) % 3], tri[k]), _fsub(x, tri[k])), n) >= 0
               for k in range(3))


def segment_triangle_exact(p0, p1, a, b, c) -> tuple:
    """(squared distance as a Fraction, whether the segment meets the triangle),
    without rounding, for one case of float64 inputs."""
    p, q = _fq(p0), _fq(p1)
    tri = (_fq(a), _fq(b), _fq(c))
    best = min(_fsegment_segment_d2(p, q, tri[k], tri[(k + 1) % 3]) for k in range(3))
    n = _fcross(_fsub(tri[1], tri[0]), _fsub(tri[2], tri[0]))
    nn = _fdot(n, n)
    meets = best == 0
    if nn != 0:
        h = [_fdot(_fsub(x, tri[0]), n) for x in (p, q)]
        for x, hx in zip((p, q), h):
            if _finside(x, tri, n):
                best = min(best, hx * hx / nn)
        if h[0] != h[1] and (h[0] <= 0 <= h[1] or h[1] <= 0 <= h[0]):
            x = _falong(p, h[0] / (h[0] - h[1]), _fsub(q, p))
            if _finside(x, tri, n):
                best, meets = Fraction(0), True
    return best, meets or best == 0
# ---- spheres and boxes against triangles -----------------------------------------

def sphere_triangle(c, r, a, b, t) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Sphere against triangle (a, b, t): (depth = radius - distance, unit normal
    from the closest triangle point towards the centre, that point). The normal
    is NaN where the centre lies on the triangle."""
    c, r = ld(c), ld(r)
    q = closest_on_triangle(c, ld(a), ld(b), ld(t))
    d = c - q
    dist = norm(d)
    with np.errstate(invalid="ignore", divide="ignore"):
        n = d / dist[..., None]
    return r - dist, n, q


class BoxTriangleDepth(NamedTuple):
    depth: np.ndarray  # (N,) least overlap; <= 0 when some axis separates
    normal: np.ndarray  # (N, 3) its axis, unit, from the triangle towards the box
    axis: np.ndarray  # (N,) 0 triangle normal, 1-3 box axes, 4-12 box axis i x edge j


def box_triangle_depth(c, R, h, a, b, t) -> BoxTriangleDepth:
    """Least overlap of box and triangle over the 13 candidate axes (the
    triangle's normal, the box's axes, every non-zero box-axis x edge cross)."""
    c, R, h, a, b, t = (ld(x) for x in (c, R, h, a, b, t))
    U = columns(R)  # (N, 3, 3): row k = box axis k
    tri = np.stack([a, b, t], axis=1) - c[:, None, :]  # (N, 3, 3)
    edges = np.stack([b - a, t - b, a - t], axis=1)
    face = np.cross(b - a, t - a)[:, None, :]
    cross = np.cross(U[:, :, None, :], edges[:, None, :, :]).reshape(-1, 9, 3)
    axes = np.concatenate([face, U, cross], axis=1)  # (N, 13, 3)
    ln = norm(axes)
    ok = ln > 0
    axes = np.where(ok[..., None], axes / np.where(ok, ln, 1)[..., None], 0)
    rb = np.sum(h[:, None, :] * np.abs(np.einsum("nak,njk->naj", axes, U)), axis=-1)
    p = np.einsum("nak,nvk->nav", axes, tri)  # (N, 13, 3)
    up = p.max(axis=-1) + rb
    down = rb - p.min(axis=-1)
    overlap = np.where(ok, np.minimum(up, down), np.inf)
    k = np.argmin(overlap, axis=1)
    rows = np.arange(len(k))
    sign = np.where(up[rows, k] <= down[rows, k], 1, -1)
    return BoxTriangleDepth(overlap[rows, k], axes[rows, k] * sign[:, None], k)


# ---- capsules against spheres, capsules and boxes ----------------------------------
# One case at a time (longdouble vectors of 3). Depths follow from distances:
# a capsule is its segment swept by a ball, so for a distance d > 0 between
# the axis and the other shape's core (centre, axis or box) the penetration
# depth is the radii minus d, along the closest points' direction. When the
# axis meets the core, the depth is the radii plus the least overlap of the
# cores over their separating axes.

class PairRef(NamedTuple):
    distance: LD  # between the cores (0 when they meet)
    depth: LD  # penetration depth; < 0 when apart
    normal: np.ndarray | None  # unit, from the capsule (A) towards B; None if undefined


def segment_segment(a0, a1, b0, b1) -> tuple[np.ndarray, np.ndarray]:
    """Closest points of two segments: the interior line solution when it lies
    on both, else the best of the four end points against the other segment."""
    a0, a1, b0, b1 = (ld(x) for x in (a0, a1, b0, b1))
    d1, d2 = a1 - a0, b1 - b0
    cands = [(a0, closest_on_segment(a0, b0, b1)), (a1, closest_on_segment(a1, b0, b1)),
             (closest_on_segment(b0, a0, a1), b0), (closest_on_segment(b1, a0, a1), b1)]
    cr = np.cross(d1, d2)
    cc = dot(cr, cr)
    if cc > 0:
        w = b0 - a0
        s = dot(np.cross(w, d2), cr) / cc
        t = dot(np.cross(w, d1), cr) / cc
        if 0 <= s <= 1 and 0 <= t <= 1:
            cands.append((a0 + s * d1, b0 + t * d2))
    return min(cands, key=lambda pq: float(dot(pq[1] - pq[0], pq[1] - pq[0])))


def capsule_sphere_ref(p0, p1, rc, cs, rs) -> PairRef:
    q = closest_on_segment(cs, p0, p1)
    d = ld(cs) - q
    dist = norm(d)
    return PairRef(dist, ld(rc) + ld(rs) - dist, d / dist if dist > 0 else None)


def capsule_capsule_ref(a0, a1, ra, b0, b1, rb) -> PairRef:
    p, q = segment_segment(a0, a1, b0, b1)
    d = q - p
    dist = norm(d)
    if dist > 0:
        return PairRef(dist, ld(ra) + ld(rb) - dist, d / dist)
    cr = np.cross(ld(a1) - ld(a0), ld(b1) - ld(b0))
    ln = norm(cr)
    if ln == 0:
        return PairRef(dist, ld(ra) + ld(rb), None)
    n = cr / ln
    g = (ld(b0) + ld(b1)) - (ld(a0) + ld(a1))
    return PairRef(dist, ld(ra) + ld(rb), -n if dot(g, n) < 0 else n)


def _box_distance2(l, h) -> LD:
    e = np.maximum(np.abs(l) - h, 0)
    return dot(e, e)


def segment_box_closest(l0, l1, h) -> tuple[LD, np.ndarray]:
    """(t, point) of the segment l0-l1 (box frame) closest to the box of
    half-extents h: the least over the ends, the face-plane crossings and the
    stationary point of every piece of the piecewise quadratic distance."""
    dl = l1 - l0
    ts = [LD(0), LD(1)]
    for k in range(3):
        if dl[k] != 0:
            ts += [(h[k] - l0[k]) / dl[k], (-h[k] - l0[k]) / dl[k]]
    for pattern in np.ndindex(3, 3, 3):
        num, den = LD(0), LD(0)
        for k, side in enumerate(pattern):
            if side != 1:
                target = h[k] if side == 2 else -h[k]
                num += dl[k] * (target - l0[k])
                den += dl[k] * dl[k]
        if den > 0:
            ts.append(num / den)
    ts = [min(max(t, LD(0)), LD(1)) for t in ts]
    best = min(ts, key=lambda t: float(_box_distance2(l0 + t * dl, h)))
    return best, l0 + best * dl


def capsule_box_ref(p0, p1, rc, cb, Rb, hb) -> PairRef:
    R, c, h = ld(Rb), ld(cb), ld(hb)
    l0, l1 = R.T @ (ld(p0) - c), R.T @ (ld(p1) - c)
    _, lt = segment_box_closest(l0, l1, h)
    v = lt - np.clip(lt, -h, h)
    dist = norm(v)
    if dist > 0:
        return PairRef(dist, ld(rc) - dist, R @ (-v / dist))
    # The axis meets the box: least overlap over the box faces and the axis
    # crossed with each box edge, the capsule's projection widened by rc.
    dl = l1 - l0
    axes = [np.eye(3, dtype=LD)[k] for k in range(3)]
    for k in range(3):
        x = np.cross(dl, np.eye(3, dtype=LD)[k])
        if norm(x) > 0:
            axes.append(x / norm(x))
    best, normal = None, None
    for u in axes:
        a_lo, a_hi = min(dot(l0, u), dot(l1, u)) - ld(rc), max(dot(l0, u), dot(l1, u)) + ld(rc)
        rb = dot(h, np.abs(u))
        up, down = a_hi + rb, rb - a_lo  # box on the + side of the capsule, or on the - side
        o, n = (up, u) if up < down else (down, -u)
        if best is None or o < best:
            best, normal = o, n
    return PairRef(dist, best, R @ normal)
