// Reduction of a query's contacts (shape_reduce.hpp).
#include "shape_reduce.hpp"

#include <new>

#include "geometry.hpp"

namespace ravo {

// Each contact carries its running least distance to the kept points, so a pick costs one pass
// over n instead of a comparison with every kept point.
bool reduce_shape_contacts(const ShapeContact* contacts, std::ptrdiff_t n, std::ptrdiff_t keep,
                     std::vector<std::ptrdiff_t>* chosen,
                     std::vector<double>* scratch) noexcept {
    chosen->clear();
    try {
        // With keep at least 0, an empty input ends here, so contact 0 exists below.
        if (n <= keep) {
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                chosen->push_back(i);
            }
            return true;
        }
        std::ptrdiff_t first = 0;
        for (std::ptrdiff_t i = 1; i < n; ++i) {
            if (contacts[i].depth > contacts[first].depth) {
                first = i;
            }
        }
        chosen->push_back(first);
        // Least squared distance to the kept points; -1 marks a kept one.
        scratch->assign(static_cast<std::size_t>(n), 0.0);
        double* near = scratch->data();
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            near[i] = _dist2(contacts[i].point, contacts[first].point);
        }
        near[first] = -1.0;
        while (static_cast<std::ptrdiff_t>(chosen->size()) < keep) {
            std::ptrdiff_t pick = -1;
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                // Zero passes, so a contact coinciding with a kept point can still be chosen; a
                // NaN distance fails and is never picked.
                if (near[i] >= 0.0 && (pick < 0 || near[i] > near[pick])) {
                    pick = i;
                }
            }
            // Reached when every contact not yet kept has a NaN distance; fewer than keep are then
            // returned.
            if (pick < 0) {
                break;
            }
            chosen->push_back(pick);
            near[pick] = -1.0;
            // Points at x = 0 (deepest), 1, 4, 10 with keep 3: near starts -1, 1, 16, 100, so 10
            // is picked; 4 keeps min(16, 36) = 16 and is next.
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                if (near[i] >= 0.0) {
                    const double d2 = _dist2(contacts[i].point, contacts[pick].point);
                    if (d2 < near[i]) {
                        near[i] = d2;
                    }
                }
            }
        }
        return true;
    } catch (const std::bad_alloc&) {
        // Drops a partial choice, so failure leaves the list empty.
        chosen->clear();
        return false;
    }
}

}  // namespace ravo
