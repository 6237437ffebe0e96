// The triangle tree: built once by sorting the triangles along a space-filling
// (Morton) curve of their box centres and splitting the sorted runs at the
// highest key bit in which their ends differ; queried by walking the node
// boxes grown by the capsule's radius.
#include "mesh_tree.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "geometry.hpp"
#include "triangle_lanes.hpp"

namespace ravo {

namespace {

// Triangles per leaf at most: a leaf costs one box test for several triangle
// box tests, and fewer nodes keep the tree small.
constexpr std::ptrdiff_t kLeafTriangles = 4;
// Bits per axis of the sort key (three axes interleaved: 63 bits).
constexpr int kKeyBits = 21;
constexpr double kKeyCells = static_cast<double>((1u << kKeyBits) - 1u);

// Spreads the low 11 bits of x so that two zero bits follow each one.
constexpr std::uint64_t spread11(std::uint64_t x) {
    std::uint64_t out = 0;
    for (int b = 0; b < 11; ++b) {
        out |= ((x >> b) & 1u) << (3 * b);
    }
    return out;
}

// spread11 of every 11-bit value, so that a key takes two look-ups per axis.
struct SpreadTable {
    std::uint64_t of[2048];
    constexpr SpreadTable() : of() {
        for (std::uint64_t x = 0; x < 2048; ++x) {
            of[x] = spread11(x);
        }
    }
};

constexpr SpreadTable kSpread;

// Spreads the low 21 bits of x so that two zero bits follow each one.
inline std::uint64_t spread3(std::uint64_t x) {
    x &= 0x1fffffu;
    return kSpread.of[x & 2047u] | kSpread.of[x >> 11] << 33;
}

// Stable least-significant-digit radix sort of (key, index) pairs by key;
// equal keys keep their input order. The counts of every digit are taken in
// one pass; digits in which every key agrees are skipped. Digits of 8 bits for
// a few keys, of 11 bits (six passes over 64 bits) for many.
template <int kBits>
void radix_sort_by(std::vector<std::uint64_t>& keys, std::vector<std::int32_t>& idx,
                   std::vector<std::uint64_t>& keys_tmp, std::vector<std::int32_t>& idx_tmp) {
    constexpr int kDigits = (64 + kBits - 1) / kBits;
    constexpr std::size_t kRadix = std::size_t{1} << kBits;
    constexpr std::uint64_t kMask = kRadix - 1;
    const std::size_t n = keys.size();
    std::vector<std::uint32_t> counts(kDigits * kRadix, 0);
    std::uint64_t all_or = 0;
    std::uint64_t all_and = ~std::uint64_t{0};
    for (const std::uint64_t k : keys) {
        all_or |= k;
        all_and &= k;
        for (int d = 0; d < kDigits; ++d) {
            ++counts[d * kRadix + ((k >> (d * kBits)) & kMask)];
        }
    }
    const std::uint64_t varying = all_or ^ all_and;
    for (int d = 0; d < kDigits; ++d) {
        const int shift = d * kBits;
        if (((varying >> shift) & kMask) == 0) {
            continue;
        }
        std::uint32_t* c = counts.data() + d * kRadix;
        std::uint32_t sum = 0;
        for (std::size_t b = 0; b < kRadix; ++b) {
            const std::uint32_t here = c[b];
            c[b] = sum;
            sum += here;
        }
        const std::uint64_t* ks = keys.data();
        const std::int32_t* is = idx.data();
        std::uint64_t* kd = keys_tmp.data();
        std::int32_t* id = idx_tmp.data();
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t dst = c[(ks[i] >> shift) & kMask]++;
            kd[dst] = ks[i];
            id[dst] = is[i];
        }
        keys.swap(keys_tmp);
        idx.swap(idx_tmp);
    }
}

void radix_sort(std::vector<std::uint64_t>& keys, std::vector<std::int32_t>& idx,
                std::vector<std::uint64_t>& keys_tmp, std::vector<std::int32_t>& idx_tmp) {
    if (keys.size() < 16384) {
        radix_sort_by<8>(keys, idx, keys_tmp, idx_tmp);
    } else {
        radix_sort_by<11>(keys, idx, keys_tmp, idx_tmp);
    }
}

// The greatest float at most x, and the least float at least x (finite x;
// beyond the float range they are the infinities or the largest floats). The
// step to the neighbouring float is taken on its bits (f is never NaN here);
// from a zero it is the least subnormal of the step's sign.
inline float float_step(float f, bool down) {
    std::uint32_t u = 0;
    std::memcpy(&u, &f, sizeof u);
    if (f == 0.0f) {
        u = down ? 0x80000001u : 0x00000001u;
    } else {
        u = (f > 0.0f) == down ? u - 1 : u + 1;
    }
    std::memcpy(&f, &u, sizeof f);
    return f;
}

inline float float_below(double x) {
    const auto f = static_cast<float>(x);
    return static_cast<double>(f) > x ? float_step(f, true) : f;
}

inline float float_above(double x) {
    const auto f = static_cast<float>(x);
    return static_cast<double>(f) < x ? float_step(f, false) : f;
}

struct Builder {
    const double* verts;
    const std::uint64_t* keys;  // sorted, parallel to tree->order
    TriangleTree* tree;

    // Builds the subtree over order[b, e) and returns its node index.
    std::int32_t build(std::ptrdiff_t b, std::ptrdiff_t e) {
        const auto at = static_cast<std::int32_t>(tree->nodes.size());
        tree->nodes.push_back(TreeNode{});
        if (e - b <= kLeafTriangles) {
            TreeNode& leaf = tree->nodes[static_cast<std::size_t>(at)];
            leaf.first = static_cast<std::int32_t>(b);
            leaf.count = static_cast<std::int32_t>(e - b);
            double llo[3];
            double lhi[3];
            triangle_box(verts + 9 * static_cast<std::ptrdiff_t>(tree->order[b]), llo, lhi);
            for (std::ptrdiff_t j = b + 1; j < e; ++j) {
                double lo[3];
                double hi[3];
                triangle_box(verts + 9 * static_cast<std::ptrdiff_t>(tree->order[j]), lo, hi);
                for (int k = 0; k < 3; ++k) {
                    llo[k] = std::min(llo[k], lo[k]);
                    lhi[k] = std::max(lhi[k], hi[k]);
                }
            }
            for (int k = 0; k < 3; ++k) {
                leaf.lo[k] = float_below(llo[k]);
                leaf.hi[k] = float_above(lhi[k]);
            }
            return at;
        }
        std::ptrdiff_t split = b + (e - b) / 2;
        const std::uint64_t diff = keys[b] ^ keys[e - 1];
        if (diff != 0) {
            // Keys of the run agree above the highest differing bit; those
            // with that bit clear come first.
            std::uint64_t bit = std::uint64_t{1} << 63;
            while ((diff & bit) == 0) {
                bit >>= 1;
            }
            split = std::partition_point(keys + b, keys + e,
                                         [bit](std::uint64_t k) { return (k & bit) == 0; }) -
                    keys;
        }
        build(b, split);
        const std::int32_t right = build(split, e);
        TreeNode& node = tree->nodes[static_cast<std::size_t>(at)];
        const TreeNode& l = tree->nodes[static_cast<std::size_t>(at) + 1];
        const TreeNode& r = tree->nodes[static_cast<std::size_t>(right)];
        for (int k = 0; k < 3; ++k) {
            node.lo[k] = std::min(l.lo[k], r.lo[k]);
            node.hi[k] = std::max(l.hi[k], r.hi[k]);
        }
        node.first = right;
        node.count = 0;
        return at;
    }
};

}  // namespace

void advise_large_pages(const void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kLarge = std::uintptr_t{1} << 21;
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kLarge - 1) & ~(kLarge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kLarge - 1);
    if (end > begin) {
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
#else
    (void)p;
    (void)bytes;
#endif
}

bool build_triangle_tree(const double* verts, std::ptrdiff_t n, TriangleTree* tree) noexcept {
    tree->order.clear();
    tree->nodes.clear();
    tree->verts.clear();
    if (n <= 0) {
        return true;
    }
    try {
        const auto count = static_cast<std::size_t>(n);
        // The box centres' range, then each centre again for its key (as
        // cheap as keeping them, and no memory to fill).
        double cmin[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
        double cmax[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
        for (std::size_t i = 0; i < count; ++i) {
            double lo[3];
            double hi[3];
            triangle_box(verts + 9 * i, lo, hi);
            for (int k = 0; k < 3; ++k) {
                // Halves first: the sum of two finite coordinates may overflow.
                const double c = 0.5 * lo[k] + 0.5 * hi[k];
                cmin[k] = std::min(cmin[k], c);
                cmax[k] = std::max(cmax[k], c);
            }
        }
        // One scale for all three axes, so that a flat mesh is split across
        // its plane, not through its thickness.
        double span = 0.0;
        for (int k = 0; k < 3; ++k) {
            span = std::max(span, 0.5 * cmax[k] - 0.5 * cmin[k]);
        }
        std::vector<std::uint64_t> keys(count);
        std::vector<std::int32_t> idx(count);
        for (std::size_t i = 0; i < count; ++i) {
            double lo[3];
            double hi[3];
            triangle_box(verts + 9 * i, lo, hi);
            std::uint64_t key = 0;
            for (int k = 0; k < 3; ++k) {
                const double c = 0.5 * lo[k] + 0.5 * hi[k];
                double t = span > 0.0 ? (0.5 * c - 0.5 * cmin[k]) / span : 0.0;
                t = std::min(std::max(t * kKeyCells, 0.0), kKeyCells);
                key |= spread3(static_cast<std::uint64_t>(t)) << (2 - k);
            }
            keys[i] = key;
            idx[i] = static_cast<std::int32_t>(i);
        }
        {
            std::vector<std::uint64_t> keys_tmp(count);
            std::vector<std::int32_t> idx_tmp(count);
            radix_sort(keys, idx, keys_tmp, idx_tmp);
        }
        tree->order.swap(idx);
        // A full binary tree with leaves of one to kLeafTriangles triangles.
        tree->nodes.reserve(2 * ((count + 1) / 2));
        Builder builder{verts, keys.data(), tree};
        builder.build(0, n);
        {
            std::vector<TreeNode> fitted;
            reserve_on_large_pages(&fitted, tree->nodes.size());
            fitted.assign(tree->nodes.begin(), tree->nodes.end());
            tree->nodes.swap(fitted);
        }
        reserve_on_large_pages(&tree->verts, 9 * count);
        tree->verts.resize(9 * count);
        for (std::size_t j = 0; j < count; ++j) {
            std::memcpy(tree->verts.data() + 9 * j,
                        verts + 9 * static_cast<std::size_t>(tree->order[j]), 9 * sizeof(double));
        }
        return true;
    } catch (const std::bad_alloc&) {
        std::vector<std::int32_t>().swap(tree->order);
        std::vector<TreeNode>().swap(tree->nodes);
        std::vector<double>().swap(tree->verts);
        return false;
    }
}

CapsuleReach capsule_reach(const double* c0, const double* c1, double radius) noexcept {
    CapsuleReach r{};
    r.radius = radius;
    r.reaches = radius >= 0.0;  // false for NaN too
    for (int k = 0; k < 3; ++k) {
        if (std::isnan(c0[k]) || std::isnan(c1[k])) {
            r.reaches = false;
        }
        r.lo[k] = std::min(c0[k], c1[k]);
        r.hi[k] = std::max(c0[k], c1[k]);
    }
    return r;
}

bool positions_within_reach(const TriangleTree& tree, const CapsuleReach& reach,
                            std::vector<std::uint64_t>* keys,
                            std::vector<std::int32_t>* out) noexcept {
    return positions_within_reach_but(
        tree, reach, [](const double*) { return false; }, keys, out);
}

namespace {

// Candidates handed to the batch routine at once, in increasing index order
// (triangle_lanes.hpp: four at a time in vector lanes, or the scalar routine
// over copies of their vertices).
constexpr std::ptrdiff_t kChunk = kTriangleLanesChunk;

// ---- early miss screening ----------------------------------------------------
// A test that lets capsule_candidates drop a triangle the batch routine
// would certainly miss, so that it never changes a result. It holds when both
// end points lie on one side of the triangle's plane, clear of it by a margin
// (so neither can make a face contact from the far side of the capsule's
// midpoint), and the triangle lies in the ball around its centroid through
// its farthest vertex, farther from the axis than the radius by the margin
// (so no end point or point of the axis is within reach, nor within the 1e-9
// foot tolerance of it). The margin has an absolute part above that tolerance
// and a part relative to the coordinates far above the rounding of either
// computation (a few ulps). Most candidates of a query on a fine mesh are
// misses: those the box test lets through around the capsule.

// Radii beyond this are left to the batch routine (its own screening stops
// there too).
constexpr double SCREEN_RADIUS_MAX = 1e100;
constexpr double SCREEN_SLACK_ABS = 1e-8;
constexpr double SCREEN_SLACK_REL = 1e-10;

// What the screening needs about the capsule, fixed for the whole query.
struct MissScreen {
    bool usable;  // 0 <= radius <= SCREEN_RADIUS_MAX
    double radius;
    Vec3 d;         // c1 - c0
    double inv_dd;  // 1 / |d|^2, or 0 for a point capsule
    double size;    // the radius and the sum of the end points' magnitudes
};

inline MissScreen miss_screen(const double* c0, const double* c1, double radius) {
    MissScreen sc;
    sc.usable = radius >= 0.0 && radius <= SCREEN_RADIUS_MAX;
    sc.radius = radius;
    _sub3(c1, c0, sc.d);
    const double dd = _dot3(sc.d, sc.d);
    sc.inv_dd = dd > 0.0 ? 1.0 / dd : 0.0;
    // A sum keeps a NaN or an infinity, and either one answers "not sure".
    sc.size = radius;
    for (int k = 0; k < 3; ++k) {
        sc.size += std::fabs(c0[k]) + std::fabs(c1[k]);
    }
    return sc;
}

// True only when the batch routine certainly reports no contact for the
// triangle v (9 doubles). Written so that a NaN anywhere answers false.
inline bool surely_missed(const MissScreen& sc, const double* c0, const double* c1,
                          const double* v) {
    double size = sc.size;
    Vec3 m;
    for (int k = 0; k < 3; ++k) {
        m[k] = ((v[k] + v[3 + k]) + v[6 + k]) * (1.0 / 3.0);
        size += (std::fabs(v[k]) + std::fabs(v[3 + k])) + std::fabs(v[6 + k]);
    }
    const double slack = SCREEN_SLACK_ABS + SCREEN_SLACK_REL * size;
    // The ball first: most triangles the screen keeps are those the capsule
    // comes near, which this test alone keeps.
    const double extent_sq =
        std::max(std::max(_dist2(v, m), _dist2(v + 3, m)), _dist2(v + 6, m));
    Vec3 rel;
    _sub3(m, c0, rel);
    double t = _dot3(rel, sc.d) * sc.inv_dd;
    t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
    Vec3 on_axis;
    _along3(c0, t, sc.d, on_axis);
    const double clear = (sc.radius + slack) + std::sqrt(extent_sq);
    if (!(_dist2(m, on_axis) > clear * clear)) {
        return false;
    }
    // The winding vector as the batch routine computes it.
    Vec3 e1;
    _sub3(v + 3, v, e1);
    Vec3 e2;
    _sub3(v + 6, v, e2);
    const Vec3 face = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                       e1[0] * e2[1] - e1[1] * e2[0]};
    Vec3 r0;
    _sub3(c0, v, r0);
    Vec3 r1;
    _sub3(c1, v, r1);
    const double h0 = _dot3(r0, face);
    const double h1 = _dot3(r1, face);
    const double side = slack * std::sqrt(_dot3(face, face));
    return (h0 > side && h1 > side) || (h0 < -side && h1 < -side);
}

}  // namespace

bool capsule_candidates(const TriangleTree& tree, const double* c0, const double* c1,
                        double radius, std::vector<std::uint64_t>* keys,
                        std::vector<std::int32_t>* out) noexcept {
    const MissScreen sc = miss_screen(c0, c1, radius);
    return positions_within_reach_but(
        tree, capsule_reach(c0, c1, radius),
        [&](const double* v) { return sc.usable && surely_missed(sc, c0, c1, v); }, keys, out);
}

template <typename Index>
std::ptrdiff_t capsule_contacts_at(const TriangleTree& tree, const std::int32_t* positions,
                                   std::ptrdiff_t npositions, const double* c0,
                                   const double* c1, double radius, Index* index,
                                   double* points, double* normals, double* depths,
                                   std::ptrdiff_t capacity) noexcept {
    const double* tri[kChunk];
    unsigned char hit[kChunk];
    double pts[3 * kChunk];
    double nrm[3 * kChunk];
    double dep[kChunk];
    const double* verts = tree.verts.data();
    const std::int32_t* order = tree.order.data();
    std::int32_t at[kChunk];
    std::ptrdiff_t count = 0;
    std::ptrdiff_t b = 0;
    while (b < npositions) {
        // The next candidates, in their order, read where the tree keeps them.
        std::ptrdiff_t m = 0;
        for (; b < npositions && m < kChunk; ++b) {
            tri[m] = verts + 9 * static_cast<std::ptrdiff_t>(positions[b]);
            at[m++] = positions[b];
        }
        capsule_triangles_lanes({c0, c1, radius}, tri, m, {hit, pts, 3, nrm, 3, dep});
        for (std::ptrdiff_t j = 0; j < m; ++j) {
            if (hit[j] == 0) {
                continue;
            }
            if (count < capacity) {
                index[count] = static_cast<Index>(order[at[j]]);
                std::memcpy(points + 3 * count, pts + 3 * j, 3 * sizeof(double));
                std::memcpy(normals + 3 * count, nrm + 3 * j, 3 * sizeof(double));
                depths[count] = dep[j];
            }
            ++count;
        }
    }
    return count;
}

template std::ptrdiff_t capsule_contacts_at<std::int32_t>(
    const TriangleTree&, const std::int32_t*, std::ptrdiff_t, const double*, const double*,
    double, std::int32_t*, double*, double*, double*, std::ptrdiff_t) noexcept;
template std::ptrdiff_t capsule_contacts_at<std::int64_t>(
    const TriangleTree&, const std::int32_t*, std::ptrdiff_t, const double*, const double*,
    double, std::int64_t*, double*, double*, double*, std::ptrdiff_t) noexcept;

}  // namespace ravo
