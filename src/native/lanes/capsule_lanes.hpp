// The capsule-capsule contact of capsule_pairs.hpp's _capsule_capsule, four
// pairs at a time in vector lanes, where the processor has them.
//
// Same bits as _capsule_capsule for every input: each lane does exactly the
// scalar routine's operations for its pair on the path that pair takes (the
// same products and sums in the same order, no fused multiply-add, correctly
// rounded square roots and divisions), choosing between the candidate
// values by masks instead of branches, parallel axes and their two points
// included. Pairs off that path (a zero-length axis, crossing axes, a length
// taken by hypot, inputs of magnitude 2^100 or more, NaN or infinite) are
// handed to the scalar routine one by one. Plain functions over doubles: no allocation, no
// exceptions, nothing of the interpreter.
#ifndef RAVO_PHYSICS_CAPSULE_LANES_HPP
#define RAVO_PHYSICS_CAPSULE_LANES_HPP

namespace ravo {

struct Capsule;   // geometry.hpp
struct Box;       // geometry.hpp
struct Sphere;    // geometry.hpp
struct Manifold;  // geometry.hpp

// Pairs (a[i], b[i]) for i < m (1 to 4): n[i] = _capsule_capsule(a[i], b[i],
// &out[i]), with the same bits in every written slot and nothing written
// where n[i] is 0. The lanes when the processor has AVX2 and they are
// enabled, the scalar routine otherwise.
void capsule_capsule_lanes(const Capsule* a, const Capsule* b, int m, Manifold* out, int* n);

// Pairs (a[i], b[i]) for i < m (1 to 4): n[i] = _capsule_sphere(a[i], b[i],
// &out[i]), with the same bits in every written slot and nothing written
// where n[i] is 0. In AVX2 lanes when the processor has them and they are
// enabled (the closest point of the axis and the sphere rule, four pairs at
// a time); a pair with an input NaN, infinite or of magnitude 2^100 or more,
// an axis of zero length, centres of the rule within SCREEN_SQUARED or an
// offset short against the size (CAPSULE_SHORT_OFFSET_SQUARED) goes to the
// scalar routine.
void capsule_sphere_lanes(const Capsule* a, const Sphere* b, int m, Manifold* out, int* n);

// At most this many pairs per call of capsule_box_lanes.
constexpr int CAPSULE_BOX_LANES_MAX = 16;

// Pairs (a[i], b[i]) for i < m (1 to CAPSULE_BOX_LANES_MAX): n[i] =
// _capsule_box(a[i], b[i], &out[i]), with the same bits in every written slot
// and nothing written where n[i] is 0. In AVX2 lanes, when the processor has
// them and they are enabled: the box frame and the miss screen four pairs at
// a time, then the closest point of the axis for the pairs past the screen,
// gathered four at a time, every branch of the scalar code a choice by mask;
// each pair that may touch then goes on in _capsule_box_from_closest. A pair
// with an input NaN or infinite, or an axis of zero length, is left to
// _capsule_box whole.
void capsule_box_lanes(const Capsule* a, const Box* b, int m, Manifold* out, int* n);

// Whether capsule_capsule_lanes (and the capsule-sphere and capsule-box
// lanes) runs the lanes: false on a processor or build
// without them, or while they are switched off.
bool capsule_lanes_active();

// Switches the lanes on or off for the whole process (tests compare both
// paths in one process); returns the previous setting. Switching on where
// the lanes cannot run has no effect.
bool capsule_lanes_enable(bool on);

// Whether this build and processor can run the lanes at all.
bool capsule_lanes_available();

}  // namespace ravo

#endif
