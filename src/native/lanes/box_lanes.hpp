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

#include <cstdint>

namespace ravo {

struct Box;          // geometry.hpp
struct ManifoldOut;  // geometry.hpp

// _box_box's signature and results; the lane search when the processor has
// AVX2 and the lanes are enabled, the scalar routine otherwise.
int box_box_lanes(const Box& a, const Box& b, const ManifoldOut& out);

// What the search of a touching pair hands to its clip: the normal, the
// depth and the columns' |column . normal| (A's three and B's first, then
// B's other two); `whole` when the lanes are off, the clip then being the
// whole scalar routine.
struct BoxSearch {
    alignas(32) double a[4];
    alignas(32) double b[4];
    double normal[3];
    double depth;
    bool whole;
};

// Boxes side by side: box k's centre at c + 3k, axes at R + 9k, half
// extents at h + 3k.
struct BoxRows {
    const double* c;
    const double* R;
    const double* h;
};

// box_box_lanes in two steps, for a loop that searches a block of pairs and
// then clips the touching ones (each step's branches then meet the same
// work pair after pair). The search of the block, pair t being box ia[t]
// of A and box ib[t] of B, in one call, so that each pair's search runs
// inlined in one loop: the pairs that are not separated keep their order
// at the front of ia and ib, what their clips need in found, and their
// number is returned (a separated pair writes nothing). Then
// box_box_lanes_clip of each, whose count and outputs are box_box_lanes'.
int box_box_lanes_search_block(const BoxRows& A, const BoxRows& B, std::int32_t* ia,
                               std::int32_t* ib, int count, BoxSearch* found);
int box_box_lanes_clip(const Box& a, const Box& b, const BoxSearch& found,
                       const ManifoldOut& out);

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
