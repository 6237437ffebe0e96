// The box-box contact of geometry.hpp's _box_box with its separating-axis
// search run in vector lanes, where the processor has them.
//
// Same bits as _box_box for every input: each lane does exactly the scalar
// routine's operations on one axis (the same products and sums in the same
// order, no fused multiply-add, correctly rounded square roots and
// divisions), and the choice of the least-overlap axis is then made in the
// scalar order. The clip and the reduction run in lanes too, for polygons
// of up to eight vertices (every convex face; the scalar clip beyond).
// Plain functions over doubles: no allocation, no exceptions, nothing of the interpreter.
#ifndef RAVO_PHYSICS_BOX_LANES_HPP
#define RAVO_PHYSICS_BOX_LANES_HPP

namespace ravo {

struct Box;          // geometry.hpp
struct ManifoldOut;  // geometry.hpp

// _box_box's signature and results; the lane search when the processor has
// AVX2 and the lanes are enabled, the scalar routine otherwise.
int box_box_lanes(const Box& a, const Box& b, const ManifoldOut& out);

// Whether box_box_lanes runs the lanes: false on a processor or build
// without them, or while they are switched off.
bool box_lanes_active();

// Switches the lanes on or off for the whole process (tests compare both
// paths in one process); returns the previous setting. Off, box_box_lanes is
// the scalar routine. Switching on where the lanes cannot run has no effect.
bool box_lanes_enable(bool on);

// Whether this build and processor can run the lanes at all.
bool box_lanes_available();

}  // namespace ravo

#endif
