// The exact capsule query of a triangle mesh: the exact contact of every
// triangle within reach, internal edges taken as faces, reduced to a few.
#ifndef RAVO_PHYSICS_CAPSULE_EXACT_HPP
#define RAVO_PHYSICS_CAPSULE_EXACT_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include "geometry.hpp"
#include "mesh_tree.hpp"

namespace ravo {

struct ExactOptions {
    std::ptrdiff_t max_contacts;  // at most this many (the reduction); <= 0: all
    bool internal_edges;          // contacts on inactive edges and vertices as face contacts
};

// One contact of a query, before the reduction.
struct MeshContact {
    std::int32_t tri;
    double point[3];
    double normal[3];
    double depth;
};

// A query's working storage, kept by the caller between queries.
struct ExactScratch {
    std::vector<MeshContact> rows;
    std::vector<double> least;  // the reduction's scratch
};

// The leaf positions of the triangles within the capsule's reach
// (capsule_reach's) less those the exact routine certainly misses (the
// early miss screen of capsule_exact.cpp, run as the walk reaches each
// triangle), ordered as positions_within_reach orders them. False when
// memory ran out.
bool exact_candidates(const TriangleTree& tree, const Capsule& cap,
                      std::vector<std::uint64_t>* keys, std::vector<std::int32_t>* out) noexcept;

// The exact contacts of the capsule with the triangles at the listed leaf
// positions of the tree (as exact_candidates or positions_within_reach gives
// them, alike: the triangles only the second lists are misses; in increasing
// order of the caller's triangle index), read from the tree's own copy of the
// triangles. With internal_edges and flags (one byte per triangle in the
// caller's order, edge_flags.hpp), a contact whose closest feature is an inactive edge or a
// vertex with both its edges inactive takes the triangle's face normal and
// the depth that goes with it (TriangleContact::face_normal, face_depth), and
// so does a face contact from the side where the smaller part of the axis
// lies, so that all contacts of a capsule sunk into a surface push it out to
// the side it is mostly on. Then, with max_contacts > 0, the reduction of
// reduce.hpp; the kept contacts stay in increasing triangle order. The k-th
// goes to index[k], row k of points and normals and depths[k] while k <
// capacity, with index[k] the caller's triangle index. Returns the number of contacts, also those past the capacity, or
// -1 when memory ran out.
template <typename Index>
std::ptrdiff_t capsule_contacts_exact_at(const TriangleTree& tree, const std::uint8_t* flags,
                                         const std::int32_t* positions,
                                         std::ptrdiff_t npositions, const Capsule& cap,
                                         const ExactOptions& opt, Index* index, double* points,
                                         double* normals, double* depths,
                                         std::ptrdiff_t capacity,
                                         ExactScratch* scratch) noexcept;

extern template std::ptrdiff_t capsule_contacts_exact_at<std::int32_t>(
    const TriangleTree&, const std::uint8_t*, const std::int32_t*, std::ptrdiff_t, const Capsule&,
    const ExactOptions&, std::int32_t*, double*, double*, double*, std::ptrdiff_t,
    ExactScratch*) noexcept;
extern template std::ptrdiff_t capsule_contacts_exact_at<std::int64_t>(
    const TriangleTree&, const std::uint8_t*, const std::int32_t*, std::ptrdiff_t, const Capsule&,
    const ExactOptions&, std::int64_t*, double*, double*, double*, std::ptrdiff_t,
    ExactScratch*) noexcept;

}  // namespace ravo

#endif  // RAVO_PHYSICS_CAPSULE_EXACT_HPP
