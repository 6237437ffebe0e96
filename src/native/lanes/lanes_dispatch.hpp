// What the lane dispatch files (box_lanes.cpp, capsule_lanes.cpp) share: the
// processor check and the switch that turns a family's lanes on and off. Not
// for the *_avx2.cpp sources: an inline function compiled there with AVX2
// could be the copy the linker keeps for the whole program.
#ifndef RAVO_PHYSICS_LANES_DISPATCH_HPP
#define RAVO_PHYSICS_LANES_DISPATCH_HPP

#include <atomic>

namespace ravo {
namespace lanes {

// Whether this build has the AVX2 lanes and the processor runs them.
inline bool avx2_available() {
#if defined(RAVO_LANES_AVX2) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

// One family's lanes: on from the start where they can run; switching on
// where they cannot has no effect.
class Switch {
public:
    bool available() const { return available_; }
    bool active() const { return on_.load(std::memory_order_relaxed); }
    // Returns the previous setting.
    bool enable(bool on) { return on_.exchange(on && available_, std::memory_order_relaxed); }

private:
    const bool available_ = avx2_available();
    std::atomic<bool> on_{available_};
};

}  // namespace lanes
}  // namespace ravo

#endif
