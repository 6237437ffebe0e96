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

inline double _min2(double a, double b) {
    return (b < a) ? b : a;
}

inline double _max2(double a, double b) {
    return (a < b) ? b : a;
}

inline double _clamp_unit(double x) {
    if (x < 0.0) {
        return 0.0;
    }
    if (x > 1.0) {
        return 1.0;
    }
    return x;
}

inline void _cross3(const double* a, const double* b, double* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// out = a * s, componentwise.
inline void _scale3(const double* a, double s, double* out) {
    out[0] = a[0] * s;
    out[1] = a[1] * s;
    out[2] = a[2] * s;
}

// The point of segment a-b closest to p (a itself for a zero-length segment).
inline void _closest_on_segment(const double* p, const double* a, const double* b,
                                double* out) {
    Vec3 ab;
    _sub3(b, a, ab);
    Vec3 ap;
    _sub3(p, a, ap);
    const double len2 = _dot3(ab, ab);
    double t = 0.0;
    if (len2 > 0.0) {
        t = _clamp_unit(_dot3(ap, ab) / len2);
    }
    _along3(a, t, ab, out);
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

// Half-width of the box along unit axis l.
inline double _box_radius_along(const double* R, const double* h, const double* l) {
    return (h[0] * std::fabs(_col_dot(R, 0, l)) + h[1] * std::fabs(_col_dot(R, 1, l))) +
           h[2] * std::fabs(_col_dot(R, 2, l));
}

// Overlap of the box (centre at the origin) and the triangle (vertices t,
// relative to the box centre) along unit axis l; *side is +1 when the box
// leaves along +l, -1 along -l. Equal overlaps go to +l.
inline double _overlap_along(const double* l, const double* R, const double* h,
                             const double (*t)[3], double* side) {
    const double rb = _box_radius_along(R, h, l);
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

// The four corners of the box face on side `sign` of axis `axis`, in order
// around it, starting at the (+, +) corner of the other two axes.
void _box_face_corners(const double* c, const double* R, const double* h, int axis,
                       double sign, double* out) {
    const int o0 = (axis == 0) ? 1 : 0;
    const int o1 = (axis == 2) ? 1 : 2;
    Vec3 fc;
    Vec3 u;
    Vec3 w;
    for (int k = 0; k < 3; ++k) {
        fc[k] = c[k] + (sign * R[3 * k + axis]) * h[axis];
        u[k] = R[3 * k + o0] * h[o0];
        w[k] = R[3 * k + o1] * h[o1];
    }
    for (int k = 0; k < 3; ++k) {
        out[k] = (fc[k] + u[k]) + w[k];
        out[3 + k] = (fc[k] - u[k]) + w[k];
        out[6 + k] = (fc[k] - u[k]) - w[k];
        out[9 + k] = (fc[k] + u[k]) - w[k];
    }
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

// A closest pair between segments p1-q1 (out1) and p2-q2 (out2).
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
        t = _clamp_unit(f / e);
    } else {
        const double c = _dot3(d1, r);
        if (e <= 0.0) {
            s = _clamp_unit(-c / a);
        } else {
            const double bb = _dot3(d1, d2);
            const double denom = a * e - bb * bb;
            s = denom > 0.0 ? _clamp_unit((bb * f - c * e) / denom) : 0.0;
            t = (bb * s + f) / e;
            if (t < 0.0) {
                t = 0.0;
                s = _clamp_unit(-c / a);
            } else if (t > 1.0) {
                t = 1.0;
                s = _clamp_unit((bb - c) / a);
            }
        }
    }
    _along3(p1, s, d1, out1);
    _along3(p2, t, d2, out2);
}

// Which axis gave the least overlap.
enum ShapeAxisKind { kAxisTriangleFace = 0, kAxisBoxFace = 1, kAxisEdgeCross = 2 };

// Face contact on the triangle's face: the box face most against the normal,
// clipped to the triangle's prism.
int _triangle_face_contact(const Box& b, const double* const* v, const TriangleFrame& f,
                           const double* nrm, double overlap, Manifold* out) {
    int axis = 0;
    double most = -1.0;
    double sign = 1.0;
    for (int m = 0; m < 3; ++m) {
        const double dv = _col_dot(b.R, m, nrm);
        if (std::fabs(dv) > most) {
            most = std::fabs(dv);
            axis = m;
            sign = dv >= 0.0 ? -1.0 : 1.0;
        }
    }
    double corners[12];
    _box_face_corners(b.c, b.R, b.h, axis, sign, corners);
    double poly[3 * kShapePolyMax];
    double buf[3 * kShapePolyMax];
    for (int k = 0; k < 12; ++k) {
        poly[k] = corners[k];
    }
    int n = 4;
    for (int j = 0; j < 3; ++j) {
        Vec3 inward;
        _cross3(f.face, f.e[j], inward);
        n = _clip_keep(poly, n, v[j], inward, buf);
        for (int k = 0; k < 3 * n; ++k) {
            poly[k] = buf[k];
        }
    }
    double pts[3 * kShapePolyMax];
    double deps[kShapePolyMax];
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        Vec3 rel;
        _sub3(poly + 3 * i, v[0], rel);
        const double height = _dot3(rel, nrm);
        const double depth = -height;
        if (depth > 0.0) {
            _along3(poly + 3 * i, depth, nrm, pts + 3 * kept);
            deps[kept] = depth;
            ++kept;
        }
    }
    if (kept == 0) {
        int deepest = 0;
        double low = 0.0;
        for (int i = 0; i < 4; ++i) {
            Vec3 rel;
            _sub3(corners + 3 * i, v[0], rel);
            const double height = _dot3(rel, nrm);
            if (i == 0 || height < low) {
                low = height;
                deepest = i;
            }
        }
        _along3(corners + 3 * deepest, -low, nrm, pts);
        deps[0] = overlap;
        kept = 1;
    }
    return _emit(pts, deps, kept, out);
}

// Face contact on a box face: the triangle clipped to that face's side planes.
int _box_face_contact(const Box& b, const double* const* v, int axis, const double* nrm,
                      double overlap, Manifold* out) {
    double poly[3 * kShapePolyMax];
    double buf[3 * kShapePolyMax];
    for (int j = 0; j < 3; ++j) {
        _copy3(v[j], poly + 3 * j);
    }
    int n = 3;
    for (int m = 0; m < 3; ++m) {
        if (m == axis) {
            continue;
        }
        Vec3 u = {b.R[m], b.R[3 + m], b.R[6 + m]};
        Vec3 o;
        _along3(b.c, b.h[m], u, o);
        Vec3 inward;
        _neg3(u, inward);
        n = _clip_keep(poly, n, o, inward, buf);
        for (int k = 0; k < 3 * n; ++k) {
            poly[k] = buf[k];
        }
        _along3(b.c, -b.h[m], u, o);
        n = _clip_keep(poly, n, o, u, buf);
        for (int k = 0; k < 3 * n; ++k) {
            poly[k] = buf[k];
        }
    }
    double pts[3 * kShapePolyMax];
    double deps[kShapePolyMax];
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        Vec3 rel;
        _sub3(poly + 3 * i, b.c, rel);
        const double depth = b.h[axis] + _dot3(rel, nrm);
        if (depth > 0.0) {
            _copy3(poly + 3 * i, pts + 3 * kept);
            deps[kept] = depth;
            ++kept;
        }
    }
    if (kept == 0) {
        int deepest = 0;
        double high = 0.0;
        for (int j = 0; j < 3; ++j) {
            Vec3 rel;
            _sub3(v[j], b.c, rel);
            const double along = _dot3(rel, nrm);
            if (j == 0 || along > high) {
                high = along;
                deepest = j;
            }
        }
        _copy3(v[deepest], pts);
        deps[0] = overlap;
        kept = 1;
    }
    return _emit(pts, deps, kept, out);
}

// Edge contact: the box edge along axis i on the side towards the triangle,
// against triangle edge j.
int _edge_contact(const Box& b, const double* const* v, int i, int j, const double* nrm,
                  double overlap, Manifold* out) {
    Vec3 mid;
    _copy3(b.c, mid);
    for (int m = 0; m < 3; ++m) {
        if (m == i) {
            continue;
        }
        const double s = _col_dot(b.R, m, nrm) > 0.0 ? -1.0 : 1.0;
        const Vec3 u = {b.R[m], b.R[3 + m], b.R[6 + m]};
        _along3(mid, s * b.h[m], u, mid);
    }
    const Vec3 ui = {b.R[i], b.R[3 + i], b.R[6 + i]};
    Vec3 a0;
    _along3(mid, -b.h[i], ui, a0);
    Vec3 a1;
    _along3(mid, b.h[i], ui, a1);
    Vec3 on_box;
    Vec3 on_tri;
    _closest_segments(a0, a1, v[j], v[j == 2 ? 0 : j + 1], on_box, on_tri);
    _copy3(on_tri, out->points);
    out->depths[0] = overlap;
    return 1;
}

}  // namespace

int _sphere_triangle(const Sphere& s, const double* v0, const double* v1, const double* v2,
                     double* normal, double* point, double* depth) {
    const double* p = s.c;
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
    for (const auto& end : ends) {
        Vec3 c;
        _closest_on_segment(p, end[0], end[1], c);
        const double d2 = _dist2(p, c);
        if (d2 < best) {
            best = d2;
            _copy3(c, q);
        }
    }
    Vec3 d;
    _sub3(p, q, d);
    const double dist = _length3(d[0], d[1], d[2]);
    if (!(dist < s.r)) {
        return 0;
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

int _box_triangle(const Box& b, const double* v0, const double* v1, const double* v2,
                  Manifold* out) {
    const double* v[3] = {v0, v1, v2};
    TriangleFrame f;
    _triangle_frame(v0, v1, v2, &f);
    double t[3][3];
    for (int j = 0; j < 3; ++j) {
        _sub3(v[j], b.c, t[j]);
    }
    const double size = std::sqrt(f.longest2) + ((b.h[0] + b.h[1]) + b.h[2]);
    const double margin = EDGE_AXIS_MARGIN_RELATIVE * size;

    double best = OVERLAP_CEILING;
    Vec3 best_n = {0.0, 0.0, 0.0};
    int kind = -1;
    int bi = 0;
    int bj = 0;
    double side = 1.0;
    if (f.has_face) {
        const double len = std::sqrt(f.area2);
        const Vec3 n = {f.face[0] / len, f.face[1] / len, f.face[2] / len};
        const double o = _overlap_along(n, b.R, b.h, t, &side);
        if (!(o > 0.0)) {
            return 0;
        }
        if (o < best) {
            best = o;
            _scale3(n, side, best_n);
            kind = kAxisTriangleFace;
        }
    }
    for (int k = 0; k < 3; ++k) {
        const Vec3 u = {b.R[k], b.R[3 + k], b.R[6 + k]};
        const double o = _overlap_along(u, b.R, b.h, t, &side);
        if (!(o > 0.0)) {
            return 0;
        }
        if (o < best || kind < 0) {
            best = o;
            _scale3(u, side, best_n);
            kind = kAxisBoxFace;
            bi = k;
        }
    }
    for (int i = 0; i < 3; ++i) {
        const Vec3 u = {b.R[i], b.R[3 + i], b.R[6 + i]};
        for (int j = 0; j < 3; ++j) {
            Vec3 x;
            _cross3(u, f.e[j], x);
            const double x2 = _dot3(x, x);
            if (!(x2 > BOX_TRIANGLE_PARALLEL_SINE_SQUARED * f.len2[j])) {
                continue;
            }
            const double len = std::sqrt(x2);
            const Vec3 l = {x[0] / len, x[1] / len, x[2] / len};
            const double o = _overlap_along(l, b.R, b.h, t, &side);
            if (!(o > 0.0)) {
                return 0;
            }
            const double bar = kind == kAxisEdgeCross ? best : best - margin;
            if (o < bar) {
                best = o;
                _scale3(l, side, best_n);
                kind = kAxisEdgeCross;
                bi = i;
                bj = j;
            }
        }
    }
    _copy3(best_n, out->normal);
    if (kind == kAxisTriangleFace) {
        return _triangle_face_contact(b, v, f, best_n, best, out);
    }
    if (kind == kAxisBoxFace) {
        return _box_face_contact(b, v, bi, best_n, best, out);
    }
    return _edge_contact(b, v, bi, bj, best_n, best, out);
}

}  // namespace ravo
