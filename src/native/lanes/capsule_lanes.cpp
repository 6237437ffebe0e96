// Which capsule-capsule (capsule-sphere, capsule-box) routine runs: the AVX2 lanes where this build has
// them and the processor runs them, the scalar routine otherwise (other
// processors, other architectures, or the lanes switched off).
#include "capsule_lanes.hpp"

#include "capsule_lanes_impl.hpp"
#include "capsule_pairs.hpp"
#include "geometry.hpp"
#include "lanes_dispatch.hpp"

namespace ravo {

namespace {

lanes::Switch g_lanes;

}  // namespace

void capsule_capsule_lanes(const Capsule* a, const Capsule* b, int m, Manifold* out, int* n) {
#if defined(RAVO_LANES_AVX2)
    if (g_lanes.active()) {
        lanes::capsule_capsule_avx2(a, b, m, out, n);
        return;
    }
#endif
    for (int i = 0; i < m; ++i) {
        n[i] = _capsule_capsule(a[i], b[i], &out[i]);
    }
}

void capsule_sphere_lanes(const Capsule* a, const Sphere* b, int m, Manifold* out, int* n) {
#if defined(RAVO_LANES_AVX2)
    if (g_lanes.active()) {
        lanes::capsule_sphere_avx2(a, b, m, out, n);
        return;
    }
#endif
    for (int i = 0; i < m; ++i) {
        n[i] = _capsule_sphere(a[i], b[i], &out[i]);
    }
}

void capsule_box_lanes(const Capsule* a, const Box* b, int m, Manifold* out, int* n) {
#if defined(RAVO_LANES_AVX2)
    if (g_lanes.active()) {
        lanes::capsule_box_avx2(a, b, m, out, n);
        return;
    }
#endif
    for (int i = 0; i < m; ++i) {
        n[i] = _capsule_box(a[i], b[i], &out[i]);
    }
}

bool capsule_lanes_active() { return g_lanes.active(); }

bool capsule_lanes_available() { return g_lanes.available(); }

bool capsule_lanes_enable(bool on) { return g_lanes.enable(on); }

}  // namespace ravo
