// The capsule-triangle contacts of capsule.cpp's _capsule_triangles, four
// triangles at a time in vector lanes, where the processor has them.
//
// Same bits as _capsule_triangles for every triangle: each lane does exactly
// the scalar routine's operations for its triangle (the same products and
// sums in the same order, no fused multiply-add, correctly rounded square
// roots and divisions), every region of the closest points and every clamp a
// choice by mask between values computed on both sides. The scalar routine's
// early miss tests are left out: they answer "no contact" only where its full
// test answers it too, so leaving them out changes no result. A capsule off
// the lanes' path (an axis of squared length at most
// POINT_SEGMENT_LENGTH_SQUARED, a negative radius, an input of magnitude
// 2^100 or more, NaN or infinite) takes the scalar routine for the whole
// batch; a triangle with such a vertex takes it alone. Plain functions over
// doubles: no allocation, no exceptions, nothing of the interpreter.
#ifndef RAVO_PHYSICS_TRIANGLE_LANES_HPP
#define RAVO_PHYSICS_TRIANGLE_LANES_HPP

#include <cstddef>

namespace ravo {

struct Capsule;       // geometry.hpp
struct TriangleHits;  // geometry.hpp

// Triangles read from anywhere: for i < n, tri[i] points at the 9 doubles
// of triangle i. Row i of out is what _capsule_triangles writes for that
// triangle (hit[i] always; the point, the normal and the depth only for a
// hit), bit for bit. The lanes when the processor has AVX2 and they are
// enabled, otherwise the scalar routine over copies of the triangles, at
// most kTriangleLanesChunk at a time.
void capsule_triangles_lanes(const Capsule& cap, const double* const* tri, std::ptrdiff_t n,
                             const TriangleHits& out);

constexpr std::ptrdiff_t kTriangleLanesChunk = 32;

// Whether capsule_triangles_lanes runs the lanes: false on a processor or
// build without them, or while they are switched off.
bool triangle_lanes_active();

// Switches the lanes on or off for the whole process (tests compare both
// paths in one process); returns the previous setting. Switching on where
// the lanes cannot run has no effect.
bool triangle_lanes_enable(bool on);

// Whether this build and processor can run the lanes at all.
bool triangle_lanes_available();

}  // namespace ravo

#endif
