// _capsule_capsule and the first part of _capsule_box
// (src/native/geometry/capsule_pairs.cpp) for four pairs at a time in AVX2
// lanes, one pair per lane.
//
// This file alone is compiled with -mavx2 (meson.build), and is only entered
// once the processor is known to have AVX2 (capsule_lanes.cpp). It still
// forbids contraction and does not enable FMA, so every lane rounds each
// product and each sum as the scalar routine does; vector square roots and
// divisions are correctly rounded as the scalar ones are. Nothing here calls
// an inline function of a shared header: a copy compiled with AVX2 could be
// the one the linker keeps for the whole program.
//
// The lanes follow the scalar routine's path for axes of positive length:
// the closest points of the segments with their clamps and the sphere rule
// on them; for parallel axes (CAPSULE_PARALLEL_SINE_SQUARED) the two ends of
// the overlap, each against its closest point on B, or the clamps from A's
// start when neither touches or there is no overlap (that part only when a
// lane of the four has a parallel overlap). Each branch of the scalar code
// becomes a choice by mask between values computed on both sides, so that no
// lane waits on a mispredicted branch. A lane whose pair leaves that path is
// computed again by the scalar routine itself:
//   - an input of magnitude 2^100 or more, NaN or infinite;
//   - an axis of zero length;
//   - centres of a sphere rule at most SCREEN_SQUARED apart (the crossing
//     normal, the scalar routine's own screen of the distance, or the sphere
//     rule's fixed normal);
//   - a squared distance the scalar length takes by hypot;
//   - closest points whose offset is short against the size of the inputs
//     (CAPSULE_SHORT_OFFSET_SQUARED), which the scalar routine recomputes.
// Below 2^100 no product or sum of the path overflows to a NaN (inf appears
// only in quotients that the clamps then replace), so a lane's values are
// the scalar ones bit for bit.
//
// For capsule against box the lanes take _capsule_box up to the closest point
// of the axis, for up to sixteen pairs a call: the ends in the box frame and
// the miss screen; for the pairs past the screen, gathered four to a vector,
// the end test of the closest parameter; for those whose answer is not an
// end, gathered again, the rest of it (all six breaks of the slope computed,
// every narrowing of the interval a choice by mask); then the offset from the
// box and its length. Gathering the pairs that go on keeps the lanes full
// where the scalar routine would have returned early. These are the scalar
// operations in the scalar order, so a lane holds the scalar values for any
// finite input, overflow included; a pair past the screen and within the
// radius then goes on in the scalar _capsule_box_from_closest. A pair with a
// NaN or infinite input (or finite inputs whose screen sum overflows), or an
// axis of zero length, goes to _capsule_box whole.
#include <immintrin.h>

#include <cmath>

#include "capsule_lanes.hpp"
#include "capsule_lanes_impl.hpp"
#include "capsule_pairs.hpp"
#include "geometry.hpp"

namespace ravo {
namespace lanes {

namespace {

// Inputs below this magnitude stay on the lanes.
constexpr double INPUT_MAGNITUDE_MAX = 0x1p100;

// The scalar routine's bound above which the closest points are certainly
// more than MIN_DIRECTION_LENGTH apart (SCREEN_DIRECTION_SQUARED_HIGH of
// capsule_pairs.cpp): at or below it the scalar routine decides.
constexpr double SCREEN_SQUARED = 1.01e-18;

inline __m256d _v(double a) { return _mm256_set1_pd(a); }
inline __m256d _add(__m256d a, __m256d b) { return _mm256_add_pd(a, b); }
inline __m256d _sub(__m256d a, __m256d b) { return _mm256_sub_pd(a, b); }
inline __m256d _mul(__m256d a, __m256d b) { return _mm256_mul_pd(a, b); }
inline __m256d _div(__m256d a, __m256d b) { return _mm256_div_pd(a, b); }
inline __m256d _and(__m256d a, __m256d b) { return _mm256_and_pd(a, b); }
inline __m256d _andnot(__m256d a, __m256d b) { return _mm256_andnot_pd(a, b); }
// The sign flipped, as the scalar negation does.
inline __m256d _neg(__m256d a) { return _mm256_xor_pd(_mm256_set1_pd(-0.0), a); }
inline __m256d _abs(__m256d a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
inline __m256d _lt(__m256d a, __m256d b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
inline __m256d _gt(__m256d a, __m256d b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
inline __m256d _le(__m256d a, __m256d b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
inline __m256d _ge(__m256d a, __m256d b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
inline __m256d _eq(__m256d a, __m256d b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
// mask ? yes : no, per lane.
inline __m256d _pick(__m256d mask, __m256d yes, __m256d no) {
    return _mm256_blendv_pd(no, yes, mask);
}

struct V3 {
    __m256d x, y, z;
};

inline V3 _sub3v(const V3& a, const V3& b) {
    return {_sub(a.x, b.x), _sub(a.y, b.y), _sub(a.z, b.z)};
}

// (a.x b.x + a.y b.y) + a.z b.z, as the scalar dot product.
inline __m256d _dot3v(const V3& a, const V3& b) {
    return _add(_add(_mul(a.x, b.x), _mul(a.y, b.y)), _mul(a.z, b.z));
}

// a x b, each component a difference of two products, as the scalar one.
inline V3 _cross3v(const V3& a, const V3& b) {
    return {_sub(_mul(a.y, b.z), _mul(a.z, b.y)), _sub(_mul(a.z, b.x), _mul(a.x, b.z)),
            _sub(_mul(a.x, b.y), _mul(a.y, b.x))};
}

// The scalar clamp to [0, 1]: below 0 gives 0, above 1 gives 1.
inline __m256d _clamp01v(__m256d x) {
    const __m256d zero = _mm256_setzero_pd();
    return _pick(_lt(x, zero), zero, _pick(_gt(x, _v(1.0)), _v(1.0), x));
}

// The scalar point at parameter t: p0 itself at t == 0, p1 at t == 1, else
// p0 + t d.
inline V3 _point_at_v(const V3& p0, const V3& p1, const V3& d, __m256d t) {
    const __m256d at0 = _eq(t, _mm256_setzero_pd());
    const __m256d at1 = _eq(t, _v(1.0));
    const auto one = [&](__m256d a, __m256d b, __m256d dk) {
        return _pick(at0, a, _pick(at1, b, _add(a, _mul(t, dk))));
    };
    return {one(p0.x, p1.x, d.x), one(p0.y, p1.y, d.y), one(p0.z, p1.z, d.z)};
}

// Component k of the point pointer `of(lane)` for the four lanes.
template <typename Of>
inline __m256d _gather(Of of, int k) {
    return _mm256_set_pd(of(3)[k], of(2)[k], of(1)[k], of(0)[k]);
}

// Every input of the lane below INPUT_MAGNITUDE_MAX (false for NaN).
inline __m256d _bounded(const V3& v, __m256d acc) {
    const __m256d lim = _v(INPUT_MAGNITUDE_MAX);
    return _and(acc, _and(_and(_lt(_abs(v.x), lim), _lt(_abs(v.y), lim)), _lt(_abs(v.z), lim)));
}

// The sphere rule of _sphere_sphere on centres p (radius ra) and q (radius
// rb), for lanes whose centres are more than SCREEN_SQUARED apart
// (otherwise `ok` is false there): hit where the distance is below ra + rb,
// the normal from p to q, the point in the middle of the overlap, the depth.
struct Rule {
    V3 q;        // B's centre
    __m256d ss;  // the squared distance of the centres
    __m256d ok, hit;
    V3 n, point;
    __m256d depth;
};

inline Rule _sphere_rule(const V3& p, __m256d ra, const V3& q, __m256d rb) {
    const V3 g = _sub3v(q, p);
    const __m256d ss = _dot3v(g, g);
    Rule out;
    out.q = q;
    out.ss = ss;
    out.ok = _and(_gt(ss, _v(SCREEN_SQUARED)), _lt(ss, _v(LENGTH_SQUARED_MAX)));
    const __m256d dist = _mm256_sqrt_pd(ss);
    const __m256d rsum = _add(ra, rb);
    out.hit = _mm256_andnot_pd(_ge(dist, rsum), out.ok);
    out.n = {_div(g.x, dist), _div(g.y, dist), _div(g.z, dist)};
    out.depth = _sub(rsum, dist);
    const __m256d fa = _sub(ra, _mul(_v(0.5), out.depth));
    out.point = {_add(_mul(out.n.x, fa), p.x), _add(_mul(out.n.y, fa), p.y),
                 _add(_mul(out.n.z, fa), p.z)};
    return out;
}

// The sphere rule on p against its closest point of segment b0-b1 (d2 = b1 -
// b0, e = d2 . d2 > 0 and finite): an end point where the projection's
// numerator reaches it, else the point at the clamped quotient, as the
// scalar closest point on an axis.
inline Rule _sphere_rule_on_b(const V3& p, __m256d ra, const V3& b0, const V3& b1, const V3& d2,
                              __m256d e, __m256d rb) {
    const __m256d wd = _dot3v(_sub3v(p, b0), d2);
    const __m256d at0 = _le(wd, _mm256_setzero_pd());
    const __m256d at1 = _andnot(at0, _ge(wd, e));
    const V3 inner = _point_at_v(b0, b1, d2, _clamp01v(_div(wd, e)));
    const V3 q = {_pick(at0, b0.x, _pick(at1, b1.x, inner.x)),
                  _pick(at0, b0.y, _pick(at1, b1.y, inner.y)),
                  _pick(at0, b0.z, _pick(at1, b1.z, inner.z))};
    return _sphere_rule(p, ra, q, rb);
}

// Four consecutive rows of three doubles from p (x0 y0 z0 x1 ... z3), as x,
// y and z vectors: the same values as _gather, in fewer moves.
inline V3 _rows4(const double* p) {
    const auto two = [p](int lo, int hi) {
        return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p + lo)),
                                    _mm_loadu_pd(p + hi), 1);
    };
    const __m256d t0 = two(0, 6);   // x0 y0 | x2 y2
    const __m256d t1 = two(2, 8);   // z0 x1 | z2 x3
    const __m256d t2 = two(4, 10);  // y1 z1 | y3 z3
    return {_mm256_blend_pd(t0, t1, 0b1010), _mm256_shuffle_pd(t0, t2, 0b0101),
            _mm256_blend_pd(t1, t2, 0b1010)};
}

// The closest point q of segment a0-a1 (d = a1 - a0, aa = d . d > 0 and
// finite) to x: an end point where the projection's numerator reaches it,
// else the point at the clamped quotient, as the scalar closest point on an
// axis.
inline V3 _closest_on_axis_v(const V3& x, const V3& a0, const V3& a1, const V3& d,
                             __m256d aa) {
    const __m256d wd = _dot3v(_sub3v(x, a0), d);
    const __m256d at0 = _le(wd, _mm256_setzero_pd());
    const __m256d at1 = _andnot(at0, _ge(wd, aa));
    const V3 inner = _point_at_v(a0, a1, d, _clamp01v(_div(wd, aa)));
    return {_pick(at0, a0.x, _pick(at1, a1.x, inner.x)),
            _pick(at0, a0.y, _pick(at1, a1.y, inner.y)),
            _pick(at0, a0.z, _pick(at1, a1.z, inner.z))};
}

}  // namespace

void capsule_capsule_avx2(const Capsule* a, const Capsule* b, int m, Manifold* out, int* n) {
    // Lanes past m repeat the last pair; their results are not written.
    int lane[4];
    for (int i = 0; i < 4; ++i) {
        lane[i] = i < m ? i : m - 1;
    }
    const auto pa0 = [&](int i) { return a[lane[i]].p0; };
    const auto pa1 = [&](int i) { return a[lane[i]].p1; };
    const auto pb0 = [&](int i) { return b[lane[i]].p0; };
    const auto pb1 = [&](int i) { return b[lane[i]].p1; };
    const V3 a0 = {_gather(pa0, 0), _gather(pa0, 1), _gather(pa0, 2)};
    const V3 a1 = {_gather(pa1, 0), _gather(pa1, 1), _gather(pa1, 2)};
    const V3 b0 = {_gather(pb0, 0), _gather(pb0, 1), _gather(pb0, 2)};
    const V3 b1 = {_gather(pb1, 0), _gather(pb1, 1), _gather(pb1, 2)};
    const __m256d ra = _mm256_set_pd(a[lane[3]].r, a[lane[2]].r, a[lane[1]].r, a[lane[0]].r);
    const __m256d rb = _mm256_set_pd(b[lane[3]].r, b[lane[2]].r, b[lane[1]].r, b[lane[0]].r);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d one = _v(1.0);

    const __m256d lim = _v(INPUT_MAGNITUDE_MAX);
    __m256d ok = _and(_lt(_abs(ra), lim), _lt(_abs(rb), lim));
    ok = _bounded(b1, _bounded(b0, _bounded(a1, _bounded(a0, ok))));

    const V3 d1 = _sub3v(a1, a0);
    const V3 d2 = _sub3v(b1, b0);
    const __m256d aa = _dot3v(d1, d1);
    const __m256d e = _dot3v(d2, d2);
    ok = _and(ok, _and(_gt(aa, zero), _gt(e, zero)));
    const V3 r = _sub3v(a0, b0);
    const __m256d bb = _dot3v(d1, d2);
    const __m256d c = _dot3v(d1, r);
    const __m256d f = _dot3v(d2, r);
    const V3 cr = _cross3v(d1, d2);
    const __m256d cross2 = _dot3v(cr, cr);
    const __m256d parallel = _le(cross2, _mul(_v(CAPSULE_PARALLEL_SINE_SQUARED), _mul(aa, e)));

    // The closest parameters, as the scalar routine's non-parallel path
    // (the parallel lanes' values are chosen away below).
    const V3 w = {_neg(r.x), _neg(r.y), _neg(r.z)};
    const V3 wd2 = _cross3v(w, d2);
    const __m256d s_num = _dot3v(wd2, cr);
    const __m256d s_line = _div(s_num, cross2);
    const __m256d s_low = _and(_lt(s_num, zero), _lt(s_line, zero));
    const __m256d s_high = _and(_gt(s_num, cross2), _gt(s_line, one));
    __m256d s = _pick(s_low, zero, _pick(s_high, one, s_line));
    const __m256d t_at_a0 = _div(_add(_mul(bb, zero), f), e);
    const __m256d t_at_a1 = _div(_add(_mul(bb, one), f), e);
    const __m256d u0 = _div(_neg(c), aa);
    const __m256d u1 = _div(_sub(bb, c), aa);
    const __m256d s_at_b0 = _clamp01v(u0);
    const __m256d s_at_b1 = _clamp01v(u1);
    const __m256d t_num = _add(_mul(bb, s), f);
    __m256d t = _pick(_eq(s, zero), t_at_a0, _pick(_eq(s, one), t_at_a1, _div(t_num, e)));
    const __m256d t_low = _and(_lt(t_num, zero), _lt(t, zero));
    const __m256d t_high = _andnot(t_low, _and(_gt(t_num, e), _gt(t, one)));
    s = _pick(t_low, s_at_b0, _pick(t_high, s_at_b1, s));
    t = _pick(t_low, zero, _pick(t_high, one, t));
    // Parallel axes without two points: from A's start, the quotient clamps
    // (t at s = 0 is t_at_a0).
    const __m256d pt_low = _lt(t_at_a0, zero);
    const __m256d pt_high = _andnot(pt_low, _gt(t_at_a0, one));
    s = _pick(parallel, _pick(pt_low, s_at_b0, _pick(pt_high, s_at_b1, zero)), s);
    t = _pick(parallel, _pick(pt_low, zero, _pick(pt_high, one, t_at_a0)), t);
    const V3 p_one = _point_at_v(a0, a1, d1, s);
    const Rule one_point = _sphere_rule(p_one, ra, _point_at_v(b0, b1, d2, t), rb);
    ok = _and(ok, one_point.ok);
    // Closest points short against the size of the inputs: the scalar
    // routine recomputes their offset (CAPSULE_SHORT_OFFSET_SQUARED). Its
    // test, for every lane (parallel ones too, which it answers otherwise).
    const __m256d size = _add(_add(aa, e), _dot3v(p_one, p_one));
    ok = _andnot(_lt(one_point.ss, _mul(_v(CAPSULE_SHORT_OFFSET_SQUARED), size)), ok);

    // Parallel axes whose projections overlap: the two ends of the overlap,
    // each against its closest point on B.
    const __m256d lo = _pick(_lt(u0, u1), u0, u1);
    const __m256d hi = _pick(_lt(u0, u1), u1, u0);
    const __m256d lo_in = _pick(_gt(lo, zero), lo, zero);
    const __m256d hi_in = _pick(_lt(hi, one), hi, one);
    const __m256d overlap = _and(parallel, _lt(lo_in, hi_in));
    __m256d two = zero;  // the lanes answered by the two ends
    Rule end[2] = {one_point, one_point};
    if (_mm256_movemask_pd(_and(overlap, ok)) != 0) {
        const __m256d ts[2] = {lo_in, hi_in};
        for (int k = 0; k < 2; ++k) {
            end[k] = _sphere_rule_on_b(_point_at_v(a0, a1, d1, ts[k]), ra, b0, b1, d2, e, rb);
            ok = _andnot(_andnot(end[k].ok, overlap), ok);
            // An end short against B's axis and its closest point there
            // (the scalar test).
            const __m256d size_end = _add(e, _dot3v(end[k].q, end[k].q));
            ok = _andnot(_and(overlap, _lt(end[k].ss, _mul(_v(CAPSULE_SHORT_OFFSET_SQUARED),
                                                            size_end))), ok);
        }
        two = _and(overlap, _mm256_or_pd(end[0].hit, end[1].hit));
    }
    // The deeper end's normal (the first on a tie); the kept points in order.
    const __m256d first = _and(end[0].hit, _mm256_or_pd(_andnot(end[1].hit, _mm256_castsi256_pd(
                                                              _mm256_set1_epi64x(-1))),
                                                          _ge(end[0].depth, end[1].depth)));
    const auto normal_of = [&](__m256d e0, __m256d e1, __m256d single) {
        return _pick(two, _pick(first, e0, e1), single);
    };
    const auto point0_of = [&](__m256d e0, __m256d e1, __m256d single) {
        return _pick(two, _pick(end[0].hit, e0, e1), single);
    };
    alignas(32) double v[12][4];
    _mm256_store_pd(v[0], normal_of(end[0].n.x, end[1].n.x, one_point.n.x));
    _mm256_store_pd(v[1], normal_of(end[0].n.y, end[1].n.y, one_point.n.y));
    _mm256_store_pd(v[2], normal_of(end[0].n.z, end[1].n.z, one_point.n.z));
    _mm256_store_pd(v[3], point0_of(end[0].point.x, end[1].point.x, one_point.point.x));
    _mm256_store_pd(v[4], point0_of(end[0].point.y, end[1].point.y, one_point.point.y));
    _mm256_store_pd(v[5], point0_of(end[0].point.z, end[1].point.z, one_point.point.z));
    _mm256_store_pd(v[6], point0_of(end[0].depth, end[1].depth, one_point.depth));
    _mm256_store_pd(v[7], end[1].point.x);
    _mm256_store_pd(v[8], end[1].point.y);
    _mm256_store_pd(v[9], end[1].point.z);
    _mm256_store_pd(v[10], end[1].depth);
    const int lanes_ok = _mm256_movemask_pd(ok);
    const int lanes_two = _mm256_movemask_pd(two);
    const int lanes_both = _mm256_movemask_pd(_and(end[0].hit, end[1].hit));
    const int lanes_hit = _mm256_movemask_pd(one_point.hit);
    // No _mm256_zeroupper() here: GCC moved the masks' vmovmskpd after it,
    // reading the lower lanes alone (every pair of lanes 2 and 3 then went
    // to the scalar routine). The compiler puts vzeroupper itself before the
    // scalar call and the return.
    for (int i = 0; i < m; ++i) {
        if ((lanes_ok >> i & 1) == 0) {
            n[i] = _capsule_capsule(a[i], b[i], &out[i]);
            continue;
        }
        const int count =
            (lanes_two >> i & 1) != 0 ? 1 + (lanes_both >> i & 1) : (lanes_hit >> i & 1);
        n[i] = count;
        if (count == 0) {
            continue;
        }
        Manifold& o = out[i];
        o.normal[0] = v[0][i];
        o.normal[1] = v[1][i];
        o.normal[2] = v[2][i];
        o.points[0] = v[3][i];
        o.points[1] = v[4][i];
        o.points[2] = v[5][i];
        o.depths[0] = v[6][i];
        if (count == 2) {
            o.points[3] = v[7][i];
            o.points[4] = v[8][i];
            o.points[5] = v[9][i];
            o.depths[1] = v[10][i];
        }
    }
}


// ---- capsule against sphere -----------------------------------------------------

void capsule_sphere_avx2(const Capsule* a, const Sphere* b, int m, Manifold* out, int* n) {
    // Lanes past m repeat the last pair; their results are not written.
    int lane[4];
    for (int i = 0; i < 4; ++i) {
        lane[i] = i < m ? i : m - 1;
    }
    const auto pa0 = [&](int i) { return a[lane[i]].p0; };
    const auto pa1 = [&](int i) { return a[lane[i]].p1; };
    const auto pbc = [&](int i) { return b[lane[i]].c; };
    // Rows one after the other (a batch without pair indices): whole loads.
    bool rows = m == 4;
    for (int i = 1; i < 4 && rows; ++i) {
        rows = a[i].p0 == a[0].p0 + 3 * i && a[i].p1 == a[0].p1 + 3 * i &&
               b[i].c == b[0].c + 3 * i;
    }
    const V3 a0 = rows ? _rows4(a[0].p0) : V3{_gather(pa0, 0), _gather(pa0, 1), _gather(pa0, 2)};
    const V3 a1 = rows ? _rows4(a[0].p1) : V3{_gather(pa1, 0), _gather(pa1, 1), _gather(pa1, 2)};
    const V3 x = rows ? _rows4(b[0].c) : V3{_gather(pbc, 0), _gather(pbc, 1), _gather(pbc, 2)};
    const __m256d ra = _mm256_set_pd(a[lane[3]].r, a[lane[2]].r, a[lane[1]].r, a[lane[0]].r);
    const __m256d rb = _mm256_set_pd(b[lane[3]].r, b[lane[2]].r, b[lane[1]].r, b[lane[0]].r);

    const __m256d lim = _v(INPUT_MAGNITUDE_MAX);
    __m256d ok = _and(_lt(_abs(ra), lim), _lt(_abs(rb), lim));
    ok = _bounded(x, _bounded(a1, _bounded(a0, ok)));
    const V3 d = _sub3v(a1, a0);
    const __m256d aa = _dot3v(d, d);
    ok = _and(ok, _gt(aa, _mm256_setzero_pd()));
    // The sphere rule from the axis's closest point q (A, the capsule) to
    // the centre, as _sphere_rule (the scalar routine's); then its
    // short-offset test, where the scalar routine decides (and may recompute
    // the offset). The normal and the point only where a lane touches: most
    // groups have none, and the three divisions are the dearest part.
    const V3 q = _closest_on_axis_v(x, a0, a1, d, aa);
    const V3 g = _sub3v(x, q);
    const __m256d ss = _dot3v(g, g);
    ok = _and(ok, _and(_gt(ss, _v(SCREEN_SQUARED)), _lt(ss, _v(LENGTH_SQUARED_MAX))));
    const __m256d size = _add(aa, _dot3v(q, q));
    ok = _andnot(_lt(ss, _mul(_v(CAPSULE_SHORT_OFFSET_SQUARED), size)), ok);
    const __m256d dist = _mm256_sqrt_pd(ss);
    const __m256d rsum = _add(ra, rb);
    const __m256d hit = _mm256_andnot_pd(_ge(dist, rsum), ok);
    const int lanes_ok = _mm256_movemask_pd(ok);
    const int lanes_hit = _mm256_movemask_pd(hit);
    alignas(32) double v[7][4];
    if (lanes_hit != 0) {
        const V3 nrm = {_div(g.x, dist), _div(g.y, dist), _div(g.z, dist)};
        const __m256d depth = _sub(rsum, dist);
        const __m256d fa = _sub(ra, _mul(_v(0.5), depth));
        _mm256_store_pd(v[0], nrm.x);
        _mm256_store_pd(v[1], nrm.y);
        _mm256_store_pd(v[2], nrm.z);
        _mm256_store_pd(v[3], _add(_mul(nrm.x, fa), q.x));
        _mm256_store_pd(v[4], _add(_mul(nrm.y, fa), q.y));
        _mm256_store_pd(v[5], _add(_mul(nrm.z, fa), q.z));
        _mm256_store_pd(v[6], depth);
    }
    // No _mm256_zeroupper() here (see capsule_capsule_avx2).
    for (int i = 0; i < m; ++i) {
        if ((lanes_ok >> i & 1) == 0) {
            n[i] = _capsule_sphere(a[i], b[i], &out[i]);
            continue;
        }
        const int count = lanes_hit >> i & 1;
        n[i] = count;
        if (count == 0) {
            continue;
        }
        Manifold& o = out[i];
        o.normal[0] = v[0][i];
        o.normal[1] = v[1][i];
        o.normal[2] = v[2][i];
        o.points[0] = v[3][i];
        o.points[1] = v[4][i];
        o.points[2] = v[5][i];
        o.depths[0] = v[6][i];
    }
}


// ---- capsule against box ------------------------------------------------------

namespace {

// The scalar _slope: half the slope at t of the squared distance from l0 +
// t dl to the box of half-extents h (box frame); nh is -h.
inline __m256d _slope_v(const V3& l0, const V3& dl, const V3& h, const V3& nh, __m256d t) {
    const auto one = [&](__m256d l, __m256d d, __m256d hk, __m256d nhk) {
        const __m256d x = _add(l, _mul(t, d));
        const __m256d ex = _pick(_gt(x, hk), _sub(x, hk),
                                 _pick(_lt(x, nhk), _add(x, hk), _mm256_setzero_pd()));
        return _mul(d, ex);
    };
    return _add(_add(one(l0.x, dl.x, h.x, nh.x), one(l0.y, dl.y, h.y, nh.y)),
                one(l0.z, dl.z, h.z, nh.z));
}

inline __m256d _x_of(const V3& v, int k) { return k == 0 ? v.x : (k == 1 ? v.y : v.z); }

// The scalar _closest_param's early returns: at0 where the slope at 0 is not
// negative (the answer 0), at1 where, else, the slope at 1 is not positive
// (the answer 1).
inline void _closest_ends_v(const V3& l0, const V3& dl, const V3& h, __m256d* at0,
                            __m256d* at1) {
    const __m256d zero = _mm256_setzero_pd();
    const V3 nh = {_neg(h.x), _neg(h.y), _neg(h.z)};
    *at0 = _mm256_cmp_pd(_slope_v(l0, dl, h, nh, zero), zero, _CMP_NLT_UQ);
    *at1 = _mm256_cmp_pd(_slope_v(l0, dl, h, nh, _v(1.0)), zero, _CMP_NGT_UQ);
}

// The rest of the scalar _closest_param, for lanes past its early returns,
// every narrowing of the interval a choice by mask: the breaks in the scalar
// order (a break inside the interval narrows it by the sign of the slope
// there; a zero slope is the answer, and later breaks change nothing), then
// the zero of the linear slope between them.
inline __m256d _closest_inside_v(const V3& l0, const V3& dl, const V3& h) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d one = _v(1.0);
    const V3 nh = {_neg(h.x), _neg(h.y), _neg(h.z)};
    __m256d lo = zero;
    __m256d hi = one;
    __m256d hit = zero;
    __m256d done = zero;
    for (int k = 0; k < 3; ++k) {
        const __m256d l = _x_of(l0, k);
        const __m256d d = _x_of(dl, k);
        const __m256d moving = _mm256_cmp_pd(d, zero, _CMP_NEQ_UQ);
        const __m256d step = _pick(moving, d, one);
        const __m256d bounds[2] = {_x_of(nh, k), _x_of(h, k)};
        for (const __m256d bound : bounds) {
            const __m256d u = _div(_sub(bound, l), step);
            const __m256d g = _slope_v(l0, dl, h, nh, u);
            const __m256d in = _andnot(done, _and(moving, _and(_gt(u, lo), _lt(u, hi))));
            const __m256d below = _lt(g, zero);
            const __m256d above = _gt(g, zero);
            lo = _pick(_and(in, below), u, lo);
            hi = _pick(_and(in, above), u, hi);
            const __m256d flat = _andnot(_mm256_or_pd(below, above), in);
            hit = _pick(flat, u, hit);
            done = _mm256_or_pd(done, flat);
        }
    }
    const __m256d mid = _mul(_v(0.5), _add(lo, hi));
    __m256d num[3];
    __m256d den[3];
    for (int k = 0; k < 3; ++k) {
        const __m256d l = _x_of(l0, k);
        const __m256d d = _x_of(dl, k);
        const __m256d x = _add(l, _mul(mid, d));
        const __m256d over = _gt(x, _x_of(h, k));
        const __m256d under = _lt(x, _x_of(nh, k));
        num[k] = _pick(over, _mul(d, _sub(_x_of(h, k), l)),
                       _pick(under, _mul(d, _sub(_x_of(nh, k), l)), zero));
        den[k] = _and(_mm256_or_pd(over, under), _mul(d, d));
    }
    const __m256d dsum = _add(_add(den[0], den[1]), den[2]);
    const __m256d t = _div(_add(_add(num[0], num[1]), num[2]), dsum);
    const __m256d inner = _pick(_gt(dsum, zero), _pick(_lt(t, lo), lo, _pick(_gt(t, hi), hi, t)),
                                mid);
    return _pick(done, hit, inner);
}

// The scalar clamp of a box-frame coordinate l to [-h, h] (nh = -h).
inline __m256d _clamp_half_v(__m256d l, __m256d h, __m256d nh) {
    return _pick(_gt(l, h), h, _pick(_lt(l, nh), nh, l));
}

// Per mask of four lanes: the lanes set, lowest first, then the count.
struct Lanes {
    int at[4];
    int count;
};

constexpr Lanes kLanesOf[16] = {
    {{0, 0, 0, 0}, 0}, {{0, 0, 0, 0}, 1}, {{1, 0, 0, 0}, 1}, {{0, 1, 0, 0}, 2},
    {{2, 0, 0, 0}, 1}, {{0, 2, 0, 0}, 2}, {{1, 2, 0, 0}, 2}, {{0, 1, 2, 0}, 3},
    {{3, 0, 0, 0}, 1}, {{0, 3, 0, 0}, 2}, {{1, 3, 0, 0}, 2}, {{0, 1, 3, 0}, 3},
    {{2, 3, 0, 0}, 2}, {{0, 2, 3, 0}, 3}, {{1, 2, 3, 0}, 3}, {{0, 1, 2, 3}, 4}};

// Appends to list (at *count) the entries from[lane] of the lanes set in
// mask, without a branch on the mask: four entries written, the count added.
inline void _append(int* list, int* count, const int* from, int mask) {
    const Lanes& of = kLanesOf[mask];
    for (int i = 0; i < 4; ++i) {
        list[*count + i] = from[of.at[i]];
    }
    *count += of.count;
}

// The pairs list[s0 .. s0 + 3] into at (lanes past `count` repeat the last);
// returns how many are real.
inline int _four_of(const int* list, int s0, int count, int* at) {
    for (int i = 0; i < 4; ++i) {
        at[i] = list[s0 + (s0 + i < count ? i : count - 1 - s0)];
    }
    return count - s0 < 4 ? count - s0 : 4;
}

// The rows kept per pair between the steps (capsule_box_avx2): l0 (3), l1 (3),
// h (3), r, and once known the closest parameter t, dl = l1 - l0 (3), the
// offset v from the box (3) and its length.
constexpr int kRows = 18;
constexpr int kT = 10;
constexpr int kDl = 11;
constexpr int kOffset = 14;
constexpr int kDist = 17;
using Rows = double[kRows][CAPSULE_BOX_LANES_MAX];

// Row q of the pairs at[0..3].
inline __m256d _row(const Rows& rows, int q, const int* at) {
    return _mm256_set_pd(rows[q][at[3]], rows[q][at[2]], rows[q][at[1]], rows[q][at[0]]);
}

inline V3 _rows3(const Rows& rows, int q0, const int* at) {
    return {_row(rows, q0, at), _row(rows, q0 + 1, at), _row(rows, q0 + 2, at)};
}

// Pairs g0 .. g0 + 3 of a and b (lanes past m repeat the last): the box frame
// and the miss screen. Writes each pair's rows l0, l1, h and r; returns the
// masks of the lanes past the screen (*keep) and of those the scalar routine
// takes whole (*whole).
inline void _screen_four(const Capsule* a, const Box* b, int g0, int m, Rows& rows, int* keep,
                         int* whole) {
    int lane[4];
    for (int i = 0; i < 4; ++i) {
        lane[i] = g0 + (i < m - g0 ? i : m - 1 - g0);
    }
    const auto pp0 = [&](int i) { return a[lane[i]].p0; };
    const auto pp1 = [&](int i) { return a[lane[i]].p1; };
    const auto pc = [&](int i) { return b[lane[i]].c; };
    const auto pR = [&](int i) { return b[lane[i]].R; };
    const auto ph = [&](int i) { return b[lane[i]].h; };
    const V3 p0 = {_gather(pp0, 0), _gather(pp0, 1), _gather(pp0, 2)};
    const V3 p1 = {_gather(pp1, 0), _gather(pp1, 1), _gather(pp1, 2)};
    const V3 c = {_gather(pc, 0), _gather(pc, 1), _gather(pc, 2)};
    const V3 h = {_gather(ph, 0), _gather(ph, 1), _gather(ph, 2)};
    __m256d R[9];
    for (int q = 0; q < 9; ++q) {
        R[q] = _gather(pR, q);
    }
    const __m256d r = _mm256_set_pd(a[lane[3]].r, a[lane[2]].r, a[lane[1]].r, a[lane[0]].r);
    const __m256d zero = _mm256_setzero_pd();
    const V3 d = _sub3v(p1, p0);

    // The ends in the box frame: column k of R dotted with the offset.
    const V3 s0 = _sub3v(p0, c);
    const V3 s1 = _sub3v(p1, c);
    const auto col = [&](int k, const V3& w) {
        return _add(_add(_mul(R[k], w.x), _mul(R[3 + k], w.y)), _mul(R[6 + k], w.z));
    };
    const V3 l0 = {col(0, s0), col(1, s0), col(2, s0)};
    const V3 l1 = {col(0, s1), col(1, s1), col(2, s1)};

    // The scalar miss screen (_beyond_a_face).
    __m256d size = _abs(r);
    for (int k = 0; k < 3; ++k) {
        size = _add(size, _add(_add(_abs(_x_of(l0, k)), _abs(_x_of(l1, k))), _abs(_x_of(h, k))));
    }
    // An axis of positive length, and the screen's size finite: then every
    // input is finite (a NaN or an infinity of p0, p1, cb or Rb reaches each
    // box-frame coordinate, and hb and rc are in the sum), so any NaN later
    // is the processor's own, as in the scalar routine. Other lanes go to the
    // scalar routine.
    const __m256d ok = _and(_gt(_dot3v(d, d), zero), _lt(size, _v(HUGE_VAL)));
    const __m256d least = _v(MIN_DIRECTION_LENGTH);
    const __m256d reach = _add(_pick(_gt(r, least), r, least), _mul(_v(SCREEN_GAP_RELATIVE), size));
    __m256d beyond = zero;
    for (int k = 0; k < 3; ++k) {
        const __m256d lk0 = _x_of(l0, k);
        const __m256d lk1 = _x_of(l1, k);
        const __m256d twice_least = _sub(_abs(_add(lk0, lk1)), _abs(_sub(lk1, lk0)));
        const __m256d hk = _x_of(h, k);
        beyond = _mm256_or_pd(beyond, _and(_ge(hk, zero),
                                           _gt(twice_least, _mul(_v(2.0), _add(hk, reach)))));
    }
    const __m256d put[10] = {l0.x, l0.y, l0.z, l1.x, l1.y, l1.z, h.x, h.y, h.z, r};
    for (int q = 0; q < 10; ++q) {
        _mm256_store_pd(rows[q] + g0, put[q]);
    }
    const int valid = m - g0 >= 4 ? 15 : (1 << (m - g0)) - 1;
    const int lanes_ok = _mm256_movemask_pd(ok);
    *whole = ~lanes_ok & valid;
    *keep = lanes_ok & ~_mm256_movemask_pd(beyond) & valid;
}

}  // namespace

// Four steps, each four pairs at a time over the pairs the step before kept,
// so that a lane seldom idles: the screen over all pairs; the ends of the
// closest parameter over those past the screen; the rest of it over those
// whose answer is not an end; the offset and its length over those past the
// screen again. Then each pair within the radius goes on in the scalar code,
// those on one path of it (by the offset's coordinates that are not zero)
// one after another.
void capsule_box_avx2(const Capsule* a, const Box* b, int m, Manifold* out, int* n) {
    alignas(32) Rows rows;
    constexpr int kList = CAPSULE_BOX_LANES_MAX + 4;  // room for _append's four
    int kept[kList];
    int kept_count = 0;
    for (int g0 = 0; g0 < m; g0 += 4) {
        int keep = 0;
        int whole = 0;
        _screen_four(a, b, g0, m, rows, &keep, &whole);
        const int here[4] = {g0, g0 + 1, g0 + 2, g0 + 3};
        _append(kept, &kept_count, here, keep);
        for (int i = g0; i < g0 + 4 && i < m; ++i) {
            n[i] = 0;
        }
        for (; whole != 0; whole &= whole - 1) {
            const int i = g0 + __builtin_ctz(static_cast<unsigned>(whole));
            n[i] = _capsule_box(a[i], b[i], &out[i]);
        }
    }
    int inside[kList];
    int inside_count = 0;
    for (int s0 = 0; s0 < kept_count; s0 += 4) {
        int at[4];
        const int real = _four_of(kept, s0, kept_count, at);
        const V3 l0 = _rows3(rows, 0, at);
        const V3 dl = _sub3v(_rows3(rows, 3, at), l0);
        __m256d at0;
        __m256d at1;
        _closest_ends_v(l0, dl, _rows3(rows, 6, at), &at0, &at1);
        alignas(32) double t[4];
        _mm256_store_pd(t, _pick(at0, _mm256_setzero_pd(), _v(1.0)));
        for (int g = 0; g < 4; ++g) {
            rows[kT][at[g]] = t[g];
        }
        _append(inside, &inside_count, at,
                ~_mm256_movemask_pd(_mm256_or_pd(at0, at1)) & ((1 << real) - 1));
    }
    for (int s0 = 0; s0 < inside_count; s0 += 4) {
        int at[4];
        _four_of(inside, s0, inside_count, at);
        const V3 l0 = _rows3(rows, 0, at);
        const V3 dl = _sub3v(_rows3(rows, 3, at), l0);
        alignas(32) double t[4];
        _mm256_store_pd(t, _closest_inside_v(l0, dl, _rows3(rows, 6, at)));
        for (int g = 0; g < 4; ++g) {
            rows[kT][at[g]] = t[g];
        }
    }
    int path[3][kList];
    int path_count[3] = {0, 0, 0};
    int rooted_of[CAPSULE_BOX_LANES_MAX];
    for (int s0 = 0; s0 < kept_count; s0 += 4) {
        int at[4];
        const int real = _four_of(kept, s0, kept_count, at);
        const V3 l0 = _rows3(rows, 0, at);
        const V3 l1 = _rows3(rows, 3, at);
        const V3 h = _rows3(rows, 6, at);
        const __m256d r = _row(rows, 9, at);
        const __m256d t = _row(rows, kT, at);
        const V3 dl = _sub3v(l1, l0);
        const V3 lt = _point_at_v(l0, l1, dl, t);
        const V3 v = {_sub(lt.x, _clamp_half_v(lt.x, h.x, _neg(h.x))),
                      _sub(lt.y, _clamp_half_v(lt.y, h.y, _neg(h.y))),
                      _sub(lt.z, _clamp_half_v(lt.z, h.z, _neg(h.z)))};
        const __m256d ss = _dot3v(v, v);
        const __m256d rooted =
            _and(_gt(ss, _v(LENGTH_SQUARED_MIN)), _lt(ss, _v(LENGTH_SQUARED_MAX)));
        const __m256d dist = _mm256_sqrt_pd(ss);
        // Past MIN_DIRECTION_LENGTH and the radius: no contact.
        const __m256d miss =
            _and(rooted, _and(_gt(dist, _v(MIN_DIRECTION_LENGTH)), _gt(dist, r)));
        // The pairs within reach, by how many coordinates of the offset are not
        // zero: none (the axis meets the box), one (over a face) or more (over
        // an edge or a corner), so that the scalar code after them meets
        // runs of pairs on the same path. The order changes no result.
        const __m256d put[7] = {dl.x, dl.y, dl.z, v.x, v.y, v.z, dist};
        alignas(32) double w[4];
        for (int q = 0; q < 7; ++q) {
            _mm256_store_pd(w, put[q]);
            for (int g = 0; g < 4; ++g) {
                rows[kDl + q][at[g]] = w[g];
            }
        }
        const int lanes_rooted = _mm256_movemask_pd(rooted);
        for (int g = 0; g < 4; ++g) {
            rooted_of[at[g]] = lanes_rooted >> g & 1;
        }
        const int near = ~_mm256_movemask_pd(miss) & ((1 << real) - 1);
        const __m256d zero = _mm256_setzero_pd();
        const int x = _mm256_movemask_pd(_mm256_cmp_pd(v.x, zero, _CMP_NEQ_UQ));
        const int y = _mm256_movemask_pd(_mm256_cmp_pd(v.y, zero, _CMP_NEQ_UQ));
        const int z = _mm256_movemask_pd(_mm256_cmp_pd(v.z, zero, _CMP_NEQ_UQ));
        const int some = x | y | z;
        const int more = (x & y) | (x & z) | (y & z);
        _append(path[0], &path_count[0], at, near & ~some);
        _append(path[1], &path_count[1], at, near & some & ~more);
        _append(path[2], &path_count[2], at, near & more);
    }
    for (int p = 0; p < 3; ++p) {
        for (int s = 0; s < path_count[p]; ++s) {
            const int i = path[p][s];
            const double ql0[3] = {rows[0][i], rows[1][i], rows[2][i]};
            const double ql1[3] = {rows[3][i], rows[4][i], rows[5][i]};
            const double qdl[3] = {rows[kDl][i], rows[kDl + 1][i], rows[kDl + 2][i]};
            const double qv[3] = {rows[kOffset][i], rows[kOffset + 1][i], rows[kOffset + 2][i]};
            // The scalar length takes hypot outside the square root's safe range.
            const double qdist = rooted_of[i] != 0 ? rows[kDist][i]
                                                   : std::hypot(std::hypot(qv[0], qv[1]), qv[2]);
            n[i] = _capsule_box_from_closest(a[i], b[i], ql0, ql1, qdl, rows[kT][i], qv, qdist,
                                             &out[i]);
        }
    }
}

}  // namespace lanes
}  // namespace ravo
