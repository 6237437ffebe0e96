// Reduction of a query's contacts to a few that hold the body as well.
//
// Plain C++ over plain doubles, no allocation: every contact query of a mesh
// (capsule, sphere, box) hands it its contacts as they are, anything with a
// `point` of three doubles and a `depth`, and it reads them in place.
#ifndef RAVO_PHYSICS_REDUCE_HPP
#define RAVO_PHYSICS_REDUCE_HPP

#include <cstddef>

#include "geometry.hpp"

namespace ravo {

// Chooses at most max_keep of the n contacts rows[0 .. n): first the deepest
// (the first of equal depths), then again and again the one farthest from
// those already chosen (the largest least squared distance to them, the first
// of equals), so that the kept points spread over the contact area. A NaN
// never wins, so the choice depends only on the values and their order.
// Writes the chosen positions into keep (room for min(n, max_keep)) in
// increasing order and returns their number: min(n, max_keep), fewer only
// when the rest have NaN distances (all n when max_keep <= 0 or >= n).
// `least` is the caller's scratch of n doubles (each contact's least squared
// distance to those chosen so far).
template <typename Contact>
std::ptrdiff_t reduce_contacts(const Contact* rows, std::ptrdiff_t n, std::ptrdiff_t max_keep,
                               std::ptrdiff_t* keep, double* least) noexcept {
    if (max_keep <= 0 || max_keep >= n) {
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            keep[i] = i;
        }
        return n < 0 ? 0 : n;
    }
    std::ptrdiff_t deepest = 0;
    for (std::ptrdiff_t i = 1; i < n; ++i) {
        if (rows[i].depth > rows[deepest].depth) {
            deepest = i;
        }
    }
    keep[0] = deepest;
    std::ptrdiff_t kept = 1;
    // A chosen contact's least distance is -1, below any other: never again.
    // Each pass brings every least distance up to date with the contact
    // chosen last and finds the next one on the way (the first pass sets
    // them from the deepest).
    for (std::ptrdiff_t last = deepest; kept < max_keep;) {
        const double* at = rows[last].point;
        std::ptrdiff_t pick = -1;
        double pick_d2 = -1.0;
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const double d2 = _dist2(rows[i].point, at);
            if (kept == 1) {
                least[i] = i == deepest ? -1.0 : d2;
            } else if (d2 < least[i]) {
                least[i] = d2;
            }
            if (least[i] > pick_d2) {
                pick = i;
                pick_d2 = least[i];
            }
        }
        if (pick < 0) {
            break;  // the rest are NaN
        }
        keep[kept++] = pick;
        least[pick] = -1.0;
        last = pick;
    }
    // Increasing order: insertion sort of at most max_keep positions.
    for (std::ptrdiff_t i = 1; i < kept; ++i) {
        const std::ptrdiff_t x = keep[i];
        std::ptrdiff_t j = i;
        while (j > 0 && keep[j - 1] > x) {
            keep[j] = keep[j - 1];
            --j;
        }
        keep[j] = x;
    }
    return kept;
}

}  // namespace ravo

#endif  // RAVO_PHYSICS_REDUCE_HPP
