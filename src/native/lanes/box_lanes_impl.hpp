// Between the dispatch (box_lanes.cpp) and the lane code built with the
// processor's vector flags (box_lanes_avx2.cpp): only declarations.
#ifndef RAVO_PHYSICS_BOX_LANES_IMPL_HPP
#define RAVO_PHYSICS_BOX_LANES_IMPL_HPP

namespace ravo {

struct Box;          // geometry.hpp
struct ManifoldOut;  // geometry.hpp

namespace lanes {

// _box_box with its separating-axis search in AVX2 lanes. Call only where
// the processor has AVX2.
int box_box_avx2(const Box& a, const Box& b, const ManifoldOut& out);

}  // namespace lanes
}  // namespace ravo

#endif
