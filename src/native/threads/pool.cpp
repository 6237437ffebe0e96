// The pool behind ravo::threads::scheduler(): threads started once and kept.
//
// Starting a thread costs tens of microseconds, and a new thread often begins
// on a busy core, so a loop split over fresh threads for every call of a few
// milliseconds scaled to half the threads it asked for. Here a job is posted,
// the posting thread works on it at once, and pool threads join it as they
// come; a pool thread that finds no work watches for a new job for a short
// while before it sleeps, so that calls in close succession (a frame's batch
// calls) find it awake. The caller returns only when no pool thread is still
// inside its job, so any number of callers may share the pool, and a caller
// whose pool threads are busy elsewhere finishes its job alone.
#include "pool.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif
#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace ravo::threads {

namespace {

// How long a pool thread without work, or a caller waiting for its helpers,
// watches before it sleeps on a condition variable (whose wake-up costs tens
// of microseconds when the thread was asleep).
constexpr auto kWatch = std::chrono::microseconds(100);

// More pool threads than this are never started, whatever the mask says.
constexpr int kThreadsMax = 1023;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#else
    std::this_thread::yield();
#endif
}

// Calls done() until it is true or kWatch has passed; returns done()'s last value.
template <typename Done>
bool watch(Done done) {
    const auto until = std::chrono::steady_clock::now() + kWatch;
    for (int spin = 1;; ++spin) {
        if (done()) {
            return true;
        }
        relax();
        if (spin % 64 == 0 && std::chrono::steady_clock::now() >= until) {
            return done();
        }
    }
}

long process_id() {
#if defined(_WIN32)
    return 0;
#else
    return static_cast<long>(getpid());
#endif
}

class Pool {
public:
    // The pool of this process. A child made by fork() has none of its
    // parent's threads, so it starts a pool of its own; the parent's object is
    // left as it is (its mutex may have been held at the fork).
    static Pool* get() {
        static std::atomic<Pool*> current{nullptr};
        Pool* p = current.load(std::memory_order_acquire);
        if (p != nullptr && p->owner_ == process_id()) {
            return p;
        }
        Pool* fresh = new (std::nothrow) Pool();
        if (fresh == nullptr) {
            return nullptr;
        }
        if (current.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) {
            return fresh;
        }
        delete fresh;  // another thread installed one first
        return p;
    }

    int capacity() const { return capacity_; }

    void run(Job& job, int helpers) {
        if (helpers > capacity_) {
            helpers = capacity_;
        }
        if (helpers <= 0) {
            job.help();
            return;
        }
        job.seats = helpers;
        bool posted = false;
        int wake = 0;
        bool start = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (helpers > wanted_) {
                wanted_ = helpers;
            }
            start = reserve_start();
            try {
                queue_.push_back(&job);
                posted = true;
            } catch (...) {
                // no room to post it: the caller does all of it
            }
            if (posted) {
                posted_.fetch_add(1, std::memory_order_release);
                wake = sleepers_ < helpers ? sleepers_ : helpers;
            }
        }
        // As many sleepers as the job has seats: the watching threads see it
        // without a wake-up, and a sleeper woken for nothing costs a switch.
        for (int i = 0; i < wake; ++i) {
            wake_.notify_one();
        }
        if (start) {
            spawn();
        }
        job.help();
        if (!posted) {
            return;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (*it == &job) {
                queue_.erase(it);
                break;
            }
        }
        // No pool thread can join now; wait for those inside, each finishing
        // at most one block.
        const auto left = [&job] { return job.active.load(std::memory_order_acquire) == 0; };
        if (left()) {
            return;
        }
        lock.unlock();
        if (watch(left)) {
            return;
        }
        lock.lock();
        done_.wait(lock, left);
    }

private:
    Pool() : owner_(process_id()) {
        const int cpus = usable_cpus();
        capacity_ = cpus - 1 < kThreadsMax ? cpus - 1 : kThreadsMax;
    }

    // Under the lock: whether to start one more thread (reserving it). One
    // thread starts at a time; each new thread starts the next, so that a
    // caller pays for one start at most.
    bool reserve_start() {
        if (starting_ || started_ >= wanted_) {
            return false;
        }
        starting_ = true;
        ++started_;
        return true;
    }

    // Without the lock: starts the reserved thread; one that cannot be
    // started leaves its share to the others.
    void spawn() {
        try {
            std::thread(&Pool::serve, this).detach();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            --started_;
            wanted_ = started_;
            starting_ = false;
        }
    }

    // Under the lock: the oldest job with blocks left and a seat free.
    Job* pick() {
        for (Job* job : queue_) {
            if (job->seats > 0 && !job->claimed()) {
                return job;
            }
        }
        return nullptr;
    }

    // A pool thread, until the process ends.
    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        starting_ = false;
        if (reserve_start()) {
            lock.unlock();
            spawn();
            lock.lock();
        }
        for (;;) {
            Job* job = pick();
            if (job != nullptr) {
                --job->seats;
                job->active.fetch_add(1, std::memory_order_relaxed);
                lock.unlock();
                job->help();
                // The job may end as soon as active reaches 0: not touched after.
                const bool last = job->active.fetch_sub(1, std::memory_order_acq_rel) == 1;
                lock.lock();
                if (last) {
                    done_.notify_all();
                }
                continue;
            }
            const std::uint64_t seen = posted_.load(std::memory_order_relaxed);
            const auto posted = [this, seen] {
                return posted_.load(std::memory_order_acquire) != seen;
            };
            lock.unlock();
            watch(posted);
            lock.lock();
            if (!posted()) {
                ++sleepers_;
                wake_.wait(lock, posted);
                --sleepers_;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;  // a job was posted
    std::condition_variable done_;  // a pool thread left a job
    std::deque<Job*> queue_;
    std::atomic<std::uint64_t> posted_{0};  // jobs posted so far; written under the lock
    int started_ = 0;                       // threads started or starting
    int wanted_ = 0;                        // threads the largest job so far asked for
    int sleepers_ = 0;                      // threads waiting on wake_
    bool starting_ = false;                 // a thread is starting
    int capacity_ = 0;
    long owner_ = 0;
};

int table_capacity() {
    Pool* pool = Pool::get();
    return pool != nullptr ? pool->capacity() : 0;
}

void table_run(Job* job, int helpers) {
    Pool* pool = Pool::get();
    if (pool == nullptr) {
        job->help();
        return;
    }
    pool->run(*job, helpers);
}

const Scheduler kScheduler = {kSchedulerAbi, table_capacity, table_run};

}  // namespace

const Scheduler* scheduler() {
    return &kScheduler;
}

int usable_cpus() {
#if defined(__linux__)
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
        const int n = CPU_COUNT(&mask);
        if (n > 0) {
            return n;
        }
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace ravo::threads
