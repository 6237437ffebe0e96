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

template <typename A, typename B>
inline bool overlaps(const A& a, const B& b) {
    return a.lo[0] <= b.hi[0] && b.lo[0] <= a.hi[0] && a.lo[1] <= b.hi[1] &&
           b.lo[1] <= a.hi[1] && a.lo[2] <= b.hi[2] && b.lo[2] <= a.hi[2];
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

bool Tree::restore(const std::int32_t* order, std::ptrdiff_t n) {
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
    slots_.clear();
    restored_ = true;
    return true;
}

bool Tree::update(const double* lo, const double* hi, std::ptrdiff_t n, bool force_build) {
    const bool fresh = force_build || n != n_ || nodes_.empty();
    if (!fresh) {
        for (std::size_t p = 0; p < slots_.size(); ++p) {
            Slot& s = slots_[p];
            const std::int32_t i = s.index;
            for (int a = 0; a < 3; ++a) {
                s.lo[a] = lo[3 * i + a];
                s.hi[a] = hi[3 * i + a];
            }
        }
        refit_nodes();
        // A tree refitted over bodies that moved apart gets loose: its nodes
        // overlap more and queries visit more of them. Rebuild past twice the
        // looseness it had when built.
        if (!(looseness() > 2.0 * built_looseness_)) {
            return false;
        }
    }
    if (restored_ && n == n_ && !force_build) {
        restored_ = false;
        std::vector<double> none;
        nodes_.clear();
        build_range(0, static_cast<std::int32_t>(n), none, false);
        slots_.assign(static_cast<std::size_t>(n), Slot{});
        for (std::ptrdiff_t p = 0; p < n; ++p) {
            Slot& s = slots_[static_cast<std::size_t>(p)];
            s.index = order_[static_cast<std::size_t>(p)];
            for (int a = 0; a < 3; ++a) {
                s.lo[a] = lo[3 * s.index + a];
                s.hi[a] = hi[3 * s.index + a];
            }
        }
        fill_where();
        refit_nodes();
        built_looseness_ = looseness();
        return true;
    }
    restored_ = false;
    if (n != n_ || order_.size() != static_cast<std::size_t>(n)) {
        order_.resize(static_cast<std::size_t>(n));
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            order_[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(i);
        }
    }
    n_ = n;
    build(lo, hi);
    return true;
}

void Tree::build(const double* lo, const double* hi) {
    const std::size_t n = static_cast<std::size_t>(n_);
    std::vector<double> centre(3 * n);
    for (std::size_t k = 0; k < 3 * n; ++k) {
        centre[k] = lo[k] + hi[k];
    }
    nodes_.clear();
    nodes_.reserve(n / 2 + 2);
    if (n > 0) {
        build_range(0, static_cast<std::int32_t>(n), centre, true);
    }
    slots_.assign(n, Slot{});
    for (std::size_t p = 0; p < n; ++p) {
        Slot& s = slots_[p];
        s.index = order_[p];
        for (int a = 0; a < 3; ++a) {
            s.lo[a] = lo[3 * s.index + a];
            s.hi[a] = hi[3 * s.index + a];
        }
    }
    fill_where();
    refit_nodes();
    built_looseness_ = looseness();
}

void Tree::fill_where() {
    where_.resize(slots_.size());
    for (std::size_t p = 0; p < slots_.size(); ++p) {
        where_[static_cast<std::size_t>(slots_[p].index)] = static_cast<std::int32_t>(p);
    }
}

// The subtree over order_[first .. first + count): a leaf of up to kLeafSize
// bodies, or two halves split at count / 2 after ordering the range by the
// centres along the axis where they spread most (when `reorder`; otherwise
// the order is kept, rebuilding the topology a saved order had).
std::int32_t Tree::build_range(std::int32_t first, std::int32_t count,
                               std::vector<double>& centre, bool reorder) {
    const std::int32_t self = static_cast<std::int32_t>(nodes_.size());
    nodes_.push_back(Node{});
    if (count <= kLeafSize) {
        Node& leaf = nodes_[static_cast<std::size_t>(self)];
        leaf.left = -1;
        leaf.right = -1;
        leaf.first = first;
        leaf.count = count;
        return self;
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
    const std::int32_t left = build_range(first, half, centre, reorder);
    const std::int32_t right = build_range(first + half, count - half, centre, reorder);
    Node& node = nodes_[static_cast<std::size_t>(self)];
    node.left = left;
    node.right = right;
    node.first = first;
    node.count = 0;
    return self;
}

// Node boxes from the slots, children before parents (children always come
// after their parent in nodes_).
void Tree::refit_nodes() {
    for (std::size_t k = nodes_.size(); k-- > 0;) {
        Node& node = nodes_[k];
        if (node.left < 0) {
            for (int a = 0; a < 3; ++a) {
                node.lo[a] = HUGE_VAL;
                node.hi[a] = -HUGE_VAL;
            }
            node.max_index = -1;
            for (std::int32_t p = node.first; p < node.first + node.count; ++p) {
                const Slot& s = slots_[static_cast<std::size_t>(p)];
                for (int a = 0; a < 3; ++a) {
                    node.lo[a] = s.lo[a] < node.lo[a] ? s.lo[a] : node.lo[a];
                    node.hi[a] = s.hi[a] > node.hi[a] ? s.hi[a] : node.hi[a];
                }
                node.max_index = s.index > node.max_index ? s.index : node.max_index;
            }
        } else {
            const Node& l = nodes_[static_cast<std::size_t>(node.left)];
            const Node& r = nodes_[static_cast<std::size_t>(node.right)];
            for (int a = 0; a < 3; ++a) {
                node.lo[a] = l.lo[a] < r.lo[a] ? l.lo[a] : r.lo[a];
                node.hi[a] = l.hi[a] > r.hi[a] ? l.hi[a] : r.hi[a];
            }
            node.max_index = l.max_index > r.max_index ? l.max_index : r.max_index;
        }
    }
}

// The sum of the internal nodes' box edges: grows as refits loosen the tree.
double Tree::looseness() const {
    double sum = 0.0;
    for (const Node& node : nodes_) {
        if (node.left >= 0) {
            sum += (node.hi[0] - node.lo[0]) + (node.hi[1] - node.lo[1]) +
                   (node.hi[2] - node.lo[2]);
        }
    }
    return sum;
}

void Tree::self_pairs(std::ptrdiff_t begin, std::ptrdiff_t end,
                      std::vector<std::int32_t>& out) const {
    if (nodes_.empty()) {
        return;
    }
    std::int32_t stack[128];
    for (std::ptrdiff_t i = begin; i < end; ++i) {
        const Slot& q = slots_[static_cast<std::size_t>(where_[static_cast<std::size_t>(i)])];
        const std::int32_t self = static_cast<std::int32_t>(i);
        const std::size_t from = out.size();
        int top = 0;
        stack[top++] = 0;
        while (top > 0) {
            const Node& node = nodes_[static_cast<std::size_t>(stack[--top])];
            if (node.max_index <= self || !overlaps(node, q)) {
                continue;
            }
            if (node.left < 0) {
                for (std::int32_t p = node.first; p < node.first + node.count; ++p) {
                    const Slot& s = slots_[static_cast<std::size_t>(p)];
                    if (s.index > self && overlaps(s, q)) {
                        out.push_back(self);
                        out.push_back(s.index);
                    }
                }
            } else {
                stack[top++] = node.right;
                stack[top++] = node.left;
            }
        }
        sort_tail(out, from);
    }
}

void Tree::query_pairs(const double* qlo, const double* qhi, std::ptrdiff_t begin,
                       std::ptrdiff_t end, std::vector<std::int32_t>& out) const {
    if (nodes_.empty()) {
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
        int top = 0;
        stack[top++] = 0;
        while (top > 0) {
            const Node& node = nodes_[static_cast<std::size_t>(stack[--top])];
            if (!overlaps(node, q)) {
                continue;
            }
            if (node.left < 0) {
                for (std::int32_t p = node.first; p < node.first + node.count; ++p) {
                    const Slot& s = slots_[static_cast<std::size_t>(p)];
                    if (overlaps(s, q)) {
                        out.push_back(self);
                        out.push_back(s.index);
                    }
                }
            } else {
                stack[top++] = node.right;
                stack[top++] = node.left;
            }
        }
        sort_tail(out, from);
    }
}

}  // namespace ravo::broad
