// Between the dispatch (box_lanes.cpp) and the lane code built with the
// processor's vector flags (box_lanes_avx2.cpp): only declarations.
#ifndef RAVO_PHYSICS_BOX_LANES_IMPL_HPP
#define RAVO_PHYSICS_BOX_LANES_IMPL_HPP

#include <cstdint>

namespace ravo {

struct Box;          // geometry.hpp
struct ManifoldOut;  // geometry.hpp
struct BoxSearch;    // box_lanes.hpp
struct BoxRows;      // box_lanes.hpp

namespace lanes {

// _box_box with its separating-axis search in AVX2 lanes. Call only where
// the processor has AVX2.
int box_box_avx2(const Box& a, const Box& b, const ManifoldOut& out);

// box_box_avx2 in two steps: the search of a block of pairs, which keeps
// those that no axis separates (box_box_lanes_search_block); then the clip
// of one of them, which writes the normal and the points and returns
// box_box_avx2's count.
int box_box_avx2_search_block(const BoxRows& A, const BoxRows& B, std::int32_t* ia,
                              std::int32_t* ib, int count, BoxSearch* found);
int box_box_avx2_clip(const Box& a, const Box& b, const BoxSearch& found,
                      const ManifoldOut& out);

}  // namespace lanes
}  // namespace ravo

#endif
