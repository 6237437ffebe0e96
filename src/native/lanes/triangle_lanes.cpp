// Which capsule-triangle routine runs: the AVX2 lanes where this build has
// them, the processor runs them and the capsule is on their path; the scalar
// routine otherwise (other processors, other architectures, the lanes
// switched off, or a capsule the lanes leave to it).
#include "triangle_lanes.hpp"

#include <cmath>
#include <cstring>

#include "geometry.hpp"
#include "lanes_dispatch.hpp"
#include "triangle_lanes_impl.hpp"

namespace ravo {

namespace {

lanes::Switch g_lanes;

#if defined(RAVO_LANES_AVX2)
// Inputs below this magnitude stay on the lanes (as in
// triangle_lanes_avx2.cpp): far from any overflow of the scalar routine's
// products, so that its early miss tests hold as argued.
constexpr double INPUT_MAGNITUDE_MAX = 0x1p100;

inline bool bounded(double x) { return std::fabs(x) < INPUT_MAGNITUDE_MAX; }

// Whether the lanes take the capsule: a finite, bounded radius of at least
// zero, bounded finite end points, and an axis long enough that the scalar
// closest pair of two segments never takes its branch for a point axis.
inline bool on_lanes_path(const Capsule& cap) {
    if (!(cap.r >= 0.0 && bounded(cap.r))) {
        return false;
    }
    for (int k = 0; k < 3; ++k) {
        if (!bounded(cap.p0[k]) || !bounded(cap.p1[k])) {
            return false;
        }
    }
    Vec3 d;
    _sub3(cap.p1, cap.p0, d);
    return _dot3(d, d) > POINT_SEGMENT_LENGTH_SQUARED;
}
#endif

}  // namespace

void capsule_triangles_lanes(const Capsule& cap, const double* const* tri, std::ptrdiff_t n,
                             const TriangleHits& out) {
#if defined(RAVO_LANES_AVX2)
    if (g_lanes.active() && on_lanes_path(cap)) {
        lanes::capsule_triangles_avx2(cap, tri, n, out);
        return;
    }
#endif
    double chunk[9 * kTriangleLanesChunk];
    for (std::ptrdiff_t b = 0; b < n; b += kTriangleLanesChunk) {
        const std::ptrdiff_t m = n - b < kTriangleLanesChunk ? n - b : kTriangleLanesChunk;
        for (std::ptrdiff_t i = 0; i < m; ++i) {
            std::memcpy(chunk + 9 * i, tri[b + i], 9 * sizeof(double));
        }
        _capsule_triangles(cap, chunk, m,
                           {out.hit + b, out.points + b * out.points_row, out.points_row,
                            out.normals + b * out.normals_row, out.normals_row,
                            out.depths + b});
    }
}

bool triangle_lanes_active() { return g_lanes.active(); }

bool triangle_lanes_available() { return g_lanes.available(); }

bool triangle_lanes_enable(bool on) { return g_lanes.enable(on); }

}  // namespace ravo
