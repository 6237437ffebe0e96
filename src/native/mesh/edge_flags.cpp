// Internal edges at build time (see edge_flags.hpp): vertex ids (for a soup,
// from a hash table of positions), then the half-edges grouped by the lower
// vertex id of their edge, the shared edges listed from each sorted group, and
// each of them settled once. A small mesh pairs its half-edges in one pass
// through a table keyed by edge instead (see "small meshes"), to the same
// flags.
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

// A cheaper hash for the small soup's table: the coordinates' bits
// multiplied side by side rather than in a chain, then folded so that the
// upper bits reach the lower ones (the tag).
inline std::uint64_t small_position_hash(const double* p) {
    const std::uint64_t h = coord_bits(p[0]) * 0x9e3779b97f4a7c15ull +
                            coord_bits(p[1]) * 0xc2b2ae3d27d4eb4full +
                            coord_bits(p[2]) * 0x165667b19e3779f9ull;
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

// Whether the edge of half-edges ht (triangle t, the lower) and hu (triangle
// u = other) is inactive, from their windings nt and nu (each followed by its
// squared length): concave (u's far vertex strictly above t's plane) or flat
// within kFlatEdgeAngle, both triangles not degenerate.
inline bool shared_edge_off(const double* verts, const double* nt, const double* nu,
                            std::uint32_t ht, std::uint32_t hu, std::uint32_t other,
                            double cos_flat_sq) {
    const double ntt = nt[3];
    const double nuu = nu[3];
    // u's vertex off the shared edge: the one after b -> a (edge k of u runs
    // from its vertex k to k + 1, so the vertex before k).
    const std::uint32_t far = hu - 3 * other == 0 ? hu + 2 : hu - 1;
    Vec3 rel;
    const double* from = verts + 3 * static_cast<std::size_t>(ht);
    _sub3(verts + 3 * static_cast<std::size_t>(far), from, rel);
    const bool concave = _dot3(rel, nt) > 0.0;
    const double c = _dot3(nt, nu);
    const bool flat = (c > 0.0) & (c * c >= cos_flat_sq * (ntt * nuu));
    return (ntt > 0.0) & (nuu > 0.0) & (concave | flat);
}

// Settles the shared edges listed in pairs[0 .. np) (half-edge numbers, the
// lower first, two by two) into inactive (one byte per half-edge), each from
// its lower triangle t (edge k) as t -> u, the windings (and their squared
// lengths) read from wind when kTable, else computed here.
template <bool kTable>
void settle_pairs(const double* verts, const double* wind, const std::uint32_t* pairs,
                  std::ptrdiff_t np, std::uint8_t* inactive) {
    double own_t[4];
    double own_u[4];
    const double cos_flat = std::cos(kFlatEdgeAngle);
    const double cos_flat_sq = cos_flat * cos_flat;
    for (std::ptrdiff_t p = 0; p < np; p += 2) {
        // Half-edge 3 t + k starts at vertex 3 t + k of the triangles.
        const std::uint32_t ht = pairs[static_cast<std::size_t>(p)];
        const std::uint32_t hu = pairs[static_cast<std::size_t>(p) + 1];
        const std::uint32_t t = ht / 3;
        const std::uint32_t other = hu / 3;
        const double* nt = kTable ? wind + 4 * static_cast<std::size_t>(t) : own_t;
        const double* nu = kTable ? wind + 4 * static_cast<std::size_t>(other) : own_u;
        if (!kTable) {
            winding(verts + 9 * static_cast<std::size_t>(t), own_t);
            own_t[3] = _dot3(own_t, own_t);
            winding(verts + 9 * static_cast<std::size_t>(other), own_u);
            own_u[3] = _dot3(own_u, own_u);
        }
        const bool off = shared_edge_off(verts, nt, nu, ht, hu, other, cos_flat_sq);
        inactive[ht] = off;
        inactive[hu] = off;
    }
}

// The flags of n triangles from their half-edges' inactive bytes.
inline void gather_flags(const std::uint8_t* inactive, std::ptrdiff_t n, std::uint8_t* flags) {
    for (std::ptrdiff_t t = 0; t < n; ++t) {
        const std::uint8_t* in = inactive + 3 * t;
        flags[t] = static_cast<std::uint8_t>(kAllEdgesActive & ~(in[0] | in[1] << 1 | in[2] << 2));
    }
}

// ---- small meshes: half-edges paired as they come --------------------------
// A mesh of up to kSmallTriangles triangles and kSmallIds vertex ids pairs
// its half-edges in one pass over the triangles, without sorting them, and
// computes each triangle's winding in the same pass. Each edge has a slot of
// an open-addressing table keyed by its (lower, higher) ids, which holds its
// first half-edge until the second comes, then the number of the pair they
// made; a third marks that pair bad. The table has at least 5/4 as many slots
// as half-edges (a closed mesh fills about two fifths of them, 1,560 edges in
// 4,096 slots for the 1,000-triangle grid; larger tables measured no faster,
// their cache lines cost what the shorter probes save). A half-edge seldom
// meets a slot that a recent one wrote, so the pass does not wait on its own
// stores, and what it finds picks the values stored rather than a branch.
constexpr std::ptrdiff_t kSmallTriangles = 8192;
constexpr std::ptrdiff_t kSmallIds = 0xffff;

// In a slot's lower half: the rest is a pair's number, not a half-edge.
constexpr std::uint32_t kPaired = std::uint32_t{1} << 31;

// The least k >= from with 2^k >= x: a table's size.
inline int log2_at_least(std::size_t x, int from) {
    int k = from;
    while ((std::size_t{1} << k) < x) {
        ++k;
    }
    return k;
}

// Bytes of scratch, rounded up to whole cache lines.
inline std::size_t lines(std::size_t bytes) {
    return (bytes + 63) & ~std::size_t{63};
}

// The flags of a small mesh (see kSmallTriangles), as edge_flags makes them.
// False when an id is out of range (nothing written then), with *ran_out
// when memory ran out.
bool small_edge_flags(const double* verts, const std::int32_t* ids, std::ptrdiff_t n,
                      std::ptrdiff_t nv, std::uint8_t* flags, bool* ran_out) {
    const auto un = static_cast<std::size_t>(n);
    const std::size_t halves = 3 * un;
    const int log_slots = log2_at_least(halves + halves / 4, 6);
    const std::size_t nslots = std::size_t{1} << log_slots;
    const std::size_t mask = nslots - 1;
    // At most one pair per two half-edges, and one more for writes aside.
    const std::size_t npairs = halves / 2 + 1;
    const std::size_t size = lines(nslots * 8) + lines(4 * un * 8) + 2 * lines(npairs * 4) +
                             lines(npairs + 1) + lines(halves) + 64;
    std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[size]);
    if (bytes == nullptr) {
        *ran_out = true;
        return false;
    }
    unsigned char* at = bytes.get();
    at += (64 - reinterpret_cast<std::uintptr_t>(at) % 64) % 64;
    auto carve = [&at](std::size_t b) {
        unsigned char* p = at;
        at += lines(b);
        return p;
    };
    auto* table = reinterpret_cast<std::uint64_t*>(carve(nslots * 8));
    auto* wind = reinterpret_cast<double*>(carve(4 * un * 8));
    auto* first = reinterpret_cast<std::uint32_t*>(carve(npairs * 4));
    auto* second = reinterpret_cast<std::uint32_t*>(carve(npairs * 4));
    auto* bad = carve(npairs + 1);
    auto* inactive = carve(halves);
    std::memset(table, 0, nslots * 8);
    std::memset(bad, 0, npairs + 1);
    std::memset(inactive, 0, halves);
    const std::uint32_t bound = id_bound(nv);
    std::uint32_t np = 0;
    // Half-edge a -> b (ids in range) of code 2 (3 t + k), the direction
    // added: a > b.
    auto insert = [&](std::uint32_t a, std::uint32_t b, std::uint32_t code2) {
        if (a == b) {
            return;
        }
        const bool down = a > b;
        const std::uint32_t lo = down ? b : a;
        const std::uint32_t hi = down ? a : b;
        // Never 0, the empty slot's key.
        const std::uint64_t key = (static_cast<std::uint64_t>(lo) << 16 | hi) + 1;
        const std::uint32_t code = code2 + (down ? 1u : 0u);
        auto s = static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ull) >> (64 - log_slots));
        std::uint64_t old = table[s];
        while (old != 0 && (old >> 32) != key) {
            s = (s + 1) & mask;
            old = table[s];
        }
        const auto low = static_cast<std::uint32_t>(old);
        const bool empty = old == 0;
        const bool paired = (low & kPaired) != 0;
        const bool pairs_now = !empty && !paired;
        first[np] = low;
        second[np] = code;
        bad[paired ? (low & ~kPaired) : npairs] = 1;
        table[s] = empty ? (key << 32 | code) : (pairs_now ? (key << 32 | kPaired | np) : old);
        np += pairs_now ? 1 : 0;
    };
    for (std::ptrdiff_t t = 0; t < n; ++t) {
        const std::int32_t tv[3] = {ids[3 * t], ids[3 * t + 1], ids[3 * t + 2]};
        if (!ids_in_range(tv, bound)) {
            return false;
        }
        double* w = wind + 4 * t;
        winding(verts + 9 * t, w);
        w[3] = _dot3(w, w);
        const auto base = static_cast<std::uint32_t>(6 * t);
        insert(static_cast<std::uint32_t>(tv[0]), static_cast<std::uint32_t>(tv[1]), base);
        insert(static_cast<std::uint32_t>(tv[1]), static_cast<std::uint32_t>(tv[2]), base + 2);
        insert(static_cast<std::uint32_t>(tv[2]), static_cast<std::uint32_t>(tv[0]), base + 4);
    }
    // A pair is a shared edge when it is not bad and its two half-edges (the
    // first met is the lower) run one each way in two triangles; any other
    // leaves its half-edges active.
    const double cos_flat = std::cos(kFlatEdgeAngle);
    const double cos_flat_sq = cos_flat * cos_flat;
    for (std::uint32_t p = 0; p < np; ++p) {
        const std::uint32_t ht = first[p] >> 1;
        const std::uint32_t hu = second[p] >> 1;
        const std::uint32_t t = ht / 3;
        const std::uint32_t other = hu / 3;
        const bool shared = (bad[p] == 0) & (((first[p] ^ second[p]) & 1u) == 1) & (t != other);
        const bool off = shared_edge_off(verts, wind + 4 * static_cast<std::size_t>(t),
                                         wind + 4 * static_cast<std::size_t>(other), ht, hu,
                                         other, cos_flat_sq);
        inactive[ht] = shared & off;
        inactive[hu] = shared & off;
    }
    gather_flags(inactive, n, flags);
    return true;
}

// A soup whose position table (every vertex, at most 2/3 full) has at most
// this many slots welds by small_soup_ids.
constexpr std::ptrdiff_t kSmallSoupSlots = 32768;

// The vertex ids of a small soup (3 n vertices, see kSmallSoupSlots) into
// ids: for each vertex the slot of its position in a table that never grows,
// so that equal positions (0.0 and -0.0 alike) have equal ids, below
// *nslots. Returns the number of distinct positions, or -1 when memory ran
// out. A slot holds its first vertex plus one (0 for an empty slot) beside
// 16 bits of the position's hash.
std::ptrdiff_t small_soup_ids(const double* verts, std::ptrdiff_t n, std::int32_t* ids,
                              std::ptrdiff_t* nslots) {
    const std::ptrdiff_t m = 3 * n;
    const int log_slots = log2_at_least(static_cast<std::size_t>(m + m / 2), 4);
    const std::size_t size = std::size_t{1} << log_slots;
    const std::size_t mask = size - 1;
    std::unique_ptr<std::uint32_t[]> table(new (std::nothrow) std::uint32_t[size]());
    if (table == nullptr) {
        return -1;
    }
    std::ptrdiff_t distinct = 0;
    for (std::ptrdiff_t i = 0; i < m; ++i) {
        const double* p = verts + 3 * i;
        const std::uint64_t h = small_position_hash(p);
        const auto tag = static_cast<std::uint32_t>(h & 0xffffu) << 16;
        auto s = static_cast<std::size_t>(h >> (64 - log_slots));
        while (true) {
            const std::uint32_t slot = table[s];
            if (slot == 0) {
                table[s] = tag | static_cast<std::uint32_t>(i + 1);
                ++distinct;
                break;
            }
            if ((slot & 0xffff0000u) == tag &&
                same_position(verts + 3 * static_cast<std::ptrdiff_t>((slot & 0xffffu) - 1), p)) {
                break;
            }
            s = (s + 1) & mask;
        }
        ids[i] = static_cast<std::int32_t>(s);
    }
    *nslots = static_cast<std::ptrdiff_t>(size);
    return distinct;
}

}  // namespace

bool edge_flags(const double* verts, const std::int32_t* ids, std::ptrdiff_t n,
                std::ptrdiff_t nv, std::uint8_t* flags) noexcept {
    for (std::ptrdiff_t t = 0; t < n; ++t) {
        flags[t] = kAllEdgesActive;
    }
    if (n <= 0) {
        return true;
    }
    if (n <= kSmallTriangles && nv <= kSmallIds) {
        bool ran_out = false;
        if (small_edge_flags(verts, ids, n, nv, flags, &ran_out)) {
            return true;
        }
        if (ran_out) {
            return false;
        }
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
        // Whether each half-edge's edge is inactive, gathered into the flags
        // at the end (storing a byte costs less than changing one).
        std::unique_ptr<std::uint8_t[]> inactive(
            new std::uint8_t[3 * static_cast<std::size_t>(n)]());
        if (table) {
            settle_pairs<true>(verts, wind.get(), pairs.get(), np, inactive.get());
        } else {
            settle_pairs<false>(verts, nullptr, pairs.get(), np, inactive.get());
        }
        gather_flags(inactive.get(), n, flags);
        return true;
    } catch (const std::bad_alloc&) {
        for (std::ptrdiff_t t = 0; t < n; ++t) {
            flags[t] = kAllEdgesActive;
        }
        return false;
    }
}

}  // namespace ravo

namespace ravo {

bool soup_edge_flags(const double* verts, std::ptrdiff_t n, std::uint8_t* flags) noexcept {
    for (std::ptrdiff_t t = 0; t < n; ++t) {
        flags[t] = kAllEdgesActive;
    }
    if (n <= 0) {
        return true;
    }
    if (3 * n > 0x3fffffff) {
        return false;
    }
    std::unique_ptr<std::int32_t[]> ids(new (std::nothrow) std::int32_t[3 * static_cast<std::size_t>(n)]);
    if (ids == nullptr) {
        return false;
    }
    std::ptrdiff_t nv = 0;
    std::ptrdiff_t distinct = 0;
    if (3 * n + 3 * n / 2 <= kSmallSoupSlots) {
        distinct = small_soup_ids(verts, n, ids.get(), &nv);
    } else {
        distinct = nv = soup_vertex_ids(verts, n, ids.get());
    }
    if (distinct < 0) {
        return false;
    }
    if (distinct == 3 * n) {
        return true;  // no position shared: every edge a boundary, active
    }
    return edge_flags(verts, ids.get(), n, nv, flags);
}

}  // namespace ravo
