// Reduction of a query's contacts to a few that hold the body as well.
//
// Plain C++ over plain doubles, no allocation: any contact query (capsule,
// sphere, box against a mesh) hands it its points and depths.
#ifndef RAVO_PHYSICS_REDUCE_HPP
#define RAVO_PHYSICS_REDUCE_HPP

#include <cstddef>

namespace ravo {

// Chooses at most max_keep of n contacts (points n x 3, depths n): first the
// deepest, then again and again the one farthest from those already chosen
// (the largest least squared distance to them), so that the kept points
// spread over the contact area. Ties keep the earlier contact, and a NaN
// never wins, so the choice depends only on the values and their order.
// Writes the chosen positions into keep (room for min(n, max_keep)) in
// increasing order and returns their number: min(n, max_keep), fewer only
// when the rest have NaN distances (all n when max_keep <= 0 or >= n).
// `least` is the caller's scratch of n doubles (each contact's least squared
// distance to those chosen so far).
std::ptrdiff_t reduce_contacts(const double* points, const double* depths, std::ptrdiff_t n,
                               std::ptrdiff_t max_keep, std::ptrdiff_t* keep,
                               double* least) noexcept;

}  // namespace ravo

#endif  // RAVO_PHYSICS_REDUCE_HPP
