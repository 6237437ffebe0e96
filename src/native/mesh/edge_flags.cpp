// Internal edges at build time (see edge_flags.hpp): vertex ids, then the
// triangles around each vertex, then every edge against the triangles around
// its first vertex.
#include "edge_flags.hpp"

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "geometry.hpp"

namespace ravo {

namespace {

// The bits of a coordinate, -0.0 read as 0.0 so that equal values hash alike.
inline std::uint64_t coord_bits(double x) {
    if (x == 0.0) {
        x = 0.0;
    }
    std::uint64_t u = 0;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

inline std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

inline std::uint64_t position_hash(const double* p) {
    std::uint64_t h = mix(coord_bits(p[0]));
    h = mix(h ^ coord_bits(p[1]));
    return mix(h ^ coord_bits(p[2]));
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

}  // namespace

std::ptrdiff_t soup_vertex_ids(const double* verts, std::ptrdiff_t n,
                               std::int32_t* ids) noexcept {
    const std::ptrdiff_t m = 3 * n;
    if (m > 0x3fffffff) {
        return -1;
    }
    try {
        std::size_t size = 16;
        while (size < 2 * static_cast<std::size_t>(m)) {
            size *= 2;
        }
        // Slot: the vertex (position in the soup) that first had the position,
        // beside the upper bits of its hash, which settle most mismatches
        // without reading the position.
        std::vector<std::uint64_t> slots(size, ~std::uint64_t{0});
        const std::size_t mask = size - 1;
        // Hashes computed ahead, so that their slots can be requested early.
        constexpr std::ptrdiff_t kAhead = 16;
        std::uint64_t ring[kAhead];
        for (std::ptrdiff_t i = 0; i < kAhead && i < m; ++i) {
            ring[i] = position_hash(verts + 3 * i);
#if defined(__GNUC__)
            __builtin_prefetch(slots.data() + (ring[i] & mask));
#endif
        }
        std::int32_t next = 0;
        for (std::ptrdiff_t i = 0; i < m; ++i) {
            const std::uint64_t h = ring[i % kAhead];
            if (i + kAhead < m) {
                const std::uint64_t ha = position_hash(verts + 3 * (i + kAhead));
                ring[i % kAhead] = ha;
#if defined(__GNUC__)
                __builtin_prefetch(slots.data() + (ha & mask));
#endif
            }
            const double* p = verts + 3 * i;
            const std::uint64_t tag = h >> 32;
            std::size_t s = static_cast<std::size_t>(h) & mask;
            while (true) {
                const std::uint64_t slot = slots[s];
                if (slot == ~std::uint64_t{0}) {
                    slots[s] = (tag << 32) | static_cast<std::uint64_t>(i);
                    ids[i] = next++;
                    break;
                }
                const auto at = static_cast<std::ptrdiff_t>(slot & 0xffffffffu);
                if ((slot >> 32) == tag && same_position(verts + 3 * at, p)) {
                    ids[i] = ids[at];
                    break;
                }
                s = (s + 1) & mask;
            }
        }
        return next;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

bool edge_flags(const double* verts, const std::int32_t* ids, std::ptrdiff_t n,
                std::ptrdiff_t nv, std::uint8_t* flags) noexcept {
    for (std::ptrdiff_t t = 0; t < n; ++t) {
        flags[t] = kAllEdgesActive;
    }
    if (n <= 0) {
        return true;
    }
    try {
        // The half-edges a -> b leaving each vertex a: start[a] .. start[a + 1]
        // in out, each with its end b and its number 3 t + k.
        struct HalfEdge {
            std::int32_t to;
            std::int32_t id;
        };
        const std::ptrdiff_t m = 3 * n;
        std::vector<std::int32_t> start(static_cast<std::size_t>(nv) + 1, 0);
        for (std::ptrdiff_t i = 0; i < m; ++i) {
            ++start[static_cast<std::size_t>(ids[i]) + 1];
        }
        for (std::ptrdiff_t v = 0; v < nv; ++v) {
            start[static_cast<std::size_t>(v) + 1] += start[static_cast<std::size_t>(v)];
        }
        std::vector<HalfEdge> out(static_cast<std::size_t>(m));
        {
            std::vector<std::int32_t> fill(start.begin(), start.end() - 1);
            for (std::ptrdiff_t t = 0; t < n; ++t) {
                for (int k = 0; k < 3; ++k) {
                    const std::int32_t a = ids[3 * t + k];
                    out[static_cast<std::size_t>(fill[static_cast<std::size_t>(a)]++)] =
                        HalfEdge{ids[3 * t + (k + 1) % 3], static_cast<std::int32_t>(3 * t + k)};
                }
            }
        }
        const double cos_flat = std::cos(kFlatEdgeAngle);
        const double cos_flat_sq = cos_flat * cos_flat;
        for (std::ptrdiff_t t = 0; t < n; ++t) {
            const std::int32_t* tv = ids + 3 * t;
            const double* vt = verts + 9 * t;
            Vec3 nt = {0.0, 0.0, 0.0};
            double ntt = -1.0;  // computed when first needed
            for (int k = 0; k < 3; ++k) {
                const std::int32_t a = tv[k];
                const std::int32_t b = tv[(k + 1) % 3];
                if (a == b) {
                    continue;
                }
                // The twin b -> a, which must be the only one ...
                int twins = 0;
                std::int32_t twin = -1;
                const HalfEdge* ob = out.data() + start[static_cast<std::size_t>(b)];
                const HalfEdge* ob_end = out.data() + start[static_cast<std::size_t>(b) + 1];
                for (; ob < ob_end; ++ob) {
                    if (ob->to == a) {
                        ++twins;
                        twin = ob->id;
                    }
                }
                // ... and settles the edge once, from its lower triangle.
                if (twins != 1 || twin / 3 <= t) {
                    continue;
                }
                // No other a -> b either.
                int same = 0;
                const HalfEdge* oa = out.data() + start[static_cast<std::size_t>(a)];
                const HalfEdge* oa_end = out.data() + start[static_cast<std::size_t>(a) + 1];
                for (; oa < oa_end; ++oa) {
                    same += oa->to == b ? 1 : 0;
                }
                if (same != 1) {
                    continue;
                }
                if (ntt < 0.0) {
                    winding(vt, nt);
                    ntt = _dot3(nt, nt);
                }
                if (!(ntt > 0.0)) {
                    break;
                }
                const std::ptrdiff_t other = twin / 3;
                const int other_k = twin % 3;
                const double* vu = verts + 9 * other;
                Vec3 nu;
                winding(vu, nu);
                const double nuu = _dot3(nu, nu);
                if (!(nuu > 0.0)) {
                    continue;
                }
                // u's vertex off the shared edge: the one after b -> a.
                const int far = (other_k + 2) % 3;
                Vec3 rel;
                _sub3(vu + 3 * far, vt + 3 * k, rel);
                const bool concave = _dot3(rel, nt) > 0.0;
                const double c = _dot3(nt, nu);
                const bool flat = c > 0.0 && c * c >= cos_flat_sq * (ntt * nuu);
                if (concave || flat) {
                    flags[t] = static_cast<std::uint8_t>(flags[t] & ~(1u << k));
                    flags[other] = static_cast<std::uint8_t>(flags[other] & ~(1u << other_k));
                }
            }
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
