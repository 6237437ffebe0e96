// Internal edges at build time (see edge_flags.hpp): vertex ids (for a soup,
// from a hash table of positions), then the half-edges grouped by the lower
// vertex id of their edge, the shared edges listed from each sorted group, and
// each of them settled once.
#include "edge_flags.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "geometry.hpp"

namespace ravo {

namespace {

// The bits of a coordinate, -0.0 read as 0.0 (x + 0.0 is x for every other
// finite x) so that equal values hash alike.
inline std::uint64_t coord_bits(double x) {
    const double y = x + 0.0;
    std::uint64_t u = 0;
    std::memcpy(&u, &y, sizeof u);
    return u;
}

// A hash of a position: the coordinates' bits chained by multiplication, then
// folded so that every bit of the input reaches the upper bits.
inline std::uint64_t position_hash(const double* p) {
    std::uint64_t h = coord_bits(p[0]) * 0x9e3779b97f4a7c15ull;
    h = (h ^ coord_bits(p[1])) * 0xc2b2ae3d27d4eb4full;
    h = (h ^ coord_bits(p[2])) * 0x165667b19e3779f9ull;
    return h ^ (h >> 29);
}

inline bool same_position(const double* p, const double* q) {
    return p[0] == q[0] && p[1] == q[1] && p[2] == q[2];
}

// The winding vector (v1 - v0) x (v2 - v0) of a triangle.
inline void winding(const double* v, double* n) {
    Vec3 e1;
    _sub3(v + 3, v, e1);
    Vec3 e2;
    _sub3(v + 6, v, e2);
    n[0] = e1[1] * e2[2] - e1[2] * e2[1];
    n[1] = e1[2] * e2[0] - e1[0] * e2[2];
    n[2] = e1[0] * e2[1] - e1[1] * e2[0];
}

constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

// A soup whose full position table (every vertex, at most 2/3 full) has at
// most this many slots (64 KB) starts with it: growing a table costs more
// than so small a one.
constexpr std::ptrdiff_t kWholeTableSlots = 8192;

// Open addressing with linear probing. A slot holds the first vertex (its
// position in the soup) that had a position, beside 32 bits of its hash
// (tag), which settle most mismatches without reading the position. The slot
// of a hash is its upper bits; the tag its lower ones.
struct PositionTable {
    std::vector<std::uint64_t> slots;
    int shift = 64;
    std::size_t mask = 0;

    void reset(int log_size) {
        slots.assign(std::size_t{1} << log_size, kEmpty);
        shift = 64 - log_size;
        mask = (std::size_t{1} << log_size) - 1;
    }
    std::size_t home(std::uint64_t h) const { return static_cast<std::size_t>(h >> shift); }
};

}  // namespace

std::ptrdiff_t soup_vertex_ids(const double* verts, std::ptrdiff_t n,
                               std::int32_t* ids) noexcept {
    const std::ptrdiff_t m = 3 * n;
    if (m > 0x3fffffff) {
        return -1;
    }
    try {
        // Sized for a closed mesh (about a sixth as many positions as
        // vertices) at most half full; when half full, grown once to hold
        // every vertex at most 2/3 full. A small soup has the full table at
        // once.
        int log_size = 4;
        while ((std::ptrdiff_t{1} << log_size) < m / 3) {
            ++log_size;
        }
        int log_full = log_size;
        while ((std::ptrdiff_t{1} << log_full) < m + m / 2) {
            ++log_full;
        }
        if ((std::ptrdiff_t{1} << log_full) <= kWholeTableSlots) {
            log_size = log_full;
        }
        PositionTable table;
        table.reset(log_size);
        std::ptrdiff_t grow_at = log_size < log_full ? std::ptrdiff_t{1} << (log_size - 1) : m + 1;
        // Hashes computed ahead, so that their slots can be requested early.
        constexpr std::ptrdiff_t kAhead = 16;
        std::uint64_t ring[kAhead];
        for (std::ptrdiff_t i = 0; i < kAhead && i < m; ++i) {
            ring[i] = position_hash(verts + 3 * i);
#if defined(__GNUC__)
            __builtin_prefetch(table.slots.data() + table.home(ring[i]));
#endif
        }
        std::int32_t next = 0;
        for (std::ptrdiff_t i = 0; i < m; ++i) {
            const std::uint64_t h = ring[i % kAhead];
            if (i + kAhead < m) {
                const std::uint64_t ha = position_hash(verts + 3 * (i + kAhead));
                ring[i % kAhead] = ha;
#if defined(__GNUC__)
                __builtin_prefetch(table.slots.data() + table.home(ha));
#endif
            }
            const double* p = verts + 3 * i;
            const std::uint64_t tag = h & 0xffffffffu;
            std::size_t s = table.home(h);
            while (true) {
                const std::uint64_t slot = table.slots[s];
                if (slot == kEmpty) {
                    table.slots[s] = (tag << 32) | static_cast<std::uint64_t>(i);
                    ids[i] = next++;
                    break;
                }
                const auto at = static_cast<std::ptrdiff_t>(slot & 0xffffffffu);
                if ((slot >> 32) == tag && same_position(verts + 3 * at, p)) {
                    ids[i] = ids[at];
                    break;
                }
                s = (s + 1) & table.mask;
            }
            if (next >= grow_at) {
                // Rehash the first vertex of each position into the full
                // table (the prefetched slots are of the old one: a hint
                // only).
                std::vector<std::uint64_t> old;
                old.swap(table.slots);
                log_size = log_full;
                table.reset(log_size);
                grow_at = m + 1;
                for (const std::uint64_t slot : old) {
                    if (slot == kEmpty) {
                        continue;
                    }
                    const auto at = static_cast<std::ptrdiff_t>(slot & 0xffffffffu);
                    std::size_t t = table.home(position_hash(verts + 3 * at));
                    while (table.slots[t] != kEmpty) {
                        t = (t + 1) & table.mask;
                    }
                    table.slots[t] = slot;
                }
            }
        }
        return next;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

namespace {

// A half-edge in the group of its edge's lower vertex id: the higher id in
// the upper 32 bits, below it its number 3 t + k doubled, plus one when it
// runs from the higher id. Sorting them orders a group by its edges.
using HalfEdge = std::uint64_t;

inline std::int32_t higher_id(HalfEdge h) {
    return static_cast<std::int32_t>(h >> 32);
}

inline std::uint32_t code_of(HalfEdge h) {
    return static_cast<std::uint32_t>(h);
}

// Whether 0 <= a, b, c < nv, for id_bound(nv): one comparison (a negative id
// is 2^31 or more as unsigned, and the bound at most 2^31).
inline std::uint32_t id_bound(std::ptrdiff_t nv) {
    return nv < 0 ? 0u : nv < 0x80000000LL ? static_cast<std::uint32_t>(nv) : 0x80000000u;
}

inline bool ids_in_range(const std::int32_t* v, std::uint32_t bound) {
    const auto a = static_cast<std::uint32_t>(v[0]);
    const auto b = static_cast<std::uint32_t>(v[1]);
    const auto c = static_cast<std::uint32_t>(v[2]);
    return std::max(a, std::max(b, c)) < bound;
}

// Sorts a group: insertion sort for the few half-edges around a vertex of a
// typical mesh.
inline void sort_group(HalfEdge* g, std::ptrdiff_t d) {
    if (d > 24) {
        std::sort(g, g + d);
        return;
    }
    for (std::ptrdiff_t i = 1; i < d; ++i) {
        const HalfEdge x = g[i];
        std::ptrdiff_t j = i;
        while (j > 0 && x < g[j - 1]) {
            g[j] = g[j - 1];
            --j;
        }
        g[j] = x;
    }
}

// Meshes of fewer triangles have every triangle's winding computed first, in
// one loop, into a table that stays in cache; larger ones compute it at each
// shared edge, sparing the table's memory (its pages cost more than the
// arithmetic).
constexpr std::ptrdiff_t kWindingTableTriangles = 65536;

}  // namespace

bool edge_flags(const double* verts, const std::int32_t* ids, std::ptrdiff_t n,
                std::ptrdiff_t nv, std::uint8_t* flags) noexcept {
    for (std::ptrdiff_t t = 0; t < n; ++t) {
        flags[t] = kAllEdgesActive;
    }
    if (n <= 0) {
        return true;
    }
    try {
        // The half-edges a -> b (a != b) grouped by min(a, b): a counting
        // sort, each group filled from its end.
        std::vector<std::int32_t> start(static_cast<std::size_t>(nv) + 1, 0);
        const std::uint32_t bound = id_bound(nv);
        for (std::ptrdiff_t t = 0; t < n; ++t) {
            // Each id read once here, and checked.
            const std::int32_t tv[3] = {ids[3 * t], ids[3 * t + 1], ids[3 * t + 2]};
            if (!ids_in_range(tv, bound)) {
                return false;  // every edge left active
            }
            for (int k = 0; k < 3; ++k) {
                const std::int32_t a = tv[k];
                const std::int32_t b = tv[k == 2 ? 0 : k + 1];
                start[static_cast<std::size_t>(std::min(a, b)) + 1] += a != b ? 1 : 0;
            }
        }
        for (std::ptrdiff_t v = 0; v < nv; ++v) {
            start[static_cast<std::size_t>(v) + 1] += start[static_cast<std::size_t>(v)];
        }
        std::vector<HalfEdge> half(static_cast<std::size_t>(start[static_cast<std::size_t>(nv)]));
        // Filled from each group's end: start[v + 1] moves down to start[v].
        for (std::ptrdiff_t t = n; t-- > 0;) {
            const std::int32_t* tv = ids + 3 * t;
            for (int k = 3; k-- > 0;) {
                const std::int32_t a = tv[k];
                const std::int32_t b = tv[k == 2 ? 0 : k + 1];
                if (a == b) {
                    continue;
                }
                // Read again: ids the caller changed meanwhile stop the count.
                const std::int32_t lo = std::min(a, b);
                if (!(lo >= 0 && std::max(a, b) < nv) ||
                    start[static_cast<std::size_t>(lo) + 1] == start[static_cast<std::size_t>(lo)]) {
                    for (std::ptrdiff_t u = 0; u < n; ++u) {
                        flags[u] = kAllEdgesActive;
                    }
                    return false;
                }
                const auto at = static_cast<std::size_t>(--start[static_cast<std::size_t>(lo) + 1]);
                half[at] = static_cast<HalfEdge>(std::max(a, b)) << 32 |
                           static_cast<std::uint32_t>(2 * (3 * t + k) + (a > b ? 1 : 0));
            }
        }
        // start[v + 1] is now the beginning of group v; the groups end where
        // the next begins. The shared edges (exactly two half-edges, one each
        // way, in two triangles) as pairs of half-edge numbers, lower first.
        const auto total = static_cast<std::ptrdiff_t>(half.size());
        // Written at np whether or not the edge is kept (np moves on when it
        // is), so that the test takes no branch: a kept edge takes two
        // half-edges, so np never passes the half-edges already read.
        std::unique_ptr<std::uint32_t[]> pairs(
            new std::uint32_t[static_cast<std::size_t>(total) + 2]);
        std::ptrdiff_t np = 0;
        for (std::ptrdiff_t v = 0; v < nv; ++v) {
            const std::ptrdiff_t b = start[static_cast<std::size_t>(v) + 1];
            const std::ptrdiff_t e = v + 1 < nv ? start[static_cast<std::size_t>(v) + 2] : total;
            HalfEdge* g = half.data() + b;
            const std::ptrdiff_t d = e - b;
            sort_group(g, d);
            for (std::ptrdiff_t i = 0; i < d;) {
                std::ptrdiff_t j = i + 1;
                while (j < d && higher_id(g[j]) == higher_id(g[i])) {
                    ++j;
                }
                // Kept (np moved on) for an edge of exactly two half-edges,
                // one each way, in two triangles.
                const std::uint32_t h0 = code_of(g[i]) >> 1;
                const std::uint32_t h1 = code_of(g[j - 1]) >> 1;
                pairs[static_cast<std::size_t>(np)] = std::min(h0, h1);
                pairs[static_cast<std::size_t>(np) + 1] = std::max(h0, h1);
                np += (j - i == 2 && ((g[i] ^ g[i + 1]) & 1u) == 1 && h0 / 3 != h1 / 3) ? 2 : 0;
                i = j;
            }
        }
        if (np == 0) {
            return true;
        }
        // Each shared edge settled from its lower triangle t (edge k), as
        // t -> u, with the windings from the table below
        // kWindingTableTriangles.
        std::unique_ptr<double[]> wind;
        const bool table = n < kWindingTableTriangles;
        if (table) {
            wind.reset(new double[4 * static_cast<std::size_t>(n)]);
            for (std::ptrdiff_t t = 0; t < n; ++t) {
                double* w = wind.get() + 4 * t;
                winding(verts + 9 * t, w);
                w[3] = _dot3(w, w);
            }
        }
        double own_t[4];
        double own_u[4];
        // Whether each half-edge's edge is inactive, gathered into the flags
        // at the end (storing a byte costs less than changing one).
        std::unique_ptr<std::uint8_t[]> inactive(
            new std::uint8_t[3 * static_cast<std::size_t>(n)]());
        const double cos_flat = std::cos(kFlatEdgeAngle);
        const double cos_flat_sq = cos_flat * cos_flat;
        for (std::ptrdiff_t p = 0; p < np; p += 2) {
            // Half-edge 3 t + k starts at vertex 3 t + k of the triangles.
            const std::uint32_t ht = pairs[static_cast<std::size_t>(p)];
            const std::uint32_t hu = pairs[static_cast<std::size_t>(p) + 1];
            const std::uint32_t t = ht / 3;
            const std::uint32_t other = hu / 3;
            const double* nt = table ? wind.get() + 4 * static_cast<std::size_t>(t) : own_t;
            const double* nu = table ? wind.get() + 4 * static_cast<std::size_t>(other) : own_u;
            if (!table) {
                winding(verts + 9 * static_cast<std::size_t>(t), own_t);
                own_t[3] = _dot3(own_t, own_t);
                winding(verts + 9 * static_cast<std::size_t>(other), own_u);
                own_u[3] = _dot3(own_u, own_u);
            }
            const double ntt = nt[3];
            const double nuu = nu[3];
            // u's vertex off the shared edge: the one after b -> a (edge k of
            // u runs from its vertex k to k + 1, so the vertex before k).
            const std::uint32_t far = hu - 3 * other == 0 ? hu + 2 : hu - 1;
            Vec3 rel;
            const double* from = verts + 3 * static_cast<std::size_t>(ht);
            _sub3(verts + 3 * static_cast<std::size_t>(far), from, rel);
            const bool concave = _dot3(rel, nt) > 0.0;
            const double c = _dot3(nt, nu);
            const bool flat = c > 0.0 && c * c >= cos_flat_sq * (ntt * nuu);
            const bool off = (ntt > 0.0) & (nuu > 0.0) & (concave | flat);
            inactive[ht] = off;
            inactive[hu] = off;
        }
        for (std::ptrdiff_t t = 0; t < n; ++t) {
            const std::uint8_t* in = inactive.get() + 3 * t;
            flags[t] = static_cast<std::uint8_t>(kAllEdgesActive &
                                                 ~(in[0] | in[1] << 1 | in[2] << 2));
        }
        return true;
    } catch (const std::bad_alloc&) {
        for (std::ptrdiff_t t = 0; t < n; ++t) {
            flags[t] = kAllEdgesActive;
        }
        return false;
    }
}

}  // namespace ravo
