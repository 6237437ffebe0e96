// Bounding boxes from poses and the broad phase: which pairs of bodies have
// overlapping bounding boxes.
//
// Plain C++ over plain doubles, no interpreter. The kernels (aabb_*) write
// into the caller's arrays and allocate nothing; the tree keeps its nodes in
// vectors of its own between frames, so that a coherent scene only refits it.
#ifndef RAVO_PHYSICS_BROAD_HPP
#define RAVO_PHYSICS_BROAD_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ravo::broad {

// ---- bounding boxes ----------------------------------------------------------------
// Each writes lo[3 * i .. 3 * i + 2] and hi[...] for i in [begin, end). The box
// always contains the shape grown by `margin` (>= 0): every bound is rounded
// outward, never to nearest. Sphere and capsule bounds are the tightest
// doubles that contain the shape; box bounds may exceed the tightest by a
// relative 2^-50 of the box's extent and one unit in the last place, the price
// of a bound on the rounding of its products. Non-finite poses give
// non-finite bounds.

// Boxes: centres c (3), rotations R (9, row-major, columns the box axes),
// half-extents h (3).
void aabb_boxes(const double* c, const double* R, const double* h, double margin,
                double* lo, double* hi, std::ptrdiff_t begin, std::ptrdiff_t end);

// Spheres: centres c (3), radii r.
void aabb_spheres(const double* c, const double* r, double margin, double* lo,
                  double* hi, std::ptrdiff_t begin, std::ptrdiff_t end);

// Capsules: axis end points p0, p1 (3 each), radii r.
void aabb_capsules(const double* p0, const double* p1, const double* r, double margin,
                   double* lo, double* hi, std::ptrdiff_t begin, std::ptrdiff_t end);

// The first index in [0, n) whose six bounds are not all finite or whose lo
// exceeds its hi on some axis, or -1 when every box is well formed.
std::ptrdiff_t first_bad_box(const double* lo, const double* hi, std::ptrdiff_t n);

// ---- the tree ------------------------------------------------------------------------

// A bounding-box tree over n boxes given as lo (n, 3) and hi (n, 3). Built by
// median splits of the box centres along the longest axis; refit() keeps the
// topology and recomputes the node boxes for moved bodies, rebuilding only
// when the refitted tree has grown much looser than it was when built.
//
// Two boxes overlap when their closed intervals overlap on all three axes:
// lo_a <= hi_b and lo_b <= hi_a. The queries report exactly those pairs,
// whatever the tree's shape, so results never depend on its history.
class Tree {
public:
    struct Node {
        double lo[3];
        double hi[3];
        std::int32_t left;       // first child (internal node), -1 for a leaf
        std::int32_t right;      // second child
        std::int32_t first;      // leaf: first slot in the leaf order
        std::int32_t count;      // leaf: number of slots
        std::int32_t max_index;  // the largest body index below
        std::int32_t pad;
    };
    // A body's box, copied in leaf order so that a leaf's boxes are adjacent.
    struct Slot {
        double lo[3];
        double hi[3];
        std::int32_t index;
        std::int32_t pad;
    };

    // Builds or refits for these boxes (n may change: then it rebuilds).
    // `force_build` rebuilds in any case. Returns true if it rebuilt.
    bool update(const double* lo, const double* hi, std::ptrdiff_t n, bool force_build);

    std::ptrdiff_t size() const { return n_; }

    // Appends to out the pairs (i, j), i < j, for the boxes i in [begin, end)
    // of the tree's own set, ordered by i then j.
    void self_pairs(std::ptrdiff_t begin, std::ptrdiff_t end,
                    std::vector<std::int32_t>& out) const;

    // Appends to out the pairs (i, j) for the query boxes i in [begin, end)
    // (qlo, qhi as (m, 3)) against the tree's boxes j, ordered by i then j.
    void query_pairs(const double* qlo, const double* qhi, std::ptrdiff_t begin,
                     std::ptrdiff_t end, std::vector<std::int32_t>& out) const;

    // The leaf order (a permutation of the body indices), for saving and
    // restoring a tree: restore() rebuilds the topology over a given order
    // with the next update(), which then only refits.
    const std::vector<std::int32_t>& order() const { return order_; }
    bool restore(const std::int32_t* order, std::ptrdiff_t n);

private:
    void build(const double* lo, const double* hi);
    std::int32_t build_range(std::int32_t first, std::int32_t count,
                             std::vector<double>& centre, bool reorder);
    void refit_nodes();
    void fill_where();
    double looseness() const;

    std::ptrdiff_t n_ = 0;
    std::vector<Node> nodes_;
    std::vector<Slot> slots_;
    std::vector<std::int32_t> order_;
    std::vector<std::int32_t> where_;  // where_[i]: the slot of body i
    double built_looseness_ = 0.0;
    bool restored_ = false;  // order_ set by restore(), topology not built yet
};

}  // namespace ravo::broad

#endif  // RAVO_PHYSICS_BROAD_HPP
