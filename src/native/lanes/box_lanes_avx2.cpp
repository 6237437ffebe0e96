// The separating-axis search of _box_box (src/native/geometry/box_box.cpp)
// in AVX2 lanes: one candidate axis per lane, four at a time; then its clip,
// one vertex of the clipped incident face per lane, and the reduction of
// the kept points with their distances in lanes.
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

#include <cmath>
#include <cstdint>

#include "box_lanes.hpp"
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

// The entries R[3 * row + c0], R[3 * row + c1], ... of a 3x3 matrix in four
// lanes, copied as they are: one load and one permutation (the last row's
// load starts one entry early so as not to read past R[8]).
template <int C0, int C1, int C2, int C3>
inline __m256d _row_lanes(const double* R, int row) {
    if (row < 2) {
        return _mm256_permute4x64_pd(_mm256_loadu_pd(R + 3 * row), C0 | C1 << 2 | C2 << 4 | C3 << 6);
    }
    return _mm256_permute4x64_pd(_mm256_loadu_pd(R + 5),
                                 (C0 + 1) | (C1 + 1) << 2 | (C2 + 1) << 4 | (C3 + 1) << 6);
}

// Edge axes a_i x b_j, one (i, j) per lane: the cross product, its squared
// length, and the unit axis where that length passes the parallel test.
template <int I0, int I1, int I2, int I3, int J0, int J1, int J2, int J3>
inline Group _edges(const double* Ra, const double* Rb, int* valid) {
    const __m256d ax = _row_lanes<I0, I1, I2, I3>(Ra, 0);
    const __m256d ay = _row_lanes<I0, I1, I2, I3>(Ra, 1);
    const __m256d az = _row_lanes<I0, I1, I2, I3>(Ra, 2);
    const __m256d bx = _row_lanes<J0, J1, J2, J3>(Rb, 0);
    const __m256d by = _row_lanes<J0, J1, J2, J3>(Rb, 1);
    const __m256d bz = _row_lanes<J0, J1, J2, J3>(Rb, 2);
    const __m256d cx = _sub(_mul(ay, bz), _mul(az, by));
    const __m256d cy = _sub(_mul(az, bx), _mul(ax, bz));
    const __m256d cz = _sub(_mul(ax, by), _mul(ay, bx));
    const __m256d ln2 = _add(_add(_mul(cx, cx), _mul(cy, cy)), _mul(cz, cz));
    // ln2 > PARALLEL_AXES_CROSS_SQUARED; false for NaN, as in the scalar test.
    *valid = _mm256_movemask_pd(_mm256_cmp_pd(ln2, _v(PARALLEL_AXES_CROSS_SQUARED), _CMP_GT_OQ));
    const __m256d inv = _mm256_div_pd(_v(1.0), _mm256_sqrt_pd(ln2));
    return Group{_mul(cx, inv), _mul(cy, inv), _mul(cz, inv)};
}

// ---- the clip in lanes -----------------------------------------------------
//
// _clip (box_box.cpp) cuts the incident face, four corners, by the reference
// face's four side planes, one Sutherland-Hodgman pass each, then keeps the
// points below or barely above the contact plane and reduces more than four
// of them. Here each lane does the scalar pass's operations on one vertex
// (the same operands in the same order, so NaN results match too) and the
// output is chosen in the scalar order by tables, not by a branch per
// vertex: while the polygon has at most four vertices it stays in one
// register per coordinate, with five to eight it goes to memory.

// The scalar helpers of _clip, written out here (see the head of the file).
inline double _col(const double* R, int m, const double* v) {
    return (R[m] * v[0] + R[3 + m] * v[1]) + R[6 + m] * v[2];
}

// _alignment's |column . normal| for A's three columns and B's first
// (cols0, the search's first group of axes) and B's other two (cols1, lanes
// 0 and 1 of its second), each lane _col_dot's operations.
inline __m256d _col_abs(const Group& cols, const double* normal) {
    return _abs(_add(_add(_mul(cols.x, _v(normal[0])), _mul(cols.y, _v(normal[1]))),
                     _mul(cols.z, _v(normal[2]))));
}

// _alignment's choice over three values: the largest, -1 when every one is NaN.
inline double _largest(double d0, double d1, double d2) {
    const double dv[3] = {d0, d1, d2};
    double best = -1.0;
    for (int m = 0; m < 3; ++m) {
        if (dv[m] > best) {
            best = dv[m];
        }
    }
    return best;
}

// _face_axis: the axis most nearly along direction (ties keep the lower
// axis) and the side facing it; sign is left alone when no axis is accepted.
inline int _facing(const double* R, const double* direction, double* sign) {
    // Branches, not selects: in resting scenes the winner is the same pair
    // after pair and the predicted branches let the work after them start
    // early (a box on the ground: 90 ns per pair, 99 with selects made of
    // masks); boxes at random angles run no faster with the selects.
    double best = -1.0;
    int axis = 0;
    for (int m = 0; m < 3; ++m) {
        const double dv = _col(R, m, direction);
        const double av = std::fabs(dv);
        const bool take = av > best;
        best = take ? av : best;
        axis = take ? m : axis;
        const double sv = (dv >= 0.0) ? 1.0 : -1.0;
        *sign = take ? sv : *sign;
    }
    return axis;
}

// Which way the clip finds the faces (either gives the same bits): when
// both boxes have a column within about 8 degrees of the normal (|column .
// normal| above this), by branches, else in lanes.
constexpr double SCREEN_FACING_CLEAR = 0.99;

// _face_axis in lanes, one column of R per lane, without a branch: for
// boxes at random angles the winner is random and the branches of
// _facing mispredicted. The same choice: the first axis reaching the
// largest |column . direction|, a NaN never chosen, sign left alone when
// no axis is accepted.
struct FirstTable {
    uint8_t axis[16];  // the first lane of a mask, 0 for none
    uint8_t lane[16];  // the same, 3 (where the sign left alone waits) for none
};

constexpr FirstTable _first_table() {
    FirstTable t{};
    for (int m = 0; m < 16; ++m) {
        int first = 3;
        for (int l = 3; l >= 0; --l) {
            if ((m >> l & 1) != 0) {
                first = l;
            }
        }
        t.axis[m] = static_cast<uint8_t>(m == 0 ? 0 : first);
        t.lane[m] = static_cast<uint8_t>(m == 0 ? 3 : first);
    }
    return t;
}

constexpr FirstTable FIRST = _first_table();

// av: |column m . direction| in lane m, as the search left them (lane 3
// is not read).
inline int _facing_lanes(const double* R, const double* direction, __m256d av, double* sign) {
    const __m256d none = _v(-1.0);
    // Lanes 0..2 whose value is a number (av > -1 is false only for NaN).
    const __m256d open = _mm256_and_pd(_mm256_cmp_pd(av, none, _CMP_GT_OQ),
                                       _mm256_castsi256_pd(_mm256_set_epi64x(0, -1, -1, -1)));
    __m256d most = _mm256_blendv_pd(none, av, open);
    most = _mm256_max_pd(most, _mm256_permute4x64_pd(most, 0x4E));
    most = _mm256_max_pd(most, _mm256_permute4x64_pd(most, 0xB1));
    const int wins =
        _mm256_movemask_pd(_mm256_and_pd(open, _mm256_cmp_pd(av, most, _CMP_EQ_OQ)));
    const __m256d dv = _add(_add(_mul(_row_lanes<0, 1, 2, 2>(R, 0), _v(direction[0])),
                                 _mul(_row_lanes<0, 1, 2, 2>(R, 1), _v(direction[1]))),
                            _mul(_row_lanes<0, 1, 2, 2>(R, 2), _v(direction[2])));
    alignas(32) double signs[4];
    _mm256_store_pd(signs, _mm256_blendv_pd(none, _v(1.0),
                                            _mm256_cmp_pd(dv, _mm256_setzero_pd(), _CMP_GE_OQ)));
    signs[3] = *sign;
    *sign = signs[FIRST.lane[wins]];
    return FIRST.axis[wins];
}

// A polygon of up to four vertices, vertex i in lane i.
struct Quad {
    __m256d x, y, z;
};

// One coordinate of _face_vertices' four corners, (fc + u) + v, (fc - u) + v,
// (fc - u) - v, (fc + u) - v: additions and subtractions as written, never
// an addition of a negated value (that would flip the sign of a NaN).
inline __m256d _corners(double fc, double u, double v) {
    const __m256d a = _mm256_blend_pd(_add(_v(fc), _v(u)), _sub(_v(fc), _v(u)), 0x6);
    return _mm256_blend_pd(_add(a, _v(v)), _sub(a, _v(v)), 0xC);
}

// _face_vertices, one corner per lane.
inline Quad _face(const double* c, const double* R, const double* half, int axis, double sign) {
    // The other two axes in increasing order, as flags (no branch on axis).
    const int o0 = static_cast<int>(axis == 0);
    const int o1 = 2 - static_cast<int>(axis == 2);
    double lane[3][4];
    for (int k = 0; k < 3; ++k) {
        lane[k][0] = c[k] + (sign * R[3 * k + axis]) * half[axis];
        lane[k][1] = R[3 * k + o0] * half[o0];
        lane[k][2] = R[3 * k + o1] * half[o1];
    }
    return Quad{_corners(lane[0][0], lane[0][1], lane[0][2]),
                _corners(lane[1][0], lane[1][1], lane[1][2]),
                _corners(lane[2][0], lane[2][1], lane[2][2])};
}

// A pass's output in _clip_pass's order is a choice among eight slots:
// slot 2i is vertex i (kept when dc <= 0), slot 2i + 1 the crossing on the
// edge from vertex i to the next (made when dc * dn < 0). For each mask of
// slots, how many there are and, for the first four in output order,
// _mm256_permutevar8x32's index of the lane each comes from (two 32-bit
// halves per double) and whether it is a crossing (lanes past the count
// take vertex 0).
struct SlotTable {
    int32_t index[256][8];
    int64_t crossing[256][4];
    uint8_t count[256];
    uint8_t spread[16];  // bits 0..3 moved to bits 0, 2, 4, 6
};

constexpr SlotTable _slot_table() {
    SlotTable t{};
    for (int m = 0; m < 16; ++m) {
        t.spread[m] = static_cast<uint8_t>((m & 1) | (m & 2) << 1 | (m & 4) << 2 | (m & 8) << 3);
    }
    for (int mask = 0; mask < 256; ++mask) {
        int n = 0;
        for (int slot = 0; slot < 8; ++slot) {
            if ((mask >> slot & 1) != 0) {
                if (n < 4) {
                    t.index[mask][2 * n] = 2 * (slot / 2);
                    t.index[mask][2 * n + 1] = 2 * (slot / 2) + 1;
                    t.crossing[mask][n] = (slot % 2 == 1) ? -1 : 0;
                }
                ++n;
            }
        }
        t.count[mask] = static_cast<uint8_t>(n);
    }
    return t;
}

constexpr SlotTable SLOTS = _slot_table();

// For a polygon of n <= 4 vertices in lanes 0..n-1, the index of
// _mm256_permutevar8x32 that gives lane i the next vertex, lane 0 after
// the last (two 32-bit halves per double); lanes past n take lane 0.
struct NextTable {
    int32_t index[5][8];
};

constexpr NextTable _next_table() {
    NextTable t{};
    for (int n = 0; n <= 4; ++n) {
        for (int lane = 0; lane < 4; ++lane) {
            const int next = (lane + 1 < n) ? lane + 1 : 0;
            t.index[n][2 * lane] = 2 * next;
            t.index[n][2 * lane + 1] = 2 * next + 1;
        }
    }
    return t;
}

constexpr NextTable NEXT = _next_table();

// The lanes of a (vertices) and b (crossings) that a mask of slots picks.
inline __m256d _take(int slots, __m256d a, __m256d b) {
    const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(SLOTS.index[slots]));
    const __m256d from_b = _mm256_castsi256_pd(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(SLOTS.crossing[slots])));
    const __m256d pa = _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(a), index));
    const __m256d pb = _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(b), index));
    return _mm256_blendv_pd(pa, pb, from_b);
}

inline __m256d _permute(__m256d a, __m256i index) {
    return _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(a), index));
}

// The lanes that hold one of n <= 4 vertices.
inline int _quad_lanes(int n) { return (1 << n) - 1; }

// The slots of the lanes that hold one of n (up to four) vertices.
inline int _quad_slots(int n) { return (1 << (2 * n)) - 1; }

// The slot bits of a pass over four lanes from its two comparisons, kept
// and crossed (every bit set where true): one movemask of their 32-bit
// halves interleaved, the low half of kept's lane i giving bit 2i (vertex
// i kept) and the high half of crossed's bit 2i + 1 (its edge crossed).
inline int _slot_bits(__m256d kept, __m256d crossed) {
    return _mm256_movemask_ps(
        _mm256_blend_ps(_mm256_castpd_ps(kept), _mm256_castpd_ps(crossed), 0xAA));
}

// _clip_pass on a polygon of n <= 4 vertices in lanes; false when the pass
// would give more than four, q and n are then left as they were.
inline bool _pass_small(Quad& q, int& n, const double* pn, double offset) {
    const __m256d dc = _sub(_add(_add(_mul(_v(pn[0]), q.x), _mul(_v(pn[1]), q.y)), _mul(_v(pn[2]), q.z)),
                            _v(offset));
    const int valid = _quad_lanes(n);
    const __m256d inside = _mm256_cmp_pd(dc, _mm256_setzero_pd(), _CMP_LE_OQ);
    if ((_mm256_movemask_pd(inside) & valid) == valid) {
        return true;  // no vertex outside, so no sign change: the same polygon
    }
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(NEXT.index[n]));
    const __m256d dn = _permute(dc, next);
    const int slots =
        _slot_bits(inside, _mm256_cmp_pd(_mul(dc, dn), _mm256_setzero_pd(), _CMP_LT_OQ)) &
        _quad_slots(n);
    const int count = SLOTS.count[slots];
    if (count > 4) {
        return false;
    }
    // The crossing on every edge (lanes without one are not picked):
    // t = dc / (dc - dn), pi + t * (pj - pi).
    const __m256d t = _mm256_div_pd(dc, _sub(dc, dn));
    const Quad c{_add(q.x, _mul(t, _sub(_permute(q.x, next), q.x))),
                 _add(q.y, _mul(t, _sub(_permute(q.y, next), q.y))),
                 _add(q.z, _mul(t, _sub(_permute(q.z, next), q.z)))};
    q = Quad{_take(slots, q.x, c.x), _take(slots, q.y, c.y), _take(slots, q.z, c.z)};
    n = count;
    return true;
}

// ---- the clip of polygons of five to eight vertices ------------------------
//
// Once a pass would give more than four vertices, the polygon lives in
// memory, one coordinate per row, vertex 0 repeated after the last so that
// a load one element on gives every vertex's successor. A pass works on blocks of four
// vertices: lane i holds vertex i and the crossing on the edge after it, and
// each of the block's two halves (vertex, crossing, vertex, crossing, in
// _clip_pass's output order) is packed to the front of a vector by a table
// and stored where the output has got to. More than eight vertices (not
// for a convex face, and no generated input reaches it) hand the pair to
// the scalar clip from its start.
constexpr int POLY_MAX = 8;
constexpr int POLY_ROW = 24;  // a block's two stores may run past POLY_MAX

struct Poly {
    alignas(32) double v[3][POLY_ROW];
    int n;
};

// For each mask of four lanes, _mm256_permutevar8x32's index that moves the
// chosen lanes to the front in order (two 32-bit halves per double).
struct PackTable {
    int32_t index[16][8];
    int count[16];
};

constexpr PackTable _pack_table() {
    PackTable t{};
    for (int mask = 0; mask < 16; ++mask) {
        int n = 0;
        for (int lane = 0; lane < 4; ++lane) {
            if ((mask >> lane & 1) != 0) {
                t.index[mask][2 * n] = 2 * lane;
                t.index[mask][2 * n + 1] = 2 * lane + 1;
                ++n;
            }
        }
        t.count[mask] = n;
    }
    return t;
}

constexpr PackTable PACK = _pack_table();

inline __m256d _pack(__m256d a, int mask) {
    const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(PACK.index[mask]));
    return _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(a), index));
}

// The lanes of a block starting at vertex b that hold one of n vertices.
inline int _block_lanes(int n, int b) { return (n - b >= 4) ? 0xF : (1 << (n - b)) - 1; }

// Vertex and crossing of four lanes, in output order, stored packed at
// row + m by the eight slot bits; returns the number stored.
inline int _store_slots(double* row, int m, __m256d vertex, __m256d crossing, int slots) {
    const __m256d lo = _mm256_unpacklo_pd(vertex, crossing);  // v0 c0 v2 c2
    const __m256d hi = _mm256_unpackhi_pd(vertex, crossing);  // v1 c1 v3 c3
    const int first = slots & 0xF;
    _mm256_storeu_pd(row + m, _pack(_mm256_permute2f128_pd(lo, hi, 0x20), first));
    const int second = slots >> 4;
    _mm256_storeu_pd(row + m + PACK.count[first], _pack(_mm256_permute2f128_pd(lo, hi, 0x31), second));
    return PACK.count[first] + PACK.count[second];
}

// _clip_pass on a polygon of up to eight vertices, from in to out; false
// when the output would have more than POLY_MAX.
inline bool _pass(const Poly& in, Poly& out, const double* n, double offset) {
    int m = 0;
    for (int b = 0; b < in.n; b += 4) {
        const __m256d x = _mm256_load_pd(in.v[0] + b);
        const __m256d y = _mm256_load_pd(in.v[1] + b);
        const __m256d z = _mm256_load_pd(in.v[2] + b);
        const __m256d xj = _mm256_loadu_pd(in.v[0] + b + 1);
        const __m256d yj = _mm256_loadu_pd(in.v[1] + b + 1);
        const __m256d zj = _mm256_loadu_pd(in.v[2] + b + 1);
        const __m256d dc = _sub(_add(_add(_mul(_v(n[0]), x), _mul(_v(n[1]), y)), _mul(_v(n[2]), z)),
                                _v(offset));
        const __m256d dn = _sub(_add(_add(_mul(_v(n[0]), xj), _mul(_v(n[1]), yj)), _mul(_v(n[2]), zj)),
                                _v(offset));
        const int valid = _block_lanes(in.n, b);
        const int kept = _mm256_movemask_pd(_mm256_cmp_pd(dc, _mm256_setzero_pd(), _CMP_LE_OQ)) & valid;
        const int cross =
            _mm256_movemask_pd(_mm256_cmp_pd(_mul(dc, dn), _mm256_setzero_pd(), _CMP_LT_OQ)) & valid;
        const int slots = SLOTS.spread[kept] | SLOTS.spread[cross] << 1;
        const __m256d t = _mm256_div_pd(dc, _sub(dc, dn));
        _store_slots(out.v[0], m, x, _add(x, _mul(t, _sub(xj, x))), slots);
        _store_slots(out.v[1], m, y, _add(y, _mul(t, _sub(yj, y))), slots);
        m += _store_slots(out.v[2], m, z, _add(z, _mul(t, _sub(zj, z))), slots);
    }
    if (m > POLY_MAX) {
        return false;
    }
    // Vertex 0 after the last; the block's other lanes read as zero.
    for (int k = 0; k < 3; ++k) {
        out.v[k][m] = out.v[k][0];
        _mm256_storeu_pd(out.v[k] + m + 1, _mm256_setzero_pd());
    }
    out.n = m;
    return true;
}

// _reduce's scan: the first index reaching the largest score, strictly
// above best (a NaN score is never taken).
inline int _first_largest(const double* score, int from, int n, double best) {
    int pick = 0;
    for (int i = from; i < n; ++i) {
        if (score[i] > best) {
            best = score[i];
            pick = i;
        }
    }
    return pick;
}

// _dist2 from every candidate to candidate k, in blocks of four lanes.
inline void _dist2_to(const double* px, const double* py, const double* pz, int n, int k,
                      double* out) {
    for (int b = 0; b < n; b += 4) {
        const __m256d dx = _sub(_mm256_load_pd(px + b), _v(px[k]));
        const __m256d dy = _sub(_mm256_load_pd(py + b), _v(py[k]));
        const __m256d dz = _sub(_mm256_load_pd(pz + b), _v(pz[k]));
        _mm256_store_pd(out + b, _add(_add(_mul(dx, dx), _mul(dy, dy)), _mul(dz, dz)));
    }
}

// _reduce of more than four candidates (rows of up to POLY_MAX), the
// distances in lanes, the scans in the scalar order.
inline int _reduce_lanes(const double* px, const double* py, const double* pz, const double* dep,
                         int nc, double* out_pts, double* out_depths) {
    alignas(32) double d0[POLY_MAX], d1[POLY_MAX], d2[POLY_MAX], score[POLY_MAX];
    int keep[4];
    keep[0] = _first_largest(px, 1, nc, px[0]);
    _dist2_to(px, py, pz, nc, keep[0], d0);
    keep[1] = _first_largest(d0, 0, nc, -1.0);
    _dist2_to(px, py, pz, nc, keep[1], d1);
    for (int b = 0; b < nc; b += 4) {
        _mm256_store_pd(score + b, _add(_mm256_sqrt_pd(_mm256_load_pd(d0 + b)),
                                        _mm256_sqrt_pd(_mm256_load_pd(d1 + b))));
    }
    keep[2] = _first_largest(score, 0, nc, -1.0);
    _dist2_to(px, py, pz, nc, keep[2], d2);
    for (int b = 0; b < nc; b += 4) {
        _mm256_store_pd(score + b, _mm256_sqrt_pd(_mm256_load_pd(d2 + b)));
    }
    keep[3] = _first_largest(score, 0, nc, -1.0);

    // Repeats are the same candidate index, not the same place.
    int nkeep = 0;
    for (int i = 0; i < 4; ++i) {
        bool dup = false;
        for (int j = 0; j < nkeep; ++j) {
            if (keep[j] == keep[i]) {
                dup = true;
            }
        }
        if (!dup) {
            keep[nkeep] = keep[i];
            ++nkeep;
        }
    }
    for (int i = 0; i < nkeep; ++i) {
        out_pts[3 * i] = px[keep[i]];
        out_pts[3 * i + 1] = py[keep[i]];
        out_pts[3 * i + 2] = pz[keep[i]];
        out_depths[i] = dep[keep[i]];
    }
    return nkeep;
}

// _midpoint_contact: halfway between the centres, the search's depth.
inline int _midpoint(const double* ca, const double* cb, double depth, double* out_pts,
                     double* out_depths) {
    for (int k = 0; k < 3; ++k) {
        out_pts[k] = 0.5 * (ca[k] + cb[k]);
    }
    out_depths[0] = depth;
    return 1;
}

// The general clip's end: the polygon's points below or barely above the
// contact plane, moved onto it, and their reduction to at most four.
inline int _finish(const Poly& poly, const double* face_point, const double* ref_n,
                   double* out_pts, double* out_depths) {
    alignas(32) double px[POLY_ROW], py[POLY_ROW], pz[POLY_ROW], dep[POLY_ROW];
    int nc = 0;
    for (int b = 0; b < poly.n; b += 4) {
        const __m256d x = _mm256_load_pd(poly.v[0] + b);
        const __m256d y = _mm256_load_pd(poly.v[1] + b);
        const __m256d z = _mm256_load_pd(poly.v[2] + b);
        const __m256d pen = _add(_add(_mul(_sub(_v(face_point[0]), x), _v(ref_n[0])),
                                      _mul(_sub(_v(face_point[1]), y), _v(ref_n[1]))),
                                 _mul(_sub(_v(face_point[2]), z), _v(ref_n[2])));
        const int keep = _mm256_movemask_pd(_mm256_cmp_pd(pen, _v(-ABOVE_PLANE_MAX), _CMP_GE_OQ)) &
                         _block_lanes(poly.n, b);
        _mm256_storeu_pd(px + nc, _pack(_add(x, _mul(pen, _v(ref_n[0]))), keep));
        _mm256_storeu_pd(py + nc, _pack(_add(y, _mul(pen, _v(ref_n[1]))), keep));
        _mm256_storeu_pd(pz + nc, _pack(_add(z, _mul(pen, _v(ref_n[2]))), keep));
        const __m256d sinking = _mm256_cmp_pd(pen, _mm256_setzero_pd(), _CMP_GT_OQ);
        _mm256_storeu_pd(dep + nc, _pack(_mm256_blendv_pd(_mm256_setzero_pd(), pen, sinking), keep));
        nc += PACK.count[keep];
    }
    if (nc > 4) {
        // The reduction's blocks read up to the next multiple of four.
        _mm256_storeu_pd(px + nc, _mm256_setzero_pd());
        _mm256_storeu_pd(py + nc, _mm256_setzero_pd());
        _mm256_storeu_pd(pz + nc, _mm256_setzero_pd());
        return _reduce_lanes(px, py, pz, dep, nc, out_pts, out_depths);
    }
    for (int i = 0; i < nc; ++i) {
        out_pts[3 * i] = px[i];
        out_pts[3 * i + 1] = py[i];
        out_pts[3 * i + 2] = pz[i];
        out_depths[i] = dep[i];
    }
    return nc;
}

// _clip in lanes. The polygon stays in registers while it has at most four
// vertices (the incident face's four corners, and most polygons after a
// pass), in memory while it has five to POLY_MAX (beyond, never for a
// convex face, the scalar clip runs from its start). a and b hold the
// lanes of _alignment's columns, d0 and d1 of the search. Kept out of the
// search's body, which most pairs leave before the clip. No vector
// parameter: the compiler then clears the upper halves of the vector
// registers on return, so the code of the caller, built without AVX, pays
// no penalty for mixing the two (3.4x on the scalar routine run after it).
__attribute__((noinline)) int _clip_lanes(const double* ca, const double* Ra, const double* ha,
                                          const double* cb, const double* Rb, const double* hb,
                                          const double* normal, double depth, const double* a,
                                          const double* b, double* out_pts, double* out_depths) {
    // Whichever box is the reference one, the faces are found by the same
    // two calls: _face_axis(A, normal) and _face_axis(B, -normal) (a normal
    // negated twice is the normal, bit for bit). So both faces are built
    // before the choice, which is random between boxes at random angles and
    // then only selects, without a branch and without delaying the faces.
    const double nn[3] = {-normal[0], -normal[1], -normal[2]};
    const double align_a = _largest(a[0], a[1], a[2]);
    const double align_b = _largest(a[3], b[0], b[1]);
    double sa = 1.0;
    double sb = 1.0;
    int axa;
    int axb;
    if (align_a > SCREEN_FACING_CLEAR && align_b > SCREEN_FACING_CLEAR) {
        // Both boxes have a face nearly across the normal (resting boxes):
        // the branches of _facing, which in such scenes take the same way
        // pair after pair and let the faces start before the choice is known.
        axa = _facing(Ra, normal, &sa);
        axb = _facing(Rb, nn, &sb);
    } else {
        // |column . normal| of A's columns and of B's, from the search (the
        // same bits as with B's -normal: the products and sums only change sign).
        const __m256d col_a = _mm256_load_pd(a);
        const __m256d col_b = _mm256_permute4x64_pd(
            _mm256_blend_pd(col_a, _mm256_load_pd(b), 0x3), 0x93);  // a[3], b[0], b[1]
        axa = _facing_lanes(Ra, normal, col_a, &sa);
        axb = _facing_lanes(Rb, nn, col_b, &sb);
    }
    const Quad qa = _face(ca, Ra, ha, axa, sa);
    const Quad qb = _face(cb, Rb, hb, axb, sb);
    const int flip = !(align_a >= align_b) ? 1 : 0;
    const double* const centres[2] = {ca, cb};
    const double* const axes[2] = {Ra, Rb};
    const double* const halves[2] = {ha, hb};
    const double* const normals[2] = {normal, nn};
    const int facing_axes[2] = {axa, axb};
    const double* rc = centres[flip];
    const double* rR = axes[flip];
    const double* rh = halves[flip];
    const double* ref_n = normals[flip];
    const int raxis = facing_axes[flip];
    // The incident face (A's when flipped) and the reference face's corner 0,
    // which fixes the contact plane.
    const __m256d a_incident = _mm256_castsi256_pd(_mm256_set1_epi64x(-static_cast<int64_t>(flip)));
    Quad q{_mm256_blendv_pd(qb.x, qa.x, a_incident), _mm256_blendv_pd(qb.y, qa.y, a_incident),
           _mm256_blendv_pd(qb.z, qa.z, a_incident)};
    int n = 4;
    const double face_point[3] = {_mm256_cvtsd_f64(_mm256_blendv_pd(qa.x, qb.x, a_incident)),
                                  _mm256_cvtsd_f64(_mm256_blendv_pd(qa.y, qb.y, a_incident)),
                                  _mm256_cvtsd_f64(_mm256_blendv_pd(qa.z, qb.z, a_incident))};

    // Side planes of the reference face: the other two axes in increasing
    // order, the + side before the - side.
    const int sides[2] = {static_cast<int>(raxis == 0), 2 - static_cast<int>(raxis == 2)};
    Poly poly[2];
    int cur = 0;
    bool in_memory = false;
    for (int plane = 0; plane < 4; ++plane) {
        const int other = sides[plane / 2];
        const double s = (plane % 2 == 0) ? 1.0 : -1.0;
        const double plane_n[3] = {s * rR[other], s * rR[3 + other], s * rR[6 + other]};
        const double offset =
            ((plane_n[0] * rc[0] + plane_n[1] * rc[1]) + plane_n[2] * rc[2]) + rh[other];
        if (!in_memory) {
            if (_pass_small(q, n, plane_n, offset)) {
                // Nothing left to cut: the remaining planes are skipped.
                if (n == 0) {
                    break;
                }
                continue;
            }
            // More than four vertices: this pass and the next in memory.
            _mm256_store_pd(poly[cur].v[0], q.x);
            _mm256_store_pd(poly[cur].v[1], q.y);
            _mm256_store_pd(poly[cur].v[2], q.z);
            for (int k = 0; k < 3; ++k) {
                poly[cur].v[k][n] = poly[cur].v[k][0];
            }
            poly[cur].n = n;
            in_memory = true;
        }
        if (!_pass(poly[cur], poly[1 - cur], plane_n, offset)) {
            return _box_box_clip({ca, Ra, ha}, {cb, Rb, hb}, normal, depth, out_pts, out_depths);
        }
        cur = 1 - cur;
        if (poly[cur].n <= 4) {
            q = Quad{_mm256_load_pd(poly[cur].v[0]), _mm256_load_pd(poly[cur].v[1]),
                     _mm256_load_pd(poly[cur].v[2])};
            n = poly[cur].n;
            in_memory = false;
            if (n == 0) {
                break;
            }
        }
    }
    if (in_memory) {
        // Five to eight vertices: the reduction keeps at most four points.
        const int nc = _finish(poly[cur], face_point, ref_n, out_pts, out_depths);
        return nc > 0 ? nc : _midpoint(ca, cb, depth, out_pts, out_depths);
    }

    // Points below or barely above the contact plane, moved onto it; four
    // at most, so the reduction keeps them all in order.
    const __m256d pen = _add(_add(_mul(_sub(_v(face_point[0]), q.x), _v(ref_n[0])),
                                  _mul(_sub(_v(face_point[1]), q.y), _v(ref_n[1]))),
                             _mul(_sub(_v(face_point[2]), q.z), _v(ref_n[2])));
    const int keep =
        _mm256_movemask_pd(_mm256_cmp_pd(pen, _v(-ABOVE_PLANE_MAX), _CMP_GE_OQ)) & _quad_lanes(n);
    if (keep == 0) {
        return _midpoint(ca, cb, depth, out_pts, out_depths);
    }
    // The kept lanes packed to the front, then copied out.
    alignas(32) double px[4], py[4], pz[4], dep[4];
    _mm256_store_pd(px, _pack(_add(q.x, _mul(pen, _v(ref_n[0]))), keep));
    _mm256_store_pd(py, _pack(_add(q.y, _mul(pen, _v(ref_n[1]))), keep));
    _mm256_store_pd(pz, _pack(_add(q.z, _mul(pen, _v(ref_n[2]))), keep));
    _mm256_store_pd(dep, _pack(_mm256_blendv_pd(_mm256_setzero_pd(), pen,
                                                _mm256_cmp_pd(pen, _mm256_setzero_pd(), _CMP_GT_OQ)),
                               keep));
    const int nc = PACK.count[keep];
    for (int i = 0; i < nc; ++i) {
        out_pts[3 * i] = px[i];
        out_pts[3 * i + 1] = py[i];
        out_pts[3 * i + 2] = pz[i];
        out_depths[i] = dep[i];
    }
    return nc;
}

// The search, inlined into both entry points: a call between the search
// and the clip of a pair cost box_box_batch 2-7 %, and one per pair of a
// block 3 % of box_box_packed.
__attribute__((always_inline)) inline bool _search(const Box& a, const Box& b,
                                                  BoxSearch* found) {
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

    g[0] = Group{_mm256_blend_pd(_row_lanes<0, 1, 2, 0>(Ra, 0), _v(Rb[0]), 0x8),
                 _mm256_blend_pd(_row_lanes<0, 1, 2, 0>(Ra, 1), _v(Rb[3]), 0x8),
                 _mm256_blend_pd(_row_lanes<0, 1, 2, 0>(Ra, 2), _v(Rb[6]), 0x8)};
    overlap[0] = _overlap(Ra, ha, Rb, hb, d, g[0], &proj[0]);
    if (_gaps(overlap[0]) != 0) {
        return false;
    }
    g[1] = Group{_row_lanes<1, 2, 2, 2>(Rb, 0), _row_lanes<1, 2, 2, 2>(Rb, 1),
                 _row_lanes<1, 2, 2, 2>(Rb, 2)};
    overlap[1] = _overlap(Ra, ha, Rb, hb, d, g[1], &proj[1]);
    if (_gaps(overlap[1]) != 0) {
        return false;
    }

    // Every face axis overlaps: the edge axes, a separating one among those
    // that pass the parallel test ends the search.
    int valid[3];
    g[2] = _edges<0, 0, 0, 1, 0, 1, 2, 0>(Ra, Rb, &valid[0]);
    g[3] = _edges<1, 1, 2, 2, 1, 2, 0, 1>(Ra, Rb, &valid[1]);
    g[4] = _edges<2, 2, 2, 2, 2, 2, 2, 2>(Ra, Rb, &valid[2]);
    lanes_used[2] = valid[0];
    lanes_used[3] = valid[1];
    lanes_used[4] &= valid[2];
    int gaps = 0;
    for (int k = 2; k < GROUPS; ++k) {
        overlap[k] = _overlap(Ra, ha, Rb, hb, d, g[k], &proj[k]);
        gaps |= _gaps(overlap[k]) & lanes_used[k];
    }
    if (gaps != 0) {
        return false;
    }

    // The least overlap in the scalar order: strict, so ties keep the earlier
    // axis and a NaN overlap is never chosen; the axis faces from A to B.
    // Without branches: a lane may be chosen when it holds an axis and its
    // overlap is below the starting OVERLAP_CEILING (false for NaN); the
    // least of those, and the first lane in order equal to it (-0.0 and
    // 0.0 are equal, as they are to the scalar comparison).
    const __m256d inf = _v(INFINITY);
    const __m256i lane_bits = _mm256_set_epi64x(8, 4, 2, 1);
    __m256d least = inf;
    __m256d open[GROUPS];
    for (int k = 0; k < GROUPS; ++k) {
        const __m256d used = _mm256_castsi256_pd(_mm256_cmpeq_epi64(
            _mm256_and_si256(_mm256_set1_epi64x(lanes_used[k]), lane_bits), lane_bits));
        open[k] = _mm256_and_pd(used, _mm256_cmp_pd(overlap[k], _v(OVERLAP_CEILING), _CMP_LT_OQ));
        least = _mm256_min_pd(least, _mm256_blendv_pd(inf, overlap[k], open[k]));
    }
    least = _mm256_min_pd(least, _mm256_permute4x64_pd(least, 0x4E));
    least = _mm256_min_pd(least, _mm256_permute4x64_pd(least, 0xB1));
    unsigned chosen = 0;
    for (int k = 0; k < GROUPS; ++k) {
        chosen |= static_cast<unsigned>(_mm256_movemask_pd(
                      _mm256_and_pd(open[k], _mm256_cmp_pd(overlap[k], least, _CMP_EQ_OQ))))
                  << (4 * k);
    }
    double best_depth = OVERLAP_CEILING;
    double best_axis[3] = {0.0, 0.0, 0.0};
    if (chosen != 0) {
        const int at = __builtin_ctz(chosen);
        const int k = at >> 2;
        const int l = at & 3;
        // -x where the projection is not >= 0: zero components become -0.0
        const __m256d facing = _mm256_cmp_pd(proj[k], _mm256_setzero_pd(), _CMP_GE_OQ);
        const __m256d sign = _mm256_set1_pd(-0.0);
        alignas(32) double ov[4], x[4], y[4], z[4];
        _mm256_store_pd(ov, overlap[k]);
        _mm256_store_pd(x, _mm256_blendv_pd(_mm256_xor_pd(g[k].x, sign), g[k].x, facing));
        _mm256_store_pd(y, _mm256_blendv_pd(_mm256_xor_pd(g[k].y, sign), g[k].y, facing));
        _mm256_store_pd(z, _mm256_blendv_pd(_mm256_xor_pd(g[k].z, sign), g[k].z, facing));
        best_depth = ov[l];
        best_axis[0] = x[l];
        best_axis[1] = y[l];
        best_axis[2] = z[l];
    }
    found->normal[0] = best_axis[0];
    found->normal[1] = best_axis[1];
    found->normal[2] = best_axis[2];
    found->depth = best_depth;
    _mm256_store_pd(found->a, _col_abs(g[0], best_axis));
    _mm256_store_pd(found->b, _col_abs(g[1], best_axis));
    return true;
}

}  // namespace

int box_box_avx2_search_block(const BoxRows& A, const BoxRows& B, std::int32_t* ia,
                              std::int32_t* ib, int count, BoxSearch* found) {
    int m = 0;
    for (int t = 0; t < count; ++t) {
        const std::int32_t i = ia[t];
        const std::int32_t j = ib[t];
        const Box a{A.c + 3 * i, A.R + 9 * i, A.h + 3 * i};
        const Box b{B.c + 3 * j, B.R + 9 * j, B.h + 3 * j};
        if (_search(a, b, &found[m])) {
            found[m].whole = false;
            ia[m] = i;
            ib[m] = j;
            ++m;
        }
    }
    return m;
}

int box_box_avx2_clip(const Box& a, const Box& b, const BoxSearch& found,
                      const ManifoldOut& out) {
    out.normal[0] = found.normal[0];
    out.normal[1] = found.normal[1];
    out.normal[2] = found.normal[2];
    return _clip_lanes(a.c, a.R, a.h, b.c, b.R, b.h, found.normal, found.depth, found.a,
                       found.b, out.points, out.depths);
}

int box_box_avx2(const Box& a, const Box& b, const ManifoldOut& out) {
    BoxSearch found;
    if (!_search(a, b, &found)) {
        return 0;
    }
    return box_box_avx2_clip(a, b, found, out);
}

}  // namespace lanes
}  // namespace ravo
