// Checks of a tree read back from outside (see mesh_state.hpp).
#include "mesh_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace ravo {

namespace {

inline bool finite_triangle(const double* v) {
    bool finite = true;
    for (int k = 0; k < 9; ++k) {
        finite = finite && std::isfinite(v[k]);
    }
    return finite;
}

// As the build rounds a leaf's double box outwards to floats.
inline float float_below(double x) {
    const auto f = static_cast<float>(x);
    return static_cast<double>(f) > x ? std::nextafter(f, -HUGE_VALF) : f;
}

inline float float_above(double x) {
    const auto f = static_cast<float>(x);
    return static_cast<double>(f) < x ? std::nextafter(f, HUGE_VALF) : f;
}

inline bool same_box(const float* lo, const float* hi, const TreeNode& node) {
    bool same = true;
    for (int k = 0; k < 3; ++k) {
        same = same && lo[k] == node.lo[k] && hi[k] == node.hi[k];
    }
    return same;
}

TreeFault check_layout(const TriangleTree& tree, std::ptrdiff_t n) {
    const auto nnodes = static_cast<std::ptrdiff_t>(tree.nodes.size());
    // Preorder walk: each node popped must be the next index, so every node is
    // reached once and the walk ends.
    struct Pending {
        std::int32_t at;
        int depth;
    };
    std::vector<Pending> stack;
    stack.reserve(kTreeDepthMax + 2);
    stack.push_back({0, 0});
    std::ptrdiff_t expected = 0;
    std::ptrdiff_t covered = 0;
    while (!stack.empty()) {
        const Pending p = stack.back();
        stack.pop_back();
        if (p.at != expected || expected >= nnodes) {
            return TreeFault::Shape;
        }
        ++expected;
        const TreeNode& node = tree.nodes[static_cast<std::size_t>(p.at)];
        if (node.count > 0) {
            if (node.first != covered || node.count > n - covered) {
                return TreeFault::Shape;
            }
            covered += node.count;
            continue;
        }
        if (node.count < 0 || node.first <= p.at + 1 || node.first >= nnodes) {
            return TreeFault::Shape;
        }
        if (p.depth + 1 > kTreeDepthMax) {
            return TreeFault::TooDeep;
        }
        stack.push_back({node.first, p.depth + 1});
        stack.push_back({p.at + 1, p.depth + 1});
    }
    if (expected != nnodes || covered != n) {
        return TreeFault::Shape;
    }
    return TreeFault::None;
}

}  // namespace

TreeFault restore_tree(const double* verts, std::ptrdiff_t n, TriangleTree* tree) noexcept {
    if (static_cast<std::ptrdiff_t>(tree->order.size()) != n) {
        return TreeFault::Order;
    }
    if (n == 0) {
        return tree->nodes.empty() ? TreeFault::None : TreeFault::Shape;
    }
    if (tree->nodes.empty()) {
        return TreeFault::Shape;
    }
    try {
        std::vector<unsigned char> seen(static_cast<std::size_t>(n), 0);
        for (const std::int32_t i : tree->order) {
            if (i < 0 || i >= n || seen[static_cast<std::size_t>(i)] != 0) {
                return TreeFault::Order;
            }
            seen[static_cast<std::size_t>(i)] = 1;
        }
        const TreeFault layout = check_layout(*tree, n);
        if (layout != TreeFault::None) {
            return layout;
        }
        // The queries read the triangles in leaf order: the copy is made
        // here, not carried (it is the triangles again), and the checks
        // below read it in sequence rather than the triangles by the order.
        tree->verts.clear();
        reserve_on_large_pages(&tree->verts, static_cast<std::size_t>(9 * n));
        for (const std::int32_t i : tree->order) {
            const double* v = verts + 9 * static_cast<std::ptrdiff_t>(i);
            tree->verts.insert(tree->verts.end(), v, v + 9);
        }
    } catch (const std::bad_alloc&) {
        return TreeFault::NoMemory;
    }
    // Children follow their parent, so from the last node back every box is
    // compared with boxes already known to be exact. The leaves reach every
    // triangle once (the order is a permutation): its coordinates are checked
    // there.
    const double* rows = tree->verts.data();
    for (std::size_t at = tree->nodes.size(); at-- > 0;) {
        const TreeNode& node = tree->nodes[at];
        float lo[3];
        float hi[3];
        if (node.count > 0) {
            const double* first = rows + 9 * static_cast<std::ptrdiff_t>(node.first);
            for (std::int32_t j = 0; j < node.count; ++j) {
                if (!finite_triangle(first + 9 * j)) {
                    return TreeFault::NotFinite;
                }
            }
            double dlo[3];
            double dhi[3];
            triangle_box(first, dlo, dhi);
            for (std::int32_t j = 1; j < node.count; ++j) {
                double tlo[3];
                double thi[3];
                triangle_box(first + 9 * j, tlo, thi);
                for (int k = 0; k < 3; ++k) {
                    dlo[k] = std::min(dlo[k], tlo[k]);
                    dhi[k] = std::max(dhi[k], thi[k]);
                }
            }
            for (int k = 0; k < 3; ++k) {
                lo[k] = float_below(dlo[k]);
                hi[k] = float_above(dhi[k]);
            }
        } else {
            const TreeNode& l = tree->nodes[at + 1];
            const TreeNode& r = tree->nodes[static_cast<std::size_t>(node.first)];
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(l.lo[k], r.lo[k]);
                hi[k] = std::max(l.hi[k], r.hi[k]);
            }
        }
        if (!same_box(lo, hi, node)) {
            return TreeFault::Box;
        }
    }
    return TreeFault::None;
}

}  // namespace ravo
