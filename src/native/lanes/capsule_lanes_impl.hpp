// Between the dispatch (capsule_lanes.cpp) and the lane code built with the
// processor's vector flags (capsule_lanes_avx2.cpp): only declarations.
#ifndef RAVO_PHYSICS_CAPSULE_LANES_IMPL_HPP
#define RAVO_PHYSICS_CAPSULE_LANES_IMPL_HPP

namespace ravo {

struct Capsule;   // geometry.hpp
struct Box;       // geometry.hpp
struct Sphere;    // geometry.hpp
struct Manifold;  // geometry.hpp

namespace lanes {

// capsule_capsule_lanes in AVX2 lanes. Call only where the processor has
// AVX2.
void capsule_capsule_avx2(const Capsule* a, const Capsule* b, int m, Manifold* out, int* n);

// capsule_sphere_lanes in AVX2 lanes. Call only where the processor has
// AVX2.
void capsule_sphere_avx2(const Capsule* a, const Sphere* b, int m, Manifold* out, int* n);

// capsule_box_lanes in AVX2 lanes. Call only where the processor has AVX2.
void capsule_box_avx2(const Capsule* a, const Box* b, int m, Manifold* out, int* n);

}  // namespace lanes
}  // namespace ravo

#endif
