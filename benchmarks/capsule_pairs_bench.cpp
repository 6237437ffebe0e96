// Timing loop for the capsule pairs' geometry alone, without the Python
// boundary: the batch module's loop (aligned rows, outputs written as the
// module writes them) over the pairs that benchmarks/capsule_pairs.py wrote.
//
// Usage: capsule_pairs_bench INPUT SAMPLES
// INPUT holds: int64 kind (0 sphere, 1 capsule, 2 box), int64 K, then the
// side A rows p0 (K x 3), p1 (K x 3), r (K), then side B: cs (K x 3), rs (K);
// or b0, b1 (K x 3), rb (K); or cb (K x 3), Rb (K x 9), hb (K x 3).
// Prints the total count, then one ns-per-pair figure per sample.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "capsule_pairs.hpp"

namespace {

std::vector<double> read(std::FILE* f, std::size_t n) {
    std::vector<double> v(n);
    if (std::fread(v.data(), sizeof(double), n, f) != n) {
        std::fprintf(stderr, "short input\n");
        std::exit(2);
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: capsule_pairs_bench INPUT SAMPLES\n");
        return 2;
    }
    std::FILE* f = std::fopen(argv[1], "rb");
    if (f == nullptr) {
        return 2;
    }
    std::int64_t head[2];
    if (std::fread(head, sizeof head, 1, f) != 1) {
        return 2;
    }
    const std::int64_t kind = head[0];
    const std::size_t k = static_cast<std::size_t>(head[1]);
    const auto p0 = read(f, 3 * k), p1 = read(f, 3 * k), r = read(f, k);
    std::vector<double> b0, b1, b2;
    if (kind == 0) {
        b0 = read(f, 3 * k);
        b1 = read(f, k);
    } else if (kind == 1) {
        b0 = read(f, 3 * k);
        b1 = read(f, 3 * k);
        b2 = read(f, k);
    } else {
        b0 = read(f, 3 * k);
        b1 = read(f, 9 * k);
        b2 = read(f, 3 * k);
    }
    std::fclose(f);
    std::vector<std::int32_t> counts(k);
    std::vector<double> normals(3 * k), points(6 * k), depths(2 * k);
    const int samples = std::atoi(argv[2]);
    long long total = 0;
    for (int s = -2; s < samples; ++s) {  // two passes to warm up
        const auto t0 = std::chrono::steady_clock::now();
        total = 0;
        for (std::size_t i = 0; i < k; ++i) {
            ravo::Manifold m;
            int n = 0;
            const ravo::Capsule a{&p0[3 * i], &p1[3 * i], r[i]};
            if (kind == 0) {
                n = ravo::_capsule_sphere(a, {&b0[3 * i], b1[i]}, &m);
            } else if (kind == 1) {
                n = ravo::_capsule_capsule(a, {&b0[3 * i], &b1[3 * i], b2[i]}, &m);
            } else {
                n = ravo::_capsule_box(a, {&b0[3 * i], &b1[9 * i], &b2[3 * i]}, &m);
            }
            counts[i] = n;
            for (int j = 0; j < n; ++j) {
                points[6 * i + 3 * j] = m.points[3 * j];
                points[6 * i + 3 * j + 1] = m.points[3 * j + 1];
                points[6 * i + 3 * j + 2] = m.points[3 * j + 2];
                depths[2 * i + j] = m.depths[j];
            }
            if (n > 0) {
                normals[3 * i] = m.normal[0];
                normals[3 * i + 1] = m.normal[1];
                normals[3 * i + 2] = m.normal[2];
            }
            total += n;
        }
        const auto t1 = std::chrono::steady_clock::now();
        if (s >= 0) {
            const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
            std::printf("%s%.3f", s == 0 ? "" : ",", ns / static_cast<double>(k));
        } else if (s == -1) {
            std::printf("%lld\n", total);
        }
    }
    std::printf("\n");
    return 0;
}
