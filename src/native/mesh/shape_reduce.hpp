// Reduction of a query's contacts to a few, for spheres and boxes on meshes.
//
// Kept apart from the queries so that it can give way to a shared reduction:
// nothing else depends on how it chooses.
#ifndef RAVO_PHYSICS_SHAPE_REDUCE_HPP
#define RAVO_PHYSICS_SHAPE_REDUCE_HPP

#include <cstddef>
#include <vector>

#include "shape_contacts.hpp"

namespace ravo {

// At most `keep` of the n contacts, as their positions into *chosen
// (cleared first) in the order chosen: the deepest (the first of equal
// depths), then each next the contact whose point is farthest from the
// points kept so far (its least squared distance to them greatest, the first
// of equals). All n when n <= keep, in their order. False when memory ran out.
bool reduce_shape_contacts(const ShapeContact* contacts, std::ptrdiff_t n, std::ptrdiff_t keep,
                     std::vector<std::ptrdiff_t>* chosen,
                     std::vector<double>* scratch) noexcept;

}  // namespace ravo

#endif  // RAVO_PHYSICS_SHAPE_REDUCE_HPP
