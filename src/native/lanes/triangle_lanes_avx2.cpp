// _capsule_triangles (src/native/geometry/capsule.cpp) for four triangles at
// a time in AVX2 lanes, one triangle per lane.
//
// This file alone is compiled with -mavx2 (meson.build), and is only entered
// once the processor is known to have AVX2 and the capsule to be on the
// lanes' path (triangle_lanes.cpp). It still forbids contraction and does
// not enable FMA, so every lane rounds each product and each sum as the
// scalar routine does; vector square roots and divisions are correctly
// rounded as the scalar ones are. Nothing here calls an inline function of
// a shared header: a copy compiled with AVX2 could be the one the linker
// keeps for the whole program.
//
// Each lane takes the scalar routine's full test for its triangle: the
// degenerate face, the two end points' closest triangle points (the first
// Voronoi region that holds, in the scalar order), their bids for a face
// contact, and, where neither bids, the closest pair of the axis and the
// triangle over the two end points and the three edges (each edge's closest
// pair with every clamp of the scalar routine, a point edge included), then
// the sphere of the radius on it. Every branch is a choice by mask between
// values computed on both sides; a choice that a branch of the scalar code
// never computes is never taken. The scalar routine's two early miss tests
// answer "no contact" only where its full test answers it too, so the lanes
// leave them out. A triangle with a vertex coordinate of magnitude 2^100 or
// more, NaN or infinite, is computed again by the scalar routine itself.
#include <immintrin.h>

#include <cstddef>

#include "geometry.hpp"
#include "triangle_lanes_impl.hpp"

namespace ravo {
namespace lanes {

namespace {

// Inputs below this magnitude stay on the lanes (triangle_lanes.cpp checks
// the capsule against the same bound).
constexpr double INPUT_MAGNITUDE_MAX = 0x1p100;

inline __m256d _v(double a) { return _mm256_set1_pd(a); }
inline __m256d _add(__m256d a, __m256d b) { return _mm256_add_pd(a, b); }
inline __m256d _sub(__m256d a, __m256d b) { return _mm256_sub_pd(a, b); }
inline __m256d _mul(__m256d a, __m256d b) { return _mm256_mul_pd(a, b); }
inline __m256d _div(__m256d a, __m256d b) { return _mm256_div_pd(a, b); }
inline __m256d _and(__m256d a, __m256d b) { return _mm256_and_pd(a, b); }
inline __m256d _or(__m256d a, __m256d b) { return _mm256_or_pd(a, b); }
// a false, b true, per lane.
inline __m256d _andnot(__m256d a, __m256d b) { return _mm256_andnot_pd(a, b); }
// The sign flipped, as the scalar negation does.
inline __m256d _neg(__m256d a) { return _mm256_xor_pd(_mm256_set1_pd(-0.0), a); }
inline __m256d _abs(__m256d a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
inline __m256d _lt(__m256d a, __m256d b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
inline __m256d _gt(__m256d a, __m256d b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
inline __m256d _le(__m256d a, __m256d b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
inline __m256d _ge(__m256d a, __m256d b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
// mask ? yes : no, per lane.
inline __m256d _pick(__m256d mask, __m256d yes, __m256d no) {
    return _mm256_blendv_pd(no, yes, mask);
}

struct V3 {
    __m256d x, y, z;
};

inline V3 _splat3(const double* p) { return {_v(p[0]), _v(p[1]), _v(p[2])}; }

inline V3 _sub3v(const V3& a, const V3& b) {
    return {_sub(a.x, b.x), _sub(a.y, b.y), _sub(a.z, b.z)};
}

inline V3 _neg3v(const V3& a) { return {_neg(a.x), _neg(a.y), _neg(a.z)}; }

inline V3 _pick3(__m256d mask, const V3& yes, const V3& no) {
    return {_pick(mask, yes.x, no.x), _pick(mask, yes.y, no.y), _pick(mask, yes.z, no.z)};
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

// a + t d, componentwise, as the scalar point along a direction.
inline V3 _along3v(const V3& a, __m256d t, const V3& d) {
    return {_add(a.x, _mul(t, d.x)), _add(a.y, _mul(t, d.y)), _add(a.z, _mul(t, d.z))};
}

// The scalar squared distance: the differences squared, summed x, y, z.
inline __m256d _dist2v(const V3& p, const V3& q) {
    const __m256d dx = _sub(p.x, q.x);
    const __m256d dy = _sub(p.y, q.y);
    const __m256d dz = _sub(p.z, q.z);
    return _add(_add(_mul(dx, dx), _mul(dy, dy)), _mul(dz, dz));
}

// The scalar clamp to [0, 1]: below 0 gives 0, above 1 gives 1.
inline __m256d _clamp01v(__m256d x) {
    const __m256d zero = _mm256_setzero_pd();
    return _pick(_lt(x, zero), zero, _pick(_gt(x, _v(1.0)), _v(1.0), x));
}

// Every coordinate of the lane below INPUT_MAGNITUDE_MAX (false for NaN).
inline __m256d _bounded(const V3& v, __m256d acc) {
    const __m256d lim = _v(INPUT_MAGNITUDE_MAX);
    return _and(acc, _and(_and(_lt(_abs(v.x), lim), _lt(_abs(v.y), lim)), _lt(_abs(v.z), lim)));
}

// Coordinate k of the four lanes' vertices starting at offset `at`.
inline __m256d _column(const double* const* t, int at) {
    return _mm256_set_pd(t[3][at], t[2][at], t[1][at], t[0][at]);
}

// The triangle's closest point to p (the scalar _closest_on_tri): every
// region's point, then the first region that holds, in the scalar order.
// ab = b - a, ac = c - a and bc = c - b as the scalar routine computes them.
inline V3 _closest_on_tri_v(const V3& p, const V3& a, const V3& b, const V3& c, const V3& ab,
                            const V3& ac, const V3& bc) {
    const __m256d zero = _mm256_setzero_pd();
    const V3 ap = _sub3v(p, a);
    const __m256d d1 = _dot3v(ab, ap);
    const __m256d d2 = _dot3v(ac, ap);
    const __m256d at_a = _and(_le(d1, zero), _le(d2, zero));

    const V3 bp = _sub3v(p, b);
    const __m256d d3 = _dot3v(ab, bp);
    const __m256d d4 = _dot3v(ac, bp);
    const __m256d at_b = _and(_ge(d3, zero), _le(d4, d3));

    const __m256d vc = _sub(_mul(d1, d4), _mul(d3, d2));
    const __m256d on_ab = _and(_and(_le(vc, zero), _ge(d1, zero)), _le(d3, zero));
    const V3 p_ab = _along3v(a, _div(d1, _sub(d1, d3)), ab);

    const V3 cp = _sub3v(p, c);
    const __m256d d5 = _dot3v(ab, cp);
    const __m256d d6 = _dot3v(ac, cp);
    const __m256d at_c = _and(_ge(d6, zero), _le(d5, d6));

    const __m256d vb = _sub(_mul(d5, d2), _mul(d1, d6));
    const __m256d on_ac = _and(_and(_le(vb, zero), _ge(d2, zero)), _le(d6, zero));
    const V3 p_ac = _along3v(a, _div(d2, _sub(d2, d6)), ac);

    const __m256d va = _sub(_mul(d3, d6), _mul(d5, d4));
    const __m256d d43 = _sub(d4, d3);
    const __m256d d56 = _sub(d5, d6);
    const __m256d on_bc = _and(_and(_le(va, zero), _ge(d43, zero)), _ge(d56, zero));
    const V3 p_bc = _along3v(b, _div(d43, _add(d43, d56)), bc);

    const __m256d denom = _div(_v(1.0), _add(_add(va, vb), vc));
    const __m256d v = _mul(vb, denom);
    const __m256d w = _mul(vc, denom);
    const V3 face = {_add(_add(a.x, _mul(ab.x, v)), _mul(ac.x, w)),
                     _add(_add(a.y, _mul(ab.y, v)), _mul(ac.y, w)),
                     _add(_add(a.z, _mul(ab.z, v)), _mul(ac.z, w))};

    V3 out = _pick3(on_bc, p_bc, face);
    out = _pick3(on_ac, p_ac, out);
    out = _pick3(at_c, c, out);
    out = _pick3(on_ab, p_ab, out);
    out = _pick3(at_b, b, out);
    return _pick3(at_a, a, out);
}

// What the capsule brings to every triangle, as the scalar routine has it.
struct Axis {
    V3 c0, c1;
    V3 d;        // c1 - c0
    __m256d aa;  // d . d, above POINT_SEGMENT_LENGTH_SQUARED (triangle_lanes.cpp)
    V3 centre;
    __m256d radius;
    __m256d radius_sq;
};

// The closest pair of the axis and the edge from p2 along d2 (the scalar
// _closest_seg_seg for an axis that is not a point): out1 on the axis, out2
// on the edge.
inline void _closest_seg_seg_v(const Axis& ax, const V3& p2, const V3& d2, V3* out1, V3* out2) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d one = _v(1.0);
    const V3 r = _sub3v(ax.c0, p2);
    const __m256d e = _dot3v(d2, d2);
    const __m256d f = _dot3v(d2, r);
    const __m256d edge_point = _le(e, _v(POINT_SEGMENT_LENGTH_SQUARED));
    const __m256d cc = _dot3v(ax.d, r);
    // The axis parameter at the edge's start: a point edge, or t below 0.
    const __m256d s_at_p2 = _clamp01v(_div(_neg(cc), ax.aa));
    const __m256d bb = _dot3v(ax.d, d2);
    const __m256d denom = _sub(_mul(ax.aa, e), _mul(bb, bb));
    __m256d s = _pick(_gt(denom, _v(PARALLEL_SEGMENTS_CROSS_SQUARED)),
                      _clamp01v(_div(_sub(_mul(bb, f), _mul(cc, e)), denom)), zero);
    __m256d t = _div(_add(_mul(bb, s), f), e);
    const __m256d t_low = _lt(t, zero);
    const __m256d t_high = _andnot(t_low, _gt(t, one));
    s = _pick(t_low, s_at_p2, _pick(t_high, _clamp01v(_div(_sub(bb, cc), ax.aa)), s));
    t = _pick(t_low, zero, _pick(t_high, one, t));
    s = _pick(edge_point, s_at_p2, s);
    t = _pick(edge_point, zero, t);
    *out1 = _along3v(ax.c0, s, ax.d);
    *out2 = _along3v(p2, t, d2);
}

// The closest pair so far: its squared distance, the axis point, the
// triangle point; a candidate replaces it only where strictly closer.
struct Pair {
    __m256d d2;
    V3 sp, tp;
};

inline void _offer_v(Pair* best, const V3& sp, const V3& tp, __m256d d2) {
    const __m256d closer = _lt(d2, best->d2);
    best->d2 = _pick(closer, d2, best->d2);
    best->sp = _pick3(closer, sp, best->sp);
    best->tp = _pick3(closer, tp, best->tp);
}

// One end point's bid for a face contact (the scalar _face_bid): where its
// foot lies on the triangle and it reaches deeper than the best so far.
inline __m256d _face_bid_v(const V3& s, const V3& v0, const V3& fn, const V3& tp,
                           __m256d radius, __m256d* best_reach) {
    const __m256d height = _dot3v(_sub3v(s, v0), fn);
    const V3 foot = {_sub(s.x, _mul(height, fn.x)), _sub(s.y, _mul(height, fn.y)),
                     _sub(s.z, _mul(height, fn.z))};
    const __m256d on = _andnot(_gt(_dist2v(foot, tp), _v(FOOT_OUTSIDE_DISTANCE_SQUARED)),
                               _mm256_castsi256_pd(_mm256_set1_epi64x(-1)));
    const __m256d reach = _sub(radius, height);
    const __m256d take =
        _and(on, _and(_gt(reach, _mm256_setzero_pd()), _gt(reach, *best_reach)));
    *best_reach = _pick(take, reach, *best_reach);
    return take;
}

// The results of four lanes, one row of four per value.
struct Rows {
    alignas(32) double point[3][4];
    alignas(32) double normal[3][4];
    alignas(32) double depth[4];
};

inline void _store3(double (*to)[4], const V3& v) {
    _mm256_store_pd(to[0], v.x);
    _mm256_store_pd(to[1], v.y);
    _mm256_store_pd(to[2], v.z);
}

// The four triangles t[0..3] against the capsule; returns the lanes' masks:
// bit i of the first those whose vertices stay on the lanes, of the second
// those with a contact (in rows).
inline void _four(const Axis& ax, const double* const* t, int* on_lanes, int* hits, Rows* rows) {
    const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    const V3 v0 = {_column(t, 0), _column(t, 1), _column(t, 2)};
    const V3 v1 = {_column(t, 3), _column(t, 4), _column(t, 5)};
    const V3 v2 = {_column(t, 6), _column(t, 7), _column(t, 8)};
    *on_lanes = _mm256_movemask_pd(_bounded(v2, _bounded(v1, _bounded(v0, all))));

    // The winding vector, and the degenerate face that has no contact.
    const V3 e1 = _sub3v(v1, v0);
    const V3 e2 = _sub3v(v2, v0);
    const V3 face = _cross3v(e1, e2);
    const __m256d face_len = _mm256_sqrt_pd(_dot3v(face, face));
    const __m256d live = _andnot(_le(face_len, _v(DEGENERATE_FACE_LENGTH)), all);

    const V3 bc = _sub3v(v2, v1);
    const V3 tp0 = _closest_on_tri_v(ax.c0, v0, v1, v2, e1, e2, bc);
    const V3 tp1 = _closest_on_tri_v(ax.c1, v0, v1, v2, e1, e2, bc);
    const __m256d d2_0 = _dist2v(ax.c0, tp0);
    const __m256d d2_1 = _dist2v(ax.c1, tp1);

    const V3 wn = {_div(face.x, face_len), _div(face.y, face_len), _div(face.z, face_len)};
    const __m256d away = _lt(_dot3v(_sub3v(ax.centre, v0), wn), _mm256_setzero_pd());
    const V3 fn = _pick3(away, _neg3v(wn), wn);

    __m256d best_reach = _v(NO_REACH);
    const __m256d take0 = _face_bid_v(ax.c0, v0, fn, tp0, ax.radius, &best_reach);
    const __m256d take1 = _face_bid_v(ax.c1, v0, fn, tp1, ax.radius, &best_reach);
    const __m256d found = _or(take0, take1);
    const V3 bestpt = _pick3(take1, tp1, tp0);

    V3 point = bestpt;
    V3 normal = fn;
    __m256d depth = best_reach;
    __m256d hit = _and(live, found);
    // The closest pair only where some live lane has no face contact.
    if (_mm256_movemask_pd(_andnot(found, live)) != 0) {
        Pair best = {_v(NO_DISTANCE_SQUARED), ax.c0, tp0};
        _offer_v(&best, ax.c0, tp0, d2_0);
        _offer_v(&best, ax.c1, tp1, d2_1);
        const V3 ea[3] = {v0, v1, v2};
        const V3 ed[3] = {e1, bc, _sub3v(v0, v2)};
        for (int k = 0; k < 3; ++k) {
            V3 sp;
            V3 ep;
            _closest_seg_seg_v(ax, ea[k], ed[k], &sp, &ep);
            _offer_v(&best, sp, ep, _dist2v(sp, ep));
        }
        // Exact touching is not contact.
        const __m256d near = _andnot(_ge(best.d2, ax.radius_sq), all);
        const __m256d dist = _mm256_sqrt_pd(best.d2);
        const V3 apart = {_div(_sub(best.sp.x, best.tp.x), dist),
                          _div(_sub(best.sp.y, best.tp.y), dist),
                          _div(_sub(best.sp.z, best.tp.z), dist)};
        const V3 nrm = _pick3(_gt(dist, _v(MIN_DIRECTION_LENGTH)), apart, wn);
        point = _pick3(found, point, best.tp);
        normal = _pick3(found, normal, nrm);
        depth = _pick(found, depth, _sub(ax.radius, dist));
        hit = _and(live, _or(found, near));
    }
    *hits = _mm256_movemask_pd(hit);
    _store3(rows->point, point);
    _store3(rows->normal, normal);
    _mm256_store_pd(rows->depth, depth);
}

}  // namespace

void capsule_triangles_avx2(const Capsule& cap, const double* const* tri, std::ptrdiff_t n,
                            const TriangleHits& out) {
    Axis ax;
    ax.c0 = _splat3(cap.p0);
    ax.c1 = _splat3(cap.p1);
    ax.d = _sub3v(ax.c1, ax.c0);
    ax.aa = _dot3v(ax.d, ax.d);
    ax.centre = {_v(0.5 * (cap.p0[0] + cap.p1[0])), _v(0.5 * (cap.p0[1] + cap.p1[1])),
                 _v(0.5 * (cap.p0[2] + cap.p1[2]))};
    ax.radius = _v(cap.r);
    ax.radius_sq = _v(cap.r * cap.r);
    Rows rows;
    for (std::ptrdiff_t b = 0; b < n; b += 4) {
        const int m = n - b < 4 ? static_cast<int>(n - b) : 4;
        // Lanes past m repeat the last triangle; their results are not written.
        const double* t[4];
        for (int i = 0; i < 4; ++i) {
            t[i] = tri[b + (i < m ? i : m - 1)];
        }
        int on_lanes = 0;
        int hits = 0;
        _four(ax, t, &on_lanes, &hits, &rows);
        for (int i = 0; i < m; ++i) {
            const std::ptrdiff_t row = b + i;
            if ((on_lanes >> i & 1) == 0) {
                _capsule_triangles(cap, t[i], 1,
                                   {out.hit + row, out.points + row * out.points_row,
                                    out.points_row, out.normals + row * out.normals_row,
                                    out.normals_row, out.depths + row});
                continue;
            }
            if ((hits >> i & 1) == 0) {
                out.hit[row] = 0;
                continue;
            }
            out.hit[row] = 1;
            out.depths[row] = rows.depth[i];
            double* p = out.points + row * out.points_row;
            double* q = out.normals + row * out.normals_row;
            for (int k = 0; k < 3; ++k) {
                p[k] = rows.point[k][i];
                q[k] = rows.normal[k][i];
            }
        }
    }
}

}  // namespace lanes
}  // namespace ravo
