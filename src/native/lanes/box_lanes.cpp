// Which box-box search runs: the AVX2 lanes where this build has them and
// the processor runs them, the scalar routine otherwise (other processors,
// other architectures, or the lanes switched off).
#include "box_lanes.hpp"

#include "box_lanes_impl.hpp"
#include "geometry.hpp"
#include "lanes_dispatch.hpp"

namespace ravo {

namespace {

lanes::Switch g_lanes;

}  // namespace

int box_box_lanes(const Box& a, const Box& b, const ManifoldOut& out) {
#if defined(RAVO_LANES_AVX2)
    if (g_lanes.active()) {
        return lanes::box_box_avx2(a, b, out);
    }
#endif
    return _box_box(a, b, out);
}

int box_box_lanes_search_block(const BoxRows& A, const BoxRows& B, std::int32_t* ia,
                               std::int32_t* ib, int count, BoxSearch* found) {
#if defined(RAVO_LANES_AVX2)
    if (g_lanes.active()) {
        return lanes::box_box_avx2_search_block(A, B, ia, ib, count, found);
    }
#endif
    for (int t = 0; t < count; ++t) {
        found[t].whole = true;
    }
    return count;
}

int box_box_lanes_clip(const Box& a, const Box& b, const BoxSearch& found,
                       const ManifoldOut& out) {
#if defined(RAVO_LANES_AVX2)
    if (!found.whole) {
        return lanes::box_box_avx2_clip(a, b, found, out);
    }
#endif
    return _box_box(a, b, out);
}

bool box_lanes_active() { return g_lanes.active(); }

bool box_lanes_available() { return g_lanes.available(); }

bool box_lanes_enable(bool on) { return g_lanes.enable(on); }

}  // namespace ravo
