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
// relative 2^-49 of the box's extent and one unit in the last place, the price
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

// ---- pair lists -----------------------------------------------------------------------

// Pairs appended two int32 entries at a time. The vector only grows (its
// entries past n are room, never zero-filled again), so a list kept between
// frames costs no allocation once it has reached the frame's size. Each list
// has cache lines of its own: threads appending to lists side by side in an
// array would otherwise write the same line at every pair.
struct alignas(64) PairList {
    std::vector<std::int32_t> v;
    std::size_t n = 0;  // entries in use, two per pair

    void clear() { n = 0; }
    const std::int32_t* data() const { return v.data(); }
    // Room for `more` entries past n; returns where they go.
    std::int32_t* room(std::size_t more) {
        if (v.size() < n + more) {
            v.resize(2 * (n + more));
        }
        return v.data() + n;
    }
};

// ---- the tree ------------------------------------------------------------------------

// A bounding-box tree over n boxes given as lo (n, 3) and hi (n, 3). Built by
// splits of the box centres along the axis where they spread most, each part
// getting half the leaves its bodies need (so that the leaves of four boxes
// are as full as they can be); every node keeps its two children's
// boxes, so a query tests both children before it visits either. update()
// keeps the topology of a coherent scene and only refits the boxes,
// rebuilding when the number of bodies changes or the refitted tree has
// grown much looser than it was when built.
//
// Two boxes overlap when their closed intervals overlap on all three axes:
// lo_a <= hi_b and lo_b <= hi_a. The queries report exactly those pairs,
// whatever the tree's shape, so results never depend on its history.
class Tree {
public:
    // A leaf's bodies: their boxes axis by axis (lo[a][k] for body k of the
    // leaf), so that one comparison runs over a row of four, and their
    // indices. A leaf of fewer than four bodies is filled with empty boxes
    // (lo +inf, hi -inf), which overlap no finite box, so the pair search
    // tests all sixteen pairs of two leaves without a branch on the count.
    struct Pack {
        double lo[3][4];
        double hi[3][4];
        std::int32_t index[4];
    };
    // Two children's boxes, axis by axis (lo[a][c] for child c); a child
    // >= 0 is a node, ~c for leaf c.
    struct Node {
        double lo[3][2];
        double hi[3][2];
        std::int32_t child[2];
    };
    struct Leaf {
        double lo[3];
        double hi[3];
        std::int32_t first;  // its first body in the leaf order
        std::int32_t count;  // bodies, 1 to 4
    };

    // Builds or refits for these boxes (a new n rebuilds; so does
    // force_build). Returns true if it built the tree anew.
    bool update(const double* lo, const double* hi, std::ptrdiff_t n, bool force_build);

    // The same, with the refit's per-leaf part (copying the bounds into the
    // packs, the leaves' boxes) run as loop(leaves, part): loop calls
    // part(begin, end) over parts that cover [0, leaves) once, in any order
    // and at once if it likes. The result is that of update().
    template <typename Loop>
    bool update(const double* lo, const double* hi, std::ptrdiff_t n, bool force_build,
                const Loop& loop) {
        if (!refits(n, force_build)) {
            return build_for(lo, hi, n, force_build);
        }
        loop(leaves(), [this, lo, hi](std::ptrdiff_t begin, std::ptrdiff_t end) {
            refit_leaves(lo, hi, begin, end);
        });
        return finish_refit(lo, hi);
    }

    std::ptrdiff_t size() const { return n_; }
    std::ptrdiff_t leaves() const { return static_cast<std::ptrdiff_t>(leaves_.size()); }

    // A part of the search for the tree's own overlapping pairs: the pairs
    // within the subtree `a` when a == b, else the pairs between the
    // subtrees a and b (a node >= 0 or ~leaf), whose boxes overlap.
    struct Task {
        std::int32_t a;
        std::int32_t b;
    };

    // Splits the search for the tree's own pairs into tasks (replacing the
    // contents of `tasks`): the whole tree as one task, each split into the
    // tasks below it, level by level, until there are at least `target`
    // tasks or none is left to split. Every overlapping pair belongs to
    // exactly one task, whatever the target.
    void self_tasks(std::ptrdiff_t target, std::vector<Task>& tasks) const;

    // Appends to out the pairs (i, j), i < j, of the tasks [begin, end): in
    // no particular order, every overlapping pair of those tasks once.
    void task_pairs(const Task* tasks, std::ptrdiff_t begin, std::ptrdiff_t end,
                    PairList& out) const;

    // Appends to out the pairs (i, j) for the query boxes i in [begin, end)
    // (qlo, qhi as (m, 3)) against the tree's boxes j, ordered by i then j.
    void query_pairs(const double* qlo, const double* qhi, std::ptrdiff_t begin,
                     std::ptrdiff_t end, PairList& out) const;

    // The pairs of leaves that can hold overlapping bodies, kept between
    // refits of a coherent scene: each leaf's box at the time, grown by an
    // eighth of its largest extent on every side, and every pair of leaves
    // (a leaf with itself included) whose grown boxes overlap, found by one
    // walk of the tree over the grown boxes. While every leaf's box stays
    // within its grown box and the tree is not rebuilt, every pair of
    // leaves whose boxes overlap is in the list, so the bodies' pairs come
    // from the list alone, without a walk of the tree.
    //
    // near_ready(): whether the list holds for the leaves' boxes as they
    // are now; when it does not, near_build() makes it anew (after a refit;
    // a tree just built has none). near_pairs() appends to out the pairs of
    // the entries [begin, end) of the list, as task_pairs() does for tasks.
    bool near_ready() const;
    void near_build();
    std::ptrdiff_t near_size() const { return static_cast<std::ptrdiff_t>(near_.size()); }
    void near_pairs(std::ptrdiff_t begin, std::ptrdiff_t end, PairList& out) const;

    // The leaf order (a permutation of the body indices), for saving and
    // restoring a tree: after restore(), the next update() with as many
    // bodies builds the topology over that order, as the original was.
    // The looseness it had when built travels with it, so that a restored
    // tree decides to rebuild when the original would.
    const std::vector<std::int32_t>& order() const { return order_; }
    double built_looseness() const { return restored_ ? restored_looseness_ : built_looseness_; }
    bool restore(const std::int32_t* order, std::ptrdiff_t n, double built_looseness);

private:
    void build(const double* lo, const double* hi, bool reorder);
    std::int32_t build_range(std::int32_t first, std::int32_t count,
                             const std::vector<double>& centre, bool reorder);
    bool refits(std::ptrdiff_t n, bool force_build) const;
    bool build_for(const double* lo, const double* hi, std::ptrdiff_t n, bool force_build);
    bool finish_refit(const double* lo, const double* hi);
    void refit_leaves(const double* lo, const double* hi, std::ptrdiff_t begin,
                      std::ptrdiff_t end);
    void refit_nodes();
    template <typename Push>
    bool split(const Task& k, Push push) const;

    std::ptrdiff_t n_ = 0;
    std::vector<Node> nodes_;
    std::vector<Leaf> leaves_;
    std::vector<Pack> packs_;  // per leaf
    std::vector<std::int32_t> order_;
    std::int32_t root_ = 0;  // a node, or ~leaf when the tree is one leaf
    struct Grown {
        double lo[3];
        double hi[3];
    };
    std::vector<Grown> grown_;  // per leaf, for near_
    std::vector<Task> near_;    // leaf pairs (leaf indices, not ~leaf)
    bool near_valid_ = false;   // near_ was made for this topology
    double built_looseness_ = 0.0;
    double restored_looseness_ = 0.0;
    double looseness_ = 0.0;
    bool restored_ = false;  // order_ set by restore(), topology not built yet
};

// ---- ordering pairs -------------------------------------------------------------------
//
// The pairs (i, j), i < j, of several lists put in order of i, then j, in
// steps that a caller may run in parallel: the first indices are cut into
// buckets of 2^shift bodies, each list's pairs are dealt into lists of their
// bucket (deal_buckets), and each bucket is ordered on its own from those
// lists (sort_bucket). The result is the one sorted order of the set, so it
// cannot depend on how the pairs were split into lists.

// The shift that cuts n bodies into at most `buckets` (>= 1) buckets.
int bucket_shift(std::ptrdiff_t n, std::ptrdiff_t buckets);

// Appends each pair of list[0, entries) to buckets[i >> shift], i its first index.
void deal_buckets(const std::int32_t* list, std::size_t entries, int shift, PairList* buckets);

// A run of pairs: `entries` int32 entries (two per pair) at `pairs`.
struct PairSpan {
    const std::int32_t* pairs;
    std::size_t entries;
};

// Puts in order the pairs of the spans (every first index in [first, last)),
// writing them to out (as many pairs as the spans hold). `count` needs
// last - first + 1 entries and `js` as many as the pairs: scratch.
void sort_bucket(const PairSpan* spans, std::size_t nspans, std::int32_t first,
                 std::int32_t last, std::size_t* count, std::int32_t* js, std::int32_t* out);

// The same order for the pairs of the spans in one pass over all bodies
// (every index in [0, n)): a counting sort by the second index, then one by
// the first that keeps that order. `count` needs 2 (n + 1) entries and
// `tmp` as many as the pairs: scratch.
void sort_pairs(const PairSpan* spans, std::size_t nspans, std::int32_t n, std::size_t* count,
                std::uint64_t* tmp, std::int32_t* out);

}  // namespace ravo::broad

#endif  // RAVO_PHYSICS_BROAD_HPP
