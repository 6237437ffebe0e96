// The separating-axis search of _box_box (src/native/geometry/box_box.cpp)
// in AVX2 lanes: one candidate axis per lane, four at a time.
//
// This file alone is compiled with -mavx2 (meson.build), and is only entered
// once the processor is known to have AVX2 (box_lanes.cpp). It still forbids
// contraction and does not enable FMA, so every lane rounds each product and
// each sum as the scalar routine does; vector square roots and divisions are
// correctly rounded as the scalar ones are. Nothing here calls an inline
// function of a shared header: a copy compiled with AVX2 could be the one the
// linker keeps for the whole program.
//
// The five groups of lanes, in the scalar routine's order of axes:
//   F1  A's axes 0, 1, 2 and B's axis 0       E1  edge pairs (0,0) (0,1) (0,2) (1,0)
//   F2  B's axes 1, 2 (the last lane again)   E2  edge pairs (1,1) (1,2) (2,0) (2,1)
//                                             E3  edge pair (2,2) in every lane
// A repeated lane repeats a result, so it changes neither "some axis
// separates" nor, as the choice below reads each axis once, the chosen axis.
#include <immintrin.h>

#include "box_lanes_impl.hpp"
#include "geometry.hpp"

namespace ravo {
namespace lanes {

namespace {

constexpr int GROUPS = 5;

// One group's axes (x, y, z per lane) and what the search found on them.
struct Group {
    __m256d x, y, z;
};

inline __m256d _v(double a) { return _mm256_set1_pd(a); }
inline __m256d _add(__m256d a, __m256d b) { return _mm256_add_pd(a, b); }
inline __m256d _sub(__m256d a, __m256d b) { return _mm256_sub_pd(a, b); }
inline __m256d _mul(__m256d a, __m256d b) { return _mm256_mul_pd(a, b); }
// fabs: the sign bit cleared, as the scalar fabs does.
inline __m256d _abs(__m256d a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }

// _col_dot(R, m, axis) per lane: (R[m]*x + R[3+m]*y) + R[6+m]*z.
inline __m256d _col_dot(const double* R, int m, const Group& g) {
    return _add(_add(_mul(_v(R[m]), g.x), _mul(_v(R[3 + m]), g.y)), _mul(_v(R[6 + m]), g.z));
}

// _radius_along(R, h, axis) per lane.
inline __m256d _radius(const double* R, const double* h, const Group& g) {
    return _add(_add(_mul(_v(h[0]), _abs(_col_dot(R, 0, g))),
                     _mul(_v(h[1]), _abs(_col_dot(R, 1, g)))),
                _mul(_v(h[2]), _abs(_col_dot(R, 2, g))));
}

// test_axis's overlap (ra + rb) - |d . axis| per lane, and d . axis.
inline __m256d _overlap(const double* Ra, const double* ha, const double* Rb, const double* hb,
                        const double* d, const Group& g, __m256d* proj) {
    const __m256d ra = _radius(Ra, ha, g);
    const __m256d rb = _radius(Rb, hb, g);
    *proj = _add(_add(_mul(_v(d[0]), g.x), _mul(_v(d[1]), g.y)), _mul(_v(d[2]), g.z));
    return _sub(_add(ra, rb), _abs(*proj));
}

// The lanes where the overlap is a gap (overlap < 0; false for NaN).
inline int _gaps(__m256d overlap) {
    return _mm256_movemask_pd(_mm256_cmp_pd(overlap, _mm256_setzero_pd(), _CMP_LT_OQ));
}

// Edge axes a_i x b_j, one (i, j) per lane: the cross product, its squared
// length, and the unit axis where that length passes the parallel test.
inline Group _edges(const double* Ra, const double* Rb, const int (&i)[4], const int (&j)[4],
                    int* valid) {
    const __m256d ax = _mm256_set_pd(Ra[i[3]], Ra[i[2]], Ra[i[1]], Ra[i[0]]);
    const __m256d ay = _mm256_set_pd(Ra[3 + i[3]], Ra[3 + i[2]], Ra[3 + i[1]], Ra[3 + i[0]]);
    const __m256d az = _mm256_set_pd(Ra[6 + i[3]], Ra[6 + i[2]], Ra[6 + i[1]], Ra[6 + i[0]]);
    const __m256d bx = _mm256_set_pd(Rb[j[3]], Rb[j[2]], Rb[j[1]], Rb[j[0]]);
    const __m256d by = _mm256_set_pd(Rb[3 + j[3]], Rb[3 + j[2]], Rb[3 + j[1]], Rb[3 + j[0]]);
    const __m256d bz = _mm256_set_pd(Rb[6 + j[3]], Rb[6 + j[2]], Rb[6 + j[1]], Rb[6 + j[0]]);
    const __m256d cx = _sub(_mul(ay, bz), _mul(az, by));
    const __m256d cy = _sub(_mul(az, bx), _mul(ax, bz));
    const __m256d cz = _sub(_mul(ax, by), _mul(ay, bx));
    const __m256d ln2 = _add(_add(_mul(cx, cx), _mul(cy, cy)), _mul(cz, cz));
    // ln2 > PARALLEL_AXES_CROSS_SQUARED; false for NaN, as in the scalar test.
    *valid = _mm256_movemask_pd(_mm256_cmp_pd(ln2, _v(PARALLEL_AXES_CROSS_SQUARED), _CMP_GT_OQ));
    const __m256d inv = _mm256_div_pd(_v(1.0), _mm256_sqrt_pd(ln2));
    return Group{_mul(cx, inv), _mul(cy, inv), _mul(cz, inv)};
}

constexpr int E1_I[4] = {0, 0, 0, 1};
constexpr int E1_J[4] = {0, 1, 2, 0};
constexpr int E2_I[4] = {1, 1, 2, 2};
constexpr int E2_J[4] = {1, 2, 0, 1};
constexpr int E3_I[4] = {2, 2, 2, 2};
constexpr int E3_J[4] = {2, 2, 2, 2};

}  // namespace

int box_box_avx2(const Box& a, const Box& b, const ManifoldOut& out) {
    // Plain member reads (no call): the rows of the two boxes.
    const double* ca = a.c;
    const double* Ra = a.R;
    const double* ha = a.h;
    const double* cb = b.c;
    const double* Rb = b.R;
    const double* hb = b.h;
    const double d[3] = {cb[0] - ca[0], cb[1] - ca[1], cb[2] - ca[2]};

    Group g[GROUPS];
    __m256d overlap[GROUPS];
    __m256d proj[GROUPS];
    // The lanes of each group that hold an axis of the scalar routine, in
    // its order (F2 and E3 repeat their last axis in the spare lanes).
    int lanes_used[GROUPS] = {0xF, 0x3, 0, 0, 0x1};

    g[0] = Group{_mm256_set_pd(Rb[0], Ra[2], Ra[1], Ra[0]),
                 _mm256_set_pd(Rb[3], Ra[5], Ra[4], Ra[3]),
                 _mm256_set_pd(Rb[6], Ra[8], Ra[7], Ra[6])};
    overlap[0] = _overlap(Ra, ha, Rb, hb, d, g[0], &proj[0]);
    if (_gaps(overlap[0]) != 0) {
        return 0;
    }
    g[1] = Group{_mm256_set_pd(Rb[2], Rb[2], Rb[2], Rb[1]),
                 _mm256_set_pd(Rb[5], Rb[5], Rb[5], Rb[4]),
                 _mm256_set_pd(Rb[8], Rb[8], Rb[8], Rb[7])};
    overlap[1] = _overlap(Ra, ha, Rb, hb, d, g[1], &proj[1]);
    if (_gaps(overlap[1]) != 0) {
        return 0;
    }

    // Every face axis overlaps: the edge axes, a separating one among those
    // that pass the parallel test ends the search.
    int valid[3];
    g[2] = _edges(Ra, Rb, E1_I, E1_J, &valid[0]);
    g[3] = _edges(Ra, Rb, E2_I, E2_J, &valid[1]);
    g[4] = _edges(Ra, Rb, E3_I, E3_J, &valid[2]);
    lanes_used[2] = valid[0];
    lanes_used[3] = valid[1];
    lanes_used[4] &= valid[2];
    int gaps = 0;
    for (int k = 2; k < GROUPS; ++k) {
        overlap[k] = _overlap(Ra, ha, Rb, hb, d, g[k], &proj[k]);
        gaps |= _gaps(overlap[k]) & lanes_used[k];
    }
    if (gaps != 0) {
        return 0;
    }

    // The least overlap in the scalar order: strict, so ties keep the earlier
    // axis and a NaN overlap is never chosen; the axis faces from A to B.
    double best_depth = OVERLAP_CEILING;
    double best_axis[3] = {0.0, 0.0, 0.0};
    alignas(32) double ov[4], pr[4], x[4], y[4], z[4];
    for (int k = 0; k < GROUPS; ++k) {
        _mm256_store_pd(ov, overlap[k]);
        _mm256_store_pd(pr, proj[k]);
        _mm256_store_pd(x, g[k].x);
        _mm256_store_pd(y, g[k].y);
        _mm256_store_pd(z, g[k].z);
        for (int l = 0; l < 4; ++l) {
            if ((lanes_used[k] >> l & 1) == 0 || !(ov[l] < best_depth)) {
                continue;
            }
            best_depth = ov[l];
            if (pr[l] >= 0.0) {
                best_axis[0] = x[l];
                best_axis[1] = y[l];
                best_axis[2] = z[l];
            } else {
                best_axis[0] = -x[l];  // zero components become -0.0
                best_axis[1] = -y[l];
                best_axis[2] = -z[l];
            }
        }
    }
    out.normal[0] = best_axis[0];
    out.normal[1] = best_axis[1];
    out.normal[2] = best_axis[2];
    return _box_box_clip(a, b, best_axis, best_depth, out.points, out.depths);
}

}  // namespace lanes
}  // namespace ravo
