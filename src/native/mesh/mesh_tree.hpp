// Bounding-box tree over a triangle mesh, and the capsule query that uses it.
//
// Plain C++ over plain doubles: nothing here touches the interpreter, so the
// build and the queries run with the interpreter lock released. The only
// allocations are the tree itself and a query's candidate list; running out
// of memory is reported as a false return, never as an exception.
#ifndef RAVO_PHYSICS_MESH_TREE_HPP
#define RAVO_PHYSICS_MESH_TREE_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace ravo {

// One node of the tree. Its box holds the boxes of all its triangles (each a
// triangle's componentwise minimum and maximum vertex coordinates), rounded
// outwards to float: a node only prunes the walk, the triangles' own boxes
// decide in double, and a 32-byte node keeps more of the tree in cache.
struct TreeNode {
    float lo[3];
    float hi[3];
    // A leaf (count > 0) covers the triangles order[first .. first + count);
    // an inner node (count == 0) has its left child right after it and its
    // right child at index `first`.
    std::int32_t first;
    std::int32_t count;
};

// Largest number of triangles a mesh may have: indices are int32.
constexpr std::ptrdiff_t kMeshTrianglesMax = 0x7fffffff;

// Deepest path from the root to a leaf that the build can produce: one level
// per bit of the 63-bit sort key, then halving runs of equal keys (at most 31
// levels for int32 counts). Queries keep a fixed stack of this size.
constexpr int kTreeDepthMax = 63 + 32 + 1;

struct TriangleTree {
    std::vector<std::int32_t> order;  // triangle indices, grouped by leaf
    std::vector<TreeNode> nodes;      // nodes[0] is the root (when n > 0)
    // The triangles again, in leaf order: position j (9 doubles from 9 * j)
    // holds triangle order[j], so that a query reads the triangles of nearby
    // leaves from nearby memory rather than from rows scattered over the
    // caller's array.
    std::vector<double> verts;

    std::size_t nbytes() const {
        return order.capacity() * sizeof(std::int32_t) + nodes.capacity() * sizeof(TreeNode) +
               verts.capacity() * sizeof(double);
    }
};

// Asks the system to back [p, p + bytes) with large pages where it can, before
// the memory is first touched: a query on a large mesh lands on a few
// scattered pages, and each small page costs a walk of the page tables (and
// a fault when first touched). A hint only; nothing depends on it being taken.
void advise_large_pages(const void* p, std::size_t bytes) noexcept;

// v->reserve(n) on an empty v, the new storage advised onto large pages
// before anything touches it. Throws std::bad_alloc as reserve does.
template <typename T>
void reserve_on_large_pages(std::vector<T>* v, std::size_t n) {
    v->reserve(n);
    advise_large_pages(v->data(), v->capacity() * sizeof(T));
}

// Builds the tree over n triangles stored as n x 3 x 3 finite doubles. The
// result depends only on the coordinates and their order. False when memory
// ran out (the tree is then left empty).
bool build_triangle_tree(const double* verts, std::ptrdiff_t n, TriangleTree* tree) noexcept;

// What a capsule can reach: the box of its axis, and its radius.
//
// A triangle is within reach when the radius is not negative and, for every
// axis k, both
//     tri_lo[k] - radius <= axis_hi[k]   and   axis_lo[k] <= tri_hi[k] + radius
// hold in double arithmetic, where tri_lo/tri_hi are the minimum and maximum
// of the triangle's three vertex coordinates and axis_lo/axis_hi those of the
// two end points. A NaN radius or end point coordinate reaches nothing; an
// infinite radius reaches every triangle.
struct CapsuleReach {
    double lo[3];
    double hi[3];
    double radius;
    bool reaches;  // false: nothing is within reach
};

CapsuleReach capsule_reach(const double* c0, const double* c1, double radius) noexcept;

// The leaf positions j of the triangles within reach (triangle order[j]),
// ordered by increasing triangle index, into out (cleared first); `keys` is
// scratch. Reads only the tree. False when memory ran out.
bool positions_within_reach(const TriangleTree& tree, const CapsuleReach& reach,
                            std::vector<std::uint64_t>* keys,
                            std::vector<std::int32_t>* out) noexcept;

// capsule_triangles over the triangles at the listed leaf positions (as
// positions_within_reach or capsule_candidates gives them, alike: the
// triangles only the first lists are misses), reading the tree's own triangles,
// compacted: the k-th hit goes to index[k] (the caller's triangle index), row
// k of points and normals and depths[k] while k < capacity. Returns the
// number of hits, also those past the capacity. Each triangle's result is the
// one the full batch gives it (taken four triangles at a time in vector lanes
// where the processor has them: capsule_triangles_lanes, triangle_lanes.hpp).
template <typename Index>
std::ptrdiff_t capsule_contacts_at(const TriangleTree& tree, const std::int32_t* positions,
                                   std::ptrdiff_t npositions, const double* c0,
                                   const double* c1, double radius, Index* index,
                                   double* points, double* normals, double* depths,
                                   std::ptrdiff_t capacity) noexcept;

extern template std::ptrdiff_t capsule_contacts_at<std::int32_t>(
    const TriangleTree&, const std::int32_t*, std::ptrdiff_t, const double*, const double*,
    double, std::int32_t*, double*, double*, double*, std::ptrdiff_t) noexcept;
extern template std::ptrdiff_t capsule_contacts_at<std::int64_t>(
    const TriangleTree&, const std::int32_t*, std::ptrdiff_t, const double*, const double*,
    double, std::int64_t*, double*, double*, double*, std::ptrdiff_t) noexcept;

// Leaves whose triangles wait while the walk goes on: their rows are
// requested from memory as each leaf is found, so that a query on a large
// mesh waits for several leaves' rows at once rather than for each in turn.
constexpr int kLeavesAhead = 8;
// Nodes requested from each child on: two to a cache line.
constexpr int kSpineAhead = 7;

inline void prefetch_read(const void* p) noexcept {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

// The walk under positions_within_reach and the sphere query's: the leaf
// positions j whose node boxes (every one on the way down) pass node_in(node)
// and whose triangles pass triangle_in(9 doubles of position j), ordered by
// increasing triangle index order[j], into out (cleared first); `keys` is
// scratch. Which triangles pass depends only on the two tests, not on the
// order in which they are made. False when memory ran out.
template <typename NodeTest, typename TriangleTest>
bool walk_positions(const TriangleTree& tree, NodeTest node_in, TriangleTest triangle_in,
                    std::vector<std::uint64_t>* keys, std::vector<std::int32_t>* out) noexcept {
    out->clear();
    keys->clear();
    if (tree.nodes.empty()) {
        return true;
    }
    try {
        const TreeNode* nodes = tree.nodes.data();
        const std::int32_t* order = tree.order.data();
        const double* verts = tree.verts.data();
        std::int32_t stack[kTreeDepthMax + 1];
        std::int32_t pending_first[kLeavesAhead];
        std::int32_t pending_count[kLeavesAhead];
        int npending = 0;
        auto flush = [&]() {
            for (int p = 0; p < npending; ++p) {
                const std::int32_t end = pending_first[p] + pending_count[p];
                for (std::int32_t j = pending_first[p]; j < end; ++j) {
                    if (triangle_in(verts + 9 * static_cast<std::ptrdiff_t>(j))) {
                        // Triangle index above, position below: sorting the
                        // keys orders the positions by triangle index.
                        keys->push_back(static_cast<std::uint64_t>(order[j]) << 32 |
                                        static_cast<std::uint32_t>(j));
                    }
                }
            }
            npending = 0;
        };
        int top = 0;
        std::int32_t at = 0;
        while (true) {
            const TreeNode& node = nodes[at];
            if (node_in(node)) {
                if (node.count == 0) {
                    // Left child next, the right one later: both are asked
                    // for now, each with the nodes after it, which begin its
                    // own leftmost path down (a left child follows its parent).
                    for (int k = 1; k <= kSpineAhead; k += 2) {
                        prefetch_read(nodes + at + k);
                        prefetch_read(nodes + node.first + (k - 1));
                    }
                    stack[top++] = node.first;
                    ++at;
                    continue;
                }
                const char* rows = reinterpret_cast<const char*>(verts + 9 * node.first);
                const std::ptrdiff_t bytes = 9 * sizeof(double) * node.count;
                for (std::ptrdiff_t off = 0; off < bytes; off += 64) {
                    prefetch_read(rows + off);
                }
                prefetch_read(rows + bytes - 1);
                prefetch_read(order + node.first);
                pending_first[npending] = node.first;
                pending_count[npending] = node.count;
                if (++npending == kLeavesAhead) {
                    flush();
                }
            }
            if (top == 0) {
                break;
            }
            at = stack[--top];
        }
        flush();
        std::sort(keys->begin(), keys->end());
        out->resize(keys->size());
        for (std::size_t k = 0; k < keys->size(); ++k) {
            (*out)[k] = static_cast<std::int32_t>((*keys)[k] & 0xffffffffu);
        }
        return true;
    } catch (const std::bad_alloc&) {
        out->clear();
        return false;
    }
}

// A triangle's box (9 doubles at v): its componentwise minimum and maximum
// vertex coordinates.
inline void triangle_box(const double* v, double* lo, double* hi) noexcept {
    for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(std::min(v[k], v[3 + k]), v[6 + k]);
        hi[k] = std::max(std::max(v[k], v[3 + k]), v[6 + k]);
    }
}

// The reach test of one box (a node's or a triangle's), exactly as
// documented at CapsuleReach, in double (a node's float box is widened
// exactly).
template <typename T>
inline bool box_within_reach(const T* lo, const T* hi, const CapsuleReach& r) noexcept {
    bool in = true;
    for (int k = 0; k < 3; ++k) {
        in = in & (static_cast<double>(lo[k]) - r.radius <= r.hi[k]) &
             (r.lo[k] <= static_cast<double>(hi[k]) + r.radius);
    }
    return in;
}

// positions_within_reach less the triangles for which dropped(9 doubles of
// the position) holds, tested as the walk reaches each triangle within
// reach: a query's certain misses are dropped before they are sorted and
// read again. False when memory ran out.
template <typename Drop>
bool positions_within_reach_but(const TriangleTree& tree, const CapsuleReach& reach,
                                Drop dropped, std::vector<std::uint64_t>* keys,
                                std::vector<std::int32_t>* out) noexcept {
    if (!reach.reaches) {
        out->clear();
        keys->clear();
        return true;
    }
    return walk_positions(
        tree, [&reach](const TreeNode& node) { return box_within_reach(node.lo, node.hi, reach); },
        [&](const double* v) {
            double lo[3];
            double hi[3];
            triangle_box(v, lo, hi);
            return box_within_reach(lo, hi, reach) && !dropped(v);
        },
        keys, out);
}

// The leaf positions of the triangles within the capsule's reach (c0, c1,
// radius: capsule_reach's) less those that the early miss screen of
// mesh_tree.cpp rules out, each a triangle capsule_triangles certainly misses,
// ordered as positions_within_reach orders them. The screen runs on each
// triangle as the walk reaches it, so that fewer positions are sorted and
// read again. False when memory ran out.
bool capsule_candidates(const TriangleTree& tree, const double* c0, const double* c1,
                        double radius, std::vector<std::uint64_t>* keys,
                        std::vector<std::int32_t>* out) noexcept;

}  // namespace ravo

#endif  // RAVO_PHYSICS_MESH_TREE_HPP
