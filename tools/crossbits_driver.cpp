// Runs every computation of the geometry sources over a fixed, seeded set of
// cases and writes each result as exact bits, one line per case, so that the
// outputs of different compilers, flags and architectures can be compared.
//
//   crossbits_driver [CASES] > results.txt
//
// CASES (default 20000) is the number of cases per computation. Only the
// public declarations of geometry.hpp are used.
//
// This file itself must be compiled with -ffp-contract=off whatever the
// geometry sources get: the cases are made with floating-point arithmetic,
// and every build has to see the same inputs. Only +, -, *, / and sqrt are
// used for them (all correctly rounded everywhere), never the C library's
// other functions, and the random numbers come from a fixed integer
// generator, not from the standard library's distributions, whose output
// depends on the implementation.
//
// Line format: KIND INDEX CLASS TOKEN...
//   KIND   l (_length3), ss (_sphere_sphere), sb (_sphere_box),
//          bb (_box_box), ct (_capsule_triangles, one line per triangle),
//          cs, cc, cb (_capsule_sphere, _capsule_capsule, _capsule_box),
//          st, bt (_sphere_triangle, _box_triangle, then the _face and
//          _edges forms on the same case, one after the other on the line)
//   CLASS  p: plain; h: the result goes through the C library's hypot
//          (the sum of squares that _length3 forms lies outside its range)
//   TOKEN  #N for an integer, 16 hex digits for the bits of a double
// The last line is "inputs HASH": a digest of every input, so a build whose
// cases differ is told apart from one whose results differ.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "capsule_pairs.hpp"
#include "geometry.hpp"
#include "shape_triangle.hpp"

namespace {

// ---- random numbers: splitmix64, identical on every platform ---------------

struct Rng {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1): 53 random bits, scaled exactly.
    double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }
    double uni(double lo, double hi) { return lo + (hi - lo) * unit(); }
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    bool coin() { return (next() >> 63) != 0; }
};

double from_bits(std::uint64_t b) {
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}

std::uint64_t to_bits(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// Values that stress the arithmetic: signed zeros, subnormals, the extremes,
// infinities and NaNs of both signs (one with a payload).
const double kSpecials[] = {
    0.0, -0.0, 1.0, -1.0, 0.5,
    5e-324, -5e-324, 2.2250738585072014e-308, 1e-300, 1e-160, 1e-150,
    1e150, 1e160, 1e300, -1e300, std::numeric_limits<double>::max(),
    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
    std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
    from_bits(0x7FF8000000000123ull),
};
constexpr int kSpecialCount = sizeof kSpecials / sizeof kSpecials[0];

double special(Rng& rng) { return kSpecials[rng.below(kSpecialCount)]; }

// A double of any sign and binary exponent (subnormals included).
double any_magnitude(Rng& rng) {
    const std::uint64_t exponent = static_cast<std::uint64_t>(rng.below(2047));
    const std::uint64_t mantissa = rng.next() >> 12;
    const std::uint64_t sign = rng.coin() ? 1ull << 63 : 0;
    return from_bits(sign | (exponent << 52) | mantissa);
}

// Multiplying by a power of two is exact until the range ends: the same
// geometry, moved towards overflow or underflow.
const double kScales[] = {1.0, 0x1p-500, 0x1p-530, 0x1p-1000, 0x1p-1070,
                          0x1p460, 0x1p500, 0x1p1000};
constexpr int kScaleCount = sizeof kScales / sizeof kScales[0];

// A rotation from a random unit quaternion; a spread below 1 keeps it near
// the identity, and single_axis turns it about z only.
void rotation(Rng& rng, double* R, double spread = 1.0, bool single_axis = false) {
    double w, x, y, z, n2;
    do {
        w = spread < 1.0 ? 1.0 : rng.uni(-1.0, 1.0);
        x = single_axis ? 0.0 : rng.uni(-spread, spread);
        y = single_axis ? 0.0 : rng.uni(-spread, spread);
        z = rng.uni(-spread, spread);
        n2 = ((w * w + x * x) + y * y) + z * z;
    } while (n2 < 0.01);
    const double n = std::sqrt(n2);
    w /= n;
    x /= n;
    y /= n;
    z /= n;
    R[0] = 1.0 - 2.0 * (y * y + z * z);
    R[1] = 2.0 * (x * y - w * z);
    R[2] = 2.0 * (x * z + w * y);
    R[3] = 2.0 * (x * y + w * z);
    R[4] = 1.0 - 2.0 * (x * x + z * z);
    R[5] = 2.0 * (y * z - w * x);
    R[6] = 2.0 * (x * z - w * y);
    R[7] = 2.0 * (y * z + w * x);
    R[8] = 1.0 - 2.0 * (x * x + y * y);
}

// An axis permutation with signs: exact, and it makes ties between axes.
void signed_permutation(Rng& rng, double* R) {
    static const int perms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2},
                                    {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    const int* p = perms[rng.below(6)];
    for (int i = 0; i < 9; ++i) {
        R[i] = 0.0;
    }
    for (int j = 0; j < 3; ++j) {
        R[3 * p[j] + j] = rng.coin() ? -1.0 : 1.0;
    }
}

void identity(double* R) {
    for (int i = 0; i < 9; ++i) {
        R[i] = (i % 4 == 0) ? 1.0 : 0.0;
    }
}

void random_vec(Rng& rng, double* v, double lo, double hi) {
    for (int k = 0; k < 3; ++k) {
        v[k] = rng.uni(lo, hi);
    }
}

// Replaces a few of the n inputs with special values.
void inject_specials(Rng& rng, double* values, int n) {
    const int count = 1 + rng.below(3);
    for (int k = 0; k < count; ++k) {
        values[rng.below(n)] = special(rng);
    }
}

void scale_all(double* values, int n, double s) {
    for (int k = 0; k < n; ++k) {
        values[k] *= s;
    }
}

// ---- output ---------------------------------------------------------------

struct Writer {
    std::string line;
    std::uint64_t hash = 0xCBF29CE484222325ull;  // FNV-1a over the input bits
    std::FILE* out = stdout;

    void input(const double* v, int n) {
        for (int k = 0; k < n; ++k) {
            std::uint64_t b = to_bits(v[k]);
            for (int byte = 0; byte < 8; ++byte) {
                hash ^= (b >> (8 * byte)) & 0xFF;
                hash *= 0x100000001B3ull;
            }
        }
    }
    void begin(const char* kind, long index, bool through_hypot) {
        line.clear();
        line += kind;
        line += ' ';
        line += std::to_string(index);
        line += through_hypot ? " h" : " p";
    }
    void integer(long v) {
        line += " #";
        line += std::to_string(v);
    }
    void real(double d) {
        static const char digits[] = "0123456789abcdef";
        const std::uint64_t b = to_bits(d);
        char buf[17];
        for (int k = 0; k < 16; ++k) {
            buf[k] = digits[(b >> (60 - 4 * k)) & 0xF];
        }
        buf[16] = '\0';
        line += ' ';
        line += buf;
    }
    void reals(const double* v, int n) {
        for (int k = 0; k < n; ++k) {
            real(v[k]);
        }
    }
    void end() {
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), out);
    }
    // A sphere test's count, then with a contact its normal, point and depth.
    void sphere_result(int n, const double* normal, const double* point, double depth) {
        integer(n);
        if (n > 0) {
            reals(normal, 3);
            reals(point, 3);
            real(depth);
        }
        end();
    }
};

// Whether _length3(x, y, z) depends on the C library's hypot: its sum of
// squares lies outside the range where the square root is taken, and the
// result is not one that IEEE 754 fixes for hypot (an infinite argument gives
// +inf, a NaN gives NaN, and hypot(a, +-0) is |a|, so at most one nonzero
// component is exact).
bool through_hypot(double x, double y, double z) {
    const double ss = (x * x + y * y) + z * z;
    if (ss > ravo::LENGTH_SQUARED_MIN && ss < ravo::LENGTH_SQUARED_MAX) {
        return false;
    }
    int nonzero = 0;
    for (double c : {x, y, z}) {
        if (std::isinf(c) || std::isnan(c)) {
            return false;
        }
        nonzero += c != 0.0 ? 1 : 0;
    }
    return nonzero >= 2;
}

// Box-to-sphere offset in the box frame, clamped as the sphere-box test does.
bool sphere_box_through_hypot(const double* cs, const double* cb, const double* Rb,
                              const double* hb) {
    const double sx = cs[0] - cb[0];
    const double sy = cs[1] - cb[1];
    const double sz = cs[2] - cb[2];
    const double l[3] = {(Rb[0] * sx + Rb[3] * sy) + Rb[6] * sz,
                         (Rb[1] * sx + Rb[4] * sy) + Rb[7] * sz,
                         (Rb[2] * sx + Rb[5] * sy) + Rb[8] * sz};
    double d[3];
    for (int k = 0; k < 3; ++k) {
        double c = l[k];
        if (c > hb[k]) {
            c = hb[k];
        } else if (c < -hb[k]) {
            c = -hb[k];
        }
        d[k] = l[k] - c;
    }
    return through_hypot(d[0], d[1], d[2]);
}

// ---- _length3 -------------------------------------------------------------

void run_length3(Rng& rng, Writer& w, long cases) {
    for (long i = 0; i < cases; ++i) {
        double v[3];
        switch (i % 4) {
            case 0:  // ordinary lengths
                random_vec(rng, v, -10.0, 10.0);
                break;
            case 1:  // every exponent, near both ends of the range
                for (double& c : v) {
                    c = any_magnitude(rng);
                }
                break;
            case 2:  // one ordinary vector scaled towards the ends
                random_vec(rng, v, -1.0, 1.0);
                scale_all(v, 3, kScales[rng.below(kScaleCount)]);
                break;
            default:
                random_vec(rng, v, -1.0, 1.0);
                inject_specials(rng, v, 3);
                break;
        }
        w.input(v, 3);
        w.begin("l", i, through_hypot(v[0], v[1], v[2]));
        w.real(ravo::_length3(v[0], v[1], v[2]));
        w.end();
    }
}

// ---- _sphere_sphere -------------------------------------------------------

void run_sphere_sphere(Rng& rng, Writer& w, long cases) {
    for (long i = 0; i < cases; ++i) {
        // ca (3), ra, cb (3), rb
        double in[8];
        double* ca = in;
        double* cb = in + 4;
        random_vec(rng, ca, -5.0, 5.0);
        in[3] = rng.uni(0.0, 2.0);
        in[7] = rng.uni(0.0, 2.0);
        switch (i % 6) {
            case 0:  // random, about half overlapping
                for (int k = 0; k < 3; ++k) {
                    cb[k] = ca[k] + rng.uni(-3.0, 3.0);
                }
                break;
            case 1: {  // touching along an axis: distance exactly ra + rb
                in[3] = static_cast<double>(rng.below(8)) * 0.25;
                in[7] = static_cast<double>(rng.below(8)) * 0.25;
                for (int k = 0; k < 3; ++k) {
                    ca[k] = static_cast<double>(rng.below(16) - 8);
                    cb[k] = ca[k];
                }
                const int axis = rng.below(3);
                cb[axis] += (rng.coin() ? 1.0 : -1.0) * (in[3] + in[7]);
                break;
            }
            case 2:  // centres within the direction threshold, or equal
                for (int k = 0; k < 3; ++k) {
                    cb[k] = ca[k] + (rng.coin() ? 0.0 : rng.uni(-1e-9, 1e-9));
                }
                break;
            case 3: {  // huge and tiny: scaled copies of a random pair
                for (int k = 0; k < 3; ++k) {
                    cb[k] = ca[k] + rng.uni(-3.0, 3.0);
                }
                scale_all(in, 8, kScales[rng.below(kScaleCount)]);
                break;
            }
            default:  // special values anywhere
                for (int k = 0; k < 3; ++k) {
                    cb[k] = ca[k] + rng.uni(-3.0, 3.0);
                }
                inject_specials(rng, in, 8);
                break;
        }
        double normal[3], point[3], depth = 0.0;
        const int n = ravo::_sphere_sphere(ca, in[3], cb, in[7], normal, point, &depth);
        w.input(in, 8);
        w.begin("ss", i,
                through_hypot(cb[0] - ca[0], cb[1] - ca[1], cb[2] - ca[2]));
        w.sphere_result(n, normal, point, depth);
    }
}

// ---- boxes ----------------------------------------------------------------

// A box pose: centre (3), rotation (9), half-extents (3).
struct Box {
    double v[15];
    double* c() { return v; }
    double* R() { return v + 3; }
    double* h() { return v + 12; }
};

void random_box(Rng& rng, Box& b, double spread) {
    random_vec(rng, b.c(), -spread, spread);
    rotation(rng, b.R());
    random_vec(rng, b.h(), 0.1, 1.5);
}

// ---- _sphere_box ----------------------------------------------------------

void run_sphere_box(Rng& rng, Writer& w, long cases) {
    for (long i = 0; i < cases; ++i) {
        double in[4];  // sphere centre (3), radius
        double* cs = in;
        Box box;
        random_box(rng, box, 3.0);
        in[3] = rng.uni(0.0, 1.5);
        // A point in the box frame, then into the world.
        double local[3];
        switch (i % 6) {
            case 0:  // anywhere around the box
                random_vec(rng, local, -3.0, 3.0);
                break;
            case 1:  // inside, ties between faces included
                for (int k = 0; k < 3; ++k) {
                    local[k] = rng.coin() ? 0.0 : rng.uni(-box.h()[k], box.h()[k]);
                }
                break;
            case 2: {  // exactly on a face, edge or corner, exact radii
                signed_permutation(rng, box.R());
                for (int k = 0; k < 3; ++k) {
                    box.c()[k] = static_cast<double>(rng.below(8) - 4);
                    box.h()[k] = static_cast<double>(1 + rng.below(4)) * 0.5;
                    const int where = rng.below(3);
                    local[k] = where == 0 ? 0.0 : (where == 1 ? box.h()[k] : -box.h()[k]);
                }
                const int axis = rng.below(3);
                in[3] = static_cast<double>(rng.below(4)) * 0.25;
                local[axis] += (local[axis] < 0.0 ? -1.0 : 1.0) * in[3] * (rng.coin() ? 1.0 : 0.0);
                break;
            }
            case 3:  // a flat or degenerate box, the centre near it
                box.h()[rng.below(3)] = 0.0;
                if (rng.coin()) {
                    box.h()[rng.below(3)] = 0.0;
                }
                random_vec(rng, local, -1.0, 1.0);
                break;
            case 4:
                random_vec(rng, local, -3.0, 3.0);
                break;
            default:
                random_vec(rng, local, -3.0, 3.0);
                break;
        }
        const double* R = box.R();
        for (int r = 0; r < 3; ++r) {
            cs[r] = ((box.c()[r] + R[3 * r] * local[0]) + R[3 * r + 1] * local[1]) +
                    R[3 * r + 2] * local[2];
        }
        if (i % 6 == 4) {  // huge and tiny
            scale_all(in, 4, kScales[rng.below(kScaleCount)]);
            scale_all(box.c(), 3, kScales[rng.below(kScaleCount)]);
            scale_all(box.h(), 3, kScales[rng.below(kScaleCount)]);
        } else if (i % 6 == 5) {
            if (rng.coin()) {
                inject_specials(rng, in, 4);
            } else {
                inject_specials(rng, box.v, 15);
            }
        }
        double normal[3], point[3], depth = 0.0;
        const int n = ravo::_sphere_box(cs, in[3], box.c(), box.R(), box.h(), normal, point,
                                        &depth);
        w.input(in, 4);
        w.input(box.v, 15);
        w.begin("sb", i, sphere_box_through_hypot(cs, box.c(), box.R(), box.h()));
        w.sphere_result(n, normal, point, depth);
    }
}

// ---- _box_box -------------------------------------------------------------

void run_box_box(Rng& rng, Writer& w, long cases) {
    for (long i = 0; i < cases; ++i) {
        Box pair[2];
        Box& a = pair[0];
        Box& b = pair[1];
        random_box(rng, a, 2.0);
        random_box(rng, b, 2.0);
        switch (i % 8) {
            case 0:  // random poses, about half overlapping
                break;
            case 1:
            case 2: {  // B resting on a face of A, turned about that face's normal
                identity(a.R());
                random_vec(rng, a.c(), -1.0, 1.0);
                const int axis = rng.below(3);
                const double side = rng.coin() ? 1.0 : -1.0;
                // Turned about z, then the axes renamed so z becomes `axis`.
                double T[9];
                rotation(rng, T, rng.coin() ? 0.05 : 1.0, true);
                const int map[3] = {(axis + 1) % 3, (axis + 2) % 3, axis};
                for (int r = 0; r < 3; ++r) {
                    for (int c = 0; c < 3; ++c) {
                        b.R()[3 * map[r] + map[c]] = T[3 * r + c];
                    }
                }
                for (int k = 0; k < 3; ++k) {
                    b.c()[k] = a.c()[k] + rng.uni(-0.5, 0.5) * a.h()[k];
                }
                b.c()[axis] = a.c()[axis] +
                              side * (a.h()[axis] + b.h()[axis] - rng.uni(-0.02, 0.1));
                break;
            }
            case 3: {  // edge against edge: both turned off the axes, on a diagonal
                rotation(rng, a.R(), 0.2);
                double dir[3] = {rng.uni(0.5, 1.0), rng.uni(0.5, 1.0), rng.uni(-0.3, 0.3)};
                const double len = std::sqrt((dir[0] * dir[0] + dir[1] * dir[1]) + dir[2] * dir[2]);
                const double reach = std::sqrt((a.h()[0] * a.h()[0] + a.h()[1] * a.h()[1]) +
                                               a.h()[2] * a.h()[2]) +
                                     std::sqrt((b.h()[0] * b.h()[0] + b.h()[1] * b.h()[1]) +
                                               b.h()[2] * b.h()[2]);
                const double dist = reach * rng.uni(0.6, 1.0);
                for (int k = 0; k < 3; ++k) {
                    b.c()[k] = a.c()[k] + dir[k] / len * dist;
                }
                break;
            }
            case 4: {  // exactly touching or coincident, axis-aligned, exact values
                signed_permutation(rng, a.R());
                signed_permutation(rng, b.R());
                for (int k = 0; k < 3; ++k) {
                    a.c()[k] = static_cast<double>(rng.below(8) - 4) * 0.5;
                    a.h()[k] = static_cast<double>(1 + rng.below(4)) * 0.25;
                    b.h()[k] = static_cast<double>(1 + rng.below(4)) * 0.25;
                    b.c()[k] = a.c()[k];
                }
                if (rng.below(4) != 0) {
                    const int axis = rng.below(3);
                    // Half-extents along world `axis`: the permutations map it.
                    double ha = 0.0, hb = 0.0;
                    for (int j = 0; j < 3; ++j) {
                        ha += a.h()[j] * (a.R()[3 * axis + j] != 0.0 ? 1.0 : 0.0);
                        hb += b.h()[j] * (b.R()[3 * axis + j] != 0.0 ? 1.0 : 0.0);
                    }
                    b.c()[axis] += (rng.coin() ? 1.0 : -1.0) * (ha + hb);
                }
                break;
            }
            case 5:  // degenerate: flat, a line or a point
                a.h()[rng.below(3)] = 0.0;
                b.h()[rng.below(3)] = 0.0;
                if (rng.coin()) {
                    b.h()[rng.below(3)] = 0.0;
                    b.h()[rng.below(3)] = 0.0;
                }
                break;
            case 6: {  // huge and tiny
                const double s = kScales[rng.below(kScaleCount)];
                scale_all(a.c(), 3, s);
                scale_all(a.h(), 3, s);
                scale_all(b.c(), 3, s);
                scale_all(b.h(), 3, s);
                break;
            }
            default:
                inject_specials(rng, pair[rng.below(2)].v, 15);
                if (rng.coin()) {
                    inject_specials(rng, pair[rng.below(2)].v, 15);
                }
                break;
        }
        double normal[3] = {0.0, 0.0, 0.0};
        double pts[12], depths[4];
        const int n = ravo::_box_box({a.c(), a.R(), a.h()}, {b.c(), b.R(), b.h()},
                                     {normal, pts, depths});
        w.input(pair[0].v, 15);
        w.input(pair[1].v, 15);
        w.begin("bb", i, false);
        w.integer(n);
        w.reals(normal, 3);
        for (int k = 0; k < n && k < 4; ++k) {
            w.reals(pts + 3 * k, 3);
            w.real(depths[k]);
        }
        w.end();
    }
}

// ---- _capsule_triangles ---------------------------------------------------

// Triangles per call: more than the batch loop reads ahead.
constexpr int kBatch = 40;

void run_capsule(Rng& rng, Writer& w, long cases) {
    double verts[kBatch * 9];
    unsigned char hit[kBatch];
    double points[kBatch * 3], normals[kBatch * 3], depths[kBatch];
    long index = 0;
    for (long call = 0; index < cases; ++call) {
        double cap[7];  // c0 (3), c1 (3), radius
        random_vec(rng, cap, -1.0, 1.0);
        random_vec(rng, cap + 3, -1.0, 1.0);
        cap[6] = rng.uni(0.05, 1.0);
        const int family = static_cast<int>(call % 7);
        if (family == 1) {  // standing on the plane z = 0
            cap[2] = rng.uni(-0.2, 1.0) * cap[6];
            cap[3] = cap[0] + rng.uni(-0.3, 0.3);
            cap[4] = cap[1] + rng.uni(-0.3, 0.3);
            cap[5] = cap[2] + rng.uni(0.5, 2.0);
        } else if (family == 2) {  // lying flat at one height, or a point
            cap[2] = rng.uni(0.0, 1.2) * cap[6];
            cap[5] = cap[2];
            if (rng.coin()) {
                cap[3] = cap[0];
                cap[4] = cap[1];
            }
        } else if (family == 3) {  // an end exactly at the radius, or in the plane
            cap[6] = static_cast<double>(1 + rng.below(4)) * 0.25;
            cap[0] = static_cast<double>(rng.below(4)) * 0.125;
            cap[1] = static_cast<double>(rng.below(4)) * 0.125;
            cap[2] = rng.coin() ? cap[6] : 0.0;
            cap[3] = cap[0];
            cap[4] = cap[1];
            cap[5] = cap[2] + 1.0;
        }
        for (int t = 0; t < kBatch; ++t) {
            double* v = verts + 9 * t;
            for (int k = 0; k < 9; ++k) {
                v[k] = rng.uni(-1.5, 1.5);
            }
            const int shape = rng.below(6);
            if (family >= 1 && family <= 3 && shape < 4) {
                // in the plane z = 0, either winding, often large
                const double s = shape < 2 ? 4.0 : 1.0;
                for (int k = 0; k < 9; ++k) {
                    v[k] = (k % 3 == 2) ? 0.0 : v[k] * s;
                }
                if (family == 3) {  // exact corners
                    const double a = static_cast<double>(rng.below(3) + 1);
                    const double tri[9] = {-a, -a, 0.0, a, -a, 0.0, 0.0, a, 0.0};
                    for (int k = 0; k < 9; ++k) {
                        v[k] = tri[k];
                    }
                    if (rng.coin()) {
                        std::swap(v[3], v[6]);
                        std::swap(v[4], v[7]);
                    }
                }
            } else if (shape == 4 && rng.coin()) {  // collinear or coincident vertices
                const double f = rng.coin() ? 0.0 : rng.uni(-1.0, 2.0);
                for (int k = 0; k < 3; ++k) {
                    v[6 + k] = v[k] + f * (v[3 + k] - v[k]);
                }
            } else if (shape == 4) {  // a needle: one edge too short for a direction
                for (int k = 0; k < 3; ++k) {
                    v[3 + k] = v[k] + rng.uni(-1e-5, 1e-5);
                }
            } else if (shape == 5 && family == 0) {  // an edge across the axis
                for (int k = 0; k < 3; ++k) {
                    const double mid = cap[k] + 0.5 * (cap[3 + k] - cap[k]);
                    v[k] = mid + rng.uni(-1.0, 1.0);
                    v[3 + k] = mid + (mid - v[k]);
                }
            }
        }
        if (family == 4 || family == 5) {  // huge and tiny
            const double s = kScales[rng.below(kScaleCount)];
            scale_all(cap, 7, s);
            scale_all(verts, kBatch * 9, s);
        } else if (family == 6) {
            inject_specials(rng, cap, 7);
            for (int t = 0; t < kBatch; t += 3) {
                inject_specials(rng, verts + 9 * t, 9);
            }
        }
        for (int t = 0; t < kBatch; ++t) {
            hit[t] = 2;
        }
        ravo::_capsule_triangles({cap, cap + 3, cap[6]}, verts, kBatch,
                                 {hit, points, 3, normals, 3, depths});
        w.input(cap, 7);
        w.input(verts, kBatch * 9);
        for (int t = 0; t < kBatch && index < cases; ++t, ++index) {
            w.begin("ct", index, false);
            w.integer(hit[t]);
            if (hit[t] == 1) {
                w.reals(points + 3 * t, 3);
                w.reals(normals + 3 * t, 3);
                w.real(depths[t]);
            }
            w.end();
        }
    }
}

// ---- capsule pairs -----------------------------------------------------------
// Capsules against spheres, capsules and boxes: random poses, parallel and
// lying ones built exactly, zero-length axes, specials and huge or tiny
// scales. A case counts as one through hypot when any input is huge or tiny
// enough that some sum of squares leaves the plain square root's range.

bool extreme_inputs(const double* v, int n) {
    for (int k = 0; k < n; ++k) {
        const double a = std::fabs(v[k]);
        if (std::isfinite(a) && a != 0.0 && (a > 1e100 || a < 1e-100)) {
            return true;
        }
    }
    return false;
}

// A manifold's count, then with contacts its normal, points and depths.
void manifold_tokens(Writer& w, int n, const ravo::Manifold& m) {
    w.integer(n);
    if (n > 0) {
        w.reals(m.normal, 3);
        w.reals(m.points, 3 * n);
        w.reals(m.depths, n);
    }
}

void pair_result(Writer& w, int n, const ravo::Manifold& m) {
    manifold_tokens(w, n, m);
    w.end();
}

// A capsule: p0 (3), p1 (3), radius; parallel to `along` when given.
void random_capsule(Rng& rng, double* c, long i, const double* along) {
    random_vec(rng, c, -2.0, 2.0);
    if (along != nullptr && i % 3 == 0) {
        const double s = static_cast<double>(rng.below(5) - 2) * 0.5;
        for (int k = 0; k < 3; ++k) {
            c[3 + k] = c[k] + s * along[k];
        }
    } else if (i % 7 == 1) {
        for (int k = 0; k < 3; ++k) {
            c[3 + k] = c[k];
        }
    } else {
        random_vec(rng, c + 3, -2.0, 2.0);
    }
    c[6] = rng.uni(0.0, 1.2);
}

void run_capsule_pairs(Rng& rng, Writer& w, long cases) {
    for (long i = 0; i < cases; ++i) {  // capsule against sphere
        double in[11];  // capsule (7), sphere centre (3), radius
        random_capsule(rng, in, i, nullptr);
        random_vec(rng, in + 7, -2.0, 2.0);
        in[10] = rng.uni(0.0, 1.2);
        if (i % 6 == 4) {
            scale_all(in, 11, kScales[rng.below(kScaleCount)]);
        } else if (i % 6 == 5) {
            inject_specials(rng, in, 11);
        }
        ravo::Manifold m;
        const int n = ravo::_capsule_sphere({in, in + 3, in[6]}, {in + 7, in[10]}, &m);
        w.input(in, 11);
        w.begin("cs", i, extreme_inputs(in, 11));
        pair_result(w, n, m);
    }
    for (long i = 0; i < cases; ++i) {  // capsule against capsule
        double in[14];
        random_capsule(rng, in, i + 1, nullptr);
        const double d[3] = {in[3] - in[0], in[4] - in[1], in[5] - in[2]};
        random_capsule(rng, in + 7, i, d);
        if (i % 6 == 4) {
            scale_all(in, 14, kScales[rng.below(kScaleCount)]);
        } else if (i % 6 == 5) {
            inject_specials(rng, in, 14);
        }
        ravo::Manifold m;
        const int n = ravo::_capsule_capsule({in, in + 3, in[6]}, {in + 7, in + 10, in[13]}, &m);
        w.input(in, 14);
        w.begin("cc", i, extreme_inputs(in, 14));
        pair_result(w, n, m);
    }
    for (long i = 0; i < cases; ++i) {  // capsule against box
        double in[7];
        Box box;
        random_box(rng, box, 2.0);
        double l0[3];
        double l1[3];
        random_vec(rng, l0, -2.5, 2.5);
        random_vec(rng, l1, -2.5, 2.5);
        in[6] = rng.uni(0.0, 1.0);
        if (i % 4 == 1) {  // lying on a face, exactly or by a hair
            const int axis = rng.below(3);
            const double sg = rng.coin() ? 1.0 : -1.0;
            l0[axis] = sg * (box.h()[axis] + in[6] * rng.uni(0.5, 1.0));
            l1[axis] = l0[axis] + (rng.coin() ? 0.0 : rng.uni(-1e-7, 1e-7));
        } else if (i % 4 == 2) {  // an axis permutation: exact frames and ties
            signed_permutation(rng, box.R());
        }
        if (i % 9 == 3) {
            l1[0] = l0[0];
            l1[1] = l0[1];
            l1[2] = l0[2];
        }
        const double* R = box.R();
        for (int r = 0; r < 3; ++r) {
            in[r] = ((box.c()[r] + R[3 * r] * l0[0]) + R[3 * r + 1] * l0[1]) + R[3 * r + 2] * l0[2];
            in[3 + r] =
                ((box.c()[r] + R[3 * r] * l1[0]) + R[3 * r + 1] * l1[1]) + R[3 * r + 2] * l1[2];
        }
        if (i % 6 == 4) {
            const double s = kScales[rng.below(kScaleCount)];
            scale_all(in, 7, s);
            scale_all(box.c(), 3, s);
            scale_all(box.h(), 3, s);
        } else if (i % 6 == 5) {
            if (rng.coin()) {
                inject_specials(rng, in, 7);
            } else {
                inject_specials(rng, box.v, 15);
            }
        }
        ravo::Manifold m;
        const int n = ravo::_capsule_box({in, in + 3, in[6]}, {box.c(), box.R(), box.h()}, &m);
        w.input(in, 7);
        w.input(box.v, 15);
        w.begin("cb", i, extreme_inputs(in, 7) || extreme_inputs(box.v, 15));
        pair_result(w, n, m);
    }
}

// ---- spheres and boxes against a triangle -----------------------------------
// Random triangles (slivers, grid-exact ones and the three vertices of a
// face), spheres and boxes around them, boxes resting on the triangle's
// plane, specials and huge or tiny scales. Each case gives the plain form,
// the face-normal form and the internal-edge form under a random edge mask.

// A triangle (9 doubles): random, a sliver (the third vertex a hair off the
// first edge's line), or on a grid of quarters (exact coordinates, ties).
void random_triangle(Rng& rng, double* t, long i) {
    if (i % 5 == 3) {
        for (int k = 0; k < 9; ++k) {
            t[k] = static_cast<double>(rng.below(9) - 4) * 0.25;
        }
        return;
    }
    random_vec(rng, t, -1.0, 1.0);
    random_vec(rng, t + 3, -1.0, 1.0);
    if (i % 5 == 4) {
        const double u = rng.uni(-0.5, 1.5);
        const double off[] = {0.0, 1e-14, 1e-11, 1e-9, 1e-6};
        const double e = off[rng.below(5)];
        for (int k = 0; k < 3; ++k) {
            t[6 + k] = t[k] + u * (t[3 + k] - t[k]) + (k == 0 ? e : 0.0);
        }
        return;
    }
    random_vec(rng, t + 6, -1.0, 1.0);
}

bool shape_inputs_extreme(const double* a, int na, const double* t) {
    return extreme_inputs(a, na) || extreme_inputs(t, 9);
}

void run_shape_triangle(Rng& rng, Writer& w, long cases) {
    for (long i = 0; i < cases; ++i) {  // sphere against triangle
        double in[4];  // centre (3), radius
        double t[9];
        random_triangle(rng, t, i);
        random_vec(rng, in, -1.5, 1.5);
        in[3] = rng.uni(0.0, 1.5);
        if (i % 7 == 2) {  // the centre over the face, within a radius
            const double a = rng.unit();
            const double b = rng.unit() * (1.0 - a);
            for (int k = 0; k < 3; ++k) {
                in[k] = (t[k] + a * (t[3 + k] - t[k])) + b * (t[6 + k] - t[k]);
            }
            in[2] = in[2] + rng.uni(-0.5, 0.5);
        }
        if (i % 6 == 4) {
            const double sc = kScales[rng.below(kScaleCount)];
            scale_all(in, 4, sc);
            scale_all(t, 9, sc);
        } else if (i % 6 == 5) {
            if (rng.coin()) {
                inject_specials(rng, in, 4);
            } else {
                inject_specials(rng, t, 9);
            }
        }
        const unsigned mask = static_cast<unsigned>(rng.below(8));
        w.input(in, 4);
        w.input(t, 9);
        w.begin("st", i, shape_inputs_extreme(in, 4, t));
        const ravo::Sphere sph{in, in[3]};
        for (int form = 0; form < 3; ++form) {
            double normal[3] = {0.0, 0.0, 0.0};
            double point[3] = {0.0, 0.0, 0.0};
            double depth = 0.0;
            const int n =
                form == 0 ? ravo::_sphere_triangle(sph, t, t + 3, t + 6, normal, point, &depth)
                : form == 1
                    ? ravo::_sphere_triangle_face(sph, t, t + 3, t + 6, normal, point, &depth)
                    : ravo::_sphere_triangle_edges(sph, t, t + 3, t + 6, mask, normal, point,
                                                   &depth);
            w.integer(n);
            if (n > 0) {
                w.reals(normal, 3);
                w.reals(point, 3);
                w.real(depth);
            }
        }
        w.end();
    }
    for (long i = 0; i < cases; ++i) {  // box against triangle
        Box box;
        random_box(rng, box, 1.0);
        double t[9];
        random_triangle(rng, t, i);
        if (i % 4 == 1) {  // resting on the triangle's plane: a face of the box down
            signed_permutation(rng, box.R());
            for (int k = 0; k < 3; ++k) {
                t[3 * k + 2] = 0.0;
            }
            box.c()[2] = box.h()[rng.below(3)] - rng.uni(0.0, 0.05);
        } else if (i % 4 == 2) {  // turned about z only over a flat triangle
            rotation(rng, box.R(), 1.0, true);
        }
        if (i % 6 == 4) {
            const double sc = kScales[rng.below(kScaleCount)];
            scale_all(box.c(), 3, sc);
            scale_all(box.h(), 3, sc);
            scale_all(t, 9, sc);
        } else if (i % 6 == 5) {
            if (rng.coin()) {
                inject_specials(rng, box.v, 15);
            } else {
                inject_specials(rng, t, 9);
            }
        }
        const unsigned mask = static_cast<unsigned>(rng.below(8));
        w.input(box.v, 15);
        w.input(t, 9);
        w.begin("bt", i, shape_inputs_extreme(box.v, 15, t));
        const ravo::Box b{box.c(), box.R(), box.h()};
        for (int form = 0; form < 3; ++form) {
            ravo::Manifold m;
            const int n = form == 0   ? ravo::_box_triangle(b, t, t + 3, t + 6, &m)
                          : form == 1 ? ravo::_box_triangle_face(b, t, t + 3, t + 6, &m)
                                      : ravo::_box_triangle_edges(b, t, t + 3, t + 6, mask, &m);
            manifold_tokens(w, n, m);
        }
        w.end();
    }
}

}  // namespace

int main(int argc, char** argv) {
    long cases = 20000;
    if (argc > 1) {
        cases = std::strtol(argv[1], nullptr, 10);
        if (cases <= 0) {
            std::fprintf(stderr, "crossbits_driver: CASES must be a positive integer\n");
            return 2;
        }
    }
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    Writer w;
    Rng rng{0x5EED0F0B175ull};
    // Results first, the digest of the inputs after: the digest is known only
    // at the end, and the comparison reads it from the last line.
    run_length3(rng, w, cases);
    run_sphere_sphere(rng, w, cases);
    run_sphere_box(rng, w, cases);
    run_box_box(rng, w, cases);
    run_capsule(rng, w, cases);
    run_capsule_pairs(rng, w, cases);
    run_shape_triangle(rng, w, cases);
    char tail[64];
    std::snprintf(tail, sizeof tail, "inputs %016llx\n",
                  static_cast<unsigned long long>(w.hash));
    std::fputs(tail, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
