// The stable box-box manifold: contacts made for a simulation step rather
// than for the exact least-overlap axis. Plain functions over ravo::Box, with
// the discipline of geometry.hpp (fixed evaluation order, no allocation, no
// exceptions, compiled without contraction).
#ifndef RAVO_PHYSICS_BOX_STABLE_HPP
#define RAVO_PHYSICS_BOX_STABLE_HPP

#include "geometry.hpp"

namespace ravo {

// ---- what a contact says about itself ----------------------------------------------
//
// Pair info (one int per pair with contacts): the axis the contact was built
// on, numbered as the separating-axis candidates are searched:
//   0..2   face axis k of A: A is the reference box;
//   3..5   face axis k of B (3 + k): B is the reference box;
//   6..14  edge axis A_i x B_j (6 + 3 i + j): an edge-edge contact.
constexpr int STABLE_INFO_B_FACE = 3;
constexpr int STABLE_INFO_EDGE = 6;

// Feature id (one int per point). A face of a box is 2 axis + (1 on the
// minus side); an edge of a box along axis i is 4 i + 2 (1 if the first
// other axis, in increasing order, is on its minus side) + (1 if the second
// is); a corner has bit m set when it lies on the minus side of axis m.
//
// A face contact's point id is
//   64 (36 r + 6 reference face + incident face) + local,
// with r = 1 when B is the reference box, and local:
//   0..3    corner c of the incident face (its corners in order, starting
//           at the (+, +) corner of its two other axes, in increasing order);
//   4..19   4 + 4 e + p: incident face edge e (from corner e to corner e+1)
//           crossing side plane p of the reference face (the side planes
//           are the other two axes in increasing order, + side then - side);
//   20..23  20 + 2 (p & 1) + (q & 1): the corner of the reference face
//           where its side planes p (0 or 1) and q (2 or 3) meet;
//   24..31  24 + corner: the incident box's deepest corner, the one point
//           kept when clipping leaves nothing.
// An edge-edge point's id is STABLE_EDGE_IDS + 12 (edge of A) + edge of B.
constexpr int STABLE_LOCAL_IDS = 64;
constexpr int STABLE_EDGE_IDS = 2 * 36 * STABLE_LOCAL_IDS;  // 4608

// Box against box, for simulation. The axis: the best face axis (A's, unless
// B's overlaps less by more than STABLE_FACE_RELATIVE of it plus
// STABLE_FACE_ABSOLUTE of the size), unless the best edge axis overlaps less
// than that by more than STABLE_EDGE_RELATIVE and STABLE_EDGE_ABSOLUTE; the
// size is the smaller of the two boxes' largest half-extents. A face contact clips the
// incident face by the reference face's side planes and puts each point on
// the reference face with its own depth; more than four are reduced to the
// quadrilateral of largest area with the deepest point as a corner (points
// within STABLE_DEEPEST_TIE of the size of the deepest depth count as
// deepest), reported from that corner on; up to four are kept as they are,
// from the deepest on. An edge contact is one point between
// the closest points of the two edges, with the axis's overlap as depth.
//
// margin (a length, >= 0): pairs separated by less than it report their
// contacts with negative depth (minus the separation); with 0 only touching
// or overlapping boxes make contacts, as in _box_box.
//
// Returns the count (0 to 4). With contacts it writes out.normal (from A to
// B, a signed column of the reference box for a face contact), the points
// and depths, features[0..count) and *info; with none it writes nothing.
int _box_box_stable(const Box& a, const Box& b, double margin, Manifold& out,
                    int* features, int* info);

}  // namespace ravo

#endif  // RAVO_PHYSICS_BOX_STABLE_HPP
