// Between the dispatch (box_lanes.cpp) and the lane code built with the
// processor's vector flags (box_lanes_avx2.cpp): only declarations.
#ifndef RAVO_PHYSICS_BOX_LANES_IMPL_HPP
#define RAVO_PHYSICS_BOX_LANES_IMPL_HPP

namespace ravo {
namespace lanes {

// _box_box with its separating-axis search in AVX2 lanes. Call only where
// the processor has AVX2.
int box_box_avx2(const double* ca, const double* Ra, const double* ha, const double* cb,
                 const double* Rb, const double* hb, double* out_normal, double* out_pts,
                 double* out_depths);

}  // namespace lanes
}  // namespace ravo

#endif
