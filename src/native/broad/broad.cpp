// Bounding boxes from poses and the bounding-box tree of the broad phase.
#include "broad.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ravo::broad {

namespace {

// ---- outward rounding -------------------------------------------------------------

// The next double above x (x itself for +inf and NaN).
inline double next_up(double x) {
    if (!(x < HUGE_VAL)) {
        return x;
    }
    if (x == 0.0) {
        return DBL_TRUE_MIN;
    }
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits = x > 0.0 ? bits + 1 : bits - 1;
    std::memcpy(&x, &bits, sizeof bits);
    return x;
}

inline double next_down(double x) { return -next_up(-x); }

// x when `take`, else y, by masks rather than a branch: whether a rounding
// fell short is a coin toss per bound, which a branch mispredicts half the
// time.
inline double choose(bool take, double x, double y) {
    std::uint64_t bx;
    std::uint64_t by;
    std::memcpy(&bx, &x, sizeof bx);
    std::memcpy(&by, &y, sizeof by);
    const std::uint64_t m = std::uint64_t{0} - static_cast<std::uint64_t>(take);
    const std::uint64_t r = (bx & m) | (by & ~m);
    double out;
    std::memcpy(&out, &r, sizeof out);
    return out;
}

// a + b rounded up: the rounded sum, moved up one step when the exact error
// of the rounding (two-sum, exact for finite operands) says it fell below.
inline double add_up(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    const double err = (a - (s - bb)) + (b - bb);
    return choose(err > 0.0, next_up(s), s);
}

// a - b rounded down.
inline double sub_down(double a, double b) {
    const double s = a - b;
    const double bb = s - a;
    const double err = (a - (s - bb)) + (-b - bb);
    return choose(err < 0.0, next_down(s), s);
}

// An upper bound of v's exact value when v is a rounded sum of at most four
// non-negative terms, each a rounded product or exact: their relative error
// is below 5 * 2^-53, so adding 2^-50 of v (rounded to nearest, which may
// lose up to 2^-52 of it) and four of the smallest subnormals (products that
// fell below the normal range lose up to half of one each) covers it.
inline double sum_bound(double v) {
    return v + (v * 0x1p-50 + 4.0 * DBL_TRUE_MIN);
}

inline double lesser(double a, double b) {
    if (a != a || b != b) {
        return a + b;  // NaN in, NaN out
    }
    return a <= b ? a : b;
}

inline double greater(double a, double b) {
    if (a != a || b != b) {
        return a + b;
    }
    return a >= b ? a : b;
}

}  // namespace

// ---- bounding boxes ----------------------------------------------------------------

void aabb_boxes(const double* c, const double* R, const double* h, double margin,
                double* lo, double* hi, std::ptrdiff_t begin, std::ptrdiff_t end) {
    for (std::ptrdiff_t i = begin; i < end; ++i) {
        const double* ci = c + 3 * i;
        const double* Ri = R + 9 * i;
        const double h0 = std::fabs(h[3 * i]);
        const double h1 = std::fabs(h[3 * i + 1]);
        const double h2 = std::fabs(h[3 * i + 2]);
        for (int a = 0; a < 3; ++a) {
            // Row a of R: the world axis a component of each box axis.
            const double e = std::fabs(Ri[3 * a]) * h0 + std::fabs(Ri[3 * a + 1]) * h1 +
                             std::fabs(Ri[3 * a + 2]) * h2 + margin;
            const double w = sum_bound(e);
            lo[3 * i + a] = sub_down(ci[a], w);
            hi[3 * i + a] = add_up(ci[a], w);
        }
    }
}

void aabb_spheres(const double* c, const double* r, double margin, double* lo,
                  double* hi, std::ptrdiff_t begin, std::ptrdiff_t end) {
    for (std::ptrdiff_t i = begin; i < end; ++i) {
        const double w = add_up(std::fabs(r[i]), margin);
        for (int a = 0; a < 3; ++a) {
            lo[3 * i + a] = sub_down(c[3 * i + a], w);
            hi[3 * i + a] = add_up(c[3 * i + a], w);
        }
    }
}

void aabb_capsules(const double* p0, const double* p1, const double* r, double margin,
                   double* lo, double* hi, std::ptrdiff_t begin, std::ptrdiff_t end) {
    for (std::ptrdiff_t i = begin; i < end; ++i) {
        const double w = add_up(std::fabs(r[i]), margin);
        for (int a = 0; a < 3; ++a) {
            const double x0 = p0[3 * i + a];
            const double x1 = p1[3 * i + a];
            lo[3 * i + a] = sub_down(lesser(x0, x1), w);
            hi[3 * i + a] = add_up(greater(x0, x1), w);
        }
    }
}

std::ptrdiff_t first_bad_box(const double* lo, const double* hi, std::ptrdiff_t n) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        for (int a = 0; a < 3; ++a) {
            const double l = lo[3 * i + a];
            const double u = hi[3 * i + a];
            if (!(l >= -DBL_MAX && u <= DBL_MAX && l <= u)) {
                return i;
            }
        }
    }
    return -1;
}

// ---- the tree ------------------------------------------------------------------------

namespace {

constexpr std::int32_t kLeafSize = 4;

// Closed intervals overlap on all three axes. All six comparisons are made
// (no early exit): the outcome is hard to predict, and a mispredicted branch
// costs more than the comparisons.
template <typename A, typename B>
inline int overlaps(const A& a, const B& b) {
    return static_cast<int>(a.lo[0] <= b.hi[0]) & static_cast<int>(b.lo[0] <= a.hi[0]) &
           static_cast<int>(a.lo[1] <= b.hi[1]) & static_cast<int>(b.lo[1] <= a.hi[1]) &
           static_cast<int>(a.lo[2] <= b.hi[2]) & static_cast<int>(b.lo[2] <= a.hi[2]);
}

struct Query {
    double lo[3];
    double hi[3];
};

// Appends (self, index) for the bodies of a leaf whose boxes overlap q, in
// the leaf's order, without a branch per body.
inline void emit_leaf(const Tree::Pack& pk, std::int32_t count, std::int32_t self,
                      const Query& q, PairList& out) {
    std::int32_t* const start = out.room(2 * static_cast<std::size_t>(count));
    std::int32_t* w = start;
    for (std::int32_t k = 0; k < count; ++k) {
        w[0] = self;
        w[1] = pk.index[k];
        w += 2 * (static_cast<int>(pk.lo[0][k] <= q.hi[0]) &
                  static_cast<int>(q.lo[0] <= pk.hi[0][k]) &
                  static_cast<int>(pk.lo[1][k] <= q.hi[1]) &
                  static_cast<int>(q.lo[1] <= pk.hi[1][k]) &
                  static_cast<int>(pk.lo[2][k] <= q.hi[2]) &
                  static_cast<int>(q.lo[2] <= pk.hi[2][k]));
    }
    out.n += static_cast<std::size_t>(w - start);
}

// Sorts the second entries of the pairs out[from..] (all with the same first).
void sort_tail(PairList& out, std::size_t from) {
    std::int32_t* v = out.v.data();
    for (std::size_t k = from + 2; k < out.n; k += 2) {
        const std::int32_t j = v[k + 1];
        std::size_t m = k;
        while (m > from && v[m - 1] > j) {
            v[m + 1] = v[m - 1];
            m -= 2;
        }
        v[m + 1] = j;
    }
}

}  // namespace

bool Tree::restore(const std::int32_t* order, std::ptrdiff_t n, double built_looseness) {
    std::vector<unsigned char> seen(static_cast<std::size_t>(n), 0);
    for (std::ptrdiff_t p = 0; p < n; ++p) {
        const std::int32_t i = order[p];
        if (i < 0 || i >= n || seen[static_cast<std::size_t>(i)] != 0) {
            return false;
        }
        seen[static_cast<std::size_t>(i)] = 1;
    }
    order_.assign(order, order + n);
    n_ = n;
    nodes_.clear();
    leaves_.clear();
    packs_.clear();
    near_valid_ = false;
    restored_ = true;
    restored_looseness_ = built_looseness;
    return true;
}

bool Tree::refits(std::ptrdiff_t n, bool force_build) const {
    return !force_build && n == n_ && !restored_ && !leaves_.empty();
}

bool Tree::update(const double* lo, const double* hi, std::ptrdiff_t n, bool force_build) {
    if (refits(n, force_build)) {
        refit_leaves(lo, hi, 0, leaves());
        return finish_refit(lo, hi);
    }
    return build_for(lo, hi, n, force_build);
}

bool Tree::finish_refit(const double* lo, const double* hi) {
    refit_nodes();
    // A tree refitted over bodies that moved apart gets loose: its nodes
    // overlap more and queries visit more of them. Rebuild past twice the
    // looseness it had when built.
    if (!(looseness_ > 2.0 * built_looseness_)) {
        return false;
    }
    build(lo, hi, true);
    return true;
}

bool Tree::build_for(const double* lo, const double* hi, std::ptrdiff_t n, bool force_build) {
    const bool keep_order = restored_ && n == n_ && !force_build;
    restored_ = false;
    if (!keep_order && order_.size() != static_cast<std::size_t>(n)) {
        order_.resize(static_cast<std::size_t>(n));
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            order_[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(i);
        }
    }
    n_ = n;
    build(lo, hi, !keep_order);
    if (keep_order) {
        built_looseness_ = restored_looseness_;
    }
    return true;
}

void Tree::build(const double* lo, const double* hi, bool reorder) {
    near_valid_ = false;
    const std::size_t n = static_cast<std::size_t>(n_);
    std::vector<double> centre;
    if (reorder) {
        centre.resize(3 * n);
        for (std::size_t k = 0; k < 3 * n; ++k) {
            centre[k] = lo[k] + hi[k];
        }
    }
    nodes_.clear();
    leaves_.clear();
    nodes_.reserve(n / 4 + 2);
    leaves_.reserve(n / 2 + 2);
    root_ = n > 0 ? build_range(0, static_cast<std::int32_t>(n), centre, reorder) : 0;
    packs_.resize(leaves_.size());
    refit_leaves(lo, hi, 0, leaves());
    refit_nodes();
    built_looseness_ = looseness_;
}

// The subtree over order_[first .. first + count): a leaf of up to kLeafSize
// bodies, or two parts split at `half` after ordering the range by the
// centres along the axis where they spread most (when `reorder`; otherwise
// the order is kept, which rebuilds the topology a saved order had). Nodes
// and leaves are numbered in depth-first order, so the leaves under a node
// are a contiguous range.
std::int32_t Tree::build_range(std::int32_t first, std::int32_t count,
                               const std::vector<double>& centre, bool reorder) {
    if (count <= kLeafSize) {
        Leaf leaf{};
        leaf.first = first;
        leaf.count = count;
        leaves_.push_back(leaf);
        return ~static_cast<std::int32_t>(leaves_.size() - 1);
    }
    // As many leaves as the bodies need, shared out evenly: the left part
    // gets half of them (rounded down) and the bodies in proportion, so that
    // every leaf holds count / leaves bodies or one more.
    const std::int32_t leaves = (count + kLeafSize - 1) / kLeafSize;
    const std::int32_t half = static_cast<std::int32_t>(
        static_cast<std::int64_t>(count) * (leaves / 2) / leaves);
    if (reorder) {
        double cmin[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
        double cmax[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
        for (std::int32_t p = first; p < first + count; ++p) {
            const double* x = centre.data() + 3 * order_[static_cast<std::size_t>(p)];
            for (int a = 0; a < 3; ++a) {
                cmin[a] = x[a] < cmin[a] ? x[a] : cmin[a];
                cmax[a] = x[a] > cmax[a] ? x[a] : cmax[a];
            }
        }
        int axis = 0;
        for (int a = 1; a < 3; ++a) {
            if (cmax[a] - cmin[a] > cmax[axis] - cmin[axis]) {
                axis = a;
            }
        }
        const double* cx = centre.data();
        auto* begin = order_.data() + first;
        std::nth_element(begin, begin + half, begin + count,
                         [cx, axis](std::int32_t i, std::int32_t j) {
                             const double a = cx[3 * i + axis];
                             const double b = cx[3 * j + axis];
                             return a < b || (a == b && i < j);
                         });
    }
    const std::int32_t self = static_cast<std::int32_t>(nodes_.size());
    nodes_.push_back(Node{});
    const std::int32_t left = build_range(first, half, centre, reorder);
    const std::int32_t right = build_range(first + half, count - half, centre, reorder);
    Node& node = nodes_[static_cast<std::size_t>(self)];
    node.child[0] = left;
    node.child[1] = right;
    return self;
}

// The packs of the leaves [begin, end) from the bounds (empty boxes past a
// leaf's count), and those leaves' boxes.
void Tree::refit_leaves(const double* lo, const double* hi, std::ptrdiff_t begin,
                        std::ptrdiff_t end) {
    for (std::ptrdiff_t l = begin; l < end; ++l) {
        Leaf& leaf = leaves_[static_cast<std::size_t>(l)];
        Pack& pk = packs_[static_cast<std::size_t>(l)];
        for (int a = 0; a < 3; ++a) {
            leaf.lo[a] = HUGE_VAL;
            leaf.hi[a] = -HUGE_VAL;
        }
        for (std::int32_t k = 0; k < kLeafSize; ++k) {
            if (k >= leaf.count) {
                pk.index[k] = 0;
                for (int a = 0; a < 3; ++a) {
                    pk.lo[a][k] = HUGE_VAL;
                    pk.hi[a][k] = -HUGE_VAL;
                }
                continue;
            }
            const std::int32_t index = order_[static_cast<std::size_t>(leaf.first + k)];
            pk.index[k] = index;
            const std::size_t i = static_cast<std::size_t>(index);
            for (int a = 0; a < 3; ++a) {
                const double l0 = lo[3 * i + static_cast<std::size_t>(a)];
                const double h0 = hi[3 * i + static_cast<std::size_t>(a)];
                pk.lo[a][k] = l0;
                pk.hi[a][k] = h0;
                leaf.lo[a] = l0 < leaf.lo[a] ? l0 : leaf.lo[a];
                leaf.hi[a] = h0 > leaf.hi[a] ? h0 : leaf.hi[a];
            }
        }
    }
}

// Node boxes from the leaves', children first (a child node always comes
// after its parent). Also sums the nodes' box edges: the looseness that
// refits grow.
void Tree::refit_nodes() {
    double sum = 0.0;
    for (std::size_t k = nodes_.size(); k-- > 0;) {
        Node& node = nodes_[k];
        for (int c = 0; c < 2; ++c) {
            const std::int32_t ch = node.child[c];
            if (ch < 0) {
                const Leaf& leaf = leaves_[static_cast<std::size_t>(~ch)];
                for (int a = 0; a < 3; ++a) {
                    node.lo[a][c] = leaf.lo[a];
                    node.hi[a][c] = leaf.hi[a];
                }
            } else {
                const Node& sub = nodes_[static_cast<std::size_t>(ch)];
                for (int a = 0; a < 3; ++a) {
                    node.lo[a][c] = sub.lo[a][0] < sub.lo[a][1] ? sub.lo[a][0] : sub.lo[a][1];
                    node.hi[a][c] = sub.hi[a][0] > sub.hi[a][1] ? sub.hi[a][0] : sub.hi[a][1];
                }
                sum += (node.hi[0][c] - node.lo[0][c]) + (node.hi[1][c] - node.lo[1][c]) +
                       (node.hi[2][c] - node.lo[2][c]);
            }
        }
    }
    looseness_ = sum;
}

namespace {

// Child c of node x overlaps child d of node y.
inline int children_overlap(const Tree::Node& x, int c, const Tree::Node& y, int d) {
    return static_cast<int>(x.lo[0][c] <= y.hi[0][d]) & static_cast<int>(y.lo[0][d] <= x.hi[0][c]) &
           static_cast<int>(x.lo[1][c] <= y.hi[1][d]) & static_cast<int>(y.lo[1][d] <= x.hi[1][c]) &
           static_cast<int>(x.lo[2][c] <= y.hi[2][d]) & static_cast<int>(y.lo[2][d] <= x.hi[2][c]);
}

// Child c of the node overlaps box b.
template <typename B>
inline int child_overlaps(const Tree::Node& node, int c, const B& b) {
    return static_cast<int>(node.lo[0][c] <= b.hi[0]) & static_cast<int>(b.lo[0] <= node.hi[0][c]) &
           static_cast<int>(node.lo[1][c] <= b.hi[1]) & static_cast<int>(b.lo[1] <= node.hi[1][c]) &
           static_cast<int>(node.lo[2][c] <= b.hi[2]) & static_cast<int>(b.lo[2] <= node.hi[2][c]);
}

// Bit d: box b overlaps child d of node y.
template <typename B>
inline unsigned box_row(const B& b, const Tree::Node& y) {
#if defined(__SSE2__)
    __m128d m = _mm_set1_pd(0.0);
    for (int a = 0; a < 3; ++a) {
        const __m128d t = _mm_and_pd(_mm_cmple_pd(_mm_set1_pd(b.lo[a]), _mm_loadu_pd(y.hi[a])),
                                     _mm_cmple_pd(_mm_loadu_pd(y.lo[a]), _mm_set1_pd(b.hi[a])));
        m = a == 0 ? t : _mm_and_pd(m, t);
    }
    return static_cast<unsigned>(_mm_movemask_pd(m));
#else
    return static_cast<unsigned>(child_overlaps(y, 0, b)) |
           (static_cast<unsigned>(child_overlaps(y, 1, b)) << 1);
#endif
}

// Bit d: child c of node x overlaps child d of node y.
inline unsigned child_row(const Tree::Node& x, int c, const Tree::Node& y) {
    const Query b = {{x.lo[0][c], x.lo[1][c], x.lo[2][c]}, {x.hi[0][c], x.hi[1][c], x.hi[2][c]}};
    return box_row(b, y);
}

#if defined(__SSE2__)
// Whether the intervals of bodies q and q + 1 of b on axis `ax` meet body
// p's of a, as two lanes of all ones or zeros (_mm_cmple_pd is <= on each
// lane, false for NaN, as the scalar test).
inline __m128d meets(const Tree::Pack& a, int p, const Tree::Pack& b, int q, int ax) {
    return _mm_and_pd(_mm_cmple_pd(_mm_set1_pd(a.lo[ax][p]), _mm_loadu_pd(b.hi[ax] + q)),
                      _mm_cmple_pd(_mm_loadu_pd(b.lo[ax] + q), _mm_set1_pd(a.hi[ax][p])));
}
#endif

// Bit 4 p + q: the boxes of body p of a and body q of b overlap.
inline unsigned leaf_mask(const Tree::Pack& a, const Tree::Pack& b) {
    unsigned mask = 0;
#if defined(__SSE2__)
    for (int p = 0; p < kLeafSize; ++p) {
        unsigned row = 0;
        for (int q = 0; q < kLeafSize; q += 2) {
            const __m128d m = _mm_and_pd(_mm_and_pd(meets(a, p, b, q, 0), meets(a, p, b, q, 1)),
                                         meets(a, p, b, q, 2));
            row |= static_cast<unsigned>(_mm_movemask_pd(m)) << q;
        }
        mask |= row << (kLeafSize * p);
    }
#else
    for (int p = 0; p < kLeafSize; ++p) {
        unsigned row = 0;
        for (int q = 0; q < kLeafSize; ++q) {
            const unsigned hit = static_cast<unsigned>(a.lo[0][p] <= b.hi[0][q]) &
                                 static_cast<unsigned>(b.lo[0][q] <= a.hi[0][p]) &
                                 static_cast<unsigned>(a.lo[1][p] <= b.hi[1][q]) &
                                 static_cast<unsigned>(b.lo[1][q] <= a.hi[1][p]) &
                                 static_cast<unsigned>(a.lo[2][p] <= b.hi[2][q]) &
                                 static_cast<unsigned>(b.lo[2][q] <= a.hi[2][p]);
            row |= hit << q;
        }
        mask |= row << (kLeafSize * p);
    }
#endif
    return mask;
}

// The pairs of bodies between leaf packs a and b whose boxes overlap, as
// (smaller index, larger index), body p of a then body q of b, p and q
// in leaf order; within pack a alone (p < q) when `same`. The sixteen
// overlap tests run row by row over b's four bodies into a mask, whose set
// bits are then written in order. Empty boxes (a leaf's padding) overlap
// nothing.
inline void leaf_pairs(const Tree::Pack& a, const Tree::Pack& b, bool same, PairList& out) {
    unsigned mask = leaf_mask(a, b);
    // Within one leaf only q > p: bits 1-3 of row 0, 2-3 of row 1, 3 of row 2.
    mask &= same ? 0x08ceu : 0xffffu;
    if (mask == 0) {
        return;
    }
    std::int32_t* const start = out.room(2 * kLeafSize * kLeafSize);
    std::int32_t* w = start;
    do {
        const int bit = __builtin_ctz(mask);
        mask &= mask - 1;
        const std::int32_t i = a.index[bit >> 2];
        const std::int32_t j = b.index[bit & 3];
        const std::int32_t lesser_index = i < j ? i : j;
        w[0] = lesser_index;
        w[1] = i ^ j ^ lesser_index;
        w += 2;
    } while (mask != 0);
    out.n += static_cast<std::size_t>(w - start);
}

// Deep enough for any task: each entry taken off is replaced by at most four
// one level deeper on one side or both, so the stack holds at most 3 entries
// per level of the two subtrees and one more. A subtree of L leaves has
// children of at most ceil(L / 2) leaves, so 2^31 bodies in leaves of four
// make at most 29 levels.
constexpr int kTaskStack = 256;

// How far a leaf's box is grown for the kept list of leaf pairs, as a part
// of its largest extent: more lets the list hold for bodies that move
// further, at the price of more leaf pairs in it.
constexpr double kNearPad = 1.0 / 32.0;

}  // namespace

// The tasks right below task k, passed to push(task, keep) with keep 1 for
// a task below k and 0 for one that is not (a pair of children whose boxes
// do not overlap, offered so that a caller may store it and skip it without
// a branch); false when k has none (the pairs within a leaf, or between two
// leaves). Within a node: within each
// child, and between the children when their boxes overlap. Between two
// nodes: between each child of one and each child of the other whose boxes
// overlap; between a node and a leaf: each child of the node whose box
// overlaps the leaf's.
template <typename Push>
bool Tree::split(const Task& k, Push push) const {
    if (k.a == k.b) {
        if (k.a < 0) {
            return false;
        }
        const Node& node = nodes_[static_cast<std::size_t>(k.a)];
        push(Task{node.child[0], node.child[0]}, 1);
        push(Task{node.child[1], node.child[1]}, 1);
        push(Task{node.child[0], node.child[1]}, children_overlap(node, 0, node, 1));
        return true;
    }
    if (k.a < 0 && k.b < 0) {
        return false;
    }
    if (k.a >= 0 && k.b >= 0) {
        const Node& na = nodes_[static_cast<std::size_t>(k.a)];
        const Node& nb = nodes_[static_cast<std::size_t>(k.b)];
        for (int c = 0; c < 2; ++c) {
            const unsigned row = child_row(na, c, nb);
            for (int d = 0; d < 2; ++d) {
                push(Task{na.child[c], nb.child[d]}, static_cast<int>((row >> d) & 1u));
            }
        }
        return true;
    }
    const std::int32_t inner = k.a >= 0 ? k.a : k.b;
    const std::int32_t leaf = k.a >= 0 ? k.b : k.a;
    const Node& node = nodes_[static_cast<std::size_t>(inner)];
    const unsigned row = box_row(leaves_[static_cast<std::size_t>(~leaf)], node);
    for (int c = 0; c < 2; ++c) {
        push(Task{node.child[c], leaf}, static_cast<int>((row >> c) & 1u));
    }
    return true;
}

void Tree::self_tasks(std::ptrdiff_t target, std::vector<Task>& tasks) const {
    tasks.clear();
    if (leaves_.empty()) {
        return;
    }
    tasks.push_back(Task{root_, root_});
    std::vector<Task> next;
    while (static_cast<std::ptrdiff_t>(tasks.size()) < target) {
        next.clear();
        bool deeper = false;
        for (const Task& k : tasks) {
            if (split(k, [&next](const Task& t, int keep) {
                    if (keep != 0) {
                        next.push_back(t);
                    }
                })) {
                deeper = true;
            } else {
                next.push_back(k);
            }
        }
        tasks.swap(next);
        if (!deeper) {
            break;
        }
    }
}

bool Tree::near_ready() const {
    if (!near_valid_) {
        return false;
    }
    for (std::size_t l = 0; l < leaves_.size(); ++l) {
        const Leaf& leaf = leaves_[l];
        const Grown& g = grown_[l];
        const int inside = static_cast<int>(g.lo[0] <= leaf.lo[0]) &
                           static_cast<int>(leaf.hi[0] <= g.hi[0]) &
                           static_cast<int>(g.lo[1] <= leaf.lo[1]) &
                           static_cast<int>(leaf.hi[1] <= g.hi[1]) &
                           static_cast<int>(g.lo[2] <= leaf.lo[2]) &
                           static_cast<int>(leaf.hi[2] <= g.hi[2]);
        if (inside == 0) {
            return false;
        }
    }
    return true;
}

void Tree::near_build() {
    near_.clear();
    near_valid_ = false;
    if (leaves_.empty()) {
        return;
    }
    const std::size_t m = leaves_.size();
    grown_.resize(m);
    // The leaves take their grown boxes and the nodes follow them for one
    // walk, whose leaf pairs are the list; then both are put back.
    for (std::size_t l = 0; l < m; ++l) {
        Leaf& leaf = leaves_[l];
        Grown& g = grown_[l];
        double extent = 0.0;
        for (int a = 0; a < 3; ++a) {
            const double e = leaf.hi[a] - leaf.lo[a];
            extent = e > extent ? e : extent;
        }
        const double pad = kNearPad * extent;
        for (int a = 0; a < 3; ++a) {
            g.lo[a] = leaf.lo[a] - pad;
            g.hi[a] = leaf.hi[a] + pad;
            std::swap(g.lo[a], leaf.lo[a]);
            std::swap(g.hi[a], leaf.hi[a]);
        }
    }
    refit_nodes();
    Task stack[kTaskStack];
    int top = 0;
    stack[top++] = Task{root_, root_};
    while (top > 0) {
        const Task k = stack[--top];
        if (!split(k, [&stack, &top](const Task& u, int keep) {
                stack[top] = u;
                top += keep;
            })) {
            near_.push_back(Task{~k.a, ~k.b});
        }
    }
    for (std::size_t l = 0; l < m; ++l) {
        for (int a = 0; a < 3; ++a) {
            std::swap(grown_[l].lo[a], leaves_[l].lo[a]);
            std::swap(grown_[l].hi[a], leaves_[l].hi[a]);
        }
    }
    refit_nodes();
    near_valid_ = true;
}

void Tree::near_pairs(std::ptrdiff_t begin, std::ptrdiff_t end, PairList& out) const {
    for (std::ptrdiff_t t = begin; t < end; ++t) {
        const Task& k = near_[static_cast<std::size_t>(t)];
        const Leaf& a = leaves_[static_cast<std::size_t>(k.a)];
        const Leaf& b = leaves_[static_cast<std::size_t>(k.b)];
        if (k.a == k.b || overlaps(a, b) != 0) {
            leaf_pairs(packs_[static_cast<std::size_t>(k.a)], packs_[static_cast<std::size_t>(k.b)],
                       k.a == k.b, out);
        }
    }
}

void Tree::task_pairs(const Task* tasks, std::ptrdiff_t begin, std::ptrdiff_t end,
                      PairList& out) const {
    Task stack[kTaskStack];
    for (std::ptrdiff_t t = begin; t < end; ++t) {
        int top = 0;
        stack[top++] = tasks[t];
        while (top > 0) {
            const Task k = stack[--top];
            if (split(k, [&stack, &top](const Task& u, int keep) {
                    stack[top] = u;
                    top += keep;
                })) {
                continue;
            }
            leaf_pairs(packs_[static_cast<std::size_t>(~k.a)],
                       packs_[static_cast<std::size_t>(~k.b)], k.a == k.b, out);
        }
    }
}

void Tree::query_pairs(const double* qlo, const double* qhi, std::ptrdiff_t begin,
                       std::ptrdiff_t end, PairList& out) const {
    if (leaves_.empty()) {
        return;
    }
    std::int32_t stack[128];
    for (std::ptrdiff_t i = begin; i < end; ++i) {
        Query q;
        for (int a = 0; a < 3; ++a) {
            q.lo[a] = qlo[3 * i + a];
            q.hi[a] = qhi[3 * i + a];
        }
        const std::int32_t self = static_cast<std::int32_t>(i);
        const std::size_t from = out.n;
        const auto visit_leaf = [&](std::int32_t l) {
            emit_leaf(packs_[static_cast<std::size_t>(l)],
                      leaves_[static_cast<std::size_t>(l)].count, self, q, out);
        };
        if (root_ < 0) {
            if (overlaps(leaves_[static_cast<std::size_t>(~root_)], q) != 0) {
                visit_leaf(~root_);
            }
        } else {
            int top = 0;
            stack[top++] = root_;
            while (top > 0) {
                const Node& node = nodes_[static_cast<std::size_t>(stack[--top])];
                for (int c = 1; c >= 0; --c) {
                    if (child_overlaps(node, c, q) == 0) {
                        continue;
                    }
                    const std::int32_t ch = node.child[c];
                    if (ch >= 0) {
                        stack[top++] = ch;
                    } else {
                        visit_leaf(~ch);
                    }
                }
            }
        }
        sort_tail(out, from);
    }
}

int bucket_shift(std::ptrdiff_t n, std::ptrdiff_t buckets) {
    int shift = 0;
    while (shift < 31 && ((n - 1) >> shift) + 1 > buckets) {
        ++shift;
    }
    return shift;
}

void deal_buckets(const std::int32_t* list, std::size_t entries, int shift, PairList* buckets) {
    for (std::size_t k = 0; k < entries; k += 2) {
        PairList& b = buckets[static_cast<std::uint32_t>(list[k]) >> shift];
        std::int32_t* w = b.room(2);
        w[0] = list[k];
        w[1] = list[k + 1];
        b.n += 2;
    }
}

// Runs of at most this many second indices are put in order by rank (a
// comparison of each with each, no branch to mispredict), longer ones by
// std::sort.
constexpr std::size_t kRankSortMax = 24;

void sort_bucket(const PairSpan* spans, std::size_t nspans, std::int32_t first,
                 std::int32_t last, std::size_t* count, std::int32_t* js, std::int32_t* out) {
    // Counting sort on the first index: count[k] ends as the end of body
    // first + k's run of second indices in js, each run then sorted.
    const std::size_t m = static_cast<std::size_t>(last - first);
    std::fill(count, count + m + 1, std::size_t{0});
    for (std::size_t s = 0; s < nspans; ++s) {
        const std::int32_t* v = spans[s].pairs;
        for (std::size_t k = 0; k < spans[s].entries; k += 2) {
            ++count[static_cast<std::size_t>(v[k] - first) + 1];
        }
    }
    for (std::size_t k = 0; k < m; ++k) {
        count[k + 1] += count[k];
    }
    for (std::size_t s = 0; s < nspans; ++s) {
        const std::int32_t* v = spans[s].pairs;
        for (std::size_t k = 0; k < spans[s].entries; k += 2) {
            js[count[static_cast<std::size_t>(v[k] - first)]++] = v[k + 1];
        }
    }
    std::size_t b = 0;
    for (std::size_t k = 0; k < m; ++k) {
        const std::size_t e = count[k];
        const std::int32_t i = first + static_cast<std::int32_t>(k);
        if (e - b <= kRankSortMax) {
            // A body's second indices are distinct: each goes to the place its
            // rank among them gives, found by comparisons without a branch.
            for (std::size_t p = b; p < e; ++p) {
                const std::int32_t j = js[p];
                std::size_t rank = 0;
                for (std::size_t q = b; q < e; ++q) {
                    rank += static_cast<std::size_t>(js[q] < j);
                }
                out[2 * (b + rank)] = i;
                out[2 * (b + rank) + 1] = j;
            }
        } else {
            std::sort(js + b, js + e);
            for (std::size_t p = b; p < e; ++p) {
                out[2 * p] = i;
                out[2 * p + 1] = js[p];
            }
        }
        b = e;
    }
}

void sort_pairs(const PairSpan* spans, std::size_t nspans, std::int32_t n, std::size_t* count,
                std::uint64_t* tmp, std::int32_t* out) {
    const std::size_t m = static_cast<std::size_t>(n);
    std::size_t* by_i = count;
    std::size_t* by_j = count + m + 1;
    std::fill(count, count + 2 * (m + 1), std::size_t{0});
    for (std::size_t s = 0; s < nspans; ++s) {
        const std::int32_t* v = spans[s].pairs;
        for (std::size_t k = 0; k < spans[s].entries; k += 2) {
            ++by_i[static_cast<std::size_t>(v[k]) + 1];
            ++by_j[static_cast<std::size_t>(v[k + 1]) + 1];
        }
    }
    for (std::size_t k = 0; k < m; ++k) {
        by_i[k + 1] += by_i[k];
        by_j[k + 1] += by_j[k];
    }
    // A pair moves as the eight bytes of its two entries.
    for (std::size_t s = 0; s < nspans; ++s) {
        const std::int32_t* v = spans[s].pairs;
        for (std::size_t k = 0; k < spans[s].entries; k += 2) {
            std::memcpy(tmp + by_j[static_cast<std::size_t>(v[k + 1])]++, v + k,
                        sizeof(std::uint64_t));
        }
    }
    const std::size_t pairs = by_j[m];
    for (std::size_t k = 0; k < pairs; ++k) {
        std::int32_t i;
        std::memcpy(&i, tmp + k, sizeof i);
        std::memcpy(out + 2 * by_i[static_cast<std::size_t>(i)]++, tmp + k,
                    sizeof(std::uint64_t));
    }
}

}  // namespace ravo::broad
