// Capsule against one triangle from the exact closest features (see
// capsule_triangle.hpp for the rules).
//
// No allocation, no interpreter object, no errors: plain doubles, evaluated
// in the order written. collide.py holds the twin of every routine here.
#include "capsule_triangle.hpp"

#include <cmath>
#include <limits>

namespace ravo {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The closest pair found so far: the segment's point, the triangle's point,
// their squared distance and, for a face candidate, the distance itself and
// the side of the plane the segment's point lies on.
struct Best {
    double d2;
    double dist;  // the distance of a face candidate, -1 for an edge candidate
    double sp[3];
    double tp[3];
    int feature;
    int side;  // face candidate: +1 above the winding's plane, -1 below
};

// Keeps the candidate when it is strictly closer, so ties go to the earlier.
inline void _offer(Best* best, const double* sp, const double* tp, double d2, double dist,
                   int feature, int side) {
    if (d2 < best->d2) {
        best->d2 = d2;
        best->dist = dist;
        _copy3(sp, best->sp);
        _copy3(tp, best->tp);
        best->feature = feature;
        best->side = side;
    }
}

// x projected onto the segment from a to b (direction d = b - a), into out;
// returns the parameter, exactly 0 or 1 at an end (whose point is then
// copied). The ends are decided on the numerator, before any division.
inline double _project_on_segment(const double* x, const double* a, const double* b,
                                  const double* d, double* out) {
    const double dd = _dot3(d, d);
    Vec3 r;
    _sub3(x, a, r);
    const double num = _dot3(r, d);
    if (!(dd > 0.0) || num <= 0.0) {
        _copy3(a, out);
        return 0.0;
    }
    if (num >= dd) {
        _copy3(b, out);
        return 1.0;
    }
    const double t = num / dd;
    _along3(a, t, d, out);
    return t;
}

// The feature of a point at parameter t along edge k.
inline int _edge_feature(int k, double t) {
    if (t == 0.0) {
        return kFeatureVertex + k;
    }
    if (t == 1.0) {
        return kFeatureVertex + (k + 1) % 3;
    }
    return kFeatureEdge + k;
}

// The segment p-q (direction d) against edge k from a to b (direction e):
// both end points of each projected onto the other, then the interior pair of
// the two lines when it lies inside both. The interior pair comes from cross
// products, whose rounding stays relative to the lengths also when the two
// are nearly parallel.
inline void _segment_edge(const double* p, const double* q, const double* d, const double* a,
                          const double* b, const double* e, int k, Best* best) {
    Vec3 sp;
    Vec3 tp;
    double t = _project_on_segment(p, a, b, e, tp);
    _offer(best, p, tp, _dist2(p, tp), -1.0, _edge_feature(k, t), 1);
    t = _project_on_segment(q, a, b, e, tp);
    _offer(best, q, tp, _dist2(q, tp), -1.0, _edge_feature(k, t), 1);
    // Vertex k comes once, with edge 0 (vertex 0) or as the end of edge k - 1:
    // offered again it would be the same candidate, which never replaces.
    if (k == 0) {
        _project_on_segment(a, p, q, d, sp);
        _offer(best, sp, a, _dist2(sp, a), -1.0, kFeatureVertex + k, 1);
    }
    if (k < 2) {
        _project_on_segment(b, p, q, d, sp);
        _offer(best, sp, b, _dist2(sp, b), -1.0, kFeatureVertex + (k + 1) % 3, 1);
    }

    Vec3 n;
    _cross3(d, e, n);
    const double nn = _dot3(n, n);
    if (nn > 0.0) {
        Vec3 w;
        _sub3(a, p, w);
        Vec3 c;
        _cross3(w, e, c);
        const double sn = _dot3(c, n);
        _cross3(w, d, c);
        const double en = _dot3(c, n);
        // Inside both segments, decided on the numerators.
        if (sn > 0.0 && sn < nn && en > 0.0 && en < nn) {
            _along3(p, sn / nn, d, sp);
            _along3(a, en / nn, e, tp);
            _offer(best, sp, tp, _dist2(sp, tp), -1.0, kFeatureEdge + k, 1);
        }
    }
}

// Whether x projects into the triangle: on the inner side of (or on) all
// three edges, seen along the plane's normal. side[k] is n x e[k], pointing
// into the triangle from edge k, so that (e[k] x (x - v_k)) . n is
// (x - v_k) . side[k]. A NaN answers false.
inline bool _inside(const double* x, const double* const* tri, const double (*side)[3]) {
    for (int k = 0; k < 3; ++k) {
        Vec3 r;
        _sub3(x, tri[k], r);
        if (!(_dot3(r, side[k]) >= 0.0)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int _capsule_triangle_exact(const Capsule& cap, const double* v0, const double* v1,
                            const double* v2, TriangleContact* out) {
    const double r = cap.r;
    if (!(r >= 0.0)) {
        return 0;
    }
    const double* p = cap.p0;
    const double* q = cap.p1;
    const double* tri[3] = {v0, v1, v2};
    Vec3 d;
    _sub3(q, p, d);
    double e[3][3];
    _sub3(v1, v0, e[0]);
    _sub3(v2, v1, e[1]);
    _sub3(v0, v2, e[2]);
    const double len2[3] = {_dot3(e[0], e[0]), _dot3(e[1], e[1]), _dot3(e[2], e[2])};

    // The plane from the two edges at the largest angle (opposite the longest
    // edge), whose cross product rounds least relative to its length.
    int m = 0;
    if (len2[1] > len2[m]) {
        m = 1;
    }
    if (len2[2] > len2[m]) {
        m = 2;
    }
    const int j = (m + 2) % 3;
    const double* o = tri[j];
    Vec3 ea;
    _sub3(tri[(j + 1) % 3], o, ea);
    Vec3 eb;
    _sub3(tri[(j + 2) % 3], o, eb);
    Vec3 n;
    _cross3(ea, eb, n);
    const double nn = _dot3(n, n);
    // Written so that a NaN counts as flat.
    const bool flat = !(nn > FLAT_TRIANGLE_SINE_SQUARED * (len2[j] * len2[(j + 2) % 3]));

    Best best;
    best.d2 = kInf;
    best.dist = -1.0;
    _copy3(p, best.sp);
    _copy3(v0, best.tp);
    best.feature = kFeatureFace;
    best.side = 1;

    // The end points against the face.
    double h[2] = {0.0, 0.0};
    double len_n = 0.0;
    Vec3 un = {0.0, 0.0, 0.0};
    double side[3][3];
    if (!flat) {
        _cross3(n, e[0], side[0]);
        _cross3(n, e[1], side[1]);
        _cross3(n, e[2], side[2]);
        len_n = std::sqrt(nn);
        un[0] = n[0] / len_n;
        un[1] = n[1] / len_n;
        un[2] = n[2] / len_n;
        const double* ends[2] = {p, q};
        for (int i = 0; i < 2; ++i) {
            Vec3 w;
            _sub3(ends[i], o, w);
            h[i] = _dot3(w, n);
            if (_inside(ends[i], tri, side)) {
                const double dist = std::fabs(h[i]) / len_n;
                const double s = h[i] / nn;
                const Vec3 foot = {ends[i][0] - s * n[0], ends[i][1] - s * n[1],
                                   ends[i][2] - s * n[2]};
                _offer(&best, ends[i], foot, dist * dist, dist, kFeatureFace,
                       h[i] < 0.0 ? -1 : 1);
            }
        }
    }

    // The segment against the edges.
    for (int k = 0; k < 3; ++k) {
        _segment_edge(p, q, d, tri[k], tri[(k + 1) % 3], e[k], k, &best);
    }

    // Does the segment cross the plane inside the triangle?
    bool crosses = false;
    Vec3 x = {0.0, 0.0, 0.0};
    if (!flat) {
        const double h0 = h[0];
        const double h1 = h[1];
        if (((h0 <= 0.0 && h1 >= 0.0) || (h0 >= 0.0 && h1 <= 0.0)) && h0 != h1) {
            const double t = h0 / (h0 - h1);
            _along3(p, t, d, x);
            crosses = _inside(x, tri, side);
        }
    }

    if (!crosses && best.d2 != 0.0) {
        const double dist = best.dist >= 0.0 ? best.dist : std::sqrt(best.d2);
        // Exact touching is not contact.
        if (!(dist < r)) {
            return 0;
        }
        if (best.dist >= 0.0) {
            if (best.side < 0) {
                _neg3(un, out->normal);
            } else {
                _copy3(un, out->normal);
            }
        } else {
            out->normal[0] = (best.sp[0] - best.tp[0]) / dist;
            out->normal[1] = (best.sp[1] - best.tp[1]) / dist;
            out->normal[2] = (best.sp[2] - best.tp[2]) / dist;
        }
        _copy3(best.tp, out->point);
        out->depth = r - dist;
        out->feature = best.feature;
        out->pierced = 0;
        if (flat) {
            _copy3(un, out->face_normal);
            out->face_depth = out->depth;
        } else {
            Vec3 rel;
            _sub3(best.sp, o, rel);
            // The side where the larger part of the axis lies, as for a
            // segment meeting the triangle.
            const double height = _dot3(rel, un);
            if (h[0] + h[1] < 0.0) {
                _neg3(un, out->face_normal);
                out->face_depth = r + height;
            } else {
                _copy3(un, out->face_normal);
                out->face_depth = r - height;
            }
        }
        return 1;
    }

    // The segment meets the triangle: least overlap over the face normal and
    // axis x edge k, the projections taken relative to o.
    Vec3 w0;
    _sub3(p, o, w0);
    Vec3 w1;
    _sub3(q, o, w1);
    double least = kInf;
    Vec3 push = {0.0, 0.0, 1.0};
    int feature = kFeatureFace;
    Vec3 face_push = {0.0, 0.0, 0.0};
    double face_least = 0.0;
    for (int a = 0; a < 4; ++a) {
        Vec3 u;
        if (a == 0) {
            if (flat) {
                continue;
            }
            _copy3(un, u);
        } else {
            Vec3 c;
            _cross3(d, e[a - 1], c);
            const double cc = _dot3(c, c);
            if (!(cc > 0.0)) {
                continue;
            }
            const double lc = std::sqrt(cc);
            u[0] = c[0] / lc;
            u[1] = c[1] / lc;
            u[2] = c[2] / lc;
        }
        const double s0 = _dot3(w0, u);
        const double s1 = _dot3(w1, u);
        const double ta = _dot3(ea, u);
        const double tb = _dot3(eb, u);
        const double s_lo = _min2(s0, s1);
        const double s_hi = _max2(s0, s1);
        const double t_lo = _min2(_min2(0.0, ta), tb);
        const double t_hi = _max2(_max2(0.0, ta), tb);
        // Moving the capsule along +u by `up`, or along -u by `down`, parts them.
        const double up = t_hi - s_lo;
        const double down = s_hi - t_lo;
        const int f = a == 0 ? kFeatureFace : kFeatureEdge + (a - 1);
        if (a == 0) {
            if (down < up) {
                _neg3(u, face_push);
                face_least = down;
            } else {
                _copy3(u, face_push);
                face_least = up;
            }
        }
        if (up < least) {
            least = up;
            _copy3(u, push);
            feature = f;
        }
        if (down < least) {
            least = down;
            _neg3(u, push);
            feature = f;
        }
    }
    if (least == kInf) {
        // No usable direction (a point capsule on a degenerate triangle, or
        // NaN): the fixed normal +z and the radius as depth.
        least = 0.0;
    }
    _copy3(crosses ? x : best.tp, out->point);
    _copy3(push, out->normal);
    out->depth = r + least;
    out->feature = feature;
    out->pierced = 1;
    _copy3(face_push, out->face_normal);
    out->face_depth = flat ? out->depth : r + face_least;
    return 1;
}

}  // namespace ravo
