// A mesh's triangles and tree as they travel: checks that a tree read back from
// outside is one the queries can walk safely and that answers as the built one.
#ifndef RAVO_PHYSICS_MESH_STATE_HPP
#define RAVO_PHYSICS_MESH_STATE_HPP

#include <cstddef>
#include <type_traits>

#include "mesh_tree.hpp"

namespace ravo {

// The tree's nodes travel as their bytes: the layout must hold no padding.
static_assert(std::is_standard_layout<TreeNode>::value &&
                  std::is_trivially_copyable<TreeNode>::value &&
                  sizeof(TreeNode) == 6 * sizeof(float) + 2 * sizeof(std::int32_t),
              "TreeNode travels as plain bytes");

// What is wrong with a tree read back, if anything.
enum class TreeFault {
    None,
    NotFinite,      // a triangle coordinate is NaN or infinite
    Order,          // the leaf order is not a permutation of 0 .. n-1
    Shape,          // the nodes do not form the layout the build makes
    TooDeep,        // a leaf lies deeper than the query's fixed stack allows
    Box,            // a node's box is not exactly that of its triangles
    NoMemory,       // the check's own scratch could not be had
};

// Checks a tree read back over the n triangles `verts` (n x 3 x 3) and, when
// its leaf order and layout are sound, makes its leaf-order copy of the triangles
// (tree->verts, on large pages), from which the boxes are then checked in
// sequence. None when the tree is sound: every coordinate finite; `order` a
// permutation of 0 .. n-1; the nodes in the build's layout (root at 0, an
// inner node's left child right after it and its right child at `first`,
// every node reached exactly once, the leaves covering order[0 .. n) left to
// right with at least one triangle each) and no deeper than kTreeDepthMax;
// every leaf box exactly the least float box holding its triangles (their
// double box rounded outwards) and every inner box exactly the least box of
// its children's. A sound tree answers every query as the tree built from the
// same triangles does: boxes only prune, and the candidates are sorted by
// index. O(n) time.
TreeFault restore_tree(const double* verts, std::ptrdiff_t n, TriangleTree* tree) noexcept;

}  // namespace ravo

#endif  // RAVO_PHYSICS_MESH_STATE_HPP
