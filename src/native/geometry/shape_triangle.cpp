// Sphere against a triangle and box against a triangle (shape_triangle.hpp).
//
// Every formula runs in the order written (three-term sums left to right,
// x then y then z) and the build forbids contraction; collide.py repeats
// each step. All scratch lives on the stack.
#include "shape_triangle.hpp"

#include <cmath>

namespace ravo {

namespace {

// Polygon storage of a clip: a convex polygon gains at most one vertex per
// plane (4 + 3 or 3 + 4), rounding may add a few; past this the vertex is
// dropped, so no input writes outside the storage.
constexpr int kShapePolyMax = 16;
constexpr int kShapeContactsMax = 4;
// The edge mask (bit k: edge k active) of the plain tests.
constexpr unsigned kAllActive = 7u;

// out = a * s, componentwise.
inline void _scale3(const double* a, double s, double* out) {
    out[0] = a[0] * s;
    out[1] = a[1] * s;
    out[2] = a[2] * s;
}

// The point of segment a-b closest to p (a itself for a zero-length segment),
// and its parameter along a-b (0 at a, 1 at b).
// capsule_pairs.cpp's _closest_on_axis and capsule_triangle.cpp's
// _project_on_segment find the same point but copy an end point once the
// parameter reaches it; this one always evaluates a + t (b - a), which at
// t = 0 turns a -0.0 coordinate into +0.0 and at t = 1 need not round to b.
// Their bits differ, so each family keeps its own.
inline double _closest_on_segment(const double* p, const double* a, const double* b,
                                  double* out) {
    Vec3 ab;
    _sub3(b, a, ab);
    Vec3 ap;
    _sub3(p, a, ap);
    const double len2 = _dot3(ab, ab);
    double t = 0.0;
    if (len2 > 0.0) {
        t = _clamp01(_dot3(ap, ab) / len2);
    }
    _along3(a, t, ab, out);
    return t;
}

// Whether edge k (vertex k to vertex k + 1) is active in the mask.
inline bool _edge_active(unsigned active, int k) {
    return ((active >> k) & 1u) != 0;
}

// Whether vertex k is active: one of its two edges (k and k + 2) is.
inline bool _vertex_active(unsigned active, int k) {
    return _edge_active(active, k) || _edge_active(active, (k + 2) % 3);
}

// What both routines need of the triangle: its edges v0->v1, v1->v2, v2->v0,
// their squared lengths, the winding vector and whether it is a usable face.
struct TriangleFrame {
    Vec3 e[3];
    double len2[3];
    double longest2;
    Vec3 face;
    double area2;  // |face|^2
    bool has_face;
};

inline void _triangle_frame(const double* v0, const double* v1, const double* v2,
                            TriangleFrame* f) {
    _sub3(v1, v0, f->e[0]);
    _sub3(v2, v1, f->e[1]);
    _sub3(v0, v2, f->e[2]);
    Vec3 ac;
    _sub3(v2, v0, ac);
    _cross3(f->e[0], ac, f->face);
    for (int j = 0; j < 3; ++j) {
        f->len2[j] = _dot3(f->e[j], f->e[j]);
    }
    f->longest2 = _max2(_max2(f->len2[0], f->len2[1]), f->len2[2]);
    f->area2 = _dot3(f->face, f->face);
    const double bound = SLIVER_SINE * f->longest2;
    f->has_face = f->area2 > bound * bound;
}

// ---- box against triangle ---------------------------------------------------------

// Overlap of the box (centred at the origin of its own frame, half-extents
// h) and the triangle t (in that frame) along axis l, not necessarily unit
// (the overlap is then scaled by |l|); *side is +1 when the box leaves along
// +l, -1 along -l. Equal overlaps go to +l.
inline double _overlap_along(const double* l, const double* h, const double (*t)[3],
                             double* side) {
    const double rb = (h[0] * std::fabs(l[0]) + h[1] * std::fabs(l[1])) + h[2] * std::fabs(l[2]);
    const double p0 = _dot3(t[0], l);
    const double p1 = _dot3(t[1], l);
    const double p2 = _dot3(t[2], l);
    const double lo = _min2(_min2(p0, p1), p2);
    const double hi = _max2(_max2(p0, p1), p2);
    const double up = hi + rb;
    const double down = rb - lo;
    if (up <= down) {
        *side = 1.0;
        return up;
    }
    *side = -1.0;
    return down;
}

inline void _poly_append(double* poly, int* n, const double* p) {
    if (*n >= kShapePolyMax) {
        return;
    }
    _copy3(p, poly + 3 * *n);
    *n += 1;
}

// Whether every vertex of poly[0..n) has (p - o) . m >= 0, computed as the
// pass below computes it: then the pass would copy the polygon unchanged.
bool _all_kept(const double* poly, int n, const double* o, const double* m) {
    for (int i = 0; i < n; ++i) {
        Vec3 r;
        _sub3(poly + 3 * i, o, r);
        if (!(_dot3(r, m) >= 0.0)) {
            return false;
        }
    }
    return true;
}

// One Sutherland-Hodgman pass: keeps the part of poly[0..n) where
// (p - o) . m >= 0, into buf; returns its size.
int _clip_keep(const double* poly, int n, const double* o, const double* m, double* buf) {
    int nb = 0;
    for (int i = 0; i < n; ++i) {
        const int j = (i + 1 == n) ? 0 : i + 1;
        const double* pi = poly + 3 * i;
        const double* pj = poly + 3 * j;
        Vec3 ri;
        _sub3(pi, o, ri);
        Vec3 rj;
        _sub3(pj, o, rj);
        const double di = _dot3(ri, m);
        const double dj = _dot3(rj, m);
        const bool in_i = di >= 0.0;
        const bool in_j = dj >= 0.0;
        if (in_i) {
            _poly_append(buf, &nb, pi);
        }
        // One in, one out: di - dj is not zero.
        if (in_i != in_j) {
            const double t = di / (di - dj);
            Vec3 edge;
            _sub3(pj, pi, edge);
            Vec3 crossing;
            _along3(pi, t, edge, crossing);
            _poly_append(buf, &nb, crossing);
        }
    }
    return nb;
}

// The four corners of the box face on side `sign` of axis `axis`, in the
// box's frame, in order around it, starting at the (+, +) corner of the
// other two axes.
void _box_face_corners(const double* h, int axis, double sign, double* out) {
    const int o0 = (axis == 0) ? 1 : 0;
    const int o1 = (axis == 2) ? 1 : 2;
    const double su[4] = {1.0, -1.0, -1.0, 1.0};
    const double sw[4] = {1.0, 1.0, -1.0, -1.0};
    for (int i = 0; i < 4; ++i) {
        out[3 * i + axis] = sign * h[axis];
        out[3 * i + o0] = su[i] * h[o0];
        out[3 * i + o1] = sw[i] * h[o1];
    }
}

// Whether every vertex of poly[0..n) has sign * p[axis] <= bound, computed
// as the pass below computes it: then the pass would copy it unchanged.
bool _all_within(const double* poly, int n, int axis, double sign, double bound) {
    for (int i = 0; i < n; ++i) {
        if (!(bound - sign * poly[3 * i + axis] >= 0.0)) {
            return false;
        }
    }
    return true;
}

// One clip pass against a side plane of the box: keeps the part of
// poly[0..n) where sign * p[axis] <= bound, into buf; returns its size.
int _clip_slab(const double* poly, int n, int axis, double sign, double bound, double* buf) {
    int nb = 0;
    for (int i = 0; i < n; ++i) {
        const int j = (i + 1 == n) ? 0 : i + 1;
        const double* pi = poly + 3 * i;
        const double* pj = poly + 3 * j;
        const double di = bound - sign * pi[axis];
        const double dj = bound - sign * pj[axis];
        const bool in_i = di >= 0.0;
        const bool in_j = dj >= 0.0;
        if (in_i) {
            _poly_append(buf, &nb, pi);
        }
        if (in_i != in_j) {
            const double t = di / (di - dj);
            Vec3 edge;
            _sub3(pj, pi, edge);
            Vec3 crossing;
            _along3(pi, t, edge, crossing);
            _poly_append(buf, &nb, crossing);
        }
    }
    return nb;
}

// At most four of n > 4 points: the deepest (first of equals), then each
// next the one farthest from those kept (its least squared distance to them
// greatest, first of equals). Written in the order chosen.
int _keep_four(const double* pts, const double* deps, int n, double* out_pts,
               double* out_deps) {
    bool taken[kShapePolyMax] = {};
    int first = 0;
    for (int i = 1; i < n; ++i) {
        if (deps[i] > deps[first]) {
            first = i;
        }
    }
    taken[first] = true;
    int chosen[kShapeContactsMax] = {first, 0, 0, 0};
    double near2[kShapePolyMax];
    for (int i = 0; i < n; ++i) {
        near2[i] = _dist2(pts + 3 * i, pts + 3 * first);
    }
    for (int k = 1; k < kShapeContactsMax; ++k) {
        int pick = -1;
        for (int i = 0; i < n; ++i) {
            if (!taken[i] && (pick < 0 || near2[i] > near2[pick])) {
                pick = i;
            }
        }
        taken[pick] = true;
        chosen[k] = pick;
        for (int i = 0; i < n; ++i) {
            near2[i] = _min2(near2[i], _dist2(pts + 3 * i, pts + 3 * pick));
        }
    }
    for (int k = 0; k < kShapeContactsMax; ++k) {
        _copy3(pts + 3 * chosen[k], out_pts + 3 * k);
        out_deps[k] = deps[chosen[k]];
    }
    return kShapeContactsMax;
}

// The candidate points into the manifold, reduced to four if needed.
int _emit(const double* pts, const double* deps, int n, Manifold* out) {
    if (n > kShapeContactsMax) {
        return _keep_four(pts, deps, n, out->points, out->depths);
    }
    for (int i = 0; i < n; ++i) {
        _copy3(pts + 3 * i, out->points + 3 * i);
        out->depths[i] = deps[i];
    }
    return n;
}

// A closest pair between segments p1-q1 (out1) and p2-q2 (out2). capsule.cpp's
// _closest_seg_seg is the same search with absolute tolerances (a segment
// shorter than POINT_SEGMENT_LENGTH_SQUARED is a point, parallel up to
// PARALLEL_SEGMENTS_CROSS_SQUARED) and copies the start points of two point
// segments; here only exact zeros count, so the bits differ and both stay.
void _closest_segments(const double* p1, const double* q1, const double* p2,
                       const double* q2, double* out1, double* out2) {
    Vec3 d1;
    _sub3(q1, p1, d1);
    Vec3 d2;
    _sub3(q2, p2, d2);
    Vec3 r;
    _sub3(p1, p2, r);
    const double a = _dot3(d1, d1);
    const double e = _dot3(d2, d2);
    const double f = _dot3(d2, r);
    double s = 0.0;
    double t = 0.0;
    if (a <= 0.0 && e <= 0.0) {
        // Two points.
    } else if (a <= 0.0) {
        t = _clamp01(f / e);
    } else {
        const double c = _dot3(d1, r);
        if (e <= 0.0) {
            s = _clamp01(-c / a);
        } else {
            const double bb = _dot3(d1, d2);
            const double denom = a * e - bb * bb;
            s = denom > 0.0 ? _clamp01((bb * f - c * e) / denom) : 0.0;
            t = (bb * s + f) / e;
            if (t < 0.0) {
                t = 0.0;
                s = _clamp01(-c / a);
            } else if (t > 1.0) {
                t = 1.0;
                s = _clamp01((bb - c) / a);
            }
        }
    }
    _along3(p1, s, d1, out1);
    _along3(p2, t, d2, out2);
}

// Which axis gave the least overlap.
enum ShapeAxisKind { kAxisTriangleFace = 0, kAxisBoxFace = 1, kAxisEdgeCross = 2 };

// Contact points, all in the box's frame, with their depths.
struct LocalPoints {
    double pts[3 * kShapePolyMax];
    double deps[kShapePolyMax];
    int n;
};

inline void _copy_poly(const double* src, int n, double* dst) {
    for (int k = 0; k < 3 * n; ++k) {
        dst[k] = src[k];
    }
}

// Face contact on the triangle's face (unit normal l, box frame): the box
// face most against l, clipped to the triangle's prism.
void _triangle_face_contact(const double* h, const double (*t)[3], const TriangleFrame& f,
                            const double* l, double overlap, LocalPoints* out) {
    int axis = 0;
    double most = -1.0;
    double sign = 1.0;
    for (int m = 0; m < 3; ++m) {
        if (std::fabs(l[m]) > most) {
            most = std::fabs(l[m]);
            axis = m;
            sign = l[m] >= 0.0 ? -1.0 : 1.0;
        }
    }
    double corners[12];
    _box_face_corners(h, axis, sign, corners);
    // The passes alternate between two buffers; a pass that would keep every
    // vertex is skipped, its result being its input.
    double store[2][3 * kShapePolyMax];
    double* poly = store[0];
    double* buf = store[1];
    _copy_poly(corners, 4, poly);
    int n = 4;
    for (int j = 0; j < 3; ++j) {
        Vec3 inward;
        _cross3(f.face, f.e[j], inward);
        if (!_all_kept(poly, n, t[j], inward)) {
            n = _clip_keep(poly, n, t[j], inward, buf);
            double* was = poly;
            poly = buf;
            buf = was;
        }
    }
    out->n = 0;
    for (int i = 0; i < n; ++i) {
        Vec3 rel;
        _sub3(poly + 3 * i, t[0], rel);
        const double depth = -_dot3(rel, l);
        if (depth > 0.0) {
            _along3(poly + 3 * i, depth, l, out->pts + 3 * out->n);
            out->deps[out->n] = depth;
            out->n += 1;
        }
    }
    if (out->n == 0) {
        int deepest = 0;
        double low = 0.0;
        for (int i = 0; i < 4; ++i) {
            Vec3 rel;
            _sub3(corners + 3 * i, t[0], rel);
            const double height = _dot3(rel, l);
            if (i == 0 || height < low) {
                low = height;
                deepest = i;
            }
        }
        _along3(corners + 3 * deepest, -low, l, out->pts);
        out->deps[0] = overlap;
        out->n = 1;
    }
}

// The triangle's vertex deepest into the box through its face on side `side`
// of `axis` (the greatest side * t[j][axis], the first of equals).
int _deepest_vertex(const double (*t)[3], int axis, double side) {
    int deepest = 0;
    double high = 0.0;
    for (int j = 0; j < 3; ++j) {
        const double along = side * t[j][axis];
        if (j == 0 || along > high) {
            high = along;
            deepest = j;
        }
    }
    return deepest;
}

// Face contact on box face `axis` (normal side * axis): the triangle clipped
// to that face's side planes.
void _box_face_contact(const double* h, const double (*t)[3], int axis, double side,
                       double overlap, LocalPoints* out) {
    // Two buffers in turn; a pass that would keep every vertex is skipped.
    double store[2][3 * kShapePolyMax];
    double* poly = store[0];
    double* buf = store[1];
    for (int j = 0; j < 3; ++j) {
        _copy3(t[j], poly + 3 * j);
    }
    int n = 3;
    for (int m = 0; m < 3; ++m) {
        if (m == axis) {
            continue;
        }
        for (int pass = 0; pass < 2; ++pass) {
            const double sign = pass == 0 ? 1.0 : -1.0;
            if (!_all_within(poly, n, m, sign, h[m])) {
                n = _clip_slab(poly, n, m, sign, h[m], buf);
                double* was = poly;
                poly = buf;
                buf = was;
            }
        }
    }
    out->n = 0;
    for (int i = 0; i < n; ++i) {
        const double depth = h[axis] + side * poly[3 * i + axis];
        if (depth > 0.0) {
            _copy3(poly + 3 * i, out->pts + 3 * out->n);
            out->deps[out->n] = depth;
            out->n += 1;
        }
    }
    if (out->n == 0) {
        _copy3(t[_deepest_vertex(t, axis, side)], out->pts);
        out->deps[0] = overlap;
        out->n = 1;
    }
}

// Edge contact: the box edge along axis i on the side towards the triangle
// (against unit normal l), against triangle edge j.
void _edge_contact(const double* h, const double (*t)[3], int i, int j, const double* l,
                   double overlap, LocalPoints* out) {
    Vec3 a0;
    Vec3 a1;
    for (int m = 0; m < 3; ++m) {
        const double s = l[m] > 0.0 ? -1.0 : 1.0;
        a0[m] = m == i ? -h[m] : s * h[m];
        a1[m] = m == i ? h[m] : s * h[m];
    }
    Vec3 on_box;
    _closest_segments(a0, a1, t[j], t[j == 2 ? 0 : j + 1], on_box, out->pts);
    out->deps[0] = overlap;
    out->n = 1;
}

}  // namespace

namespace {

// `active`: the edge mask (bit k, edge k); a contact whose closest feature is
// an inactive edge or vertex takes the face rule. kAllActive is the plain
// test, 0 the face-normal rule everywhere.
int _sphere_triangle_rule(const Sphere& s, const double* v0, const double* v1,
                          const double* v2, unsigned active, double* normal, double* point,
                          double* depth) {
    const double* p = s.c;
    // Early miss: the centre at least a radius from the triangle's box (the
    // box is never farther than the triangle; a NaN misses too).
    double gap2 = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double lo = _min2(_min2(v0[k], v1[k]), v2[k]);
        const double hi = _max2(_max2(v0[k], v1[k]), v2[k]);
        const double gap = p[k] < lo ? lo - p[k] : (p[k] > hi ? p[k] - hi : 0.0);
        gap2 = gap2 + gap * gap;
    }
    if (!(gap2 < s.r * s.r)) {
        return 0;
    }
    TriangleFrame f;
    _triangle_frame(v0, v1, v2, &f);
    const double size = std::sqrt(f.longest2) + s.r;
    Vec3 wn = {0.0, 0.0, 1.0};
    if (f.area2 > 0.0) {
        const double len = std::sqrt(f.area2);
        wn[0] = f.face[0] / len;
        wn[1] = f.face[1] / len;
        wn[2] = f.face[2] / len;
    }
    if (f.has_face) {
        const double* v[3] = {v0, v1, v2};
        bool inside = true;
        for (int j = 0; j < 3; ++j) {
            Vec3 inward;
            _cross3(f.face, f.e[j], inward);
            Vec3 rel;
            _sub3(p, v[j], rel);
            inside = inside && _dot3(rel, inward) >= 0.0;
        }
        if (inside) {
            Vec3 rel;
            _sub3(p, v0, rel);
            const double height = _dot3(rel, wn);
            const double dist = std::fabs(height);
            if (!(dist < s.r)) {
                return 0;
            }
            if (height >= 0.0) {
                _copy3(wn, normal);
            } else {
                _neg3(wn, normal);
            }
            _along3(p, -height, wn, point);
            *depth = s.r - dist;
            return 1;
        }
    }
    // Outside the face (or no face): the closest point is on an edge.
    const double* ends[3][2] = {{v0, v1}, {v1, v2}, {v2, v0}};
    Vec3 q;
    _copy3(v0, q);
    double best = NO_DISTANCE_SQUARED;
    // The closest feature: edge `near_edge`, or its end at t = 0 or 1.
    int near_edge = 0;
    double near_t = 0.0;
    for (int j = 0; j < 3; ++j) {
        Vec3 c;
        const double t = _closest_on_segment(p, ends[j][0], ends[j][1], c);
        const double d2 = _dist2(p, c);
        if (d2 < best) {
            best = d2;
            _copy3(c, q);
            near_edge = j;
            near_t = t;
        }
    }
    Vec3 d;
    _sub3(p, q, d);
    const double dist = _length3(d[0], d[1], d[2]);
    if (!(dist < s.r)) {
        return 0;
    }
    bool feature_active = _edge_active(active, near_edge);
    if (near_t == 0.0) {
        feature_active = _vertex_active(active, near_edge);
    } else if (near_t == 1.0) {
        feature_active = _vertex_active(active, near_edge == 2 ? 0 : near_edge + 1);
    }
    if (!feature_active && f.has_face) {
        // The face's normal on the centre's side, and the depth along it.
        Vec3 rel;
        _sub3(p, v0, rel);
        const double height = _dot3(rel, wn);
        if (height >= 0.0) {
            _copy3(wn, normal);
        } else {
            _neg3(wn, normal);
        }
        _copy3(q, point);
        *depth = s.r - std::fabs(height);
        return 1;
    }
    if (dist > SHAPE_DIRECTION_RELATIVE * size) {
        normal[0] = d[0] / dist;
        normal[1] = d[1] / dist;
        normal[2] = d[2] / dist;
    } else {
        _copy3(wn, normal);
    }
    _copy3(q, point);
    *depth = s.r - dist;
    return 1;
}


// `active` as for _sphere_triangle_rule: an edge cross on an inactive edge
// or a box-face contact whose deepest triangle vertex is inactive takes the
// face rule, and with mask 0 every contact does.
int _box_triangle_rule(const Box& b, const double* v0, const double* v1, const double* v2,
                       unsigned active, Manifold* out) {
    const double* v[3] = {v0, v1, v2};
    const double* h = b.h;
    // Everything below runs in the box's frame: the box is centred at the
    // origin with its axes along x, y, z.
    double t[3][3];
    for (int j = 0; j < 3; ++j) {
        Vec3 d;
        _sub3(v[j], b.c, d);
        t[j][0] = _col_dot(b.R, 0, d);
        t[j][1] = _col_dot(b.R, 1, d);
        t[j][2] = _col_dot(b.R, 2, d);
    }
    // The box's own axes first: they cost a few comparisons, and one that
    // separates ends the test whichever axis the order below meets first
    // (every axis must overlap for contact), so the triangle's frame is
    // never built for a triangle beside the box.
    double box_overlap[3];
    double box_side[3];
    for (int k = 0; k < 3; ++k) {
        const double lo = _min2(_min2(t[0][k], t[1][k]), t[2][k]);
        const double hi = _max2(_max2(t[0][k], t[1][k]), t[2][k]);
        const double up = hi + h[k];
        const double down = h[k] - lo;
        box_side[k] = up <= down ? 1.0 : -1.0;
        box_overlap[k] = up <= down ? up : down;
        if (!(box_overlap[k] > 0.0)) {
            return 0;
        }
    }
    TriangleFrame f;
    _triangle_frame(t[0], t[1], t[2], &f);
    const double size = std::sqrt(f.longest2) + ((h[0] + h[1]) + h[2]);
    const double margin = EDGE_AXIS_MARGIN_RELATIVE * size;

    double best = OVERLAP_CEILING;
    Vec3 best_l = {0.0, 0.0, 0.0};
    double best_side = 1.0;
    int kind = -1;
    int bi = 0;
    int bj = 0;
    double side = 1.0;
    if (f.has_face) {
        const double len = std::sqrt(f.area2);
        const Vec3 n = {f.face[0] / len, f.face[1] / len, f.face[2] / len};
        const double o = _overlap_along(n, h, t, &side);
        if (!(o > 0.0)) {
            return 0;
        }
        if (o < best) {
            best = o;
            _scale3(n, side, best_l);
            kind = kAxisTriangleFace;
        }
    }
    for (int k = 0; k < 3; ++k) {
        side = box_side[k];
        const double o = box_overlap[k];
        if (o < best || kind < 0) {
            best = o;
            best_l[0] = 0.0;
            best_l[1] = 0.0;
            best_l[2] = 0.0;
            best_l[k] = side;
            best_side = side;
            kind = kAxisBoxFace;
            bi = k;
        }
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Box axis i x edge j, written out for the unit axis.
            const double* e = f.e[j];
            Vec3 x;
            if (i == 0) {
                x[0] = 0.0;
                x[1] = -e[2];
                x[2] = e[1];
            } else if (i == 1) {
                x[0] = e[2];
                x[1] = 0.0;
                x[2] = -e[0];
            } else {
                x[0] = -e[1];
                x[1] = e[0];
                x[2] = 0.0;
            }
            const double x2 = _dot3(x, x);
            if (!(x2 > BOX_TRIANGLE_PARALLEL_SINE_SQUARED * f.len2[j])) {
                continue;
            }
            // The overlap along x is |x| times the one along the unit axis.
            const double scaled = _overlap_along(x, h, t, &side);
            if (!(scaled > 0.0)) {
                return 0;
            }
            // scaled / |x| < bar, compared without the root and the division.
            const double bar = kind == kAxisEdgeCross ? best : best - margin;
            if (bar > 0.0 && scaled * scaled < (bar * bar) * x2) {
                const double len = std::sqrt(x2);
                best = scaled / len;
                const Vec3 l = {x[0] / len, x[1] / len, x[2] / len};
                _scale3(l, side, best_l);
                kind = kAxisEdgeCross;
                bi = i;
                bj = j;
            }
        }
    }
    bool face_rule = active == 0u;
    if (kind == kAxisEdgeCross) {
        face_rule = !_edge_active(active, bj);
    } else if (kind == kAxisBoxFace && !face_rule) {
        face_rule = !_vertex_active(active, _deepest_vertex(t, bi, best_side));
    }
    if (face_rule && f.has_face) {
        // No axis separates: the face's normal on the box centre's side (the
        // centre is the origin here), at the overlap along it.
        const double len = std::sqrt(f.area2);
        const Vec3 n = {f.face[0] / len, f.face[1] / len, f.face[2] / len};
        const double towards = -_dot3(t[0], n) >= 0.0 ? 1.0 : -1.0;
        _scale3(n, towards, best_l);
        const double rb = (h[0] * std::fabs(best_l[0]) + h[1] * std::fabs(best_l[1])) +
                          h[2] * std::fabs(best_l[2]);
        const double hi =
            _max2(_max2(_dot3(t[0], best_l), _dot3(t[1], best_l)), _dot3(t[2], best_l));
        best = hi + rb;
        kind = kAxisTriangleFace;
    }
    LocalPoints lp;
    if (kind == kAxisTriangleFace) {
        _triangle_face_contact(h, t, f, best_l, best, &lp);
    } else if (kind == kAxisBoxFace) {
        _box_face_contact(h, t, bi, best_side, best, &lp);
    } else {
        _edge_contact(h, t, bi, bj, best_l, best, &lp);
    }
    // Back to the world: the normal turned, the points turned and moved.
    const double* R = b.R;
    const double* c = b.c;
    for (int r = 0; r < 3; ++r) {
        out->normal[r] = (R[3 * r] * best_l[0] + R[3 * r + 1] * best_l[1]) +
                         R[3 * r + 2] * best_l[2];
    }
    double world[3 * kShapePolyMax];
    for (int i = 0; i < lp.n; ++i) {
        const double* q = lp.pts + 3 * i;
        for (int r = 0; r < 3; ++r) {
            world[3 * i + r] =
                ((c[r] + R[3 * r] * q[0]) + R[3 * r + 1] * q[1]) + R[3 * r + 2] * q[2];
        }
    }
    return _emit(world, lp.deps, lp.n, out);
}

}  // namespace

int _sphere_triangle(const Sphere& s, const double* v0, const double* v1, const double* v2,
                     double* normal, double* point, double* depth) {
    return _sphere_triangle_rule(s, v0, v1, v2, kAllActive, normal, point, depth);
}

int _sphere_triangle_face(const Sphere& s, const double* v0, const double* v1,
                          const double* v2, double* normal, double* point, double* depth) {
    return _sphere_triangle_rule(s, v0, v1, v2, 0u, normal, point, depth);
}

int _sphere_triangle_edges(const Sphere& s, const double* v0, const double* v1,
                           const double* v2, unsigned active, double* normal, double* point,
                           double* depth) {
    return _sphere_triangle_rule(s, v0, v1, v2, active & kAllActive, normal, point, depth);
}

int _box_triangle(const Box& b, const double* v0, const double* v1, const double* v2,
                  Manifold* out) {
    return _box_triangle_rule(b, v0, v1, v2, kAllActive, out);
}

int _box_triangle_face(const Box& b, const double* v0, const double* v1, const double* v2,
                       Manifold* out) {
    return _box_triangle_rule(b, v0, v1, v2, 0u, out);
}

int _box_triangle_edges(const Box& b, const double* v0, const double* v1, const double* v2,
                        unsigned active, Manifold* out) {
    return _box_triangle_rule(b, v0, v1, v2, active & kAllActive, out);
}

}  // namespace ravo
