// Bounding boxes from poses and the bounding-box tree of the broad phase.
#include "broad.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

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

// a + b rounded up: the rounded sum, moved up one step when the exact error
// of the rounding (two-sum, exact for finite operands) says it fell below.
inline double add_up(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    const double err = (a - (s - bb)) + (b - bb);
    return err > 0.0 ? next_up(s) : s;
}

// a - b rounded down.
inline double sub_down(double a, double b) {
    const double s = a - b;
    const double bb = s - a;
    const double err = (a - (s - bb)) + (-b - bb);
    return err < 0.0 ? next_down(s) : s;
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

// Appends (self, s.index) for the slots [first, first + count) that pass
// keep(s), without a branch per slot.
template <typename Keep>
inline void emit_leaf(const std::vector<Tree::Slot>& slots, std::int32_t first,
                      std::int32_t count, std::int32_t self, std::vector<std::int32_t>& out,
                      Keep keep) {
    const std::size_t at = out.size();
    out.resize(at + 2 * static_cast<std::size_t>(count));
    std::int32_t* w = out.data() + at;
    for (std::int32_t p = first; p < first + count; ++p) {
        const Tree::Slot& s = slots[static_cast<std::size_t>(p)];
        w[0] = self;
        w[1] = s.index;
        w += 2 * keep(s);
    }
    out.resize(static_cast<std::size_t>(w - out.data()));
}

struct Query {
    double lo[3];
    double hi[3];
};

// Sorts the second entries of the pairs out[from..] (all with the same first).
void sort_tail(std::vector<std::int32_t>& out, std::size_t from) {
    for (std::size_t k = from + 2; k < out.size(); k += 2) {
        const std::int32_t j = out[k + 1];
        std::size_t m = k;
        while (m > from && out[m - 1] > j) {
            out[m + 1] = out[m - 1];
            m -= 2;
        }
        out[m + 1] = j;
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
    slots_.clear();
    restored_ = true;
    restored_looseness_ = built_looseness;
    return true;
}

bool Tree::update(const double* lo, const double* hi, std::ptrdiff_t n, bool force_build) {
    if (!force_build && n == n_ && !restored_ && !leaves_.empty()) {
        load_slots(lo, hi);
        refit();
        // A tree refitted over bodies that moved apart gets loose: its nodes
        // overlap more and queries visit more of them. Rebuild past twice the
        // looseness it had when built.
        if (!(looseness_ > 2.0 * built_looseness_)) {
            return false;
        }
        build(lo, hi, true);
        return true;
    }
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
    load_slots(lo, hi);
    refit();
    built_looseness_ = looseness_;
}

// The subtree over order_[first .. first + count): a leaf of up to kLeafSize
// bodies, or two halves split at count / 2 after ordering the range by the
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
    const std::int32_t half = count / 2;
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

void Tree::load_slots(const double* lo, const double* hi) {
    slots_.resize(static_cast<std::size_t>(n_));
    for (std::size_t p = 0; p < slots_.size(); ++p) {
        Slot& s = slots_[p];
        s.index = order_[p];
        const std::size_t i = static_cast<std::size_t>(s.index);
        for (int a = 0; a < 3; ++a) {
            s.lo[a] = lo[3 * i + static_cast<std::size_t>(a)];
            s.hi[a] = hi[3 * i + static_cast<std::size_t>(a)];
        }
    }
}

// Leaf boxes from the slots, then node boxes children first (a child node
// always comes after its parent). Also sums the nodes' box edges: the
// looseness that refits grow.
void Tree::refit() {
    for (Leaf& leaf : leaves_) {
        for (int a = 0; a < 3; ++a) {
            leaf.lo[a] = HUGE_VAL;
            leaf.hi[a] = -HUGE_VAL;
        }
        for (std::int32_t p = leaf.first; p < leaf.first + leaf.count; ++p) {
            const Slot& s = slots_[static_cast<std::size_t>(p)];
            for (int a = 0; a < 3; ++a) {
                leaf.lo[a] = s.lo[a] < leaf.lo[a] ? s.lo[a] : leaf.lo[a];
                leaf.hi[a] = s.hi[a] > leaf.hi[a] ? s.hi[a] : leaf.hi[a];
            }
        }
    }
    double sum = 0.0;
    for (std::size_t k = nodes_.size(); k-- > 0;) {
        Node& node = nodes_[k];
        for (int c = 0; c < 2; ++c) {
            const std::int32_t ch = node.child[c];
            if (ch < 0) {
                const Leaf& leaf = leaves_[static_cast<std::size_t>(~ch)];
                for (int a = 0; a < 3; ++a) {
                    node.lo[c][a] = leaf.lo[a];
                    node.hi[c][a] = leaf.hi[a];
                }
                node.last_leaf[c] = ~ch;
            } else {
                const Node& sub = nodes_[static_cast<std::size_t>(ch)];
                for (int a = 0; a < 3; ++a) {
                    node.lo[c][a] = sub.lo[0][a] < sub.lo[1][a] ? sub.lo[0][a] : sub.lo[1][a];
                    node.hi[c][a] = sub.hi[0][a] > sub.hi[1][a] ? sub.hi[0][a] : sub.hi[1][a];
                }
                node.last_leaf[c] = sub.last_leaf[1];
                sum += (node.hi[c][0] - node.lo[c][0]) + (node.hi[c][1] - node.lo[c][1]) +
                       (node.hi[c][2] - node.lo[c][2]);
            }
        }
    }
    looseness_ = sum;
}

namespace {

// Child c of a node, as a box for overlaps().
struct ChildBox {
    const double* lo;
    const double* hi;
};

template <typename B>
inline int child_overlaps(const Tree::Node& node, int c, const B& b) {
    const double* lo = node.lo[c];
    const double* hi = node.hi[c];
    return static_cast<int>(lo[0] <= b.hi[0]) & static_cast<int>(b.lo[0] <= hi[0]) &
           static_cast<int>(lo[1] <= b.hi[1]) & static_cast<int>(b.lo[1] <= hi[1]) &
           static_cast<int>(lo[2] <= b.hi[2]) & static_cast<int>(b.lo[2] <= hi[2]);
}

inline void grow(std::vector<std::int32_t>& out, std::size_t more) {
    if (out.capacity() < out.size() + more) {
        out.reserve(2 * (out.size() + more));
    }
}

// Pairs between leaf a and leaf b (a < b in leaf order), or within leaf a
// when b == a: each as (smaller index, larger index).
inline void leaf_pairs(const std::vector<Tree::Slot>& slots, const Tree::Leaf& a,
                       const Tree::Leaf& b, bool same, std::vector<std::int32_t>& out) {
    const std::size_t at = out.size();
    out.resize(at + 2 * static_cast<std::size_t>(a.count) * static_cast<std::size_t>(b.count));
    std::int32_t* w = out.data() + at;
    for (std::int32_t p = a.first; p < a.first + a.count; ++p) {
        const Tree::Slot& s = slots[static_cast<std::size_t>(p)];
        for (std::int32_t q = same ? p + 1 : b.first; q < b.first + b.count; ++q) {
            const Tree::Slot& t = slots[static_cast<std::size_t>(q)];
            const std::int32_t lesser_index = s.index < t.index ? s.index : t.index;
            w[0] = lesser_index;
            w[1] = s.index ^ t.index ^ lesser_index;
            w += 2 * overlaps(s, t);
        }
    }
    out.resize(static_cast<std::size_t>(w - out.data()));
}

}  // namespace

void Tree::self_pairs(std::ptrdiff_t begin, std::ptrdiff_t end,
                      std::vector<std::int32_t>& out) const {
    if (leaves_.empty()) {
        return;
    }
    std::int32_t stack[128];
    for (std::ptrdiff_t l = begin; l < end; ++l) {
        const Leaf& q = leaves_[static_cast<std::size_t>(l)];
        const std::int32_t self = static_cast<std::int32_t>(l);
        grow(out, 32);
        leaf_pairs(slots_, q, q, true, out);
        if (root_ < 0) {
            continue;
        }
        int top = 0;
        stack[top++] = root_;
        while (top > 0) {
            const Node& node = nodes_[static_cast<std::size_t>(stack[--top])];
            for (int c = 1; c >= 0; --c) {
                // Only leaves after this one: the pair of leaves is found from
                // the first of them.
                if ((static_cast<int>(node.last_leaf[c] > self) &
                     child_overlaps(node, c, q)) == 0) {
                    continue;
                }
                const std::int32_t ch = node.child[c];
                if (ch >= 0) {
                    stack[top++] = ch;
                } else if (~ch > self) {
                    grow(out, 32);
                    leaf_pairs(slots_, q, leaves_[static_cast<std::size_t>(~ch)], false, out);
                }
            }
        }
    }
}

void Tree::query_pairs(const double* qlo, const double* qhi, std::ptrdiff_t begin,
                       std::ptrdiff_t end, std::vector<std::int32_t>& out) const {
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
        const std::size_t from = out.size();
        const auto visit_leaf = [&](const Leaf& leaf) {
            grow(out, 8);
            emit_leaf(slots_, leaf.first, leaf.count, self, out,
                      [&q](const Slot& s) { return overlaps(s, q); });
        };
        if (root_ < 0) {
            if (overlaps(leaves_[static_cast<std::size_t>(~root_)], q) != 0) {
                visit_leaf(leaves_[static_cast<std::size_t>(~root_)]);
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
                        visit_leaf(leaves_[static_cast<std::size_t>(~ch)]);
                    }
                }
            }
        }
        sort_tail(out, from);
    }
}

void sort_pairs(const std::vector<std::int32_t>* chunks, std::ptrdiff_t count,
                std::ptrdiff_t n, std::vector<std::int32_t>& starts, std::int32_t* out) {
    // Counting sort on the first index, then each body's run sorted.
    starts.assign(static_cast<std::size_t>(n) + 1, 0);
    for (std::ptrdiff_t c = 0; c < count; ++c) {
        const std::vector<std::int32_t>& v = chunks[c];
        for (std::size_t k = 0; k < v.size(); k += 2) {
            ++starts[static_cast<std::size_t>(v[k]) + 1];
        }
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        starts[i + 1] += starts[i];
    }
    std::vector<std::int32_t> fill(starts.begin(), starts.end() - 1);
    for (std::ptrdiff_t c = 0; c < count; ++c) {
        const std::vector<std::int32_t>& v = chunks[c];
        for (std::size_t k = 0; k < v.size(); k += 2) {
            const std::size_t at = static_cast<std::size_t>(fill[static_cast<std::size_t>(v[k])]++);
            out[2 * at] = v[k];
            out[2 * at + 1] = v[k + 1];
        }
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        const std::size_t b = static_cast<std::size_t>(starts[i]);
        const std::size_t e = static_cast<std::size_t>(starts[i + 1]);
        if (e - b <= 16) {
            for (std::size_t k = b + 1; k < e; ++k) {
                const std::int32_t j = out[2 * k + 1];
                std::size_t m = k;
                while (m > b && out[2 * m - 1] > j) {
                    out[2 * m + 1] = out[2 * m - 1];
                    --m;
                }
                out[2 * m + 1] = j;
            }
        } else {
            std::vector<std::int32_t> js(e - b);
            for (std::size_t k = b; k < e; ++k) {
                js[k - b] = out[2 * k + 1];
            }
            std::sort(js.begin(), js.end());
            for (std::size_t k = b; k < e; ++k) {
                out[2 * k + 1] = js[k - b];
            }
        }
    }
}

}  // namespace ravo::broad
