// Reduction of a query's contacts: the deepest, then the farthest points.
#include "reduce.hpp"

#include "geometry.hpp"

namespace ravo {

std::ptrdiff_t reduce_contacts(const double* points, const double* depths, std::ptrdiff_t n,
                               std::ptrdiff_t max_keep, std::ptrdiff_t* keep,
                               double* least) noexcept {
    if (max_keep <= 0 || max_keep >= n) {
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            keep[i] = i;
        }
        return n < 0 ? 0 : n;
    }
    std::ptrdiff_t deepest = 0;
    for (std::ptrdiff_t i = 1; i < n; ++i) {
        if (depths[i] > depths[deepest]) {
            deepest = i;
        }
    }
    keep[0] = deepest;
    std::ptrdiff_t kept = 1;
    // A chosen contact's least distance is -1, below any other: never again.
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        least[i] = _dist2(points + 3 * i, points + 3 * deepest);
    }
    least[deepest] = -1.0;
    while (kept < max_keep) {
        std::ptrdiff_t pick = -1;
        double pick_d2 = -1.0;
        for (std::ptrdiff_t i = 0; i < n; ++i) {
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
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const double d2 = _dist2(points + 3 * i, points + 3 * pick);
            if (d2 < least[i]) {
                least[i] = d2;
            }
        }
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
