// The stable box-box manifold (box_stable.hpp): an axis search that keeps a
// face unless an edge is clearly better, a face clip that tracks which
// features made each point, a reduction that keeps the deepest point and
// the largest spread, and true edge-edge points.
//
// Every formula runs in the order written (three-term sums left to right,
// x then y then z) and the build forbids contraction. The clip works in
// coordinates relative to the reference box's centre, so that depths near a
// resting face keep their precision far from the origin. All scratch lives
// on the stack.
#include "box_stable.hpp"

#include <cmath>

namespace ravo {

namespace {

constexpr int POLY_CAPACITY = 16;  // the clipped incident face (8 in exact arithmetic)
constexpr int KEEP_MAX = 4;        // points handed back
constexpr int PLANE_LABEL = 4;     // polygon edge labels: 0..3 incident edges, 4..7 side planes

// The clipped polygon in the reference face's own coordinates: per point
// (u, v, depth), u and v along the face's two side axes from the reference
// centre, depth below the face along its outward normal; the feature id of
// each point and the label of the edge leaving it.
struct Polygon {
    double p[POLY_CAPACITY * 3];
    int id[POLY_CAPACITY];
    int label[POLY_CAPACITY];
    int n;
};

// Appends a point; past the capacity it is dropped (never in exact arithmetic).
inline void _push(Polygon& poly, const double* p, int id, int label) {
    if (poly.n >= POLY_CAPACITY) {
        return;
    }
    _copy3(p, poly.p + 3 * poly.n);
    poly.id[poly.n] = id;
    poly.label[poly.n] = label;
    ++poly.n;
}

// The local id of the point where a polygon edge with this label crosses
// side plane `plane`.
inline int _crossing_id(int label, int plane) {
    if (label < PLANE_LABEL) {
        return 4 + 4 * label + plane;
    }
    const int q = label - PLANE_LABEL;
    const int lo = q < plane ? q : plane;
    const int hi = q < plane ? plane : q;
    return 20 + 2 * (lo & 1) + (hi & 1);
}

// One Sutherland-Hodgman pass against side plane `plane`: s * p[axis] <=
// offset (axis 0 for u, 1 for v; s = +1 or -1), from `in` to `out`, carrying
// ids and edge labels. A crossing interpolates u, v and the depth alike.
void _clip_side(const Polygon& in, int axis, double s, double offset, int plane,
                Polygon& out) {
    out.n = 0;
    for (int i = 0; i < in.n; ++i) {
        const int j = (i + 1 == in.n) ? 0 : i + 1;
        const double* pi = in.p + 3 * i;
        const double* pj = in.p + 3 * j;
        const double dc = s * pi[axis] - offset;
        const double dn = s * pj[axis] - offset;
        if (dc <= 0.0) {
            // On the plane and leaving it: the new edge runs along the plane.
            const int label = (dc == 0.0 && dn > 0.0) ? PLANE_LABEL + plane : in.label[i];
            _push(out, pi, in.id[i], label);
        }
        // Only a strict sign change makes a crossing, so dc - dn is never 0.
        if (dc * dn < 0.0) {
            const double t = dc / (dc - dn);
            Vec3 edge;
            _sub3(pj, pi, edge);
            Vec3 crossing;
            _along3(pi, t, edge, crossing);
            // Going out, the polygon follows the plane; coming in, the edge.
            const int label = (dc < 0.0) ? PLANE_LABEL + plane : in.label[i];
            _push(out, crossing, _crossing_id(in.label[i], plane), label);
        }
    }
}

// Doubled area of the triangle (corner, f, t), from the coordinates of the
// candidates relative to the corner.
inline double _tri(const double* wx, const double* wy, int f, int t) {
    return std::fabs(wx[f] * wy[t] - wy[f] * wx[t]);
}

// Which candidates are kept, in output order; returns how many. Up to four
// are all kept in polygon order, from the deepest on. Otherwise the
// quadrilateral of largest area that has a deepest candidate as a corner: a
// candidate within `tie` of the deepest depth counts as deepest (depths that
// differ by rounding or pose noise only); the first deepest is tried first,
// then the others in order. The candidates are a convex polygon in order
// (x, y in the face's coordinates), so for each corner the far corner walks
// once around the polygon while the farthest candidate on each side of the
// diagonal walks behind it, each moving on while the area does not drop.
// The output goes around the quadrilateral from its deepest corner; only a
// strictly larger area replaces the one found.
int _choose(const double* x, const double* y, const double* dep, int n, double tie,
            int* keep) {
    int i0 = 0;
    double deepest = dep[0];
    for (int i = 1; i < n; ++i) {
        if (dep[i] > deepest) {
            deepest = dep[i];
            i0 = i;
        }
    }
    if (n <= KEEP_MAX) {
        for (int i = 0; i < n; ++i) {
            keep[i] = (i0 + i < n) ? i0 + i : i0 + i - n;
        }
        return n;
    }
    const double level = deepest - tie;
    int found[4] = {i0, -1, -1, -1};
    double best = 0.0;
    for (int q = -1; q < n; ++q) {
        const int c = (q < 0) ? i0 : q;
        if (q >= 0 && (q == i0 || !(dep[q] >= level))) {
            continue;
        }
        // Candidates in order from the corner, relative to it.
        int at[POLY_CAPACITY];
        double wx[POLY_CAPACITY];
        double wy[POLY_CAPACITY];
        for (int t = 0; t < n; ++t) {
            at[t] = (c + t < n) ? c + t : c + t - n;
            wx[t] = x[at[t]] - x[c];
            wy[t] = y[at[t]] - y[c];
        }
        int a = 1;
        int b = 3;
        for (int f = 2; f <= n - 2; ++f) {
            while (a + 1 < f && _tri(wx, wy, f, a + 1) >= _tri(wx, wy, f, a)) {
                ++a;
            }
            if (b <= f) {
                b = f + 1;
            }
            while (b + 1 < n && _tri(wx, wy, f, b + 1) >= _tri(wx, wy, f, b)) {
                ++b;
            }
            const double area = _tri(wx, wy, f, a) + _tri(wx, wy, f, b);
            if (area > best) {
                best = area;
                found[0] = c;
                found[1] = at[a];
                found[2] = at[f];
                found[3] = at[b];
            }
        }
    }
    if (found[1] >= 0) {
        for (int i = 0; i < 4; ++i) {
            keep[i] = found[i];
        }
        return 4;
    }
    // Every candidate on one line (or NaN): the deepest and the candidate
    // farthest from it, if any.
    keep[0] = i0;
    int far = -1;
    double reach = 0.0;
    for (int j = 0; j < n; ++j) {
        const double dx = x[j] - x[i0];
        const double dy = y[j] - y[i0];
        const double dd = dx * dx + dy * dy;
        if (dd > reach) {
            reach = dd;
            far = j;
        }
    }
    if (far < 0) {
        return 1;
    }
    keep[1] = far;
    return 2;
}

// The face contact: reference box r (face axis k, outward normal ref_n)
// against incident box i. `normal` is the reported normal (A to B); `base`
// the id of the (reference, incident) face pair without the incident face.
int _face_contact(const Box& r, const Box& inc, int k, const double* ref_n, double margin,
                  double size, const double* normal, int base, Manifold& out,
                  int* features) {
    // The incident face: the incident axis most nearly along ref_n, on the
    // side facing against it. A NaN direction accepts no axis: axis 0, + side.
    double best = -1.0;
    int m = 0;
    double isign = 1.0;
    for (int q = 0; q < 3; ++q) {
        const double dv = _col_dot(inc.R, q, ref_n);
        if (std::fabs(dv) > best) {
            best = std::fabs(dv);
            m = q;
            isign = (dv > 0.0) ? -1.0 : 1.0;
        }
    }
    const int inc_face = 2 * m + ((isign < 0.0) ? 1 : 0);
    const int face_base = STABLE_LOCAL_IDS * (base + inc_face);

    // Its corners relative to the reference centre, in order around it,
    // then in the reference face's coordinates.
    const int o0 = (m == 0) ? 1 : 0;
    const int o1 = (m == 2) ? 1 : 2;
    const int sides[2] = {(k == 0) ? 1 : 0, (k == 2) ? 1 : 2};
    Vec3 rel, fc, u, w;
    _sub3(inc.c, r.c, rel);
    for (int q = 0; q < 3; ++q) {
        fc[q] = rel[q] + (isign * inc.R[3 * q + m]) * inc.h[m];
        u[q] = inc.R[3 * q + o0] * inc.h[o0];
        w[q] = inc.R[3 * q + o1] * inc.h[o1];
    }
    double corners[12];
    for (int q = 0; q < 3; ++q) {
        corners[q] = (fc[q] + u[q]) + w[q];
        corners[3 + q] = (fc[q] - u[q]) + w[q];
        corners[6 + q] = (fc[q] - u[q]) - w[q];
        corners[9 + q] = (fc[q] + u[q]) - w[q];
    }
    Polygon polys[2];
    Polygon* poly = &polys[0];
    Polygon* next = &polys[1];
    poly->n = 4;
    for (int c = 0; c < 4; ++c) {
        const double* p = corners + 3 * c;
        poly->p[3 * c] = _col_dot(r.R, sides[0], p);
        poly->p[3 * c + 1] = _col_dot(r.R, sides[1], p);
        poly->p[3 * c + 2] = r.h[k] - _dot3(ref_n, p);
        poly->id[c] = c;
        poly->label[c] = c;
    }

    // The side planes: the other two reference axes in increasing order, the
    // + side before the - side, each at its half-extent from the centre.
    for (int plane = 0; plane < 4 && poly->n > 0; ++plane) {
        const double s = (plane % 2 == 0) ? 1.0 : -1.0;
        _clip_side(*poly, plane / 2, s, r.h[sides[plane / 2]], plane, *next);
        Polygon* done = poly;
        poly = next;
        next = done;
    }

    // Candidates: each with its own depth; those above the face by more than
    // the margin (and the touching slack) go.
    double fx[POLY_CAPACITY];
    double fy[POLY_CAPACITY];
    double dep[POLY_CAPACITY];
    int ids[POLY_CAPACITY];
    int n = 0;
    const double floor = 0.0 - margin;  // +0.0 for margin 0, as _box_box clamps
    for (int i = 0; i < poly->n; ++i) {
        const double* p = poly->p + 3 * i;
        // Negated comparison: a NaN depth is dropped.
        if (p[2] >= floor - ABOVE_PLANE_MAX) {
            fx[n] = p[0];
            fy[n] = p[1];
            dep[n] = (p[2] > floor) ? p[2] : floor;
            ids[n] = face_base + poly->id[i];
            ++n;
        }
    }

    int keep[KEEP_MAX];
    int count;
    if (n > 0) {
        count = _choose(fx, fy, dep, n, STABLE_DEEPEST_TIE * size, keep);
    } else {
        // Nothing left: the incident box's corner deepest along -ref_n.
        Vec3 p;
        _copy3(rel, p);
        int corner = 0;
        for (int q = 0; q < 3; ++q) {
            const double sq = (_col_dot(inc.R, q, ref_n) > 0.0) ? -1.0 : 1.0;
            if (sq < 0.0) {
                corner += 1 << q;
            }
            for (int x = 0; x < 3; ++x) {
                p[x] = p[x] + (sq * inc.R[3 * x + q]) * inc.h[q];
            }
        }
        const double depth = r.h[k] - _dot3(ref_n, p);
        fx[0] = _col_dot(r.R, sides[0], p);
        fy[0] = _col_dot(r.R, sides[1], p);
        dep[0] = (depth > floor) ? depth : floor;
        ids[0] = face_base + 24 + corner;
        keep[0] = 0;
        count = 1;
    }

    // Each point on the reference face: its (u, v) at the face's height.
    _copy3(normal, out.normal);
    for (int i = 0; i < count; ++i) {
        const int q = keep[i];
        for (int x = 0; x < 3; ++x) {
            out.points[3 * i + x] =
                r.c[x] + ((fx[q] * r.R[3 * x + sides[0]] + fy[q] * r.R[3 * x + sides[1]]) +
                          r.h[k] * ref_n[x]);
        }
        out.depths[i] = dep[q];
        features[i] = ids[q];
    }
    return count;
}

inline double _clamp(double x, double lo, double hi) {
    return (x < lo) ? lo : ((x > hi) ? hi : x);
}

// The edge-edge contact on axis A_i x B_j (normal from A to B): one point
// halfway between the closest points of A's edge along i deepest towards B
// and B's edge along j deepest towards A, with the axis overlap as depth.
int _stable_edge_contact(const Box& a, const Box& b, int i, int j, const double* normal,
                         double depth, Manifold& out, int* features) {
    // Edge centres relative to A's centre.
    Vec3 pa = {0.0, 0.0, 0.0};
    Vec3 pb;
    _sub3(b.c, a.c, pb);
    int ea = 4 * i;
    int eb = 4 * j;
    int bit = 2;
    for (int q = 0; q < 3; ++q) {
        if (q == i) {
            continue;
        }
        const double sq = (_col_dot(a.R, q, normal) >= 0.0) ? 1.0 : -1.0;
        if (sq < 0.0) {
            ea += bit;
        }
        bit = 1;
        for (int x = 0; x < 3; ++x) {
            pa[x] = pa[x] + (sq * a.R[3 * x + q]) * a.h[q];
        }
    }
    bit = 2;
    for (int q = 0; q < 3; ++q) {
        if (q == j) {
            continue;
        }
        const double sq = (_col_dot(b.R, q, normal) > 0.0) ? -1.0 : 1.0;
        if (sq < 0.0) {
            eb += bit;
        }
        bit = 1;
        for (int x = 0; x < 3; ++x) {
            pb[x] = pb[x] + (sq * b.R[3 * x + q]) * b.h[q];
        }
    }
    const Vec3 da = {a.R[i], a.R[3 + i], a.R[6 + i]};
    const Vec3 db = {b.R[j], b.R[3 + j], b.R[6 + j]};
    Vec3 r;
    _sub3(pb, pa, r);
    const double aa = _dot3(da, da);
    const double ee = _dot3(db, db);
    const double ab = _dot3(da, db);
    const double c = _dot3(da, r);
    const double f = _dot3(db, r);
    const double denom = aa * ee - ab * ab;
    // The axes are not parallel (the axis exists), but a degenerate rotation
    // may still leave no usable denominator: the edge centres are used then.
    double s = (denom > 0.0) ? _clamp((c * ee - ab * f) / denom, -a.h[i], a.h[i]) : 0.0;
    const double t = (ee > 0.0) ? _clamp((ab * s - f) / ee, -b.h[j], b.h[j]) : 0.0;
    s = (aa > 0.0) ? _clamp((ab * t + c) / aa, -a.h[i], a.h[i]) : s;
    Vec3 xa, xb;
    _along3(pa, s, da, xa);
    _along3(pb, t, db, xb);
    _copy3(normal, out.normal);
    for (int x = 0; x < 3; ++x) {
        out.points[x] = a.c[x] + 0.5 * (xa[x] + xb[x]);
    }
    out.depths[0] = depth;
    features[0] = STABLE_EDGE_IDS + 12 * ea + eb;
    return 1;
}

}  // namespace

int _box_box_stable(const Box& a, const Box& b, double margin, Manifold& out,
                    int* features, int* info) {
    Vec3 d;
    _sub3(b.c, a.c, d);
    const double floor = 0.0 - margin;

    // C[3 i + j]: A's axis i dotted with B's axis j, and its magnitude; the
    // centre offset along each box's axes.
    double C[9];
    double absC[9];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            C[3 * i + j] = (a.R[i] * b.R[j] + a.R[3 + i] * b.R[3 + j]) + a.R[6 + i] * b.R[6 + j];
            absC[3 * i + j] = std::fabs(C[3 * i + j]);
        }
    }

    // Face axes: A's then B's, each box's own half-extent along its own axis
    // and the other's half-width along it.
    double face_overlap[2] = {OVERLAP_CEILING, OVERLAP_CEILING};
    int face_axis[2] = {-1, -1};
    double face_proj[2] = {0.0, 0.0};
    for (int side = 0; side < 2; ++side) {
        const Box& own = (side == 0) ? a : b;
        const Box& other = (side == 0) ? b : a;
        for (int k = 0; k < 3; ++k) {
            const double proj = _col_dot(own.R, k, d);
            // Row k of C for A's axis k, column k for B's.
            const double* c0 = (side == 0) ? absC + 3 * k : absC + k;
            const int step = (side == 0) ? 1 : 3;
            const double width =
                (other.h[0] * c0[0] + other.h[1] * c0[step]) + other.h[2] * c0[2 * step];
            const double overlap = (own.h[k] + width) - std::fabs(proj);
            // Touching (overlap 0) is contact when margin is 0; only a gap
            // wider than the margin separates.
            if (overlap < floor) {
                return 0;
            }
            // Strict: ties keep the lower axis; a NaN overlap is never chosen.
            if (overlap < face_overlap[side]) {
                face_overlap[side] = overlap;
                face_axis[side] = k;
                face_proj[side] = proj;
            }
        }
    }

    // Edge axes A_i x B_j, A's axis first; parallel pairs give none. Along the
    // unnormalised cross product L, A's axis m (m != i) reaches |C[m'][j]|
    // (m' the third axis), B's axis n (n != j) |C[i][n']|; the overlap is
    // scaled by 1 / |L| afterwards. For a short L those dot products carry
    // the rounding of the rotations (and any drift from orthonormal) into the
    // overlap magnified by 1 / |L|, so nearly parallel axes project the boxes
    // on the unit axis instead.
    double edge_overlap = OVERLAP_CEILING;
    int edge_i = -1;
    int edge_j = -1;
    Vec3 edge_axis = {0.0, 0.0, 0.0};
    double edge_scale = 0.0;
    for (int i = 0; i < 3; ++i) {
        const double ax = a.R[i], ay = a.R[3 + i], az = a.R[6 + i];
        const int i1 = (i == 0) ? 1 : 0;
        const int i2 = (i == 2) ? 1 : 2;
        for (int j = 0; j < 3; ++j) {
            const double bx = b.R[j], by = b.R[3 + j], bz = b.R[6 + j];
            const double cx = ay * bz - az * by;
            const double cy = az * bx - ax * bz;
            const double cz = ax * by - ay * bx;
            const double ln2 = (cx * cx + cy * cy) + cz * cz;
            if (!(ln2 > PARALLEL_AXES_CROSS_SQUARED)) {
                continue;
            }
            const Vec3 cr = {cx, cy, cz};
            const double inv = 1.0 / std::sqrt(ln2);
            double proj;
            double overlap;
            if (ln2 > STABLE_EDGE_NEAR_PARALLEL_SQUARED) {
                const int j1 = (j == 0) ? 1 : 0;
                const int j2 = (j == 2) ? 1 : 2;
                const double reach =
                    (a.h[i1] * absC[3 * i2 + j] + a.h[i2] * absC[3 * i1 + j]) +
                    (b.h[j1] * absC[3 * i + j2] + b.h[j2] * absC[3 * i + j1]);
                proj = _dot3(d, cr);
                overlap = (reach - std::fabs(proj)) * inv;
            } else {
                // Nearly parallel axes: both boxes projected on the unit axis.
                const Vec3 axl = {cx * inv, cy * inv, cz * inv};
                proj = _dot3(d, axl);
                overlap = (_radius_along(a.R, a.h, axl) + _radius_along(b.R, b.h, axl)) -
                          std::fabs(proj);
            }
            if (overlap < floor) {
                return 0;
            }
            if (overlap < edge_overlap) {
                edge_overlap = overlap;
                edge_i = i;
                edge_j = j;
                edge_scale = (proj >= 0.0) ? inv : -inv;
                _copy3(cr, edge_axis);
            }
        }
    }
    // The chosen edge axis, unit length, from A to B (a zero component of a
    // reversed axis becomes -0.0).
    for (int x = 0; x < 3; ++x) {
        edge_axis[x] = edge_axis[x] * edge_scale;
    }

    // No face axis chosen: NaN input, no contact.
    if (face_axis[0] < 0 || face_axis[1] < 0) {
        return 0;
    }

    // The size: the smaller of the two boxes' largest half-extents, so that
    // a box on a large floor is measured by itself.
    double size_a = 0.0;
    double size_b = 0.0;
    for (int k = 0; k < 3; ++k) {
        size_a = (a.h[k] > size_a) ? a.h[k] : size_a;
        size_b = (b.h[k] > size_b) ? b.h[k] : size_b;
    }
    const double size = (size_b < size_a) ? size_b : size_a;

    // A's face unless B's leads by the face tolerance; that face unless the
    // best edge leads it by the edge tolerance.
    int side = 0;
    const double lead_b = STABLE_FACE_RELATIVE * std::fabs(face_overlap[0]) +
                          STABLE_FACE_ABSOLUTE * size;
    if (face_overlap[1] + lead_b < face_overlap[0]) {
        side = 1;
    }
    const double fo = face_overlap[side];
    const double lead_e = STABLE_EDGE_RELATIVE * std::fabs(fo) + STABLE_EDGE_ABSOLUTE * size;
    if (edge_i >= 0 && edge_overlap + lead_e < fo) {
        *info = STABLE_INFO_EDGE + 3 * edge_i + edge_j;
        return _stable_edge_contact(a, b, edge_i, edge_j, edge_axis, edge_overlap, out,
                                    features);
    }

    // The reported normal: the chosen column, signed from A to B.
    const Box& r = (side == 0) ? a : b;
    const Box& inc = (side == 0) ? b : a;
    const int k = face_axis[side];
    const double s = (face_proj[side] >= 0.0) ? 1.0 : -1.0;
    const Vec3 normal = {s * r.R[k], s * r.R[3 + k], s * r.R[6 + k]};
    // Out of the reference box: the normal itself for A, reversed for B.
    const double rs = (side == 0) ? s : -s;
    const Vec3 ref_n = {rs * r.R[k], rs * r.R[3 + k], rs * r.R[6 + k]};
    const int ref_face = 2 * k + ((rs < 0.0) ? 1 : 0);
    *info = (side == 0) ? k : STABLE_INFO_B_FACE + k;
    return _face_contact(r, inc, k, ref_n, margin, size, normal, 36 * side + 6 * ref_face,
                         out, features);
}

}  // namespace ravo
