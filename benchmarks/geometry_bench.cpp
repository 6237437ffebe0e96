// Timing loop for the geometry alone, without the Python boundary.
//
// meson.build's geometry_bench target, which benchmarks/run.py builds: linked
// with the geometry library of the extension modules, compiled with the same
// flags, never installed. It reads the scenarios that run.py wrote to a binary file, so
// the geometry sees exactly the inputs that the module calls see, and prints
// one line per scenario:
//
//   name <TAB> count <TAB> loops <TAB> ns_per_call,ns_per_call,...
//
// where count is the contact count (or the number of hit triangles) of one
// call and every ns figure is one sample: the mean time per call over a
// sample of `loops` calls.
//
// Usage: geometry_bench INPUT TARGET_NS SAMPLES WARMUP [NAME REPS]
//        geometry_bench INPUT - SAMPLES WARMUP threads NAME THREADS CALLS
//        geometry_bench INPUT TARGET_NS SAMPLES WARMUP batch NAME K
// With NAME and REPS it runs only that scenario REPS times and prints its
// count, untimed (for callgrind or perf). The threads form times THREADS
// native threads that each make CALLS calls of the capsule scenario NAME on
// their own output arrays, released together, and prints the wall time of
// each sample in ns, comma separated: the hardware's own scaling, without
// the interpreter. The batch form times one pass of the loop of the batch
// module over K copies of the pair scenario NAME laid out in rows, writing
// into output rows (the figure is the time of a pass; count its contacts).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "geometry.hpp"

namespace {

enum Kind : std::uint32_t { kBoxBox = 0, kSphereSphere = 1, kSphereBox = 2, kCapsule = 3 };

struct Scenario {
    std::uint32_t kind = 0;
    std::string name;
    std::vector<double> data;
    // capsule outputs, allocated once and reused, as a caller would
    std::vector<unsigned char> hit;
    std::vector<double> points, normals, depths;
};

// Keeps the compiler from assuming that memory is unchanged between calls.
inline void clobber() { asm volatile("" : : : "memory"); }

bool read_exact(std::FILE* f, void* dst, std::size_t n) {
    return std::fread(dst, 1, n, f) == n;
}

bool load(const char* path, std::vector<Scenario>& out) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    char magic[8];
    std::uint32_t count = 0;
    bool ok = read_exact(f, magic, 8) && std::memcmp(magic, "RAVOBNCH", 8) == 0 &&
              read_exact(f, &count, 4);
    for (std::uint32_t i = 0; ok && i < count; ++i) {
        Scenario s;
        std::uint32_t name_len = 0;
        std::uint64_t nd = 0;
        ok = read_exact(f, &s.kind, 4) && read_exact(f, &name_len, 4);
        if (!ok) break;
        s.name.resize(name_len);
        ok = read_exact(f, &s.name[0], name_len) && read_exact(f, &nd, 8);
        if (!ok) break;
        s.data.resize(nd);
        ok = read_exact(f, s.data.data(), nd * sizeof(double));
        if (ok && s.kind == kCapsule) {
            const std::size_t n = (nd - 7) / 9;
            s.hit.assign(n, 0);
            s.points.assign(3 * n, 0.0);
            s.normals.assign(3 * n, 0.0);
            s.depths.assign(n, 0.0);
        }
        out.push_back(std::move(s));
    }
    std::fclose(f);
    return ok;
}

// One call of the geometry exactly as the module's entry point makes it.
// Returns the contact count; for the capsule batch the number of hit
// triangles when `count_hits` is set (outside the timed loops), else 0.
long run_once(Scenario& s, bool count_hits) {
    const double* d = s.data.data();
    switch (s.kind) {
        case kBoxBox: {
            double normal[3] = {0.0, 0.0, 0.0};
            double pts[12];
            double dep[4];
            return ravo::_box_box({d, d + 3, d + 12}, {d + 15, d + 18, d + 27}, {normal, pts, dep});
        }
        case kSphereSphere: {
            double normal[3], point[3], depth;
            return ravo::_sphere_sphere(d, d[3], d + 4, d[7], normal, point, &depth);
        }
        case kSphereBox: {
            double normal[3], point[3], depth;
            return ravo::_sphere_box(d, d[3], d + 4, d + 7, d + 16, normal, point, &depth);
        }
        case kCapsule: {
            const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(s.hit.size());
            ravo::_capsule_triangles({d, d + 3, d[6]}, d + 7, n,
                                     {s.hit.data(), s.points.data(), 3, s.normals.data(), 3,
                                      s.depths.data()});
            long hits = 0;
            if (count_hits) {
                for (unsigned char h : s.hit) hits += h;
            }
            return hits;
        }
        default:
            return -1;
    }
}

double time_loops(Scenario& s, long loops) {
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    for (long i = 0; i < loops; ++i) {
        run_once(s, false);
        clobber();
    }
    const auto t1 = clock::now();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
}

// Wall time of `threads` threads making `calls` capsule calls each, every
// thread on its own outputs, all released at once.
double time_threads(const Scenario& proto, int threads, long calls) {
    std::vector<Scenario> own(static_cast<std::size_t>(threads), proto);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            Scenario& s = own[static_cast<std::size_t>(t)];
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) {
            }
            for (long i = 0; i < calls; ++i) {
                run_once(s, false);
                clobber();
            }
        });
    }
    while (ready.load() < threads) {
    }
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    go.store(true, std::memory_order_release);
    for (std::thread& th : pool) th.join();
    const auto t1 = clock::now();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
}

// K pairs in the batch layout of the module: the scenario's pair repeated in
// rows of arrays, one array per quantity, and the caller's output rows.
struct Batch {
    std::uint32_t kind = 0;
    long k = 0;
    std::vector<double> ca, Ra, ha, ra, cb, Rb, hb, rb;
    std::vector<std::int32_t> counts;
    std::vector<double> normals, points, depths;
};

void tile(std::vector<double>& out, const double* row, long width, long k) {
    out.resize(static_cast<std::size_t>(width * k));
    for (long i = 0; i < k; ++i) {
        std::memcpy(&out[static_cast<std::size_t>(i * width)], row,
                    static_cast<std::size_t>(width) * sizeof(double));
    }
}

Batch make_batch(const Scenario& s, long k) {
    Batch b;
    b.kind = s.kind;
    b.k = k;
    const double* d = s.data.data();
    switch (s.kind) {
        case kBoxBox:
            tile(b.ca, d, 3, k); tile(b.Ra, d + 3, 9, k); tile(b.ha, d + 12, 3, k);
            tile(b.cb, d + 15, 3, k); tile(b.Rb, d + 18, 9, k); tile(b.hb, d + 27, 3, k);
            break;
        case kSphereSphere:
            tile(b.ca, d, 3, k); tile(b.ra, d + 3, 1, k);
            tile(b.cb, d + 4, 3, k); tile(b.rb, d + 7, 1, k);
            break;
        default:  // sphere_box
            tile(b.ca, d, 3, k); tile(b.ra, d + 3, 1, k);
            tile(b.cb, d + 4, 3, k); tile(b.Rb, d + 7, 9, k); tile(b.hb, d + 16, 3, k);
            break;
    }
    const long many = s.kind == kBoxBox ? 4 : 1;
    b.counts.assign(static_cast<std::size_t>(k), 0);
    b.normals.assign(static_cast<std::size_t>(3 * k), 0.0);
    b.points.assign(static_cast<std::size_t>(3 * many * k), 0.0);
    b.depths.assign(static_cast<std::size_t>(many * k), 0.0);
    return b;
}

// One pass over the pairs, each written into its output rows as the batch
// module writes them. Returns the total count.
long run_batch(Batch& b) {
    long total = 0;
    const double* ca = b.ca.data();
    const double* cb = b.cb.data();
    double* nrm = b.normals.data();
    double* pts = b.points.data();
    double* dep = b.depths.data();
    std::int32_t* cnt = b.counts.data();
    for (long k = 0; k < b.k; ++k) {
        int n;
        if (b.kind == kBoxBox) {
            n = ravo::_box_box({ca + 3 * k, b.Ra.data() + 9 * k, b.ha.data() + 3 * k},
                               {cb + 3 * k, b.Rb.data() + 9 * k, b.hb.data() + 3 * k},
                               {nrm + 3 * k, pts + 12 * k, dep + 4 * k});
        } else if (b.kind == kSphereSphere) {
            n = ravo::_sphere_sphere(ca + 3 * k, b.ra[static_cast<std::size_t>(k)], cb + 3 * k,
                                     b.rb[static_cast<std::size_t>(k)], nrm + 3 * k,
                                     pts + 3 * k, dep + k);
        } else {
            n = ravo::_sphere_box(ca + 3 * k, b.ra[static_cast<std::size_t>(k)], cb + 3 * k,
                                  b.Rb.data() + 9 * k, b.hb.data() + 3 * k, nrm + 3 * k,
                                  pts + 3 * k, dep + k);
        }
        cnt[k] = n;
        total += n;
    }
    return total;
}

double time_batch(Batch& b, long loops) {
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    for (long i = 0; i < loops; ++i) {
        run_batch(b);
        clobber();
    }
    const auto t1 = clock::now();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
}

// Calibrates the loop count of time(loops) -> ns until one sample lasts the
// target, then prints one result line: name, count, loops, ns per loop.
template <typename Time>
void print_samples(const std::string& name, long count, double target_ns, long samples,
                   long warmup, Time time) {
    // Calibrate: double the loop count until one sample lasts the target.
    long loops = 1;
    for (;;) {
        const double t = time(loops);
        if (t >= target_ns || loops >= (1L << 40)) break;
        loops *= (t * 4.0 < target_ns) ? 4 : 2;
    }
    for (long i = 0; i < warmup; ++i) time(loops);
    std::printf("%s\t%ld\t%ld\t", name.c_str(), count, loops);
    for (long i = 0; i < samples; ++i) {
        const double t = time(loops) / static_cast<double>(loops);
        std::printf(i == 0 ? "%.4f" : ",%.4f", t);
    }
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 8 && std::strcmp(argv[5], "batch") == 0) {
        // geometry_bench INPUT TARGET_NS SAMPLES WARMUP batch NAME K: one line
        // as for the single calls, every ns figure the time of one pass over
        // the K pairs.
        std::vector<Scenario> scenarios;
        if (!load(argv[1], scenarios)) {
            std::fprintf(stderr, "cannot read scenarios from %s\n", argv[1]);
            return 2;
        }
        const double target_ns = std::atof(argv[2]);
        const long samples = std::atol(argv[3]);
        const long warmup = std::atol(argv[4]);
        const long k = std::atol(argv[7]);
        for (const Scenario& s : scenarios) {
            if (s.name != argv[6] || s.kind == kCapsule) continue;
            Batch b = make_batch(s, k);
            print_samples(s.name, run_batch(b), target_ns, samples, warmup,
                          [&b](long loops) { return time_batch(b, loops); });
            return 0;
        }
        std::fprintf(stderr, "no pair scenario named %s\n", argv[6]);
        return 2;
    }
    if (argc == 9 && std::strcmp(argv[5], "threads") == 0) {
        std::vector<Scenario> scenarios;
        if (!load(argv[1], scenarios)) {
            std::fprintf(stderr, "cannot read scenarios from %s\n", argv[1]);
            return 2;
        }
        const long samples = std::atol(argv[3]);
        const long warmup = std::atol(argv[4]);
        const int threads = std::atoi(argv[7]);
        const long calls = std::atol(argv[8]);
        for (const Scenario& s : scenarios) {
            if (s.name != argv[6] || s.kind != kCapsule) continue;
            for (long i = 0; i < warmup; ++i) time_threads(s, threads, calls);
            for (long i = 0; i < samples; ++i) {
                std::printf(i == 0 ? "%.0f" : ",%.0f", time_threads(s, threads, calls));
            }
            std::printf("\n");
            return 0;
        }
        std::fprintf(stderr, "no capsule scenario named %s\n", argv[6]);
        return 2;
    }
    if (argc != 5 && argc != 7) {
        std::fprintf(stderr, "usage: %s INPUT TARGET_NS SAMPLES WARMUP [NAME REPS]\n", argv[0]);
        return 2;
    }
    std::vector<Scenario> scenarios;
    if (!load(argv[1], scenarios)) {
        std::fprintf(stderr, "cannot read scenarios from %s\n", argv[1]);
        return 2;
    }
    const double target_ns = std::atof(argv[2]);
    const long samples = std::atol(argv[3]);
    const long warmup = std::atol(argv[4]);

    if (argc == 7) {
        const long reps = std::atol(argv[6]);
        for (Scenario& s : scenarios) {
            if (s.name != argv[5]) continue;
            long count = 0;
            for (long i = 0; i < reps; ++i) {
                count = run_once(s, i + 1 == reps);
                clobber();
            }
            std::printf("%s\t%ld\n", s.name.c_str(), count);
            return 0;
        }
        std::fprintf(stderr, "no scenario named %s\n", argv[5]);
        return 2;
    }

    for (Scenario& s : scenarios) {
        print_samples(s.name, run_once(s, true), target_ns, samples, warmup,
                      [&s](long loops) { return time_loops(s, loops); });
    }
    return 0;
}
