// ravo_physics._frame_native: a whole frame in native code. Bounding boxes
// from poses, the broad phase (which pairs of bounding boxes overlap), the
// narrow phase writing only the touching pairs, packed, and one call that
// does all three for a scene.
//
// As in _batch_native, every entry checks its arguments under the interpreter
// lock, then releases it for the loops. The contact geometry is that of
// geometry.hpp; the bounding boxes and the tree are src/native/broad.
#include "boundary.hpp"
#include "box_lanes.hpp"
#include "box_lanes_switch.hpp"
#include "broad.hpp"
#include "geometry.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

namespace bd = ravo::boundary;
namespace br = ravo::broad;

constexpr Py_ssize_t kIndexMax = 0x7fffffff;  // bodies are named by int32 indices

// ---- argument views --------------------------------------------------------------

using bd::view_input;  // float64 of exact shape (boundary.hpp)
using bd::view_output;

bool same_rows(std::initializer_list<const bd::Array*> arrays, Py_ssize_t* m) {
    const bd::Array* first = *arrays.begin();
    for (const bd::Array* a : arrays) {
        if (a->extent(0) != first->extent(0)) {
            PyErr_Format(PyExc_ValueError,
                         "%s() arguments '%s' and '%s' must have the same number of rows, "
                         "got %zd and %zd",
                         a->fname(), first->arg(), a->arg(), first->extent(0), a->extent(0));
            return false;
        }
    }
    *m = first->extent(0);
    return true;
}

bool few_enough(const char* fname, const char* what, Py_ssize_t n) {
    if (n <= kIndexMax) {
        return true;
    }
    PyErr_Format(PyExc_ValueError, "%s() takes at most %zd %s (int32 indices), got %zd",
                 fname, kIndexMax, what, n);
    return false;
}

// `margin=`: a finite float >= 0, 0.0 when absent.
bool to_margin(PyObject* obj, const char* fname, double* out) {
    *out = 0.0;
    if (obj == nullptr) {
        return true;
    }
    if (!bd::to_double(obj, out)) {
        bd::note_error("%s() argument 'margin' must be a float", fname);
        return false;
    }
    if (!(*out >= 0.0 && *out <= 1.7976931348623157e308)) {
        PyErr_Format(PyExc_ValueError, "%s() argument 'margin' must be finite and >= 0, got %R",
                     fname, obj);
        return false;
    }
    return true;
}

// Bounds must be finite with lo <= hi: the tree cannot order NaN, and an
// infinite bound would overlap everything on its axis.
bool bounds_ok(const char* fname, const char* what, const double* lo, const double* hi,
               Py_ssize_t n) {
    const std::ptrdiff_t bad = br::first_bad_box(lo, hi, n);
    if (bad < 0) {
        return true;
    }
    PyObject* box = Py_BuildValue("((ddd)(ddd))", lo[3 * bad], lo[3 * bad + 1], lo[3 * bad + 2],
                                  hi[3 * bad], hi[3 * bad + 1], hi[3 * bad + 2]);
    if (box == nullptr) {
        return false;
    }
    PyErr_Format(PyExc_ValueError,
                 "%s() %s row %zd is not a finite box with lo <= hi: (lo, hi) = %R", fname,
                 what, static_cast<Py_ssize_t>(bad), box);
    Py_DECREF(box);
    return false;
}

// ---- work split --------------------------------------------------------------------

// Where a block of the pool's loop put its results: the block's first item,
// the slot whose buffer holds them, from which entry there, how many.
struct Block {
    Py_ssize_t begin = 0;
    Py_ssize_t slot = 0;
    Py_ssize_t first = 0;
    Py_ssize_t count = 0;
};

// One output buffer per running block, for loops that append a variable
// number of results per item. parallel_for (the pool's blocks, its counter)
// runs at most `threads` blocks of a call at once, so `threads` slots always
// leave one free for a block that starts: the block claims it by
// compare-and-swap, appends to the slot's buffer, records itself in the
// slot's list and frees the slot. Sorted by `begin`, the blocks give the
// results in item order, whatever the threads or their timing.
class Slots {
  public:
    // Slots for one call on `threads` threads; the lists start empty.
    void reset(int threads) {
        const std::size_t m = static_cast<std::size_t>(threads < 1 ? 1 : threads);
        if (m > capacity_) {
            busy_.reset(new std::atomic<bool>[m]());
            capacity_ = m;
        }
        size_ = m;
        for (std::size_t k = 0; k < m; ++k) {
            busy_[k].store(false, std::memory_order_relaxed);
        }
        if (blocks_.size() < m) {
            blocks_.resize(m);
        }
        for (std::vector<Block>& b : blocks_) {
            b.clear();
        }
    }

    std::size_t size() const { return size_; }

    // Runs body(slot, begin, end, block) for every block of [0, n), the
    // block's `first` and `count` set by body; returns the blocks in order.
    template <typename Body>
    const std::vector<Block>& run(Py_ssize_t n, int threads, Py_ssize_t grain, Body body) {
        reset(threads);
        bd::parallel_for(n, threads, grain, [&](Py_ssize_t begin, Py_ssize_t end) {
            const std::size_t slot = claim();
            Block b;
            b.begin = begin;
            b.slot = static_cast<Py_ssize_t>(slot);
            body(slot, begin, end, &b);
            blocks_[slot].push_back(b);
            busy_[slot].store(false, std::memory_order_release);
        });
        order_.clear();
        for (std::size_t k = 0; k < size_; ++k) {
            order_.insert(order_.end(), blocks_[k].begin(), blocks_[k].end());
        }
        std::sort(order_.begin(), order_.end(),
                  [](const Block& a, const Block& b) { return a.begin < b.begin; });
        return order_;
    }

  private:
    std::size_t claim() {
        for (;;) {
            for (std::size_t k = 0; k < size_; ++k) {
                bool expected = false;
                if (!busy_[k].load(std::memory_order_relaxed) &&
                    busy_[k].compare_exchange_strong(expected, true, std::memory_order_acquire,
                                                     std::memory_order_relaxed)) {
                    return k;
                }
            }
        }
    }

    std::unique_ptr<std::atomic<bool>[]> busy_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    std::vector<std::vector<Block>> blocks_;  // per slot: the blocks it held
    std::vector<Block> order_;
};

// ---- packed contacts ---------------------------------------------------------------

// Rows of the packed outputs: out_pairs (C, 2) int32, counts (C,) int32,
// normals (C, 3), points (C, P), depths (C, D) with P = 12, D = 4 for boxes
// and P = 3, D = 1 for the sphere functions.
struct Packed {
    std::int32_t* pairs = nullptr;
    std::int32_t* counts = nullptr;
    double* normals = nullptr;
    double* points = nullptr;
    double* depths = nullptr;
    Py_ssize_t capacity = 0;
};

// One worker's touching pairs, appended row by row. The buffers are kept
// between calls of different kinds (boxes: 12 point and 4 depth columns,
// spheres: 3 and 1), so `clear` works out how many rows of this call's width
// they hold, and the sink grows them by that count, not by the size of one.
struct Rows {
    std::vector<std::int32_t> pairs, counts;
    std::vector<double> normals, points, depths;
    Py_ssize_t n = 0;
    std::size_t room = 0;  // rows of the current width that every buffer holds

    template <int P, int D>
    void clear() {
        n = 0;
        room = std::min({pairs.size() / 2, counts.size(), normals.size() / 3,
                         points.size() / P, depths.size() / D});
    }

    template <int P, int D>
    void grow() {
        room = 2 * room + 64;
        pairs.resize(2 * room);
        counts.resize(room);
        normals.resize(3 * room);
        points.resize(P * room);
        depths.resize(D * room);
    }
};

// Writes straight into the caller's rows, in order; rows past the capacity
// are computed into a scratch row and only counted.
template <int P, int D>
struct DirectSink {
    Packed out;
    Py_ssize_t n = 0;
    double scratch_n[3];
    double scratch_p[P];
    double scratch_d[D];

    template <typename One>
    void add(std::int32_t i, std::int32_t j, const One& one) {
        const bool room = n < out.capacity;
        double* nn = room ? out.normals + 3 * n : scratch_n;
        double* pp = room ? out.points + P * n : scratch_p;
        double* dd = room ? out.depths + D * n : scratch_d;
        const int c = one(i, j, nn, pp, dd);
        if (c > 0) {
            if (room) {
                out.pairs[2 * n] = i;
                out.pairs[2 * n + 1] = j;
                out.counts[n] = c;
            }
            ++n;
        }
    }
};

// Appends to a worker's Rows.
template <int P, int D>
struct BufferSink {
    Rows* rows;

    template <typename One>
    void add(std::int32_t i, std::int32_t j, const One& one) {
        Rows& r = *rows;
        const std::size_t k = static_cast<std::size_t>(r.n);
        if (r.room <= k) {
            r.grow<P, D>();
        }
        const int c = one(i, j, r.normals.data() + 3 * k, r.points.data() + P * k,
                          r.depths.data() + D * k);
        if (c > 0) {
            r.pairs[2 * k] = i;
            r.pairs[2 * k + 1] = j;
            r.counts[k] = c;
            ++r.n;
        }
    }
};

// Copies the chunks' rows into the caller's rows in chunk order, up to the
// capacity; returns the total number of rows.
template <int P, int D>
Py_ssize_t gather(const std::vector<Block>& chunks, const std::vector<Rows>& rows,
                  const Packed& out, int threads) {
    std::vector<Py_ssize_t> offset(chunks.size() + 1, 0);
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        offset[c + 1] = offset[c] + chunks[c].count;
    }
    // Waking the pool costs more than copying a few thousand rows.
    constexpr Py_ssize_t kParallelCopyRows = 16384;
    const int copy_threads = offset.back() >= kParallelCopyRows ? threads : 1;
    bd::parallel_for(static_cast<Py_ssize_t>(chunks.size()), copy_threads, 16,
                     [&](Py_ssize_t begin, Py_ssize_t end) {
                         for (Py_ssize_t c = begin; c < end; ++c) {
                             const Block& ch = chunks[static_cast<std::size_t>(c)];
                             const Rows& r = rows[static_cast<std::size_t>(ch.slot)];
                             const Py_ssize_t at = offset[static_cast<std::size_t>(c)];
                             Py_ssize_t m = ch.count;
                             if (at >= out.capacity) {
                                 continue;
                             }
                             if (at + m > out.capacity) {
                                 m = out.capacity - at;
                             }
                             const std::size_t f = static_cast<std::size_t>(ch.first);
                             const std::size_t z = static_cast<std::size_t>(m);
                             std::memcpy(out.pairs + 2 * at, r.pairs.data() + 2 * f,
                                         2 * z * sizeof(std::int32_t));
                             std::memcpy(out.counts + at, r.counts.data() + f,
                                         z * sizeof(std::int32_t));
                             std::memcpy(out.normals + 3 * at, r.normals.data() + 3 * f,
                                         3 * z * sizeof(double));
                             // Only the slots of the row's own contacts, as a
                             // single thread writes them: the rest keep their
                             // contents.
                             for (std::size_t k = 0; k < z; ++k) {
                                 const std::size_t used = static_cast<std::size_t>(
                                     r.counts[f + k]);
                                 const std::size_t pu = P == 3 ? 3 : 3 * used;
                                 const std::size_t du = D == 1 ? 1 : used;
                                 std::memcpy(out.points + P * (at + static_cast<Py_ssize_t>(k)),
                                             r.points.data() + P * (f + k), pu * sizeof(double));
                                 std::memcpy(out.depths + D * (at + static_cast<Py_ssize_t>(k)),
                                             r.depths.data() + D * (f + k), du * sizeof(double));
                             }
                         }
                     });
    return offset.back();
}

// The packed outputs of a call: five arrays, the capacity their least row count.
struct PackedViews {
    bd::Array pairs, counts, normals, points, depths;

    bool view(PyObject* const* a, const char* fname, bool boxes) {
        if (!view_output(pairs, a[0], fname, "out_pairs", bd::kInt32, {-1, 2}, "(C, 2)") ||
            !view_output(counts, a[1], fname, "counts", bd::kInt32, {-1}, "(C,)") ||
            !view_output(normals, a[2], fname, "normals", bd::kFloat64, {-1, 3}, "(C, 3)")) {
            return false;
        }
        if (boxes) {
            return view_output(points, a[3], fname, "points", bd::kFloat64, {-1, 4, 3},
                          "(C, 4, 3)") &&
                   view_output(depths, a[4], fname, "depths", bd::kFloat64, {-1, 4}, "(C, 4)");
        }
        return view_output(points, a[3], fname, "points", bd::kFloat64, {-1, 3}, "(C, 3)") &&
               view_output(depths, a[4], fname, "depths", bd::kFloat64, {-1}, "(C,)");
    }

    bool disjoint_from(std::initializer_list<const bd::Array*> inputs) const {
        return bd::outputs_disjoint({&pairs, &counts, &normals, &points, &depths}, inputs);
    }

    Packed packed() const {
        Packed p;
        p.pairs = pairs.data<std::int32_t>();
        p.counts = counts.data<std::int32_t>();
        p.normals = normals.data<double>();
        p.points = points.data<double>();
        p.depths = depths.data<double>();
        p.capacity = pairs.extent(0);
        for (const bd::Array* a : {&counts, &normals, &points, &depths}) {
            p.capacity = a->extent(0) < p.capacity ? a->extent(0) : p.capacity;
        }
        return p;
    }
};

// ---- the pair functions ----------------------------------------------------------------

// kPairsPerThread: the fewest pairs worth another thread, whose wake-up costs
// a few hundred microseconds here (a box pair costs about 0.3 us on average
// in a resting pile, a sphere pair a tenth of that).
struct BoxBox {
    static constexpr int P = 12;
    static constexpr int D = 4;
    static constexpr Py_ssize_t kPairsPerThread = 2048;
    const double *ca, *Ra, *ha, *cb, *Rb, *hb;
    int operator()(std::int32_t i, std::int32_t j, double* n, double* p, double* d) const {
        return ravo::box_box_lanes({ca + 3 * i, Ra + 9 * i, ha + 3 * i},
                                   {cb + 3 * j, Rb + 9 * j, hb + 3 * j}, {n, p, d});
    }
    ravo::Box a(std::int32_t i) const { return {ca + 3 * i, Ra + 9 * i, ha + 3 * i}; }
    ravo::Box b(std::int32_t j) const { return {cb + 3 * j, Rb + 9 * j, hb + 3 * j}; }
};

// The pairs [b, e) of a source into a sink, in order. Box pairs, with the
// lanes on, go in blocks: the search of every pair of the block, then the clip of the
// touching ones, each loop's branches meeting the same work pair after
// pair (the same calls and bits as box_box_lanes pair by pair: a separated
// pair writes nothing either way).
template <typename Sink, typename One>
void narrow_range(const bd::PairRows& src, const One& one, Py_ssize_t b, Py_ssize_t e,
                  Sink& sink) {
    for (Py_ssize_t k = b; k < e; ++k) {
        std::int32_t i;
        std::int32_t j;
        if (src.rows(k, &i, &j)) {
            sink.add(i, j, one);
        }
    }
}

template <typename Sink>
void narrow_range(const bd::PairRows& src, const BoxBox& one, Py_ssize_t b, Py_ssize_t e,
                  Sink& sink) {
    if (!ravo::box_lanes_active()) {
        // The scalar routine pair by pair: the blocks only cost it (0.85
        // against 0.88 ms on scene.py's 7,037 pairs at N = 1,000).
        narrow_range<Sink, BoxBox>(src, one, b, e, sink);
        return;
    }
    constexpr int kBlock = 128;
    ravo::BoxSearch found[kBlock];
    std::int32_t fi[kBlock];
    std::int32_t fj[kBlock];
    for (Py_ssize_t k0 = b; k0 < e; k0 += kBlock) {
        const Py_ssize_t k1 = e - k0 < kBlock ? e : k0 + kBlock;
        int c = 0;
        for (Py_ssize_t k = k0; k < k1; ++k) {
            if (src.rows(k, &fi[c], &fj[c])) {
                ++c;
            }
        }
        const int m = ravo::box_box_lanes_search_block({one.ca, one.Ra, one.ha},
                                                       {one.cb, one.Rb, one.hb}, fi, fj, c, found);
        for (int t = 0; t < m; ++t) {
            const ravo::BoxSearch& f = found[t];
            sink.add(fi[t], fj[t],
                     [&](std::int32_t i, std::int32_t j, double* n, double* p, double* d) {
                         return ravo::box_box_lanes_clip(one.a(i), one.b(j), f, {n, p, d});
                     });
        }
    }
}

struct SphereSphere {
    static constexpr int P = 3;
    static constexpr int D = 1;
    static constexpr Py_ssize_t kPairsPerThread = 16384;
    const double *ca, *ra, *cb, *rb;
    int operator()(std::int32_t i, std::int32_t j, double* n, double* p, double* d) const {
        return ravo::_sphere_sphere(ca + 3 * i, ra[i], cb + 3 * j, rb[j], n, p, d);
    }
};

struct SphereBox {
    static constexpr int P = 3;
    static constexpr int D = 1;
    static constexpr Py_ssize_t kPairsPerThread = 16384;
    const double *cs, *rs, *cb, *Rb, *hb;
    int operator()(std::int32_t i, std::int32_t j, double* n, double* p, double* d) const {
        return ravo::_sphere_box(cs + 3 * i, rs[i], cb + 3 * j, Rb + 9 * j, hb + 3 * j, n, p,
                                 d);
    }
};

// ---- the stage clock -------------------------------------------------------------------

// Where a frame's time goes, for the benchmarks: while switched on
// (_stage_clock), frame_boxes, frame_spheres and BroadPhase.pairs record the
// nanoseconds of each stage of their last call (_stage_times). Off, a call
// reads no clock. It never changes a result.
enum Stage { kStageBounds, kStageRefit, kStageSearch, kStageOrder, kStageNarrow, kStages };
std::atomic<bool> g_clock_on{false};
std::atomic<long long> g_stage_ns[kStages];

class StageClock {
  public:
    // A new call: clears the stages it will record, starts the clock.
    void start() {
        on_ = g_clock_on.load(std::memory_order_relaxed);
        if (on_) {
            for (std::atomic<long long>& t : g_stage_ns) {
                t.store(0, std::memory_order_relaxed);
            }
            last_ = std::chrono::steady_clock::now();
        }
    }
    // The time since the last mark (or the start) goes to stage s.
    void mark(Stage s) {
        if (on_) {
            const auto now = std::chrono::steady_clock::now();
            g_stage_ns[s].store(
                std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count(),
                std::memory_order_relaxed);
            last_ = now;
        }
    }

  private:
    bool on_ = false;
    std::chrono::steady_clock::time_point last_;
};

// ---- state kept between frames -----------------------------------------------------

// The packed narrow phase's buffers: one Rows per slot, kept by a
// BroadPhase between frames so that their memory is reused.
struct Work {
    Slots slots;
    std::vector<Rows> rows;
};

// The packed calls' buffers, kept from one call to the next: a call takes
// the spare set (or makes a new one when another call holds it) and gives it
// back when done, so that calls in turn neither allocate nor zero-fill rows.
class SpareWork {
  public:
    SpareWork() : work_(spare().exchange(nullptr, std::memory_order_acquire)) {}
    ~SpareWork() {
        if (work_ != nullptr) {
            delete spare().exchange(work_, std::memory_order_acq_rel);
        }
    }
    SpareWork(const SpareWork&) = delete;
    SpareWork& operator=(const SpareWork&) = delete;

    // The buffers, or a local set when none could be allocated.
    Work& get() {
        if (work_ == nullptr) {
            work_ = new (std::nothrow) Work();
        }
        return work_ != nullptr ? *work_ : local_;
    }

  private:
    static std::atomic<Work*>& spare() {
        static std::atomic<Work*> one{nullptr};
        return one;
    }
    Work* work_;
    Work local_;
};

// A broad phase's trees and the buffers its calls reuse; every buffer only
// grows, so a scene of steady size allocates and zero-fills nothing per frame.
struct State {
    br::Tree tree;         // one set of bodies
    br::Tree other;        // side B of the two-set query
    std::vector<double> lo, hi;
    Slots slots;
    std::vector<br::PairList> lists;        // per slot: the pairs its blocks found
    std::vector<br::Tree::Task> tasks;      // the one-set search, split
    br::PairList pairs;                     // the pairs found, in order
    std::vector<br::PairList> bucket_lists; // per slot and bucket (parallel order)
    std::vector<std::size_t> bucket_start;  // per bucket, its first pair
    std::vector<std::size_t> starts;        // the order's per-body counts
    std::vector<std::int32_t> js;           // the order's second indices
    std::vector<std::uint64_t> moved;       // the one-pass order's pairs, by second index
    std::vector<br::PairSpan> spans;
    Work narrow;  // the narrow phase's, for the frame calls
    StageClock clock;
    long long builds = 0;
    // The tree's kept list of leaf pairs (Tree::near_ready): frames it served
    // since made, and frames to wait before making another. A list that
    // served no frame after its own (bodies that move fast) doubles the wait,
    // up to kNearWaitMost, so that such a scene mostly walks the tree.
    long long near_served = -1;  // -1: no list made yet
    int near_backoff = 0;
    int near_wait = 0;

    // Whether this frame's search takes the kept list, making it anew when
    // it no longer holds and the wait is over.
    bool near_list() {
        if (near_served >= 0 && tree.near_ready()) {
            ++near_served;
            return true;
        }
        if (near_wait > 0) {
            --near_wait;
            return false;
        }
        constexpr int kNearWaitMost = 16;
        near_backoff = near_served == 0 ? std::min(2 * near_backoff + 1, kNearWaitMost) : 0;
        near_wait = near_backoff;
        tree.near_build();
        near_served = 0;
        return true;
    }

    // Runs query(slot, begin, end, list) over the blocks of [0, n), each
    // appending its pairs to its slot's list; returns the blocks in order.
    template <typename Query>
    const std::vector<Block>& find(Py_ssize_t n, int threads, Py_ssize_t grain,
                                   const Query& query) {
        const std::size_t m = static_cast<std::size_t>(threads < 1 ? 1 : threads);
        if (lists.size() < m) {
            lists.resize(m);
        }
        for (br::PairList& v : lists) {
            v.clear();
        }
        return slots.run(n, threads, grain,
                         [&](std::size_t slot, Py_ssize_t b, Py_ssize_t e, Block* block) {
                             br::PairList& v = lists[slot];
                             block->first = static_cast<Py_ssize_t>(v.n);
                             query(slot, b, e, v);
                             block->count = static_cast<Py_ssize_t>(v.n) - block->first;
                         });
    }

    std::size_t found() const {
        std::size_t total = 0;
        for (const br::PairList& v : lists) {
            total += v.n;
        }
        return total;
    }
};

template <typename T>
T* at_least(std::vector<T>& v, std::size_t n) {
    if (v.size() < n) {
        v.resize(n);
    }
    return v.data();
}

// Bodies (two-set query) per chunk of the broad phase.
constexpr Py_ssize_t kBodyGrain = 256;
// Pairs per chunk of the narrow phase's work.
constexpr Py_ssize_t kPairGrain = 256;

// Small work stays on fewer threads: at most one per `per_thread` items.
int worth(int threads, Py_ssize_t items, Py_ssize_t per_thread) {
    const Py_ssize_t most = items / per_thread;
    return most < threads ? static_cast<int>(most < 1 ? 1 : most) : threads;
}

// Leaves of the tree (four bodies each), and bodies of the two-set query,
// worth another thread: two threads searched 1,024 bodies no faster than
// one, 1,500 bodies 1.15x faster.
constexpr Py_ssize_t kLeavesPerThread = 192;
constexpr Py_ssize_t kBodiesPerThread = 512;
// Tasks of the one-set search per thread, handed out by the pool in blocks
// of neighbouring tasks (which share subtrees), many blocks per thread so that
// unequal tasks even out.
constexpr Py_ssize_t kTasksPerThread = 64;
constexpr Py_ssize_t kTaskGrain = 8;
// Leaf pairs of the kept list per block.
constexpr Py_ssize_t kNearGrain = 512;
// Leaves per block of the refit.
constexpr Py_ssize_t kRefitGrain = 256;
// Buckets of the order per thread, and bodies worth another thread in
// ordering the pairs (a scene has a few pairs per body).
constexpr Py_ssize_t kBucketsPerThread = 4;
constexpr Py_ssize_t kOrderBodiesPerThread = 1024;

// The pairs of one set: build or refit the tree, search it (split into tasks
// over the threads), then put the pairs in order of i, then j, into dest
// (rows for all of them), or into st.pairs when dest is null. Returns their
// number.
Py_ssize_t find_self(State& st, const double* lo, const double* hi, Py_ssize_t n,
                     int threads, std::int32_t* dest, Py_ssize_t capacity) {
    // The refit copies the bounds leaf by leaf, on the threads when there
    // are enough leaves.
    const auto refit = [threads](std::ptrdiff_t leaves, const auto& part) {
        bd::parallel_for(static_cast<Py_ssize_t>(leaves),
                         worth(threads, static_cast<Py_ssize_t>(leaves), kLeavesPerThread),
                         kRefitGrain, [&part](Py_ssize_t b, Py_ssize_t e) { part(b, e); });
    };
    // A refitted tree searches the leaf pairs kept from an earlier frame
    // while they hold (or made anew when they do not); a tree just built
    // walks itself.
    const bool built = st.tree.update(lo, hi, n, false, refit);
    if (built) {
        ++st.builds;
    }
    const bool listed = !built && st.near_list();
    st.clock.mark(kStageRefit);
    threads = worth(threads, st.tree.leaves(), kLeavesPerThread);
    if (!listed) {
        st.tree.self_tasks(threads > 1 ? kTasksPerThread * threads : 1, st.tasks);
    }
    // With several threads the order is made in buckets of first indices:
    // each block deals the pairs it found into its slot's lists per bucket
    // (while they are in its cache), then each bucket is ordered on its own.
    const int order_threads =
        threads > 1 ? worth(threads, n, kOrderBodiesPerThread) : 1;
    const bool bucketed = order_threads > 1;
    const int shift = br::bucket_shift(n, kBucketsPerThread * order_threads);
    const std::size_t buckets = n > 0 ? static_cast<std::size_t>(((n - 1) >> shift) + 1) : 1;
    const std::size_t lists = static_cast<std::size_t>(threads);
    if (bucketed) {
        if (st.bucket_lists.size() < lists * buckets) {
            st.bucket_lists.resize(lists * buckets);
        }
        for (br::PairList& v : st.bucket_lists) {
            v.clear();
        }
    }
    st.find(listed ? st.tree.near_size() : static_cast<Py_ssize_t>(st.tasks.size()), threads,
            listed ? kNearGrain : kTaskGrain,
            [&](std::size_t slot, Py_ssize_t b, Py_ssize_t e, br::PairList& out) {
                const std::size_t from = out.n;
                if (!listed) {
                    st.tree.task_pairs(st.tasks.data(), b, e, out);
                } else {
                    st.tree.near_pairs(b, e, out);
                }
                if (bucketed) {
                    br::deal_buckets(out.data() + from, out.n - from, shift,
                                     st.bucket_lists.data() + slot * buckets);
                    out.n = from;
                }
            });
    st.clock.mark(kStageSearch);
    std::size_t total = 0;
    for (const br::PairList& v : bucketed ? st.bucket_lists : st.lists) {
        total += v.n;
    }
    const Py_ssize_t found = static_cast<Py_ssize_t>(total / 2);
    if (dest == nullptr || capacity < found) {
        st.pairs.clear();
        dest = st.pairs.room(total);
        st.pairs.n = total;
    }
    if (!bucketed) {
        st.spans.clear();
        for (const br::PairList& v : st.lists) {
            if (v.n > 0) {
                st.spans.push_back(br::PairSpan{v.data(), v.n});
            }
        }
        br::sort_pairs(st.spans.data(), st.spans.size(), static_cast<std::int32_t>(n),
                       at_least(st.starts, 2 * static_cast<std::size_t>(n) + 2),
                       at_least(st.moved, total / 2 + 1), dest);
        st.clock.mark(kStageOrder);
        return found;
    }
    std::int32_t* js = at_least(st.js, total / 2 + 1);
    // Bucket u's pairs: its list of every slot, in slot order; its place in
    // the output, after the pairs of the buckets before it.
    std::size_t* start = at_least(st.bucket_start, buckets + 1);
    br::PairSpan* spans = at_least(st.spans, lists * buckets);
    std::size_t at = 0;
    for (std::size_t u = 0; u < buckets; ++u) {
        start[u] = at / 2;
        for (std::size_t l = 0; l < lists; ++l) {
            const br::PairList& v = st.bucket_lists[l * buckets + u];
            spans[u * lists + l] = br::PairSpan{v.data(), v.n};
            at += v.n;
        }
    }
    start[buckets] = at / 2;
    std::size_t* per_body = at_least(st.starts, static_cast<std::size_t>(n) + buckets + 1);
    bd::parallel_for(static_cast<Py_ssize_t>(buckets), order_threads, 1,
                     [&](Py_ssize_t b, Py_ssize_t e) {
                         for (Py_ssize_t k = b; k < e; ++k) {
                             const std::size_t u = static_cast<std::size_t>(k);
                             const Py_ssize_t first = k << shift;
                             const Py_ssize_t last = (k + 1) << shift < n ? (k + 1) << shift : n;
                             br::sort_bucket(spans + u * lists, lists,
                                             static_cast<std::int32_t>(first),
                                             static_cast<std::int32_t>(last),
                                             per_body + static_cast<std::size_t>(first) + u,
                                             js + start[u], dest + 2 * start[u]);
                         }
                     });
    st.clock.mark(kStageOrder);
    return found;
}

// Pairs of set A against the tree of set B, queried body by body in blocks
// (each block's pairs already in order), joined in block order into st.pairs.
Py_ssize_t find_between(State& st, const double* loa, const double* hia, Py_ssize_t na,
                        const double* lob, const double* hib, Py_ssize_t nb, int threads) {
    if (st.other.update(lob, hib, nb, false)) {
        ++st.builds;
    }
    threads = worth(threads, na, kBodiesPerThread);
    const std::vector<Block>& blocks =
        st.find(na, threads, kBodyGrain,
                [&st, loa, hia](std::size_t, Py_ssize_t b, Py_ssize_t e, br::PairList& out) {
                    st.other.query_pairs(loa, hia, b, e, out);
                });
    const std::size_t total = st.found();
    st.pairs.clear();
    std::int32_t* dest = st.pairs.room(total);
    st.pairs.n = total;
    std::size_t at = 0;
    for (const Block& b : blocks) {
        if (b.count > 0) {
            std::memcpy(dest + at, st.lists[static_cast<std::size_t>(b.slot)].data() + b.first,
                        static_cast<std::size_t>(b.count) * sizeof(std::int32_t));
        }
        at += static_cast<std::size_t>(b.count);
    }
    return static_cast<Py_ssize_t>(total / 2);
}

// Copies the first pairs found into out (capacity rows).
void write_pairs(const State& st, std::int32_t* out, Py_ssize_t capacity) {
    Py_ssize_t m = static_cast<Py_ssize_t>(st.pairs.n / 2);
    if (m > capacity) {
        m = capacity;
    }
    if (m > 0) {
        std::memcpy(out, st.pairs.data(), 2 * static_cast<std::size_t>(m) * sizeof(std::int32_t));
    }
}

// ---- the BroadPhase type -------------------------------------------------------------

struct BroadPhaseObject {
    PyObject_HEAD
    State* state;
    bool busy;  // a call is running with the interpreter lock released
};

PyTypeObject* g_broad_type = nullptr;

// Claims the object for one call (checked and set under the interpreter lock).
bool claim(BroadPhaseObject* self, const char* fname) {
    if (self->state == nullptr) {
        PyErr_Format(PyExc_RuntimeError, "%s(): the BroadPhase was not initialised", fname);
        return false;
    }
    if (self->busy) {
        PyErr_Format(PyExc_RuntimeError,
                     "%s(): this BroadPhase is in use by another thread; use one per thread",
                     fname);
        return false;
    }
    self->busy = true;
    return true;
}

struct Claim {
    BroadPhaseObject* self;
    ~Claim() {
        if (self != nullptr) {
            self->busy = false;
        }
    }
};

// The `broad=` argument of the frame calls: None or a BroadPhase.
bool to_broad(PyObject* obj, const char* fname, BroadPhaseObject** out) {
    *out = nullptr;
    if (obj == nullptr || obj == Py_None) {
        return true;
    }
    if (!PyObject_TypeCheck(obj, g_broad_type)) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'broad' must be BroadPhase or None, not %s",
                     fname, Py_TYPE(obj)->tp_name);
        return false;
    }
    *out = reinterpret_cast<BroadPhaseObject*>(obj);
    return true;
}

// ---- entry points: bounding boxes ----------------------------------------------------

const char* const kAabbBoxNames[] = {"c", "R", "h", "lo", "hi", "margin", "threads"};
const char* const kAabbSphereNames[] = {"c", "r", "lo", "hi", "margin", "threads"};
const char* const kAabbCapsuleNames[] = {"p0", "p1", "r", "lo", "hi", "margin", "threads"};
const bd::Params kAabbBoxes = {"aabb_boxes", 5, 5, 7, kAabbBoxNames};
const bd::Params kAabbSpheres = {"aabb_spheres", 4, 4, 6, kAabbSphereNames};
const bd::Params kAabbCapsules = {"aabb_capsules", 5, 5, 7, kAabbCapsuleNames};

constexpr Py_ssize_t kAabbGrain = 4096;

// lo and hi: writable (at least N, 3) float64, disjoint from each other and the inputs.
bool bounds_out(bd::Array& lo, bd::Array& hi, PyObject* const* a, const char* fname,
                Py_ssize_t n, std::initializer_list<const bd::Array*> inputs) {
    return view_output(lo, a[0], fname, "lo", bd::kFloat64, {-1, 3}, "(N, 3)") &&
           view_output(hi, a[1], fname, "hi", bd::kFloat64, {-1, 3}, "(N, 3)") &&
           lo.require_rows(n, "rows") && hi.require_rows(n, "rows") &&
           bd::outputs_disjoint({&lo, &hi}, inputs);
}

PyObject* aabb_boxes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const bd::Params& p = kAabbBoxes;
    PyObject* a[bd::kMaxParams];
    if (!bd::bind(p, args, nargs, kwnames, a)) {
        return nullptr;
    }
    bd::Array c, R, h, lo, hi;
    Py_ssize_t n = 0;
    double margin = 0.0;
    int threads = 1;
    if (!view_input(c, a[0], p.fname, "c", {-1, 3}, "(N, 3)") ||
        !view_input(R, a[1], p.fname, "R", {-1, 3, 3}, "(N, 3, 3)") ||
        !view_input(h, a[2], p.fname, "h", {-1, 3}, "(N, 3)") || !same_rows({&c, &R, &h}, &n) ||
        !bounds_out(lo, hi, a + 3, p.fname, n, {&c, &R, &h}) ||
        !to_margin(a[5], p.fname, &margin) || !bd::to_threads(a[6], p.fname, &threads)) {
        return nullptr;
    }
    const double* pc = c.data<const double>();
    const double* pR = R.data<const double>();
    const double* ph = h.data<const double>();
    double* plo = lo.data<double>();
    double* phi = hi.data<double>();
    Py_BEGIN_ALLOW_THREADS
    bd::parallel_for(n, threads, kAabbGrain, [=](Py_ssize_t b, Py_ssize_t e) {
        br::aabb_boxes(pc, pR, ph, margin, plo, phi, b, e);
    });
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject* aabb_spheres(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const bd::Params& p = kAabbSpheres;
    PyObject* a[bd::kMaxParams];
    if (!bd::bind(p, args, nargs, kwnames, a)) {
        return nullptr;
    }
    bd::Array c, r, lo, hi;
    Py_ssize_t n = 0;
    double margin = 0.0;
    int threads = 1;
    if (!view_input(c, a[0], p.fname, "c", {-1, 3}, "(N, 3)") ||
        !view_input(r, a[1], p.fname, "r", {-1}, "(N,)") || !same_rows({&c, &r}, &n) ||
        !bounds_out(lo, hi, a + 2, p.fname, n, {&c, &r}) ||
        !to_margin(a[4], p.fname, &margin) || !bd::to_threads(a[5], p.fname, &threads)) {
        return nullptr;
    }
    const double* pc = c.data<const double>();
    const double* pr = r.data<const double>();
    double* plo = lo.data<double>();
    double* phi = hi.data<double>();
    Py_BEGIN_ALLOW_THREADS
    bd::parallel_for(n, threads, kAabbGrain, [=](Py_ssize_t b, Py_ssize_t e) {
        br::aabb_spheres(pc, pr, margin, plo, phi, b, e);
    });
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject* aabb_capsules(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    const bd::Params& p = kAabbCapsules;
    PyObject* a[bd::kMaxParams];
    if (!bd::bind(p, args, nargs, kwnames, a)) {
        return nullptr;
    }
    bd::Array p0, p1, r, lo, hi;
    Py_ssize_t n = 0;
    double margin = 0.0;
    int threads = 1;
    if (!view_input(p0, a[0], p.fname, "p0", {-1, 3}, "(N, 3)") ||
        !view_input(p1, a[1], p.fname, "p1", {-1, 3}, "(N, 3)") ||
        !view_input(r, a[2], p.fname, "r", {-1}, "(N,)") || !same_rows({&p0, &p1, &r}, &n) ||
        !bounds_out(lo, hi, a + 3, p.fname, n, {&p0, &p1, &r}) ||
        !to_margin(a[5], p.fname, &margin) || !bd::to_threads(a[6], p.fname, &threads)) {
        return nullptr;
    }
    const double* q0 = p0.data<const double>();
    const double* q1 = p1.data<const double>();
    const double* pr = r.data<const double>();
    double* plo = lo.data<double>();
    double* phi = hi.data<double>();
    Py_BEGIN_ALLOW_THREADS
    bd::parallel_for(n, threads, kAabbGrain, [=](Py_ssize_t b, Py_ssize_t e) {
        br::aabb_capsules(q0, q1, pr, margin, plo, phi, b, e);
    });
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// ---- entry points: broad phase -------------------------------------------------------

const char* const kPairsNames[] = {"lo", "hi", "out_pairs", "threads"};
const char* const kBetweenNames[] = {"lo_a", "hi_a", "lo_b", "hi_b", "out_pairs", "threads"};

// The bounds of one set, checked.
bool bounds_in(bd::Array& lo, bd::Array& hi, PyObject* olo, PyObject* ohi, const char* fname,
               const char* nlo, const char* nhi, Py_ssize_t* n) {
    return view_input(lo, olo, fname, nlo, {-1, 3}, "(N, 3)") &&
           view_input(hi, ohi, fname, nhi, {-1, 3}, "(N, 3)") && same_rows({&lo, &hi}, n) &&
           few_enough(fname, "boxes", *n) &&
           bounds_ok(fname, nlo, lo.data<const double>(), hi.data<const double>(), *n);
}

PyObject* pairs_call(State& st, const char* fname, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, int positional) {
    const bd::Params p = {fname, positional, 3, 4, kPairsNames};
    PyObject* a[bd::kMaxParams];
    if (!bd::bind(p, args, nargs, kwnames, a)) {
        return nullptr;
    }
    bd::Array lo, hi, out;
    Py_ssize_t n = 0;
    int threads = 1;
    if (!bounds_in(lo, hi, a[0], a[1], fname, "lo", "hi", &n) ||
        !view_output(out, a[2], fname, "out_pairs", bd::kInt32, {-1, 2}, "(C, 2)") ||
        !bd::to_threads(a[3], fname, &threads) || !bd::outputs_disjoint({&out}, {&lo, &hi})) {
        return nullptr;
    }
    const double* plo = lo.data<const double>();
    const double* phi = hi.data<const double>();
    std::int32_t* po = out.data<std::int32_t>();
    const Py_ssize_t capacity = out.extent(0);
    Py_ssize_t total = 0;
    Py_BEGIN_ALLOW_THREADS
    st.clock.start();
    total = find_self(st, plo, phi, n, threads, po, capacity);
    if (total > capacity) {
        write_pairs(st, po, capacity);
    }
    Py_END_ALLOW_THREADS
    return PyLong_FromSsize_t(total);
}

PyObject* between_call(State& st, const char* fname, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, int positional) {
    const bd::Params p = {fname, positional, 5, 6, kBetweenNames};
    PyObject* a[bd::kMaxParams];
    if (!bd::bind(p, args, nargs, kwnames, a)) {
        return nullptr;
    }
    bd::Array loa, hia, lob, hib, out;
    Py_ssize_t na = 0;
    Py_ssize_t nb = 0;
    int threads = 1;
    if (!bounds_in(loa, hia, a[0], a[1], fname, "lo_a", "hi_a", &na) ||
        !bounds_in(lob, hib, a[2], a[3], fname, "lo_b", "hi_b", &nb) ||
        !view_output(out, a[4], fname, "out_pairs", bd::kInt32, {-1, 2}, "(C, 2)") ||
        !bd::to_threads(a[5], fname, &threads) ||
        !bd::outputs_disjoint({&out}, {&loa, &hia, &lob, &hib})) {
        return nullptr;
    }
    const double* pla = loa.data<const double>();
    const double* pha = hia.data<const double>();
    const double* plb = lob.data<const double>();
    const double* phb = hib.data<const double>();
    std::int32_t* po = out.data<std::int32_t>();
    const Py_ssize_t capacity = out.extent(0);
    Py_ssize_t total = 0;
    Py_BEGIN_ALLOW_THREADS
    total = find_between(st, pla, pha, na, plb, phb, nb, threads);
    write_pairs(st, po, capacity);
    Py_END_ALLOW_THREADS
    return PyLong_FromSsize_t(total);
}

PyObject* broad_pairs(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    State st;
    return pairs_call(st, "broad_pairs", args, nargs, kwnames, 3);
}

PyObject* broad_pairs_between(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    State st;
    return between_call(st, "broad_pairs_between", args, nargs, kwnames, 5);
}

PyObject* bp_pairs(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto* self = reinterpret_cast<BroadPhaseObject*>(obj);
    if (!claim(self, "BroadPhase.pairs")) {
        return nullptr;
    }
    Claim hold{self};
    return pairs_call(*self->state, "BroadPhase.pairs", args, nargs, kwnames, 3);
}

PyObject* bp_pairs_between(PyObject* obj, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    auto* self = reinterpret_cast<BroadPhaseObject*>(obj);
    if (!claim(self, "BroadPhase.pairs_between")) {
        return nullptr;
    }
    Claim hold{self};
    return between_call(*self->state, "BroadPhase.pairs_between", args, nargs, kwnames, 5);
}

// ---- entry points: packed narrow phase -------------------------------------------------

// Pair k's rows: pairs[k] (int32 or int64), or (k, k) without pairs. Every
// index is checked before the loop; an index another thread changed while
// the loop runs is skipped there.
using PairSource = bd::PairRows;

bool pair_source(PyObject* obj, const char* fname, bd::Array& view, Py_ssize_t ma,
                 Py_ssize_t mb, PairSource* out) {
    return few_enough(fname, "rows per side", ma) && few_enough(fname, "rows per side", mb) &&
           bd::pair_rows(obj, fname, view, ma, mb, out);
}

// The narrow phase over a pair source, packed; returns the touching rows.
template <typename One>
Py_ssize_t narrow_source(const PairSource& src, const One& one, const Packed& out,
                         int threads, Work& work) {
    constexpr int P = One::P;
    constexpr int D = One::D;
    threads = worth(threads, src.n, One::kPairsPerThread);
    if (threads <= 1 || src.n <= kPairGrain) {
        DirectSink<P, D> sink{out, 0, {}, {}, {}};
        narrow_range(src, one, 0, src.n, sink);
        return sink.n;
    }
    std::vector<Rows>& rows = work.rows;
    if (rows.size() < static_cast<std::size_t>(threads)) {
        rows.resize(static_cast<std::size_t>(threads));
    }
    for (Rows& r : rows) {
        r.clear<P, D>();
    }
    const std::vector<Block>& blocks = work.slots.run(
        src.n, threads, kPairGrain,
        [&](std::size_t slot, Py_ssize_t b, Py_ssize_t e, Block* block) {
            BufferSink<P, D> sink{&rows[slot]};
            block->first = sink.rows->n;
            narrow_range(src, one, b, e, sink);
            block->count = sink.rows->n - block->first;
        });
    return gather<P, D>(blocks, rows, out, threads);
}

const char* const kBoxPackedNames[] = {"ca", "Ra", "ha", "cb", "Rb", "hb", "out_pairs",
                                       "counts", "normals", "points", "depths", "pairs",
                                       "threads"};
const char* const kSphereSpherePackedNames[] = {"ca", "ra", "cb", "rb", "out_pairs",
                                                "counts", "normals", "points", "depths",
                                                "pairs", "threads"};
const char* const kSphereBoxPackedNames[] = {"cs", "rs", "cb", "Rb", "hb", "out_pairs",
                                             "counts", "normals", "points", "depths",
                                             "pairs", "threads"};
const bd::Params kBoxPacked = {"box_box_packed", 11, 11, 13, kBoxPackedNames};
const bd::Params kSphereSpherePacked = {"sphere_sphere_packed", 9, 9, 11,
                                        kSphereSpherePackedNames};
const bd::Params kSphereBoxPacked = {"sphere_box_packed", 10, 10, 12, kSphereBoxPackedNames};

// The checks after the inputs are viewed: pairs, threads, outputs and overlaps.
bool plan_packed(const char* fname, PyObject* const* outs, bool boxes, PyObject* pairs_arg,
                 PyObject* threads_arg, std::initializer_list<const bd::Array*> side_a,
                 std::initializer_list<const bd::Array*> side_b, PackedViews& out,
                 bd::Array& pairs, PairSource* src, int* threads) {
    Py_ssize_t ma = 0;
    Py_ssize_t mb = 0;
    return same_rows(side_a, &ma) && same_rows(side_b, &mb) && out.view(outs, fname, boxes) &&
           pair_source(pairs_arg, fname, pairs, ma, mb, src) &&
           bd::to_threads(threads_arg, fname, threads) && out.disjoint_from(side_a) &&
           out.disjoint_from(side_b) && out.disjoint_from({&pairs});
}

PyObject* box_box_packed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const bd::Params& p = kBoxPacked;
    PyObject* a[bd::kMaxParams];
    if (!bd::bind(p, args, nargs, kwnames, a)) {
        return nullptr;
    }
    bd::Array ca, Ra, ha, cb, Rb, hb, pairs;
    PackedViews out;
    PairSource src;
    int threads = 1;
    if (!view_input(ca, a[0], p.fname, "ca", {-1, 3}, "(M, 3)") ||
        !view_input(Ra, a[1], p.fname, "Ra", {-1, 3, 3}, "(M, 3, 3)") ||
        !view_input(ha, a[2], p.fname, "ha", {-1, 3}, "(M, 3)") ||
        !view_input(cb, a[3], p.fname, "cb", {-1, 3}, "(M, 3)") ||
        !view_input(Rb, a[4], p.fname, "Rb", {-1, 3, 3}, "(M, 3, 3)") ||
        !view_input(hb, a[5], p.fname, "hb", {-1, 3}, "(M, 3)") ||
        !plan_packed(p.fname, a + 6, true, a[11], a[12], {&ca, &Ra, &ha}, {&cb, &Rb, &hb}, out,
                     pairs, &src, &threads)) {
        return nullptr;
    }
    const BoxBox one{ca.data<const double>(), Ra.data<const double>(), ha.data<const double>(),
                     cb.data<const double>(), Rb.data<const double>(), hb.data<const double>()};
    const Packed packed = out.packed();
    Py_ssize_t total = 0;
    Py_BEGIN_ALLOW_THREADS
    SpareWork work;
    total = narrow_source(src, one, packed, threads, work.get());
    Py_END_ALLOW_THREADS
    return PyLong_FromSsize_t(total);
}

PyObject* sphere_sphere_packed(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    const bd::Params& p = kSphereSpherePacked;
    PyObject* a[bd::kMaxParams];
    if (!bd::bind(p, args, nargs, kwnames, a)) {
        return nullptr;
    }
    bd::Array ca, ra, cb, rb, pairs;
    PackedViews out;
    PairSource src;
    int threads = 1;
    if (!view_input(ca, a[0], p.fname, "ca", {-1, 3}, "(M, 3)") ||
        !view_input(ra, a[1], p.fname, "ra", {-1}, "(M,)") ||
        !view_input(cb, a[2], p.fname, "cb", {-1, 3}, "(M, 3)") ||
        !view_input(rb, a[3], p.fname, "rb", {-1}, "(M,)") ||
        !plan_packed(p.fname, a + 4, false, a[9], a[10], {&ca, &ra}, {&cb, &rb}, out, pairs,
                     &src, &threads)) {
        return nullptr;
    }
    const SphereSphere one{ca.data<const double>(), ra.data<const double>(),
                           cb.data<const double>(), rb.data<const double>()};
    const Packed packed = out.packed();
    Py_ssize_t total = 0;
    Py_BEGIN_ALLOW_THREADS
    SpareWork work;
    total = narrow_source(src, one, packed, threads, work.get());
    Py_END_ALLOW_THREADS
    return PyLong_FromSsize_t(total);
}

PyObject* sphere_box_packed(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    const bd::Params& p = kSphereBoxPacked;
    PyObject* a[bd::kMaxParams];
    if (!bd::bind(p, args, nargs, kwnames, a)) {
        return nullptr;
    }
    bd::Array cs, rs, cb, Rb, hb, pairs;
    PackedViews out;
    PairSource src;
    int threads = 1;
    if (!view_input(cs, a[0], p.fname, "cs", {-1, 3}, "(M, 3)") ||
        !view_input(rs, a[1], p.fname, "rs", {-1}, "(M,)") ||
        !view_input(cb, a[2], p.fname, "cb", {-1, 3}, "(M, 3)") ||
        !view_input(Rb, a[3], p.fname, "Rb", {-1, 3, 3}, "(M, 3, 3)") ||
        !view_input(hb, a[4], p.fname, "hb", {-1, 3}, "(M, 3)") ||
        !plan_packed(p.fname, a + 5, false, a[10], a[11], {&cs, &rs}, {&cb, &Rb, &hb}, out,
                     pairs, &src, &threads)) {
        return nullptr;
    }
    const SphereBox one{cs.data<const double>(), rs.data<const double>(),
                        cb.data<const double>(), Rb.data<const double>(),
                        hb.data<const double>()};
    const Packed packed = out.packed();
    Py_ssize_t total = 0;
    Py_BEGIN_ALLOW_THREADS
    SpareWork work;
    total = narrow_source(src, one, packed, threads, work.get());
    Py_END_ALLOW_THREADS
    return PyLong_FromSsize_t(total);
}

// ---- entry points: one call per frame ------------------------------------------------------

const char* const kFrameBoxNames[] = {"c", "R", "h", "out_pairs", "counts", "normals",
                                      "points", "depths", "margin", "broad", "threads"};
const char* const kFrameSphereNames[] = {"c", "r", "out_pairs", "counts", "normals",
                                         "points", "depths", "margin", "broad", "threads"};
const bd::Params kFrameBoxes = {"frame_boxes", 8, 8, 11, kFrameBoxNames};
const bd::Params kFrameSpheres = {"frame_spheres", 7, 7, 10, kFrameSphereNames};

// Bounds, broad phase and narrow phase of one frame, with the lock released.
// Returns the touching rows, or -1 - i when body i has no finite bounds.
template <typename One, typename Bounds>
Py_ssize_t run_frame(State& st, Py_ssize_t n, int threads, const Bounds& bounds,
                     const One& one, const Packed& out) {
    st.clock.start();
    st.lo.resize(static_cast<std::size_t>(3 * n));
    st.hi.resize(static_cast<std::size_t>(3 * n));
    double* lo = st.lo.data();
    double* hi = st.hi.data();
    // Each block checks its own bounds while they are in its cache; the
    // first bad body of all is the least of the blocks' first.
    std::atomic<Py_ssize_t> bad{n};
    bd::parallel_for(n, threads, kAabbGrain, [&](Py_ssize_t b, Py_ssize_t e) {
        bounds(lo, hi, b, e);
        const std::ptrdiff_t k = br::first_bad_box(lo + 3 * b, hi + 3 * b, e - b);
        if (k >= 0) {
            const Py_ssize_t at = b + static_cast<Py_ssize_t>(k);
            Py_ssize_t least = bad.load(std::memory_order_relaxed);
            while (at < least && !bad.compare_exchange_weak(least, at, std::memory_order_relaxed)) {
            }
        }
    });
    if (bad.load(std::memory_order_relaxed) < n) {
        return -1 - bad.load(std::memory_order_relaxed);
    }
    st.clock.mark(kStageBounds);
    PairSource src;
    src.n = find_self(st, lo, hi, n, threads, nullptr, 0);
    src.pairs = st.pairs.data();
    src.ma = n;
    src.mb = n;
    const Py_ssize_t touching = narrow_source(src, one, out, threads, st.narrow);
    st.clock.mark(kStageNarrow);
    return touching;
}

PyObject* frame_result(Py_ssize_t total, const char* fname) {
    if (total >= 0) {
        return PyLong_FromSsize_t(total);
    }
    PyErr_Format(PyExc_ValueError, "%s() body %zd has no finite bounding box (NaN or infinite pose)",
                 fname, -1 - total);
    return nullptr;
}

PyObject* frame_boxes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const bd::Params& p = kFrameBoxes;
    PyObject* a[bd::kMaxParams];
    if (!bd::bind(p, args, nargs, kwnames, a)) {
        return nullptr;
    }
    bd::Array c, R, h;
    PackedViews out;
    Py_ssize_t n = 0;
    double margin = 0.0;
    int threads = 1;
    BroadPhaseObject* broad = nullptr;
    if (!view_input(c, a[0], p.fname, "c", {-1, 3}, "(N, 3)") ||
        !view_input(R, a[1], p.fname, "R", {-1, 3, 3}, "(N, 3, 3)") ||
        !view_input(h, a[2], p.fname, "h", {-1, 3}, "(N, 3)") || !same_rows({&c, &R, &h}, &n) ||
        !few_enough(p.fname, "bodies", n) || !out.view(a + 3, p.fname, true) ||
        !to_margin(a[8], p.fname, &margin) || !to_broad(a[9], p.fname, &broad) ||
        !bd::to_threads(a[10], p.fname, &threads) ||
        !out.disjoint_from({&c, &R, &h})) {
        return nullptr;
    }
    if (broad != nullptr && !claim(broad, p.fname)) {
        return nullptr;
    }
    Claim hold{broad};
    State local;
    State& st = broad != nullptr ? *broad->state : local;
    const double* pc = c.data<const double>();
    const double* pR = R.data<const double>();
    const double* ph = h.data<const double>();
    const BoxBox one{pc, pR, ph, pc, pR, ph};
    const auto bounds = [=](double* lo, double* hi, Py_ssize_t b, Py_ssize_t e) {
        ravo::broad::aabb_boxes(pc, pR, ph, margin, lo, hi, b, e);
    };
    const Packed packed = out.packed();
    Py_ssize_t total = 0;
    Py_BEGIN_ALLOW_THREADS
    total = run_frame(st, n, threads, bounds, one, packed);
    Py_END_ALLOW_THREADS
    return frame_result(total, p.fname);
}

PyObject* frame_spheres(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const bd::Params& p = kFrameSpheres;
    PyObject* a[bd::kMaxParams];
    if (!bd::bind(p, args, nargs, kwnames, a)) {
        return nullptr;
    }
    bd::Array c, r;
    PackedViews out;
    Py_ssize_t n = 0;
    double margin = 0.0;
    int threads = 1;
    BroadPhaseObject* broad = nullptr;
    if (!view_input(c, a[0], p.fname, "c", {-1, 3}, "(N, 3)") ||
        !view_input(r, a[1], p.fname, "r", {-1}, "(N,)") || !same_rows({&c, &r}, &n) ||
        !few_enough(p.fname, "bodies", n) || !out.view(a + 2, p.fname, false) ||
        !to_margin(a[7], p.fname, &margin) || !to_broad(a[8], p.fname, &broad) ||
        !bd::to_threads(a[9], p.fname, &threads) ||
        !out.disjoint_from({&c, &r})) {
        return nullptr;
    }
    if (broad != nullptr && !claim(broad, p.fname)) {
        return nullptr;
    }
    Claim hold{broad};
    State local;
    State& st = broad != nullptr ? *broad->state : local;
    const double* pc = c.data<const double>();
    const double* pr = r.data<const double>();
    const SphereSphere one{pc, pr, pc, pr};
    const auto bounds = [=](double* lo, double* hi, Py_ssize_t b, Py_ssize_t e) {
        ravo::broad::aabb_spheres(pc, pr, margin, lo, hi, b, e);
    };
    const Packed packed = out.packed();
    Py_ssize_t total = 0;
    Py_BEGIN_ALLOW_THREADS
    total = run_frame(st, n, threads, bounds, one, packed);
    Py_END_ALLOW_THREADS
    return frame_result(total, p.fname);
}

// ---- the stage clock's entries ----------------------------------------------------------

PyObject* stage_clock(PyObject*, PyObject* arg) {
    if (arg != Py_None && !PyBool_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "_stage_clock() argument must be bool or None, not %s",
                     Py_TYPE(arg)->tp_name);
        return nullptr;
    }
    const bool before = arg == Py_None ? g_clock_on.load()
                                       : g_clock_on.exchange(arg == Py_True);
    return PyBool_FromLong(before ? 1 : 0);
}

PyObject* stage_times(PyObject*, PyObject*) {
    PyObject* d = PyDict_New();
    if (d == nullptr) {
        return nullptr;
    }
    const char* const names[kStages] = {"bounds", "refit", "search", "order", "narrow"};
    for (int s = 0; s < kStages; ++s) {
        PyObject* v = PyFloat_FromDouble(1e-9 * static_cast<double>(g_stage_ns[s].load()));
        if (v == nullptr || PyDict_SetItemString(d, names[s], v) != 0) {
            Py_XDECREF(v);
            Py_DECREF(d);
            return nullptr;
        }
        Py_DECREF(v);
    }
    return d;
}

// ---- BroadPhase: construction, state, pickling ------------------------------------------

PyObject* bp_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    if ((args != nullptr && PyTuple_GET_SIZE(args) != 0) ||
        (kwds != nullptr && PyDict_GET_SIZE(kwds) != 0)) {
        PyErr_SetString(PyExc_TypeError, "BroadPhase() takes no arguments");
        return nullptr;
    }
    auto* self = reinterpret_cast<BroadPhaseObject*>(type->tp_alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    self->state = new (std::nothrow) State();
    self->busy = false;
    if (self->state == nullptr) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject*>(self);
}

void bp_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<BroadPhaseObject*>(obj);
    delete self->state;
    self->state = nullptr;
    PyTypeObject* type = Py_TYPE(obj);
    type->tp_free(obj);
    Py_DECREF(type);
}

PyObject* order_bytes(const br::Tree& t) {
    const std::vector<std::int32_t>& o = t.order();
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(o.data()),
                                     static_cast<Py_ssize_t>(o.size() * sizeof(std::int32_t)));
}

// (type, (), (order of the one-set tree, order of the two-set tree, their
// looseness when built)): the leaf orders as native int32 bytes, so that a
// copy refits and rebuilds where the original would.
PyObject* bp_reduce(PyObject* obj, PyObject*) {
    auto* self = reinterpret_cast<BroadPhaseObject*>(obj);
    if (self->state == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the BroadPhase was not initialised");
        return nullptr;
    }
    if (self->busy) {
        PyErr_SetString(PyExc_RuntimeError, "this BroadPhase is in use by another thread");
        return nullptr;
    }
    PyObject* a = order_bytes(self->state->tree);
    PyObject* b = a == nullptr ? nullptr : order_bytes(self->state->other);
    if (b == nullptr) {
        Py_XDECREF(a);
        return nullptr;
    }
    return Py_BuildValue("(O()(NNdd))", reinterpret_cast<PyObject*>(Py_TYPE(obj)), a, b,
                         self->state->tree.built_looseness(),
                         self->state->other.built_looseness());
}

bool restore_order(br::Tree& t, PyObject* data, PyObject* looseness) {
    if (!PyBytes_Check(data) || PyBytes_GET_SIZE(data) % 4 != 0) {
        PyErr_SetString(PyExc_ValueError, "BroadPhase state must be bytes of int32 indices");
        return false;
    }
    const Py_ssize_t n = PyBytes_GET_SIZE(data) / 4;
    std::vector<std::int32_t> order(static_cast<std::size_t>(n));
    if (n > 0) {
        std::memcpy(order.data(), PyBytes_AS_STRING(data), static_cast<std::size_t>(n) * 4);
    }
    double built = 0.0;
    if (!bd::to_double(looseness, &built)) {
        return false;
    }
    if (!t.restore(order.data(), n, built)) {
        PyErr_SetString(PyExc_ValueError, "BroadPhase state is not a permutation of indices");
        return false;
    }
    return true;
}

PyObject* bp_setstate(PyObject* obj, PyObject* state) {
    auto* self = reinterpret_cast<BroadPhaseObject*>(obj);
    if (!claim(self, "BroadPhase.__setstate__")) {
        return nullptr;
    }
    Claim hold{self};
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 4) {
        PyErr_SetString(PyExc_ValueError,
                        "BroadPhase state must be a tuple (bytes, bytes, float, float)");
        return nullptr;
    }
    if (!restore_order(self->state->tree, PyTuple_GET_ITEM(state, 0),
                       PyTuple_GET_ITEM(state, 2)) ||
        !restore_order(self->state->other, PyTuple_GET_ITEM(state, 1),
                       PyTuple_GET_ITEM(state, 3))) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* bp_builds(PyObject* obj, void*) {
    auto* self = reinterpret_cast<BroadPhaseObject*>(obj);
    return PyLong_FromLongLong(self->state != nullptr ? self->state->builds : 0);
}

// ---- module ----------------------------------------------------------------------

using bd::as_cfunction;

const char kModuleDoc[] =
    "A whole frame in native code: bounding boxes from poses, the broad phase,\n"
    "the narrow phase writing only touching pairs (packed), and one call per frame.\n";

const char kAabbBoxesDoc[] =
    "aabb_boxes(c, R, h, lo, hi, *, margin=0.0, threads=1)\n"
    "--\n"
    "\n"
    "Axis-aligned bounding boxes of N oriented boxes, grown by margin.\n"
    "\n"
    "Inputs (float64, C-contiguous): centres c (N, 3), rotations R (N, 3, 3)\n"
    "whose columns are the box axes, half-extents h (N, 3). Writes rows 0..N-1\n"
    "of lo and hi (writable float64, at least N rows of 3).\n"
    "\n"
    "Every bound is rounded outward, so the box always contains the exact box\n"
    "grown by margin; it may exceed the tightest such doubles by a relative\n"
    "2^-49 of the extent and one unit in the last place. margin is finite and\n"
    ">= 0. NaN or infinite poses give NaN or infinite bounds (which the broad\n"
    "phase refuses).";

const char kAabbSpheresDoc[] =
    "aabb_spheres(c, r, lo, hi, *, margin=0.0, threads=1)\n"
    "--\n"
    "\n"
    "Axis-aligned bounding boxes of N spheres (centres c (N, 3), radii r (N,),\n"
    "taken by magnitude), grown by margin, into lo and hi (at least N rows).\n"
    "With margin 0 each bound is the nearest double outside the sphere's\n"
    "exact bound; with a margin the radius plus margin is rounded up first.";

const char kAabbCapsulesDoc[] =
    "aabb_capsules(p0, p1, r, lo, hi, *, margin=0.0, threads=1)\n"
    "--\n"
    "\n"
    "Axis-aligned bounding boxes of N capsules (axis end points p0, p1 (N, 3),\n"
    "radii r (N,), taken by magnitude), grown by margin, into lo and hi.\n"
    "Rounded outward as aabb_spheres.";

const char kBroadPairsDoc[] =
    "broad_pairs(lo, hi, out_pairs, *, threads=1)\n"
    "--\n"
    "\n"
    "Every pair of the N boxes lo (N, 3), hi (N, 3) whose closed intervals\n"
    "overlap on all three axes: (i, j) with i < j, lo[i] <= hi[j] and\n"
    "lo[j] <= hi[i]; each pair once, ordered by i, then j, whatever threads is.\n"
    "\n"
    "Writes the first min(total, C) pairs into out_pairs, an int32 (C, 2) array,\n"
    "ready as pairs= of the batch and packed functions, and returns the total.\n"
    "When the total exceeds C, call again with at least that many rows.\n"
    "Bounds must be finite with lo <= hi (ValueError otherwise).\n"
    "BroadPhase().pairs does the same, keeping its tree between frames.";

const char kBetweenDoc[] =
    "broad_pairs_between(lo_a, hi_a, lo_b, hi_b, out_pairs, *, threads=1)\n"
    "--\n"
    "\n"
    "Every pair (i, j) of box i of set A and box j of set B (e.g. moving bodies\n"
    "and static ones) whose closed intervals overlap on all three axes,\n"
    "ordered by i, then j. Capacity, total and bounds as in broad_pairs.";

const char kBoxPackedDoc[] =
    "box_box_packed(ca, Ra, ha, cb, Rb, hb, out_pairs, counts, normals, points, "
    "depths, *, pairs=None, threads=1)\n"
    "--\n"
    "\n"
    "box_box_batch writing only the touching pairs, packed, in pair order.\n"
    "\n"
    "Inputs, pairs and threads as in box_box_batch. Outputs (writable,\n"
    "C-contiguous): out_pairs int32 (C, 2), counts int32 (C,), normals (C, 3),\n"
    "points (C, 4, 3), depths (C, 4); the capacity C is the least of their row\n"
    "counts. Row r holds the r-th touching pair: its (A row, B row), its count\n"
    "n > 0, its normal, and its n points and depths, bit for bit those\n"
    "box_box_batch writes for that pair; points[r, n:] and depths[r, n:] keep\n"
    "their contents, whatever threads is.\n"
    "Returns the number of touching pairs; rows past C are not written, so a\n"
    "return value above C asks for larger outputs.";

const char kSphereSpherePackedDoc[] =
    "sphere_sphere_packed(ca, ra, cb, rb, out_pairs, counts, normals, points, "
    "depths, *, pairs=None, threads=1)\n"
    "--\n"
    "\n"
    "sphere_sphere_batch writing only the touching pairs, packed; points (C, 3),\n"
    "depths (C,). Otherwise as box_box_packed.";

const char kSphereBoxPackedDoc[] =
    "sphere_box_packed(cs, rs, cb, Rb, hb, out_pairs, counts, normals, points, "
    "depths, *, pairs=None, threads=1)\n"
    "--\n"
    "\n"
    "sphere_box_batch writing only the touching pairs, packed; points (C, 3),\n"
    "depths (C,). Otherwise as box_box_packed.";

const char kFrameBoxesDoc[] =
    "frame_boxes(c, R, h, out_pairs, counts, normals, points, depths, *, "
    "margin=0.0, broad=None, threads=1)\n"
    "--\n"
    "\n"
    "One frame of a scene of N boxes: bounding boxes (aabb_boxes with margin),\n"
    "the broad phase (broad_pairs) and box_box on every overlapping pair, with\n"
    "the interpreter lock released. Writes the touching pairs packed as\n"
    "box_box_packed does, in the order of broad_pairs, and returns their\n"
    "number (rows past the capacity are not written).\n"
    "\n"
    "broad: a BroadPhase kept between frames (its tree is refitted, not\n"
    "rebuilt, while the scene stays coherent), or None for a fresh one.\n"
    "A body with a NaN or infinite pose raises ValueError before any output\n"
    "is written.";

const char kFrameSpheresDoc[] =
    "frame_spheres(c, r, out_pairs, counts, normals, points, depths, *, "
    "margin=0.0, broad=None, threads=1)\n"
    "--\n"
    "\n"
    "One frame of a scene of N spheres, as frame_boxes; outputs as\n"
    "sphere_sphere_packed.";

const char kBroadPhaseDoc[] =
    "BroadPhase()\n"
    "--\n"
    "\n"
    "A broad phase kept between frames: a bounding-box tree per set, refitted\n"
    "to the new bounds every call and rebuilt when the bodies' number changes\n"
    "or the refitted tree has grown twice as loose as when built. Results are\n"
    "exactly those of broad_pairs and broad_pairs_between whatever its history.\n"
    "Pickles and copies (the trees' leaf orders travel with it). One thread at\n"
    "a time: a call while another thread is inside raises RuntimeError.";

PyMethodDef g_functions[] = {
    {"aabb_boxes", as_cfunction(aabb_boxes), METH_FASTCALL | METH_KEYWORDS, kAabbBoxesDoc},
    {"aabb_spheres", as_cfunction(aabb_spheres), METH_FASTCALL | METH_KEYWORDS,
     kAabbSpheresDoc},
    {"aabb_capsules", as_cfunction(aabb_capsules), METH_FASTCALL | METH_KEYWORDS,
     kAabbCapsulesDoc},
    {"broad_pairs", as_cfunction(broad_pairs), METH_FASTCALL | METH_KEYWORDS, kBroadPairsDoc},
    {"broad_pairs_between", as_cfunction(broad_pairs_between), METH_FASTCALL | METH_KEYWORDS,
     kBetweenDoc},
    {"box_box_packed", as_cfunction(box_box_packed), METH_FASTCALL | METH_KEYWORDS,
     kBoxPackedDoc},
    {"sphere_sphere_packed", as_cfunction(sphere_sphere_packed),
     METH_FASTCALL | METH_KEYWORDS, kSphereSpherePackedDoc},
    {"sphere_box_packed", as_cfunction(sphere_box_packed), METH_FASTCALL | METH_KEYWORDS,
     kSphereBoxPackedDoc},
    {"frame_boxes", as_cfunction(frame_boxes), METH_FASTCALL | METH_KEYWORDS, kFrameBoxesDoc},
    {"frame_spheres", as_cfunction(frame_spheres), METH_FASTCALL | METH_KEYWORDS,
     kFrameSpheresDoc},
    {"_box_lanes", bd::box_lanes_switch, METH_O, bd::kBoxLanesSwitchDoc},
    {"_stage_clock", stage_clock, METH_O,
     "_stage_clock(enable, /)\n--\n\nInternal: whether frame calls and BroadPhase.pairs "
     "time their stages\n(None reports; True or False switches). Returns the setting before "
     "the call."},
    {"_stage_times", stage_times, METH_NOARGS,
     "_stage_times()\n--\n\nInternal: the seconds of each stage of the last call timed "
     "with the\nstage clock on: bounds, refit, search, order, narrow (narrow phase and\n"
     "packing); a stage the call did not run is 0."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef g_bp_methods[] = {
    {"pairs", as_cfunction(bp_pairs), METH_FASTCALL | METH_KEYWORDS,
     "pairs(lo, hi, out_pairs, *, threads=1)\n--\n\nbroad_pairs, keeping the tree."},
    {"pairs_between", as_cfunction(bp_pairs_between), METH_FASTCALL | METH_KEYWORDS,
     "pairs_between(lo_a, hi_a, lo_b, hi_b, out_pairs, *, threads=1)\n--\n\n"
     "broad_pairs_between, keeping the tree of set B."},
    {"__reduce__", as_cfunction(bp_reduce), METH_NOARGS, "Pickle support."},
    {"__setstate__", as_cfunction(bp_setstate), METH_O, "Pickle support."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_bp_getset[] = {
    {"builds", bp_builds, nullptr,
     "How many times this object has built a tree (refits are not counted).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_bp_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(bp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(bp_dealloc)},
    {Py_tp_methods, g_bp_methods},
    {Py_tp_getset, g_bp_getset},
    {Py_tp_doc, const_cast<char*>(kBroadPhaseDoc)},
    {0, nullptr},
};

PyType_Spec g_bp_spec = {
    "ravo_physics._frame_native.BroadPhase",
    sizeof(BroadPhaseObject),
    0,
    Py_TPFLAGS_DEFAULT,
    g_bp_slots,
};

int exec_module(PyObject* module) {
    PyObject* type = PyType_FromSpec(&g_bp_spec);
    if (type == nullptr) {
        return -1;
    }
    g_broad_type = reinterpret_cast<PyTypeObject*>(type);
    Py_INCREF(type);  // one reference stays with g_broad_type
    if (PyModule_AddObject(module, "BroadPhase", type) != 0) {
        Py_DECREF(type);
        Py_DECREF(type);
        return -1;
    }
    return 0;
}

// The process's one thread pool, then the BroadPhase type.
bd::Module g_definition("_frame_native", kModuleDoc, g_functions, bd::Pool::Attach, exec_module);

}  // namespace

PyMODINIT_FUNC PyInit__frame_native(void) {
    return g_definition.init();
}
