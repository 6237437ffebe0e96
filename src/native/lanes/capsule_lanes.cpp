// Which capsule-capsule routine runs: the AVX2 lanes where this build has
// them and the processor runs them, the scalar routine otherwise (other
// processors, other architectures, or the lanes switched off).
#include "capsule_lanes.hpp"

#include <atomic>

#include "capsule_lanes_impl.hpp"
#include "capsule_pairs.hpp"
#include "geometry.hpp"

namespace ravo {

namespace {

bool detect() {
#if defined(RAVO_LANES_AVX2) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

const bool g_available = detect();
std::atomic<bool> g_on{g_available};

}  // namespace

void capsule_capsule_lanes(const Capsule* a, const Capsule* b, int m, Manifold* out, int* n) {
#if defined(RAVO_LANES_AVX2)
    if (g_on.load(std::memory_order_relaxed)) {
        lanes::capsule_capsule_avx2(a, b, m, out, n);
        return;
    }
#endif
    for (int i = 0; i < m; ++i) {
        n[i] = _capsule_capsule(a[i], b[i], &out[i]);
    }
}

bool capsule_lanes_active() { return g_on.load(std::memory_order_relaxed); }

bool capsule_lanes_available() { return g_available; }

bool capsule_lanes_enable(bool on) {
    return g_on.exchange(on && g_available, std::memory_order_relaxed);
}

}  // namespace ravo
