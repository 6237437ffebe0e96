// Capsule against sphere, capsule and oriented box (capsule_pairs.hpp).
//
// The closest points come first, then the sphere routines of sphere.cpp
// decide contact, normal, point and depth on them, so a capsule whose closest
// point is an end point answers exactly as a sphere there. capsule.cpp's
// segment routine is not used: its tolerances are absolute, and the two-point
// decision below needs them relative to the capsules' size.
#include "capsule_pairs.hpp"

#include <cmath>

namespace ravo {

namespace {

// The point at parameter t of segment p0-p1 (d = p1 - p0): the end points
// themselves at t = 0 and t = 1, so that an end cap is exactly its end point.
inline void _point_at(const double* p0, const double* p1, const double* d, double t,
                      double* out) {
    if (t == 0.0) {
        _copy3(p0, out);
    } else if (t == 1.0) {
        _copy3(p1, out);
    } else {
        _along3(p0, t, d, out);
    }
}

// The point of segment p0-p1 closest to x; p0 for a zero-length segment.
// Returns its parameter (0 or 1 at an end, 0 for a zero-length segment).
// Not capsule_triangle.cpp's _project_on_segment: that one decides the ends
// on the numerator, this one on the quotient, and where the quotient rounds
// to 0 or to 1 they give different bits (p1 here, p0 + 1 * d there).
inline double _closest_on_axis(const double* p0, const double* p1, const double* x,
                               double* out) {
    Vec3 d;
    _sub3(p1, p0, d);
    const double aa = _dot3(d, d);
    if (!(aa > 0.0)) {
        _copy3(p0, out);
        return 0.0;
    }
    Vec3 w;
    _sub3(x, p0, w);
    const double wd = _dot3(w, d);
    // The end caps without the division, for a finite aa: wd <= 0 makes
    // t = wd / aa <= 0, and wd >= aa makes it >= 1 (rounding is monotone).
    if (aa < HUGE_VAL && (wd <= 0.0 || wd >= aa)) {
        _copy3(wd <= 0.0 ? p0 : p1, out);
        return wd <= 0.0 ? 0.0 : 1.0;
    }
    // At or past an end, that end point itself (clamped to exactly 0 or 1).
    const double t = _clamp01(wd / aa);
    _point_at(p0, p1, d, t, out);
    return t;
}

// ---- short offsets ------------------------------------------------------------
// Where the closest points are close against the coordinates they come from
// (CAPSULE_SHORT_OFFSET_SQUARED), the offset between them is a difference of
// nearly equal numbers: the rounding of p0 + t d and of the difference itself
// is a few ulps of the coordinates, a large part of a short offset, and it
// turns the normal. There the offset is recomputed from the inputs with
// error-free transformations (no fused multiply-add: the sources are built
// with -ffp-contract=off), which leaves only the parameter t's own rounding, a
// shift along the axis; removing the offset's part along the axis once takes
// that out too.

// s + err = a + b exactly (Knuth's two-sum, for any order of magnitudes).
inline void _two_sum(double a, double b, double* s, double* err) {
    const double sum = a + b;
    const double bv = sum - a;
    *err = (a - (sum - bv)) + (b - bv);
    *s = sum;
}

// hi + lo = a, each with at most 26 significant bits (Veltkamp's split by
// 2^27 + 1), for |a| below about 1e300.
inline void _split(double a, double* hi, double* lo) {
    const double c = 134217729.0 * a;
    const double h = c - (c - a);
    *hi = h;
    *lo = a - h;
}

// p + err = a * b exactly (Dekker's product), barring underflow and overflow.
inline void _two_product(double a, double b, double* p, double* err) {
    const double prod = a * b;
    double ah = 0.0;
    double al = 0.0;
    double bh = 0.0;
    double bl = 0.0;
    _split(a, &ah, &al);
    _split(b, &bh, &bl);
    *err = (((ah * bh - prod) + ah * bl) + al * bh) + al * bl;
    *p = prod;
}

// The offset x - (p0 + t (p1 - p0)) from the point at parameter t of segment
// p0-p1 (d = p1 - p0, rounded, aa = d . d > 0) to x, for 0 < t < 1: the
// differences x - p0 and p1 - p0 and the product t (p1 - p0) each kept as a
// sum of two doubles, summed with their errors and rounded once per
// component; then its part along d removed, w - (w . d / aa) d.
inline void _short_offset(const double* p0, const double* p1, const double* d, double aa,
                          double t, const double* x, double* w) {
    for (int k = 0; k < 3; ++k) {
        double eh = 0.0;
        double el = 0.0;
        _two_sum(x[k], -p0[k], &eh, &el);
        double dh = 0.0;
        double dl = 0.0;
        _two_sum(p1[k], -p0[k], &dh, &dl);
        double th = 0.0;
        double tl = 0.0;
        _two_product(t, dh, &th, &tl);
        double sh = 0.0;
        double sl = 0.0;
        _two_sum(eh, -th, &sh, &sl);
        w[k] = sh + (((sl + el) - tl) - t * dl);
    }
    const double along = _dot3(w, d) / aa;
    w[0] = w[0] - along * d[0];
    w[1] = w[1] - along * d[1];
    w[2] = w[2] - along * d[2];
}

// Whether the offset of squared length ss between two closest points is
// short against the squared size `size` of its operands: then the offset is
// recomputed. Sizes of 1e280 and more (where the split could overflow) and
// NaN keep the rounded offset.
inline bool _short_against(double ss, double size) {
    return (ss < CAPSULE_SHORT_OFFSET_SQUARED * size) & (size < LENGTH_SQUARED_MAX);
}

// _segment_sphere's sphere rule on an offset from q, the point at parameter t
// of segment p0-p1 (d = p1 - p0, aa = d . d), to x that is short against
// `size`: the offset recomputed by _short_offset where _short_against holds
// and t is inside (at an end, the rounded
// offset is one difference of inputs and keeps its digits). Kept out of line, so that the common path
// carries none of its code (inlined, it cost capsule_sphere a tenth).
#if defined(__GNUC__)
__attribute__((noinline))
#endif
int _segment_sphere_short(const double* p0, const double* p1, const double* d, double aa,
                          double t, double size, const double* q, double rs, const double* x,
                          double rx, bool x_is_a, double* normal, double* point,
                          double* depth) {
    if (!(size < LENGTH_SQUARED_MAX && t > 0.0 && t < 1.0)) {
        return x_is_a ? _sphere_sphere_inline(x, rx, q, rs, normal, point, depth)
                      : _sphere_sphere_inline(q, rs, x, rx, normal, point, depth);
    }
    Vec3 w;
    _short_offset(p0, p1, d, aa, t, x, w);
    if (x_is_a) {
        return _sphere_offset_rule(x, rx, rs, -w[0], -w[1], -w[2], normal, point, depth);
    }
    return _sphere_offset_rule(q, rs, rx, w[0], w[1], w[2], normal, point, depth);
}

// The sphere rule between x (radius rx) and its closest point q of segment
// p0-p1 (radius rs). x_is_a: x is body A (the normal from x towards q), else
// the segment is. The offset is the rounded q - x, or, where it is short
// against the axis and q (aa + q . q), recomputed by _short_offset.
inline int _segment_sphere(const double* p0, const double* p1, double rs, const double* x,
                           double rx, bool x_is_a, double* normal, double* point,
                           double* depth) {
    Vec3 q;
    const double t = _closest_on_axis(p0, p1, x, q);
    Vec3 d;
    _sub3(p1, p0, d);
    const double aa = _dot3(d, d);
    const double gx = x[0] - q[0];
    const double gy = x[1] - q[1];
    const double gz = x[2] - q[2];
    // The first half of _short_against; the second, with the end test, in
    // _segment_sphere_short.
    const double size = aa + _dot3(q, q);
    if ((gx * gx + gy * gy) + gz * gz < CAPSULE_SHORT_OFFSET_SQUARED * size) {
        return _segment_sphere_short(p0, p1, d, aa, t, size, q, rs, x, rx, x_is_a, normal,
                                     point, depth);
    }
    if (x_is_a) {
        return _sphere_sphere_inline(x, rx, q, rs, normal, point, depth);
    }
    return _sphere_sphere_inline(q, rs, x, rx, normal, point, depth);
}

// Squared lengths below and above which the length, as _length3 computes it,
// is certainly at most, or above, MIN_DIRECTION_LENGTH (1e-9): 1e-18 within
// 1 %, far beyond the rounding of the sum and of the square root (and below
// 1e-280, where _length3 takes hypot, the length is far below 1e-9 too).
// Local screening bounds, not tolerances: they change no result.
constexpr double SCREEN_DIRECTION_SQUARED_LOW = 0.99e-18;
constexpr double SCREEN_DIRECTION_SQUARED_HIGH = 1.01e-18;

// _length3(x, y, z) > MIN_DIRECTION_LENGTH, from the squared sum where that
// decides (no square root; the sphere rule after it takes its own), else
// from the length itself (NaN included).
inline bool _beyond_direction_length(double x, double y, double z) {
    const double ss = (x * x + y * y) + z * z;
    if (ss > SCREEN_DIRECTION_SQUARED_HIGH) {
        return true;
    }
    if (ss < SCREEN_DIRECTION_SQUARED_LOW) {
        return false;
    }
    return _length3(x, y, z) > MIN_DIRECTION_LENGTH;
}

// ---- capsule against capsule ------------------------------------------------------

// Two points at the ends lo < hi of the overlap along A (parameters of A's
// axis), each answered by the sphere rule against its closest point on B.
// Returns 0 when neither end is in contact (the caller then takes the
// closest pair).
int _parallel_pair(const Capsule& a, const Capsule& b, const double* d1, double lo,
                   double hi, Manifold* out) {
    const double ss[2] = {lo, hi};
    Vec3 nrm[2];
    Vec3 pts[2];
    double dep[2] = {0.0, 0.0};
    int hit[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        Vec3 p;
        _point_at(a.p0, a.p1, d1, ss[i], p);
        hit[i] = _segment_sphere(b.p0, b.p1, b.r, p, a.r, true, nrm[i], pts[i], &dep[i]);
    }
    int n = 0;
    // One normal for the manifold: the deeper point's (the first on a tie).
    const int lead = hit[0] != 0 && (hit[1] == 0 || dep[0] >= dep[1]) ? 0 : 1;
    if (hit[0] == 0 && hit[1] == 0) {
        return 0;
    }
    _copy3(nrm[lead], out->normal);
    for (int i = 0; i < 2; ++i) {
        if (hit[i] != 0) {
            _copy3(pts[i], out->points + 3 * n);
            out->depths[n] = dep[i];
            ++n;
        }
    }
    return n;
}

}  // namespace

int _capsule_sphere(const Capsule& a, const Sphere& b, Manifold* out) {
    return _segment_sphere(a.p0, a.p1, a.r, b.c, b.r, false, out->normal, out->points,
                           out->depths);
}

int _capsule_capsule(const Capsule& a, const Capsule& b, Manifold* out) {
    Vec3 d1;
    _sub3(a.p1, a.p0, d1);
    Vec3 d2;
    _sub3(b.p1, b.p0, d2);
    const double aa = _dot3(d1, d1);
    const double e = _dot3(d2, d2);
    Vec3 p;
    Vec3 q;
    // A zero-length axis is a sphere: its centre against the other segment.
    if (!(aa > 0.0)) {
        return _segment_sphere(b.p0, b.p1, b.r, a.p0, a.r, true, out->normal, out->points,
                               out->depths);
    }
    if (!(e > 0.0)) {
        return _segment_sphere(a.p0, a.p1, a.r, b.p0, b.r, false, out->normal, out->points,
                               out->depths);
    }
    Vec3 r;
    _sub3(a.p0, b.p0, r);
    const double bb = _dot3(d1, d2);
    const double c = _dot3(d1, r);
    const double f = _dot3(d2, r);
    Vec3 cr;
    _cross3(d1, d2, cr);
    const double cross2 = _dot3(cr, cr);
    const bool parallel = cross2 <= CAPSULE_PARALLEL_SINE_SQUARED * (aa * e);
    double s = 0.0;
    if (parallel) {
        // B's end points projected on A's axis, as parameters of A.
        const double u0 = -c / aa;
        const double u1 = (bb - c) / aa;
        const double lo = u0 < u1 ? u0 : u1;
        const double hi = u0 < u1 ? u1 : u0;
        const double lo_in = lo > 0.0 ? lo : 0.0;
        const double hi_in = hi < 1.0 ? hi : 1.0;
        if (lo_in < hi_in) {
            const int n = _parallel_pair(a, b, d1, lo_in, hi_in, out);
            if (n > 0) {
                return n;
            }
        }
        // No overlap: from A's start, the clamping finds the pair.
        double t = (bb * s + f) / e;
        if (t < 0.0) {
            t = 0.0;
            s = _clamp01(-c / aa);
        } else if (t > 1.0) {
            t = 1.0;
            s = _clamp01((bb - c) / aa);
        }
        _point_at(a.p0, a.p1, d1, s, p);
        _point_at(b.p0, b.p1, d2, t, q);
        return _sphere_sphere_inline(p, a.r, q, b.r, out->normal, out->points, out->depths);
    }
    // The lines' closest parameter on A, from the cross product, which keeps
    // its precision for nearly parallel axes; then, clamped, B's parameter
    // closest to that point, clamped, and A's closest to B's end. The
    // quotients at the ends of the parameters are all taken before the
    // choice, so that no division waits on another's result: the same
    // values as one after the other ((bb * s + f) / e at s = 0 and s = 1).
    Vec3 w;
    _neg3(r, w);
    Vec3 wd2;
    _cross3(w, d2, wd2);
    // The clamps test the numerator before the quotient: which way a pair
    // clamps follows the data, so these branches mispredict often, and a
    // test of the numerator is decided a division earlier. For a divisor
    // d > 0 a quotient below 0 has a numerator below 0, and one above 1 a
    // numerator above d (rounding is monotone and 0 and 1 are doubles), so
    // "numerator test and quotient test" is the quotient test itself, bit
    // for bit, NaN included. cross2 > 0 here (or NaN), and e > 0. t's
    // numerator is bb * s + f also where s sits at an end (then it differs
    // from the end quotient's only in the sign of a zero, which neither
    // test sees).
    const double s_num = _dot3(wd2, cr);
    const double s_line = s_num / cross2;
    s = s_num < 0.0 && s_line < 0.0 ? 0.0 : (s_num > cross2 && s_line > 1.0 ? 1.0 : s_line);
    const double t_at_a0 = (bb * 0.0 + f) / e;
    const double t_at_a1 = (bb * 1.0 + f) / e;
    const double s_at_b0 = _clamp01(-c / aa);
    const double s_at_b1 = _clamp01((bb - c) / aa);
    double t = s == 0.0 ? t_at_a0 : (s == 1.0 ? t_at_a1 : (bb * s + f) / e);
    const double t_num = bb * s + f;
    if (t_num < 0.0 && t < 0.0) {
        t = 0.0;
        s = s_at_b0;
    } else if (t_num > e && t > 1.0) {
        t = 1.0;
        s = s_at_b1;
    }
    _point_at(a.p0, a.p1, d1, s, p);
    _point_at(b.p0, b.p1, d2, t, q);
    const double gx = q[0] - p[0];
    const double gy = q[1] - p[1];
    const double gz = q[2] - p[2];
    Vec3 g;
    if (_beyond_direction_length(gx, gy, gz)) {
        const double ss = (gx * gx + gy * gy) + gz * gz;
        const double size = (aa + e) + _dot3(p, p);
        if (!_short_against(ss, size)) {
            return _sphere_sphere_inline(p, a.r, q, b.r, out->normal, out->points,
                                         out->depths);
        }
        // A short offset: recomputed across the axis whose closest point is
        // inside, from the other's end point. With both inside, it is along
        // d1 x d2, and the normal is taken across the axes below, turned by
        // the rounded offset, where that is the closer direction: d1 x d2 is
        // off by about an ulp over the sine of the angle between the axes,
        // the rounded offset by ulps of the size over its length, so the
        // cross product is taken where its squared sine, cross2 / (aa e),
        // exceeds the offset's squared share of the size, ss / size.
        const bool s_in = s > 0.0 && s < 1.0;
        const bool t_in = t > 0.0 && t < 1.0;
        if ((!s_in && !t_in) || (s_in && t_in && !(cross2 * size > ss * (aa * e)))) {
            return _sphere_sphere_inline(p, a.r, q, b.r, out->normal, out->points,
                                         out->depths);
        }
        if (!t_in) {
            Vec3 w;
            _short_offset(a.p0, a.p1, d1, aa, s, q, w);
            return _sphere_offset_rule(p, a.r, b.r, w[0], w[1], w[2], out->normal,
                                       out->points, out->depths);
        }
        if (!s_in) {
            Vec3 w;
            _short_offset(b.p0, b.p1, d2, e, t, p, w);
            return _sphere_offset_rule(p, a.r, b.r, -w[0], -w[1], -w[2], out->normal,
                                       out->points, out->depths);
        }
        g[0] = gx;
        g[1] = gy;
        g[2] = gz;
    } else {
        // The axes cross: the normal is across both, turned from A's middle
        // towards B's; the rest is the sphere rule.
        g[0] = (b.p0[0] + b.p1[0]) - (a.p0[0] + a.p1[0]);
        g[1] = (b.p0[1] + b.p1[1]) - (a.p0[1] + a.p1[1]);
        g[2] = (b.p0[2] + b.p1[2]) - (a.p0[2] + a.p1[2]);
    }
    const double dist = _length3(gx, gy, gz);
    const double rsum = a.r + b.r;
    if (dist >= rsum) {
        return 0;
    }
    const double len = _length3(cr[0], cr[1], cr[2]);
    Vec3 n = {cr[0] / len, cr[1] / len, cr[2] / len};
    if (_dot3(g, n) < 0.0) {
        _neg3(n, n);
    }
    const double depth = rsum - dist;
    const double fa = a.r - 0.5 * depth;
    _copy3(n, out->normal);
    out->points[0] = n[0] * fa + p[0];
    out->points[1] = n[1] * fa + p[1];
    out->points[2] = n[2] * fa + p[2];
    out->depths[0] = depth;
    return 1;
}

// ---- capsule against box ---------------------------------------------------------

namespace {

// ---- early miss screening (native only) ---------------------------------------
// A test that lets _capsule_box return "no contact" before the closest point.
// It fires only where the full computation certainly answers "no contact"
// too, with a margin far wider than any rounding, so no result changes;
// collide.py has no such step and gives the same bits.
//
// _capsule_box decides every contact, before anything else, by the box-frame
// distance from the segment point at its closest parameter t (in [0, 1]) to
// the box: above the radius, no contact; at most MIN_DIRECTION_LENGTH, the
// segment meets the box. That point's coordinate k lies within a few ulps of
// |l0[k]| + |l1[k]| of the box-frame segment l0-l1, and the distance is at
// least its excess over the face plane k (for h[k] >= 0), less a few ulps.
// So the whole segment beyond a face plane by more than the radius and
// MIN_DIRECTION_LENGTH, plus SCREEN_GAP_RELATIVE times the sum of the
// magnitudes of the coordinates, half-extents and radius (a bound far above
// those ulps), is a miss. SCREEN_GAP_RELATIVE is in capsule_pairs.hpp: the
// AVX2 lanes screen with it too.

// Whether the box-frame segment l0-l1 lies wholly beyond one face plane of the
// box of half-extents h by the reach above. From twice the least |coordinate|
// k of the two ends where they have one sign, |l0 + l1| - |l1 - l0| (at most 0
// otherwise), so that no end point is compared with the other (a branch that
// mispredicts on mixed pairs). The sum of magnitudes over all three axes
// keeps a NaN or an infinity of any input, and either one makes the test false
// (the full computation has its own answer for them).
inline bool _beyond_a_face(const double* l0, const double* l1, const double* h, double r) {
    double size = std::fabs(r);
    for (int k = 0; k < 3; ++k) {
        size += (std::fabs(l0[k]) + std::fabs(l1[k])) + std::fabs(h[k]);
    }
    const double reach = _max2(MIN_DIRECTION_LENGTH, r) + SCREEN_GAP_RELATIVE * size;
    bool beyond = false;
    for (int k = 0; k < 3; ++k) {
        const double twice_least = std::fabs(l0[k] + l1[k]) - std::fabs(l1[k] - l0[k]);
        beyond = beyond | ((h[k] >= 0.0) & (twice_least > 2.0 * (h[k] + reach)));
    }
    return beyond;
}

// Half the slope at t of the squared distance from l0 + t dl to the box of
// half-extents h (box frame): sum over the axes of dl times the excess.
inline double _slope(const double* l0, const double* dl, const double* h, double t) {
    double g[3];
    for (int k = 0; k < 3; ++k) {
        const double x = l0[k] + t * dl[k];
        double ex = 0.0;
        if (x > h[k]) {
            ex = x - h[k];
        } else if (x < -h[k]) {
            ex = x + h[k];
        }
        g[k] = dl[k] * ex;
    }
    return (g[0] + g[1]) + g[2];
}

// The parameter in [0, 1] of the segment point closest to the box (box
// frame). The squared distance is convex and piecewise quadratic in t, with
// breaks where a coordinate crosses a face plane: the breaks narrow the
// interval holding the zero of the slope, on which the set of axes beyond the
// box is fixed and the slope is linear.
inline double _closest_param(const double* l0, const double* dl, const double* h) {
    if (!(_slope(l0, dl, h, 0.0) < 0.0)) {
        return 0.0;
    }
    if (!(_slope(l0, dl, h, 1.0) > 0.0)) {
        return 1.0;
    }
    double lo = 0.0;
    double hi = 1.0;
    for (int k = 0; k < 3; ++k) {
        if (dl[k] == 0.0) {
            continue;
        }
        const double bounds[2] = {-h[k], h[k]};
        for (double bound : bounds) {
            const double u = (bound - l0[k]) / dl[k];
            if (u > lo && u < hi) {
                const double g = _slope(l0, dl, h, u);
                if (g < 0.0) {
                    lo = u;
                } else if (g > 0.0) {
                    hi = u;
                } else {
                    return u;
                }
            }
        }
    }
    const double mid = 0.5 * (lo + hi);
    double num[3];
    double den[3];
    for (int k = 0; k < 3; ++k) {
        const double x = l0[k] + mid * dl[k];
        num[k] = 0.0;
        den[k] = 0.0;
        if (x > h[k]) {
            num[k] = dl[k] * (h[k] - l0[k]);
            den[k] = dl[k] * dl[k];
        } else if (x < -h[k]) {
            num[k] = dl[k] * (-h[k] - l0[k]);
            den[k] = dl[k] * dl[k];
        }
    }
    const double dsum = (den[0] + den[1]) + den[2];
    if (!(dsum > 0.0)) {
        return mid;  // the segment runs inside the box here
    }
    const double t = ((num[0] + num[1]) + num[2]) / dsum;
    if (t < lo) {
        return lo;
    }
    if (t > hi) {
        return hi;
    }
    return t;
}

// A box-frame point into the world: c + R bl, summed as _sphere_box does.
inline void _box_to_world(const Box& b, const double* bl, double* out) {
    const double* R = b.R;
    out[0] = ((b.c[0] + R[0] * bl[0]) + R[1] * bl[1]) + R[2] * bl[2];
    out[1] = ((b.c[1] + R[3] * bl[0]) + R[4] * bl[1]) + R[5] * bl[2];
    out[2] = ((b.c[2] + R[6] * bl[0]) + R[7] * bl[1]) + R[8] * bl[2];
}

// The world normal from the capsule towards the box for the box-frame
// direction nl out of the box, as _sphere_box writes it.
inline void _face_normal(const Box& b, const double* nl, double* out) {
    const double* R = b.R;
    out[0] = -((R[0] * nl[0] + R[1] * nl[1]) + R[2] * nl[2]);
    out[1] = -((R[3] * nl[0] + R[4] * nl[1]) + R[5] * nl[2]);
    out[2] = -((R[6] * nl[0] + R[7] * nl[1]) + R[8] * nl[2]);
}

// Whether two box points are one spot: closer than CAPSULE_SAME_SPOT_SQUARED
// relative to the squared length of the axis (direction dl).
inline bool _same_spot(const double* q0, const double* q1, const double* dl) {
    return _dist2(q0, q1) <= CAPSULE_SAME_SPOT_SQUARED * _dot3(dl, dl);
}

// The ends ts[0] and ts[1] of a clip of the segment l0-l1 (box frame,
// dl = l1 - l0), each against the box. Out: bl[i], the end's closest box
// point; dep[i], the radius r less the distance to it; keep[i], whether that
// distance is within r. Of two kept ends over one spot of the box (an axis
// standing on a face, or a clip of next to no length) only the deeper stays.
inline void _ends_on_box(double r, const Box& b, const double* l0, const double* l1,
                         const double* dl, const double* ts, Vec3* bl, double* dep,
                         bool* keep) {
    for (int i = 0; i < 2; ++i) {
        Vec3 lu;
        _point_at(l0, l1, dl, ts[i], lu);
        bl[i][0] = _clamp_half(lu[0], b.h[0]);
        bl[i][1] = _clamp_half(lu[1], b.h[1]);
        bl[i][2] = _clamp_half(lu[2], b.h[2]);
        const double du = _length3(lu[0] - bl[i][0], lu[1] - bl[i][1], lu[2] - bl[i][2]);
        keep[i] = du <= r;
        dep[i] = r - du;
    }
    if (keep[0] && keep[1] && _same_spot(bl[0], bl[1], dl)) {
        keep[dep[0] >= dep[1] ? 1 : 0] = false;
    }
}

// The kept ones of the first `ends` box points bl (box frame) with their
// depths dep, in order, into out's points (in the world) and depths; returns
// their count.
inline int _emit_kept(const Box& b, const Vec3* bl, const double* dep, const bool* keep,
                      int ends, Manifold* out) {
    int n = 0;
    for (int i = 0; i < ends; ++i) {
        if (keep[i]) {
            _box_to_world(b, bl[i], out->points + 3 * n);
            out->depths[n] = dep[i];
            ++n;
        }
    }
    return n;
}

// The capsule lying on face `axis` (side sg): the segment clipped to the face
// (widened across by the closest offset's small part there), a point at each
// end of the clip with its own depth. Returns 0 when the clip is empty or no
// end is within the radius (the caller then takes the closest point).
int _lying_on_face(const Capsule& a, const Box& b, const double* l0, const double* l1,
                   const double* dl, const double* v, int axis, double sg,
                   Manifold* out) {
    double ta = 0.0;
    double tb = 1.0;
    for (int j = 0; j < 3; ++j) {
        if (j == axis || dl[j] == 0.0) {
            continue;
        }
        const double lim = b.h[j] + std::fabs(v[j]);
        double u1 = (-lim - l0[j]) / dl[j];
        double u2 = (lim - l0[j]) / dl[j];
        if (u1 > u2) {
            const double tmp = u1;
            u1 = u2;
            u2 = tmp;
        }
        if (u1 > ta) {
            ta = u1;
        }
        if (u2 < tb) {
            tb = u2;
        }
    }
    if (!(ta < tb)) {
        return 0;
    }
    const double ts[2] = {ta, tb};
    Vec3 bl[2];
    double dep[2] = {0.0, 0.0};
    bool keep[2] = {false, false};
    _ends_on_box(a.r, b, l0, l1, dl, ts, bl, dep, keep);
    if (!keep[0] && !keep[1]) {
        return 0;
    }
    Vec3 nl = {0.0, 0.0, 0.0};
    nl[axis] = sg;
    _face_normal(b, nl, out->normal);
    return _emit_kept(b, bl, dep, keep, 2, out);
}

// An edge of the box (along axis k) in the capsule's side: en is the
// box-frame normal from the capsule towards the box. The point: on the box
// edge facing the capsule, at the edge line's closest approach to the axis
// line (clamped to the edge); one point, depth `depth`.
int _edge_in_capsule(const Box& b, const double* l0, const double* dl, int k,
                     const double* en, double depth, Manifold* out) {
    Vec3 e0;
    for (int j = 0; j < 3; ++j) {
        e0[j] = en[j] > 0.0 ? -b.h[j] : b.h[j];
    }
    e0[k] = -b.h[k];
    Vec3 w;
    _sub3(l0, e0, w);
    const double aa = _dot3(dl, dl);
    const double bb = dl[k];
    const double d = _dot3(dl, w);
    const double denom = aa - bb * bb;
    double t = (aa * w[k] - bb * d) / denom;
    const double span = 2.0 * b.h[k];
    if (!(t > 0.0)) {
        t = 0.0;
    } else if (t > span) {
        t = span;
    }
    Vec3 bl;
    _copy3(e0, bl);
    bl[k] = e0[k] + t;
    // World normal as the box frame's direction, from the capsule to the box.
    const double* R = b.R;
    out->normal[0] = (R[0] * en[0] + R[1] * en[1]) + R[2] * en[2];
    out->normal[1] = (R[3] * en[0] + R[4] * en[1]) + R[5] * en[2];
    out->normal[2] = (R[6] * en[0] + R[7] * en[1]) + R[8] * en[2];
    _box_to_world(b, bl, out->points);
    out->depths[0] = depth;
    return 1;
}

// The capsule along a box edge (its axis parallel to box axis e, the closest
// offset v, of length dist, off every face normal): the segment clipped to
// the edge's extent along e (widened by v's part along e), a point at each
// end of the clip with its own depth, on the box; the normal is v's. Returns
// 0 when the clip is empty or no end is within the radius.
int _along_edge(const Capsule& a, const Box& b, const double* l0, const double* l1,
                const double* dl, const double* v, double dist, int e, Manifold* out) {
    const double lim = b.h[e] + std::fabs(v[e]);
    double ta = (-lim - l0[e]) / dl[e];
    double tb = (lim - l0[e]) / dl[e];
    if (ta > tb) {
        const double tmp = ta;
        ta = tb;
        tb = tmp;
    }
    if (ta < 0.0) {
        ta = 0.0;
    }
    if (tb > 1.0) {
        tb = 1.0;
    }
    if (!(ta < tb)) {
        return 0;
    }
    const double ts[2] = {ta, tb};
    Vec3 bl[2];
    double dep[2] = {0.0, 0.0};
    bool keep[2] = {false, false};
    _ends_on_box(a.r, b, l0, l1, dl, ts, bl, dep, keep);
    if (!keep[0] && !keep[1]) {
        return 0;
    }
    const Vec3 nl = {v[0] / dist, v[1] / dist, v[2] / dist};
    _face_normal(b, nl, out->normal);
    return _emit_kept(b, bl, dep, keep, 2, out);
}

// The segment meets the box: out along the axis of least overlap of the
// whole capsule, over the three face normals (ties keep the lower axis and
// the + side, as _sphere_box does) and the axis crossed with the three edge
// directions (only when strictly less, and not along a face normal within
// CAPSULE_PARALLEL_SINE_SQUARED). For a face the points are the segment clipped
// across that face's normal to the face, each end of the clip moved onto the
// face with its own overlap along the normal, those of depth 0 or more.
int _segment_in_box(const Capsule& a, const Box& b, const double* l0, const double* l1,
                    const double* dl, Manifold* out) {
    int axis = 0;
    double sg = 1.0;
    double best = OVERLAP_CEILING;
    bool first = true;
    for (int k = 0; k < 3; ++k) {
        const double lo = l0[k] < l1[k] ? l0[k] : l1[k];
        const double hi = l0[k] < l1[k] ? l1[k] : l0[k];
        const double plus = a.r + (b.h[k] - lo);
        const double minus = a.r + (b.h[k] + hi);
        if (first || plus < best) {
            axis = k;
            sg = 1.0;
            best = plus;
            first = false;
        }
        if (minus < best) {
            axis = k;
            sg = -1.0;
            best = minus;
        }
    }
    // The axis crossed with each box edge direction: an edge of the box
    // against the capsule's side. Taken only when strictly less than every
    // face (and an earlier edge); skipped for an axis along that edge, and
    // for a cross product along a face normal (that face's axis already).
    const double dd = _dot3(dl, dl);
    // For the edges' screen below: a bound on the magnitudes of the overlaps
    // (NaN or infinite with any input, which switches the screen off).
    double size = std::fabs(a.r) + std::fabs(best);
    for (int k = 0; k < 3; ++k) {
        size += std::fabs(l0[k]) + std::fabs(b.h[k]);
    }
    const double margin = SCREEN_GAP_RELATIVE * size;
    int edge = -1;
    Vec3 en = {0.0, 0.0, 0.0};
    for (int k = 0; k < 3; ++k) {
        Vec3 ek = {0.0, 0.0, 0.0};
        ek[k] = 1.0;
        Vec3 u;
        _cross3(dl, ek, u);
        const double uu = _dot3(u, u);
        if (!(uu > CAPSULE_PARALLEL_SINE_SQUARED * dd)) {
            continue;
        }
        const double ul = std::sqrt(uu);
        // Native screen: the overlap along the unnormalised u is ul times the
        // one below within a few ulps of `size`; one clearly above ul times
        // the best so far cannot take its place, and needs no division.
        const double sc_ul = _dot3(l0, u);
        const double rb_ul = (b.h[0] * std::fabs(u[0]) + b.h[1] * std::fabs(u[1])) +
                             b.h[2] * std::fabs(u[2]);
        const double r_ul = a.r * ul;
        const double up_ul = (sc_ul + r_ul) + rb_ul;
        const double down_ul = rb_ul - (sc_ul - r_ul);
        if (_min2(down_ul, up_ul) > (best + margin) * ul) {
            continue;
        }
        u[0] = u[0] / ul;
        u[1] = u[1] / ul;
        u[2] = u[2] / ul;
        // Along a face normal already (u has no part along axis k itself).
        const int m1 = k == 0 ? 1 : 0;
        const int m2 = k == 2 ? 1 : 2;
        const double small = std::fabs(u[m1]) < std::fabs(u[m2]) ? u[m1] : u[m2];
        if (small * small <= CAPSULE_PARALLEL_SINE_SQUARED) {
            continue;
        }
        const double sc = _dot3(l0, u);
        const double rb = (b.h[0] * std::fabs(u[0]) + b.h[1] * std::fabs(u[1])) +
                          b.h[2] * std::fabs(u[2]);
        const double up = (sc + a.r) + rb;    // the box on the + side of u
        const double down = rb - (sc - a.r);  // the box on the - side
        const double o = up < down ? up : down;
        if (o < best) {
            best = o;
            edge = k;
            if (up < down) {
                _copy3(u, en);
            } else {
                _neg3(u, en);
            }
        }
    }
    if (edge >= 0) {
        return _edge_in_capsule(b, l0, dl, edge, en, best, out);
    }
    double ta = 0.0;
    double tb = 1.0;
    for (int j = 0; j < 3; ++j) {
        if (j == axis || dl[j] == 0.0) {
            continue;
        }
        double u1 = (-b.h[j] - l0[j]) / dl[j];
        double u2 = (b.h[j] - l0[j]) / dl[j];
        if (u1 > u2) {
            const double tmp = u1;
            u1 = u2;
            u2 = tmp;
        }
        if (u1 > ta) {
            ta = u1;
        }
        if (u2 < tb) {
            tb = u2;
        }
    }
    Vec3 nl = {0.0, 0.0, 0.0};
    nl[axis] = sg;
    _face_normal(b, nl, out->normal);
    const double ts[2] = {ta, tb};
    const int ends = ta < tb ? 2 : 1;
    Vec3 bl[2];
    double dep[2] = {0.0, 0.0};
    bool keep[2] = {false, false};
    for (int i = 0; i < ends; ++i) {
        Vec3 lu;
        _point_at(l0, l1, dl, ts[i], lu);
        dep[i] = a.r + (b.h[axis] - sg * lu[axis]);
        // The last end is kept when nothing before it was: a contact always
        // has a point.
        keep[i] = dep[i] >= 0.0 || (i == ends - 1 && (i == 0 || !keep[0]));
        bl[i][0] = _clamp_half(lu[0], b.h[0]);
        bl[i][1] = _clamp_half(lu[1], b.h[1]);
        bl[i][2] = _clamp_half(lu[2], b.h[2]);
        bl[i][axis] = sg * b.h[axis];
    }
    if (keep[0] && keep[1] && _same_spot(bl[0], bl[1], dl)) {
        keep[dep[0] >= dep[1] ? 1 : 0] = false;
    }
    return _emit_kept(b, bl, dep, keep, ends, out);
}

// The rest of _capsule_box from the closest point of the axis on (see
// _capsule_box_from_closest in capsule_pairs.hpp); inline, so that
// _capsule_box keeps it in its own body.
inline int _from_closest(const Capsule& a, const Box& b, const double* l0, const double* l1,
                         const double* dl, double t, const double* v, double dist,
                         Manifold* out) {
    if (!(dist > MIN_DIRECTION_LENGTH)) {
        return _segment_in_box(a, b, l0, l1, dl, out);
    }
    if (dist > a.r) {
        return 0;
    }
    // The face the offset leaves by: its largest component (the lower axis on
    // a tie).
    int axis = 0;
    double big = std::fabs(v[0]);
    if (std::fabs(v[1]) > big) {
        axis = 1;
        big = std::fabs(v[1]);
    }
    if (std::fabs(v[2]) > big) {
        axis = 2;
        big = std::fabs(v[2]);
    }
    const int j1 = axis == 0 ? 1 : 0;
    const int j2 = axis == 2 ? 1 : 2;
    const double across = v[j1] * v[j1] + v[j2] * v[j2];
    if (across <= CAPSULE_FACE_SINE_SQUARED * (v[axis] * v[axis])) {
        const int n = _lying_on_face(a, b, l0, l1, dl, v, axis, v[axis] > 0.0 ? 1.0 : -1.0,
                                     out);
        if (n > 0) {
            return n;
        }
    } else {
        // Off a face: the axis parallel to a box edge direction (the box axis
        // it runs most along) lies along that edge.
        int e = 0;
        if (std::fabs(dl[1]) > std::fabs(dl[e])) {
            e = 1;
        }
        if (std::fabs(dl[2]) > std::fabs(dl[e])) {
            e = 2;
        }
        const int e1 = e == 0 ? 1 : 0;
        const int e2 = e == 2 ? 1 : 2;
        const double off = dl[e1] * dl[e1] + dl[e2] * dl[e2];
        if (off <= CAPSULE_PARALLEL_SINE_SQUARED * _dot3(dl, dl)) {
            const int n = _along_edge(a, b, l0, l1, dl, v, dist, e, out);
            if (n > 0) {
                return n;
            }
        }
    }
    Vec3 d;
    _sub3(a.p1, a.p0, d);
    Vec3 p;
    _point_at(a.p0, a.p1, d, t, p);
    return _sphere_box(p, a.r, b.c, b.R, b.h, out->normal, out->points, out->depths);
}

}  // namespace

int _capsule_box(const Capsule& a, const Box& b, Manifold* out) {
    Vec3 d;
    _sub3(a.p1, a.p0, d);
    // A zero-length axis is a sphere.
    if (!(_dot3(d, d) > 0.0)) {
        return _sphere_box(a.p0, a.r, b.c, b.R, b.h, out->normal, out->points,
                           out->depths);
    }
    Vec3 s0;
    _sub3(a.p0, b.c, s0);
    Vec3 s1;
    _sub3(a.p1, b.c, s1);
    const Vec3 l0 = {_col_dot(b.R, 0, s0), _col_dot(b.R, 1, s0), _col_dot(b.R, 2, s0)};
    const Vec3 l1 = {_col_dot(b.R, 0, s1), _col_dot(b.R, 1, s1), _col_dot(b.R, 2, s1)};
    if (_beyond_a_face(l0, l1, b.h, a.r)) {
        return 0;
    }
    Vec3 dl;
    _sub3(l1, l0, dl);
    const double t = _closest_param(l0, dl, b.h);
    Vec3 lt;
    _point_at(l0, l1, dl, t, lt);
    const Vec3 v = {lt[0] - _clamp_half(lt[0], b.h[0]), lt[1] - _clamp_half(lt[1], b.h[1]),
                    lt[2] - _clamp_half(lt[2], b.h[2])};
    const double dist = _length3(v[0], v[1], v[2]);
    return _from_closest(a, b, l0, l1, dl, t, v, dist, out);
}

int _capsule_box_from_closest(const Capsule& a, const Box& b, const double* l0,
                              const double* l1, const double* dl, double t, const double* v,
                              double dist, Manifold* out) {
    return _from_closest(a, b, l0, l1, dl, t, v, dist, out);
}

}  // namespace ravo
