// ravo_physics._threads_native: the owner of the process's thread pool.
//
// The pool (src/native/threads) is linked into this module only. Its table of
// functions is exported as the capsule `scheduler`, which every module that
// runs native threads imports (ravo::boundary::attach_threads), so that one
// process has one pool whatever the number of modules.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "boundary.hpp"
#include "pool.hpp"

#include <atomic>
#include <cstdint>

namespace {

namespace bd = ravo::boundary;

// ---- the pool's own measure ----------------------------------------------------

// Pure arithmetic: `rounds` steps of a multiply-xorshift chain per item, no
// memory traffic. What the machine allows a loop on these threads is the
// speed-up of this loop (benchmarks/batch.py prints it beside the batch
// calls'). Integer arithmetic, so that the sum does not depend on the split.
std::uint64_t arithmetic_item(std::uint64_t x, long rounds) {
    for (long r = 0; r < rounds; ++r) {
        x = x * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
        x ^= x >> 29;
    }
    return x;
}

const char* const kArithmeticNames[] = {"n", "rounds", "grain", "threads"};
const bd::Params kArithmetic = {"arithmetic", 3, 3, 4, kArithmeticNames};

bool to_count(PyObject* obj, const char* arg, long* out) {
    const long value = PyLong_AsLong(obj);
    if (value == -1 && PyErr_Occurred()) {
        bd::note_error("arithmetic() argument '%s': needs an int", arg);
        return false;
    }
    if (value < 0) {
        PyErr_Format(PyExc_ValueError, "arithmetic() argument '%s' must be at least 0, got %ld",
                     arg, value);
        return false;
    }
    *out = value;
    return true;
}

PyObject* arithmetic(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[4] = {};
    long n = 0;
    long rounds = 0;
    long grain = 0;
    int threads = 1;
    if (!bd::bind(kArithmetic, args, nargs, kwnames, a) || !to_count(a[0], "n", &n) ||
        !to_count(a[1], "rounds", &rounds) || !to_count(a[2], "grain", &grain) ||
        !bd::to_threads(a[3], "arithmetic", &threads)) {
        return nullptr;
    }
    std::atomic<std::uint64_t> total{0};
    Py_BEGIN_ALLOW_THREADS
    bd::parallel_for(n, threads, grain, [&total, rounds](Py_ssize_t begin, Py_ssize_t end) {
        std::uint64_t sum = 0;
        for (Py_ssize_t i = begin; i < end; ++i) {
            sum += arithmetic_item(static_cast<std::uint64_t>(i), rounds);
        }
        total.fetch_add(sum, std::memory_order_relaxed);
    });
    Py_END_ALLOW_THREADS
    return PyLong_FromUnsignedLongLong(total.load(std::memory_order_relaxed));
}

const char kArithmeticDoc[] =
    "arithmetic(n, rounds, grain, *, threads=1)\n"
    "--\n"
    "\n"
    "A loop of pure arithmetic over n items on the pool, in blocks of grain\n"
    "items, `rounds` multiply-xorshift steps per item; returns the wrapped sum,\n"
    "which does not depend on `threads`. Its speed-up on t threads is the\n"
    "ceiling that the machine allows the batch calls on the same threads.";

PyMethodDef g_functions[] = {
    bd::method("arithmetic", arithmetic, kArithmeticDoc),
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
    // This module holds the pool itself: no capsule to go through.
    bd::scheduler_slot().store(ravo::threads::scheduler(), std::memory_order_release);
    // The table is static data of this module: the capsule owns nothing.
    PyObject* capsule = PyCapsule_New(
        const_cast<ravo::threads::Scheduler*>(ravo::threads::scheduler()),
        bd::kSchedulerCapsule, nullptr);
    if (capsule == nullptr) {
        return -1;
    }
    const int rc = PyModule_AddObjectRef(module, "scheduler", capsule);
    Py_DECREF(capsule);
    return rc;
}

const char kModuleDoc[] =
    "The process's native thread pool, shared by the extension modules through\n"
    "the capsule ``scheduler``, and a loop of pure arithmetic on it.";

// This module holds the pool: its exec slot publishes it, with no attachment.
bd::Module g_definition("_threads_native", kModuleDoc, g_functions, bd::Pool::None, exec_module);

}  // namespace

PyMODINIT_FUNC PyInit__threads_native(void) {
    return g_definition.init();
}
