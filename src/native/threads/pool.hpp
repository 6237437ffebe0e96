// The process's native threads: one pool, started on first use, shared by every
// extension module through a table of two functions (Scheduler).
//
// A loop is posted as a Job over [0, n): the posting thread and up to `helpers`
// pool threads take blocks of `block` items from the job's own counter until
// none is left, so a thread that the machine runs slower takes fewer blocks.
// Which thread computes a block never changes what the block computes.
//
// No Python here: the table reaches other modules through a capsule that
// src/native/binding/boundary.hpp imports (attach_threads) and the module
// ravo_physics._threads_native exports.
#ifndef RAVO_THREADS_POOL_HPP
#define RAVO_THREADS_POOL_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ravo::threads {

// A loop over [0, n) in blocks of `block` items. It lives on the stack of the
// call that posts it; the pool never touches it after run() returns.
struct Job {
    void (*body)(void* ctx, std::ptrdiff_t begin, std::ptrdiff_t end) = nullptr;
    void* ctx = nullptr;
    std::ptrdiff_t n = 0;
    std::ptrdiff_t block = 1;
    std::atomic<std::ptrdiff_t> next{0};  // first item of the next block to hand out
    std::atomic<int> active{0};           // pool threads inside help()
    int seats = 0;                        // pool threads that may still join; pool's mutex

    bool claimed() const { return next.load(std::memory_order_relaxed) >= n; }

    // Takes blocks until none is left.
    void help() {
        for (;;) {
            const std::ptrdiff_t begin = next.fetch_add(block, std::memory_order_relaxed);
            if (begin >= n) {
                return;
            }
            body(ctx, begin, n - begin > block ? begin + block : n);
        }
    }
};

// What the owning module hands to the others. `abi` changes whenever Job or
// this table changes layout, so that modules of different builds refuse each
// other rather than misread a job.
struct Scheduler {
    std::uint32_t abi;
    // The most pool threads a job can get: one less than the CPUs the process
    // may run on (the caller works too), read once when the pool starts.
    int (*capacity)();
    // Runs every block of job on the calling thread and on up to `helpers`
    // pool threads; returns when no pool thread is inside the job any more.
    void (*run)(Job* job, int helpers);
};

constexpr std::uint32_t kSchedulerAbi = 2;

// The table of this process's pool (defined in pool.cpp, linked into the
// owning module only).
const Scheduler* scheduler();

// The CPUs this process may run on (its affinity mask), at least 1.
int usable_cpus();

}  // namespace ravo::threads

#endif  // RAVO_THREADS_POOL_HPP
