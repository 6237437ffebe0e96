// The exact capsule query of a triangle mesh (see capsule_exact.hpp).
#include "capsule_exact.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "capsule_triangle.hpp"
#include "edge_flags.hpp"
#include "reduce.hpp"

namespace ravo {

namespace {

// Whether the contact is to be taken as a face contact: its closest feature
// is an inactive edge or vertex, or it is a face contact from the side where
// the smaller part of the axis lies (the axis crosses the face's plane beside
// the triangle).
inline bool as_face_contact(const TriangleContact& c, std::uint8_t f) {
    if (c.face_normal[0] == 0.0 && c.face_normal[1] == 0.0 && c.face_normal[2] == 0.0) {
        return false;  // a flat triangle has no face
    }
    if (c.feature >= kFeatureVertex) {
        return !vertex_active(f, c.feature - kFeatureVertex);
    }
    if (c.feature >= kFeatureEdge) {
        return ((f >> (c.feature - kFeatureEdge)) & 1u) == 0;
    }
    return c.pierced == 0 && _dot3(c.normal, c.face_normal) < 0.0;
}

// ---- early miss screening ----------------------------------------------------
// A test that lets exact_candidates drop a triangle the exact routine would certainly
// miss, so that it never changes a result: the triangle lies in the ball
// around its centroid through its farthest vertex, and that ball is farther
// from the axis than the radius by a margin far above the rounding of either
// computation (a few ulps of the coordinates).
constexpr double kScreenSlackRel = 1e-9;

// What the screening needs about the capsule, fixed for the whole query.
struct Screen {
    Vec3 d;
    double inv_dd;  // 1 / |d|^2, or 0 for a point capsule
    double size;    // the sum of the end points' magnitudes and the radius
};

inline Screen make_screen(const Capsule& cap) {
    Screen sc;
    _sub3(cap.p1, cap.p0, sc.d);
    const double dd = _dot3(sc.d, sc.d);
    sc.inv_dd = dd > 0.0 ? 1.0 / dd : 0.0;
    sc.size = cap.r;
    for (int k = 0; k < 3; ++k) {
        sc.size += std::fabs(cap.p0[k]) + std::fabs(cap.p1[k]);
    }
    return sc;
}

// True only when every point of the triangle is clearly farther than the
// radius from the axis. A NaN anywhere answers false.
inline bool surely_apart(const Screen& sc, const Capsule& cap, const double* v) {
    Vec3 m;
    double size = sc.size;
    for (int k = 0; k < 3; ++k) {
        m[k] = ((v[k] + v[3 + k]) + v[6 + k]) * (1.0 / 3.0);
        size += (std::fabs(v[k]) + std::fabs(v[3 + k])) + std::fabs(v[6 + k]);
    }
    const double extent_sq =
        std::max(std::max(_dist2(v, m), _dist2(v + 3, m)), _dist2(v + 6, m));
    Vec3 rel;
    _sub3(m, cap.p0, rel);
    double t = _dot3(rel, sc.d) * sc.inv_dd;
    t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
    Vec3 on_axis;
    _along3(cap.p0, t, sc.d, on_axis);
    const double clear = (cap.r + std::sqrt(extent_sq)) + kScreenSlackRel * size;
    return _dist2(m, on_axis) > clear * clear;
}

// Capacity of the reduction's positions on the stack; larger limits take the
// heap.
constexpr std::ptrdiff_t kKeepOnStack = 16;

template <typename Index>
void write_row(const MeshContact& c, std::ptrdiff_t k, Index* index, double* points,
               double* normals, double* depths) {
    index[k] = static_cast<Index>(c.tri);
    _copy3(c.point, points + 3 * k);
    _copy3(c.normal, normals + 3 * k);
    depths[k] = c.depth;
}

}  // namespace

bool exact_candidates(const TriangleTree& tree, const Capsule& cap,
                      std::vector<std::uint64_t>* keys, std::vector<std::int32_t>* out) noexcept {
    const Screen sc = make_screen(cap);
    return positions_within_reach_but(
        tree, capsule_reach(cap.p0, cap.p1, cap.r),
        [&](const double* v) { return surely_apart(sc, cap, v); }, keys, out);
}

template <typename Index>
std::ptrdiff_t capsule_contacts_exact_at(const TriangleTree& tree, const std::uint8_t* flags,
                                         const std::int32_t* positions,
                                         std::ptrdiff_t npositions, const Capsule& cap,
                                         const ExactOptions& opt, Index* index, double* points,
                                         double* normals, double* depths,
                                         std::ptrdiff_t capacity,
                                         ExactScratch* scratch) noexcept {
    try {
        std::vector<MeshContact>* rows = &scratch->rows;
        rows->clear();
        const double* verts = tree.verts.data();
        const std::int32_t* order = tree.order.data();
        for (std::ptrdiff_t j = 0; j < npositions; ++j) {
            const std::int32_t at = positions[j];
            const double* v = verts + 9 * static_cast<std::ptrdiff_t>(at);
            TriangleContact c;
            if (_capsule_triangle_exact(cap, v, v + 3, v + 6, &c) == 0) {
                continue;
            }
            const std::int32_t i = order[at];
            MeshContact m;
            m.tri = i;
            _copy3(c.point, m.point);
            const bool as_face =
                opt.internal_edges && flags != nullptr && as_face_contact(c, flags[i]);
            if (as_face) {
                _copy3(c.face_normal, m.normal);
                m.depth = c.face_depth;
            } else {
                _copy3(c.normal, m.normal);
                m.depth = c.depth;
            }
            rows->push_back(m);
        }
        const auto n = static_cast<std::ptrdiff_t>(rows->size());
        const MeshContact* r = rows->data();
        if (opt.max_contacts <= 0 || opt.max_contacts >= n) {
            const std::ptrdiff_t w = std::min(n, capacity);
            for (std::ptrdiff_t k = 0; k < w; ++k) {
                write_row(r[k], k, index, points, normals, depths);
            }
            return n;
        }
        // The reduction reads the rows where they are.
        scratch->least.resize(static_cast<std::size_t>(n));
        std::ptrdiff_t stack_keep[kKeepOnStack];
        std::vector<std::ptrdiff_t> heap_keep;
        std::ptrdiff_t* keep = stack_keep;
        if (opt.max_contacts > kKeepOnStack) {
            heap_keep.resize(static_cast<std::size_t>(opt.max_contacts));
            keep = heap_keep.data();
        }
        const std::ptrdiff_t kept =
            reduce_contacts(r, n, opt.max_contacts, keep, scratch->least.data());
        const std::ptrdiff_t w = std::min(kept, capacity);
        for (std::ptrdiff_t k = 0; k < w; ++k) {
            write_row(r[keep[k]], k, index, points, normals, depths);
        }
        return kept;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

template std::ptrdiff_t capsule_contacts_exact_at<std::int32_t>(
    const TriangleTree&, const std::uint8_t*, const std::int32_t*, std::ptrdiff_t, const Capsule&,
    const ExactOptions&, std::int32_t*, double*, double*, double*, std::ptrdiff_t,
    ExactScratch*) noexcept;
template std::ptrdiff_t capsule_contacts_exact_at<std::int64_t>(
    const TriangleTree&, const std::uint8_t*, const std::int32_t*, std::ptrdiff_t, const Capsule&,
    const ExactOptions&, std::int64_t*, double*, double*, double*, std::ptrdiff_t,
    ExactScratch*) noexcept;

}  // namespace ravo
