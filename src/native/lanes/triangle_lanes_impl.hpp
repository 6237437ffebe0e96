// Between the dispatch (triangle_lanes.cpp) and the lane code built with the
// processor's vector flags (triangle_lanes_avx2.cpp): only declarations.
#ifndef RAVO_PHYSICS_TRIANGLE_LANES_IMPL_HPP
#define RAVO_PHYSICS_TRIANGLE_LANES_IMPL_HPP

#include <cstddef>

namespace ravo {

struct Capsule;       // geometry.hpp
struct TriangleHits;  // geometry.hpp

namespace lanes {

// capsule_triangles_lanes in AVX2 lanes, for a capsule on the lanes' path
// (triangle_lanes.cpp checks it). Call only where the processor has AVX2.
void capsule_triangles_avx2(const Capsule& cap, const double* const* tri, std::ptrdiff_t n,
                            const TriangleHits& out);

}  // namespace lanes
}  // namespace ravo

#endif
