// Capsule against a batch of triangles, and its two closest-point routines.
//
// The batch loop runs with the interpreter lock released, so everything here
// works on raw doubles only: no allocation, no interpreter object, no errors.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "geometry.hpp"

namespace ravo {

namespace {

// ---- closest points ---------------------------------------------------------
// Kept inline so that the batch loop compiles them in rather than calling out
// for each triangle.

// The point of triangle (a, b, c) closest to p: Voronoi regions in a fixed
// order, the first that holds decides.
inline void _closest_on_tri(const double* p, const double* a, const double* b,
                            const double* c, double* out) {
    Vec3 ab;
    _sub3(b, a, ab);
    Vec3 ac;
    _sub3(c, a, ac);
    Vec3 ap;
    _sub3(p, a, ap);
    const double d1 = _dot3(ab, ap);
    const double d2 = _dot3(ac, ap);
    if (d1 <= 0.0 && d2 <= 0.0) {
        _copy3(a, out);
        return;
    }

    Vec3 bp;
    _sub3(p, b, bp);
    const double d3 = _dot3(ab, bp);
    const double d4 = _dot3(ac, bp);
    if (d3 >= 0.0 && d4 <= d3) {
        _copy3(b, out);
        return;
    }

    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) {
        // d1 - d3 is |ab|^2, positive for any triangle the batch lets through.
        const double v = d1 / (d1 - d3);
        _along3(a, v, ab, out);
        return;
    }

    Vec3 cp;
    _sub3(p, c, cp);
    const double d5 = _dot3(ab, cp);
    const double d6 = _dot3(ac, cp);
    if (d6 >= 0.0 && d5 <= d6) {
        _copy3(c, out);
        return;
    }

    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) {
        const double w = d2 / (d2 - d6);
        _along3(a, w, ac, out);
        return;
    }

    const double va = d3 * d6 - d5 * d4;
    if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0) {
        const double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        Vec3 bc;
        _sub3(c, b, bc);
        _along3(b, w, bc, out);
        return;
    }

    // One reciprocal instead of two divisions; the sum is |ab x ac|^2.
    const double denom = 1.0 / ((va + vb) + vc);
    const double v = vb * denom;
    const double w = vc * denom;
    out[0] = (a[0] + ab[0] * v) + ac[0] * w;
    out[1] = (a[1] + ab[1] * v) + ac[1] * w;
    out[2] = (a[2] + ab[2] * v) + ac[2] * w;
}

// A closest pair between segments p1-q1 (out1) and p2-q2 (out2).
inline void _closest_seg_seg(const double* p1, const double* q1, const double* p2,
                             const double* q2, double* out1, double* out2) {
    Vec3 d1;
    _sub3(q1, p1, d1);
    Vec3 d2;
    _sub3(q2, p2, d2);
    Vec3 r;
    _sub3(p1, p2, r);
    const double aa = _dot3(d1, d1);
    const double e = _dot3(d2, d2);
    const double f = _dot3(d2, r);

    const bool s1_point = aa <= POINT_SEGMENT_LENGTH_SQUARED;
    const bool s2_point = e <= POINT_SEGMENT_LENGTH_SQUARED;
    if (s1_point && s2_point) {
        _copy3(p1, out1);
        _copy3(p2, out2);
        return;
    }
    double s;
    double t;
    if (s1_point) {
        s = 0.0;
        t = _clamp01(f / e);
    } else {
        const double cc = _dot3(d1, r);
        if (s2_point) {
            t = 0.0;
            s = _clamp01(-cc / aa);
        } else {
            const double bb = _dot3(d1, d2);
            const double denom = aa * e - bb * bb;
            // Nearly parallel segments have no stable line-line solution;
            // start at p1 and let the clamping below find the pair.
            s = denom > PARALLEL_SEGMENTS_CROSS_SQUARED
                    ? _clamp01((bb * f - cc * e) / denom)
                    : 0.0;
            t = (bb * s + f) / e;
            // t off the segment: pin it to that end and redo s for the end.
            if (t < 0.0) {
                t = 0.0;
                s = _clamp01(-cc / aa);
            } else if (t > 1.0) {
                t = 1.0;
                s = _clamp01((bb - cc) / aa);
            }
        }
    }
    _along3(p1, s, d1, out1);
    _along3(p2, t, d2, out2);
}

// ---- stages of the batch --------------------------------------------------

// The winding vector e1 x e2: the normal direction times twice the area.
inline void _winding_vector(const double* v0, const double* v1, const double* v2,
                            double* face) {
    Vec3 e1;
    _sub3(v1, v0, e1);
    Vec3 e2;
    _sub3(v2, v0, e2);
    _cross3(e1, e2, face);
}

// The winding normal flipped, if needed, towards the capsule's midpoint, so a
// face contact pushes the capsule back to the side it came from.
inline void _orient_to_centre(const double* wn, const double* v0,
                              const double* centre, double* fn) {
    Vec3 g;
    _sub3(centre, v0, g);
    if (_dot3(g, wn) < 0.0) {
        _neg3(wn, fn);
    } else {
        _copy3(wn, fn);
    }
}

// One end point's bid for a face contact: its reach through the plane when its
// foot lies inside the triangle. tp is that end point's closest triangle point.
inline void _face_bid(const double* s, const double* v0, const double* fn,
                      const double* tp, double radius, bool* face_found,
                      double* best_reach, const double** bestpt) {
    Vec3 rel;
    _sub3(s, v0, rel);
    const double height = _dot3(rel, fn);
    const Vec3 foot = {s[0] - height * fn[0], s[1] - height * fn[1],
                       s[2] - height * fn[2]};
    if (_dist2(foot, tp) > FOOT_OUTSIDE_DISTANCE_SQUARED) {
        return;
    }
    const double reach = radius - height;
    // Strict: cp1 displaces cp0 only when it is really deeper.
    if (reach > 0.0 && reach > *best_reach) {
        *best_reach = reach;
        *face_found = true;
        *bestpt = tp;
    }
}

// Keeps the candidate pair if it is strictly closer than the best so far, so
// ties go to the earlier candidate.
inline void _offer_pair(const double* axis_pt, const double* tri_pt, double d2,
                        double* best_d2, double* bsp, double* btp) {
    if (d2 < *best_d2) {
        *best_d2 = d2;
        _copy3(axis_pt, bsp);
        _copy3(tri_pt, btp);
    }
}

// Closest pair between the capsule axis and the triangle, into bsp and btp;
// returns its squared distance. The two end-point candidates come in ready.
inline double _closest_feature(const double* c0, const double* c1,
                               const double* v0, const double* v1,
                               const double* v2, const double* tp0, double d2_0,
                               const double* tp1, double d2_1, double* bsp,
                               double* btp) {
    // Seeded with the first candidate so the pair is defined even if nothing
    // scores below the starting value (coordinates near overflow).
    _copy3(c0, bsp);
    _copy3(tp0, btp);
    double best_d2 = NO_DISTANCE_SQUARED;
    _offer_pair(c0, tp0, d2_0, &best_d2, bsp, btp);
    _offer_pair(c1, tp1, d2_1, &best_d2, bsp, btp);

    const double* edges[3][2] = {{v0, v1}, {v1, v2}, {v2, v0}};
    for (const auto& edge : edges) {
        Vec3 axis_pt;
        Vec3 edge_pt;
        _closest_seg_seg(c0, c1, edge[0], edge[1], axis_pt, edge_pt);
        _offer_pair(axis_pt, edge_pt, _dist2(axis_pt, edge_pt),
                    &best_d2, bsp, btp);
    }
    return best_d2;
}

// ---- early miss screening (native only) ---------------------------------------
// Two cheap tests that let the loop skip a triangle the full test would
// certainly miss. They only ever answer "no contact" where the full test
// answers it too, with margins (below) far wider than any rounding, so they
// never change a result; the reference in collide.py has no such step and
// gives the same bits.

// Radii beyond this could lift radius^2 over the starting closest distance,
// where the full test reports a contact that no candidate supports.
constexpr double SCREEN_RADIUS_MAX = 1e100;
// The early miss test fires only with this much room to spare: an absolute
// part above the 1e-9 foot tolerance, and a part relative to the coordinates
// far above the rounding of any computed closest point (a few ulps).
constexpr double SCREEN_SLACK_ABS = 1e-8;
constexpr double SCREEN_SLACK_REL = 1e-10;

// What the early miss test needs about the capsule, fixed for the whole call.
struct AxisBounds {
    bool usable;        // the test is argued only for 0 <= radius <= SCREEN_RADIUS_MAX
    Vec3 lo;            // box around the axis
    Vec3 hi;
    Vec3 dir;           // c1 - c0
    double inv_len_sq;  // 1 / |c1 - c0|^2, or 0 for a point
    double size;        // bound on the magnitudes of the end points and the radius
};

inline AxisBounds _axis_bounds(const double* c0, const double* c1, double radius) {
    AxisBounds ax;
    ax.usable = radius >= 0.0 && radius <= SCREEN_RADIUS_MAX;
    ax.size = radius;
    for (int k = 0; k < 3; ++k) {
        ax.lo[k] = std::min(c0[k], c1[k]);
        ax.hi[k] = std::max(c0[k], c1[k]);
        ax.dir[k] = c1[k] - c0[k];
        // A sum, unlike a running maximum, keeps a NaN or an infinity, and
        // either one switches the test off.
        ax.size += std::fabs(c0[k]) + std::fabs(c1[k]);
    }
    const double len_sq = _dot3(ax.dir, ax.dir);
    ax.inv_len_sq = len_sq > 0.0 ? 1.0 / len_sq : 0.0;
    return ax;
}

// The screening margin for one triangle: an absolute part plus a part
// relative to the magnitudes of all coordinates involved.
inline double _screen_slack(const AxisBounds& ax, const double* v0, const double* v1,
                            const double* v2) {
    double size = ax.size;
    for (int k = 0; k < 3; ++k) {
        size += (std::fabs(v0[k]) + std::fabs(v1[k])) + std::fabs(v2[k]);
    }
    return SCREEN_SLACK_ABS + SCREEN_SLACK_REL * size;
}

// Whether some coordinate separates the boxes around the axis and around the
// triangle by more than reach: then no point of one is within reach of the other.
inline bool _boxes_apart(const AxisBounds& ax, const double* v0, const double* v1,
                         const double* v2, double reach) {
    bool separated = false;
    for (int k = 0; k < 3; ++k) {
        const double lo = std::min(std::min(v0[k], v1[k]), v2[k]);
        const double hi = std::max(std::max(v0[k], v1[k]), v2[k]);
        separated = separated | (lo - ax.hi[k] > reach) | (ax.lo[k] - hi > reach);
    }
    return separated;
}

// Heights of the end points over the triangle's plane, scaled by face_len.
inline void _end_heights(const double* c0, const double* c1, const double* v0,
                         const double* face, double* h0, double* h1) {
    Vec3 r0;
    _sub3(c0, v0, r0);
    Vec3 r1;
    _sub3(c1, v0, r1);
    *h0 = _dot3(r0, face);
    *h1 = _dot3(r1, face);
}

// Both end points strictly on one side of the plane: neither lies on the far
// side from the capsule's midpoint, so neither can make a far-side face contact.
inline bool _one_side(double h0, double h1) {
    return (h0 > 0.0 && h1 > 0.0) || (h0 < 0.0 && h1 < 0.0);
}

// Whether every point of the triangle is farther than reach from the axis,
// by a margin that covers rounding: either a coordinate separates the two
// boxes, or the triangle's centroid lies farther from the axis than reach
// plus the triangle's extent about it.
inline bool _edges_out_of_reach(const AxisBounds& ax, const double* c0,
                                const double* v0, const double* v1,
                                const double* v2, double reach) {
    if (_boxes_apart(ax, v0, v1, v2, reach)) {
        return true;
    }
    Vec3 m;
    for (int k = 0; k < 3; ++k) {
        m[k] = ((v0[k] + v1[k]) + v2[k]) * (1.0 / 3.0);
    }
    // Only a bound is needed here, so the reciprocal may stand in for a
    // division: any rounding of the axis point is far inside the margin.
    Vec3 rel;
    _sub3(m, c0, rel);
    const double t = _clamp01(_dot3(rel, ax.dir) * ax.inv_len_sq);
    Vec3 on_axis;
    _along3(c0, t, ax.dir, on_axis);
    const double extent_sq = std::max(
        std::max(_dist2(v0, m), _dist2(v1, m)),
        _dist2(v2, m));
    const double clear = reach + std::sqrt(extent_sq);
    return _dist2(m, on_axis) > clear * clear;
}

// The cheap early miss test, needing no closest point: the boxes apart by
// more than reach (so both end points are out of reach of the triangle too)
// and the axis on one side of the plane.
inline bool _boxes_apart_same_side(const AxisBounds& ax, double radius, const double* c0,
                                   const double* c1, const double* v0, const double* v1,
                                   const double* v2, const double* face) {
    const double reach = radius + _screen_slack(ax, v0, v1, v2);
    if (!_boxes_apart(ax, v0, v1, v2, reach)) {
        return false;
    }
    double h0 = 0.0;
    double h1 = 0.0;
    _end_heights(c0, c1, v0, face, &h0, &h1);
    return _one_side(h0, h1);
}

// True only when the full test would certainly report no contact, so that
// the normal and the edge candidates can be skipped with identical results.
// Each condition rules out part of the full test with room to spare for
// rounding: neither end point within reach of its closest triangle point
// (no face contact from the near side, no end-point candidate); the axis on
// one side of the plane, or else both feet clearly off the triangle (no face
// contact from the far side); the whole triangle out of reach of the axis
// (no edge candidate, since those points always lie on their segments).
inline bool _surely_apart(const AxisBounds& ax, double radius, const double* c0,
                          const double* c1, const double* v0, const double* v1,
                          const double* v2, const double* face, double face_len,
                          double d2_0, double d2_1) {
    const double slack = _screen_slack(ax, v0, v1, v2);
    const double reach = radius + slack;
    const double reach_sq = reach * reach;
    // Written so that a NaN anywhere answers false.
    if (!(d2_0 > reach_sq && d2_1 > reach_sq)) {
        return false;
    }
    double h0 = 0.0;
    double h1 = 0.0;
    _end_heights(c0, c1, v0, face, &h0, &h1);
    if (!_one_side(h0, h1)) {
        // A foot lies off the triangle when the end point is clearly farther
        // from the triangle than from its plane.
        const double inv_len = 1.0 / face_len;
        const double off0 = std::fabs(h0) * inv_len + slack;
        const double off1 = std::fabs(h1) * inv_len + slack;
        if (!(d2_0 > off0 * off0 && d2_1 > off1 * off1)) {
            return false;
        }
    }
    return _edges_out_of_reach(ax, c0, v0, v1, v2, reach);
}

// ---- the batch ---------------------------------------------------------------

// Row i of the outputs for a hit: in, the point (3), the normal (3) and the depth.
inline void _write_contact(const TriangleHits& rows, std::ptrdiff_t i, const double* pt,
                           const double* nrm, double depth) {
    rows.hit[i] = 1;
    rows.depths[i] = depth;
    _copy3(pt, rows.points + i * rows.points_row);
    _copy3(nrm, rows.normals + i * rows.normals_row);
}

}  // namespace

// Triangles ahead of the current one whose vertices are requested early, so
// that large batches wait less on memory.
constexpr std::ptrdiff_t PREFETCH_AHEAD = 32;

void _capsule_triangles(const Capsule& cap, const double* verts, std::ptrdiff_t n,
                        const TriangleHits& out) {
    // Copied into locals for the loop: a store through out.hit may alias any
    // object, cap and out included, and would make the loop read their
    // members again after every such store.
    const double* c0 = cap.p0;
    const double* c1 = cap.p1;
    const double radius = cap.r;
    const TriangleHits rows = out;
    const Vec3 centre = {0.5 * (c0[0] + c1[0]), 0.5 * (c0[1] + c1[1]),
                         0.5 * (c0[2] + c1[2])};
    const double radius_sq = radius * radius;
    const AxisBounds ax = _axis_bounds(c0, c1, radius);

    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double* v0 = verts + 9 * i;
#if defined(__GNUC__)
        if (i + PREFETCH_AHEAD < n) {
            __builtin_prefetch(v0 + 9 * PREFETCH_AHEAD);
        }
#endif
        const double* v1 = v0 + 3;
        const double* v2 = v0 + 6;

        Vec3 face;
        _winding_vector(v0, v1, v2, face);
        if (ax.usable && _boxes_apart_same_side(ax, radius, c0, c1, v0, v1, v2, face)) {
            rows.hit[i] = 0;
            continue;
        }
        const double face_len = std::sqrt(_dot3(face, face));
        if (face_len <= DEGENERATE_FACE_LENGTH) {
            rows.hit[i] = 0;
            continue;
        }

        // Each end point's closest triangle point serves both phases.
        Vec3 tp0;
        Vec3 tp1;
        _closest_on_tri(c0, v0, v1, v2, tp0);
        _closest_on_tri(c1, v0, v1, v2, tp1);
        const double d2_0 = _dist2(c0, tp0);
        const double d2_1 = _dist2(c1, tp1);
        if (ax.usable &&
            _surely_apart(ax, radius, c0, c1, v0, v1, v2, face, face_len, d2_0,
                          d2_1)) {
            rows.hit[i] = 0;
            continue;
        }

        const Vec3 wn = {face[0] / face_len, face[1] / face_len, face[2] / face_len};
        Vec3 fn;
        _orient_to_centre(wn, v0, centre, fn);

        bool face_found = false;
        double best_reach = NO_REACH;
        const double* bestpt = tp0;
        _face_bid(c0, v0, fn, tp0, radius, &face_found, &best_reach, &bestpt);
        _face_bid(c1, v0, fn, tp1, radius, &face_found, &best_reach, &bestpt);
        if (face_found) {
            _write_contact(rows, i, bestpt, fn, best_reach);
            continue;
        }

        Vec3 bsp;
        Vec3 btp;
        const double best_d2 = _closest_feature(c0, c1, v0, v1, v2, tp0, d2_0,
                                                tp1, d2_1, bsp, btp);
        // Exact touching is not contact.
        if (best_d2 >= radius_sq) {
            rows.hit[i] = 0;
            continue;
        }
        const double dist = std::sqrt(best_d2);
        Vec3 nrm;
        if (dist > MIN_DIRECTION_LENGTH) {
            nrm[0] = (bsp[0] - btp[0]) / dist;
            nrm[1] = (bsp[1] - btp[1]) / dist;
            nrm[2] = (bsp[2] - btp[2]) / dist;
        } else {
            // The axis meets the triangle: there is no side to push towards,
            // so the winding decides, not the midpoint.
            _copy3(wn, nrm);
        }
        _write_contact(rows, i, btp, nrm, radius - dist);
    }
}

}  // namespace ravo
