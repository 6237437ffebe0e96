// Spheres and boxes against the triangles of a tree: what a triangle mesh
// query needs beside the tree walk of mesh_tree.hpp.
//
// Plain C++ over plain doubles, like mesh_tree.hpp: no interpreter, and
// running out of memory is a false return, never an exception.
#ifndef RAVO_PHYSICS_SHAPE_CONTACTS_HPP
#define RAVO_PHYSICS_SHAPE_CONTACTS_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mesh_tree.hpp"

namespace ravo {

// One contact point of a query: on triangle `triangle` (the caller's index),
// with the normal from the triangle towards the shape and its depth.
struct ShapeContact {
    double point[3];
    double normal[3];
    double depth;
    std::int32_t triangle;
};

// What a sphere reaches: the triangles whose boxes come within the radius of
// the centre (capsule_reach of the point); a negative or NaN radius or a NaN
// centre coordinate reaches nothing.
CapsuleReach sphere_reach(const double* centre, double radius) noexcept;

// What a box reaches: the triangles whose boxes meet the box's world-aligned
// box, grown by a hair (1e-9 of its half-size) against rounding. A negative
// or NaN half-extent, or any NaN, reaches nothing.
CapsuleReach box_reach(const double* centre, const double* rotation,
                       const double* half) noexcept;

// The leaf positions of the triangles whose boxes come closer to the centre
// than the radius (squared distance to the box, summed x, y, z, below
// radius^2: exactly the sphere test's own early miss), ordered by triangle
// index, into out (cleared first; keys is scratch). These are the triangles
// within the sphere's reach that can touch it, so the sphere query gives the
// same results from them. False when memory ran out.
bool sphere_positions(const TriangleTree& tree, const double* centre, double radius,
                      std::vector<std::uint64_t>* keys, std::vector<std::int32_t>* out) noexcept;

// Which rule each triangle's contact follows: the plain test, the face
// normal everywhere, or the mesh's internal edges (edge flags, one byte per
// triangle in the caller's order, edge_flags.hpp).
struct ShapeRule {
    bool face_normals;
    const std::uint8_t* flags;  // nullptr: no internal edges
};

// The contacts of the triangles at the listed leaf positions (as
// positions_within_reach gives them), appended to out in that order, each
// with the caller's triangle index: sphere_triangle's one point, or
// box_triangle's one to four points (in its order) sharing its normal; with
// rule.face_normals, _sphere_triangle_face's and _box_triangle_face's, else
// with rule.flags, _sphere_triangle_edges's and _box_triangle_edges's under
// the triangle's flags. False when memory ran out.
bool sphere_contacts_of(const TriangleTree& tree, const std::int32_t* positions,
                        std::ptrdiff_t npositions, const double* centre, double radius,
                        const ShapeRule& rule, std::vector<ShapeContact>* out) noexcept;
bool box_contacts_of(const TriangleTree& tree, const std::int32_t* positions,
                     std::ptrdiff_t npositions, const double* centre, const double* rotation,
                     const double* half, const ShapeRule& rule,
                     std::vector<ShapeContact>* out) noexcept;

}  // namespace ravo

#endif  // RAVO_PHYSICS_SHAPE_CONTACTS_HPP
