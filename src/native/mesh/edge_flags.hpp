// Internal edges of a triangle mesh, found once at build time.
//
// An edge shared by exactly two triangles of consistent winding (the edge
// runs a -> b in one and b -> a in the other) is inactive when the two faces
// are flat within kFlatEdgeAngle or fold concavely (the other triangle's far
// vertex lies strictly above the first one's plane): a contact there belongs
// to the faces, not to the edge. Every other edge (a boundary, more than two
// triangles, opposite windings, a degenerate triangle) is active. Edges are
// shared through equal vertex indices in the indexed form and through exactly
// equal positions (0.0 and -0.0 alike) in a triangle soup.
//
// Plain C++ over plain doubles; running out of memory is a false return.
#ifndef RAVO_PHYSICS_EDGE_FLAGS_HPP
#define RAVO_PHYSICS_EDGE_FLAGS_HPP

#include <cstddef>
#include <cstdint>

namespace ravo {

// Bit k of a triangle's flags: edge k (vertex k to vertex k + 1) is active.
constexpr std::uint8_t kAllEdgesActive = 7;

// Largest angle (radians) between the unit normals of two triangles sharing
// an edge at which the edge still counts as flat (inactive).
constexpr double kFlatEdgeAngle = 1e-2;

// Whether vertex k of a triangle with these flags is active: one of its two
// edges (k and k + 2) is.
inline bool vertex_active(std::uint8_t flags, int k) {
    return ((flags >> k) & 1u) != 0 || ((flags >> ((k + 2) % 3)) & 1u) != 0;
}

// Vertex ids of a triangle soup (n x 3 x 3 doubles): equal ids exactly for
// equal positions, numbered 0, 1, ... in order of first appearance, three per
// triangle into ids. Returns the number of distinct positions, or -1 when
// memory ran out.
std::ptrdiff_t soup_vertex_ids(const double* verts, std::ptrdiff_t n,
                               std::int32_t* ids) noexcept;

// The flags of the n triangles (n x 3 x 3 doubles; vertex j of triangle i has
// id ids[3 i + j], 0 <= id < nv) into flags[0 .. n). False when memory ran out
// or an id is out of range, also one changed while the flags are made (then
// every edge is left active). O(n + nv) time, besides sorting the half-edges
// around each vertex.
bool edge_flags(const double* verts, const std::int32_t* ids, std::ptrdiff_t n,
                std::ptrdiff_t nv, std::uint8_t* flags) noexcept;

// The flags of a triangle soup (n x 3 x 3 doubles), its vertices shared
// through exactly equal positions, into flags[0 .. n): soup_vertex_ids then
// edge_flags, or a small soup's own way to the same flags. False when memory
// ran out (then every edge is left active).
bool soup_edge_flags(const double* verts, std::ptrdiff_t n, std::uint8_t* flags) noexcept;

}  // namespace ravo

#endif  // RAVO_PHYSICS_EDGE_FLAGS_HPP
