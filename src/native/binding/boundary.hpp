// Call boundary shared by the extension modules that sit beside
// _collide_native: argument binding, array views, argument checks, exception
// notes and the split of a loop over native threads.
//
// Only binding layers include this header; the geometry never does. Every
// check sets a Python exception that names the function and the argument and
// returns false, so an entry point can chain them with || and return nullptr.
#ifndef RAVO_PHYSICS_BOUNDARY_HPP
#define RAVO_PHYSICS_BOUNDARY_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <new>
#include <thread>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace ravo::boundary {

// ---- exception notes -----------------------------------------------------------

// Adds a note (shown under the message) to the exception being raised, keeping
// its type and message. Pythons without notes (3.10) keep the exception as it is.
inline void note_error(const char* format, ...) {
#if PY_VERSION_HEX >= 0x030B0000
    va_list vargs;
    va_start(vargs, format);
    PyObject* note = PyUnicode_FromFormatV(format, vargs);
    va_end(vargs);
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc = PyErr_GetRaisedException();
#else
    PyObject* type = nullptr;
    PyObject* exc = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    if (exc != nullptr && tb != nullptr) {
        PyException_SetTraceback(exc, tb);
    }
#endif
    if (exc != nullptr && note != nullptr) {
        // The interned name: the type's method cache keeps a reference to the
        // name it was looked up by, so a fresh string per call would leave one
        // behind in every cache slot that a new address hashes to.
        PyObject* name = PyUnicode_InternFromString("add_note");
        PyObject* rc = name == nullptr ? nullptr : PyObject_CallMethodOneArg(exc, name, note);
        Py_XDECREF(name);
        if (rc == nullptr) {
            PyErr_Clear();  // the original error matters more than its note
        }
        Py_XDECREF(rc);
    } else {
        PyErr_Clear();
    }
    Py_XDECREF(note);
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyErr_Restore(type, exc, tb);
#endif
#else
    (void)format;
#endif
}

// ---- argument binding ----------------------------------------------------------

// A function's parameters: the first `npositional` may be passed by position,
// the rest only by keyword; the first `nrequired` must be given.
struct Params {
    const char* fname;
    int npositional;
    int nrequired;
    int nparams;
    const char* const* names;
};

constexpr int kMaxParams = 16;

inline int keyword_index(const Params& p, PyObject* key) {
    for (int i = 0; i < p.nparams; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, p.names[i]) == 0) {
            return i;
        }
    }
    return -1;
}

// Fills out[0 .. nparams-1] with borrowed references, positional arguments
// first, then keywords by name; an optional parameter not given is nullptr.
// Every fault is a TypeError worded as the interpreter words its own.
inline bool bind(const Params& p, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, PyObject** out) {
    if (nargs > p.npositional) {
        if (p.nrequired == p.npositional) {
            PyErr_Format(PyExc_TypeError,
                         "%s() takes %d positional arguments but %zd were given",
                         p.fname, p.npositional, nargs);
        } else {
            PyErr_Format(PyExc_TypeError,
                         "%s() takes from %d to %d positional arguments but %zd were given",
                         p.fname, p.nrequired, p.npositional, nargs);
        }
        return false;
    }
    for (int i = 0; i < p.nparams; ++i) {
        out[i] = i < nargs ? args[i] : nullptr;
    }
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", p.fname);
            return false;
        }
        const int i = keyword_index(p, key);
        if (i < 0) {
            PyErr_Format(PyExc_TypeError,
                         "%s() got an unexpected keyword argument '%U'", p.fname, key);
            return false;
        }
        if (out[i] != nullptr) {
            PyErr_Format(PyExc_TypeError,
                         "%s() got multiple values for argument '%U'", p.fname, key);
            return false;
        }
        out[i] = args[nargs + k];
    }
    for (int i = 0; i < p.nrequired; ++i) {
        if (out[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)",
                         p.fname, p.names[i], i + 1);
            return false;
        }
    }
    return true;
}

// ---- scalars -------------------------------------------------------------------

// Standard float conversion, reading an exact float directly.
inline bool to_double(PyObject* obj, double* out) {
    if (PyFloat_CheckExact(obj)) {
        *out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) {
        return false;
    }
    *out = value;
    return true;
}

// `threads=`: None or absent means 1; otherwise an int of at least 1.
inline bool to_threads(PyObject* obj, const char* fname, int* out) {
    *out = 1;
    if (obj == nullptr || obj == Py_None) {
        return true;
    }
    if (!PyLong_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'threads' must be int or None, not %s",
                     fname, Py_TYPE(obj)->tp_name);
        return false;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (value == -1 && PyErr_Occurred()) {
        return false;
    }
    if (overflow < 0 || (overflow == 0 && value < 1)) {
        PyErr_Format(PyExc_ValueError, "%s() argument 'threads' must be at least 1, got %R",
                     fname, obj);
        return false;
    }
    // More threads than this never help a loop; the split caps them again by work.
    constexpr long long kThreadsMax = 1024;
    *out = overflow > 0 || value > kThreadsMax ? static_cast<int>(kThreadsMax)
                                               : static_cast<int>(value);
    return true;
}

// ---- array views ---------------------------------------------------------------

// Element types, as bits so that a parameter can accept several.
constexpr unsigned kFloat64 = 1u;
constexpr unsigned kFloat32 = 2u;
constexpr unsigned kInt32 = 4u;
constexpr unsigned kInt64 = 8u;
constexpr unsigned kFlag = 16u;  // uint8 or bool: one byte, zero or not

enum class Access { Read, Write };

inline bool native_little_endian() {
    const std::uint16_t probe = 1;
    unsigned char first = 0;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// The kind a struct-module format names in native byte order, or 0.
inline unsigned kind_of_format(const char* format, Py_ssize_t itemsize) {
    const char* f = format != nullptr ? format : "B";
    const char native_order = native_little_endian() ? '<' : '>';
    if (*f == '@' || *f == '=' || *f == native_order) {
        ++f;
    }
    if (f[0] == '\0' || f[1] != '\0') {
        return 0;
    }
    switch (f[0]) {
        case 'd':
            return itemsize == 8 ? kFloat64 : 0u;
        case 'f':
            return itemsize == 4 ? kFloat32 : 0u;
        case 'b': case 'h': case 'i': case 'l': case 'q': case 'n':
            return itemsize == 4 ? kInt32 : itemsize == 8 ? kInt64 : 0u;
        case 'B': case '?': case 'c':
            return itemsize == 1 ? kFlag : 0u;
        default:
            return 0u;
    }
}

// "float64", "int32 or int64", ... for messages.
inline const char* kinds_text(unsigned kinds) {
    switch (kinds) {
        case kFloat64: return "float64";
        case kFloat32: return "float32";
        case kFloat64 | kFloat32: return "float64 or float32";
        case kInt32: return "int32";
        case kInt64: return "int64";
        case kInt32 | kInt64: return "int32 or int64";
        case kFlag: return "uint8 or bool";
        default: return "of a supported type";
    }
}

// A caller's buffer held until the view goes out of scope, so that every exit
// path of an entry point releases it. Element access goes through the row-major
// layout checked at acquisition.
class Array {
public:
    Array() = default;
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    ~Array() {
        if (held_) {
            PyBuffer_Release(&buf_);
        }
    }

    // Views obj as an ndim-dimensional dense array of one of `kinds`. Read
    // access accepts read-only buffers; Write access needs a writable one.
    bool view(PyObject* obj, const char* fname, const char* arg, unsigned kinds, int ndim,
              Access access) {
        fname_ = fname;
        arg_ = arg;
        const bool write = access == Access::Write;
        if (obj == Py_None) {
            PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be an array, not None",
                         fname, arg);
            return false;
        }
        int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT;
        if (write) {
            flags |= PyBUF_WRITABLE;
        }
        if (PyObject_GetBuffer(obj, &buf_, flags) != 0) {
            // The exporter's own error, with a note saying which argument.
            note_error("%s() argument '%s': needs a %sC-contiguous %s array "
                       "(np.ascontiguousarray(x, dtype=...))",
                       fname, arg, write ? "writable " : "", kinds_text(kinds));
            return false;
        }
        held_ = true;
        if (buf_.ndim != ndim) {
            PyErr_Format(PyExc_ValueError,
                         "%s() argument '%s' must be %d-dimensional, got %d dimension%s",
                         fname, arg, ndim, buf_.ndim, buf_.ndim == 1 ? "" : "s");
            return false;
        }
        kind_ = kind_of_format(buf_.format, buf_.itemsize) & kinds;
        if (kind_ == 0) {
            PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be %s, got format '%s'",
                         fname, arg, kinds_text(kinds),
                         buf_.format != nullptr ? buf_.format : "B");
            return false;
        }
        if (!row_major()) {
            PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be C-contiguous", fname,
                         arg);
            return false;
        }
        // Whole elements are read through typed pointers: misaligned ones are
        // undefined behaviour and vector loads may fault.
        if (buf_.len > 0 && reinterpret_cast<std::uintptr_t>(buf_.buf) %
                                    static_cast<std::uintptr_t>(buf_.itemsize) != 0) {
            PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be aligned to %zd bytes",
                         fname, arg, buf_.itemsize);
            return false;
        }
        return true;
    }

    // Extents must match `dims`, where -1 is any extent; `text` shows the
    // expected shape in the message, e.g. "(M, 3, 3)".
    bool require_shape(std::initializer_list<Py_ssize_t> dims, const char* text) const {
        int k = 0;
        bool ok = static_cast<int>(dims.size()) == buf_.ndim;
        for (Py_ssize_t d : dims) {
            if (ok && d >= 0 && extent(k) != d) {
                ok = false;
            }
            ++k;
        }
        if (ok) {
            return true;
        }
        PyObject* got = shape_text();
        if (got != nullptr) {
            PyErr_Format(PyExc_ValueError, "%s() argument '%s' must have shape %s, got %U",
                         fname_, arg_, text, got);
            Py_DECREF(got);
        }
        return false;
    }

    // At least `needed` entries along dimension 0.
    bool require_rows(Py_ssize_t needed, const char* what) const {
        if (extent(0) >= needed) {
            return true;
        }
        PyErr_Format(PyExc_ValueError, "%s() argument '%s' must have at least %zd %s, got %zd",
                     fname_, arg_, needed, what, extent(0));
        return false;
    }

    int ndim() const { return buf_.ndim; }
    Py_ssize_t extent(int k) const {
        return buf_.shape != nullptr ? buf_.shape[k] : buf_.len / buf_.itemsize;
    }
    unsigned kind() const { return kind_; }
    const char* arg() const { return arg_; }
    const char* fname() const { return fname_; }
    Py_ssize_t nbytes() const { return buf_.len; }
    const char* begin() const { return static_cast<const char*>(buf_.buf); }

    template <typename T>
    T* data() const {
        return static_cast<T*>(buf_.buf);
    }

private:
    // Each stride is the item size times the extents after it; extents of 0
    // or 1 are exempt and an empty buffer has no layout.
    bool row_major() const {
        if (buf_.strides == nullptr || buf_.len == 0) {
            return true;
        }
        Py_ssize_t expected = buf_.itemsize;
        for (int k = buf_.ndim - 1; k >= 0; --k) {
            const Py_ssize_t n = extent(k);
            if (n == 0) {
                return true;
            }
            if (n > 1 && buf_.strides[k] != expected) {
                return false;
            }
            expected *= n;
        }
        return true;
    }

    PyObject* shape_text() const {
        PyObject* parts = PyList_New(0);
        if (parts == nullptr) {
            return nullptr;
        }
        for (int k = 0; k < buf_.ndim; ++k) {
            PyObject* s = PyUnicode_FromFormat("%zd", extent(k));
            if (s == nullptr || PyList_Append(parts, s) != 0) {
                Py_XDECREF(s);
                Py_DECREF(parts);
                return nullptr;
            }
            Py_DECREF(s);
        }
        PyObject* sep = PyUnicode_FromString(", ");
        PyObject* joined = sep != nullptr ? PyUnicode_Join(sep, parts) : nullptr;
        Py_XDECREF(sep);
        Py_DECREF(parts);
        if (joined == nullptr) {
            return nullptr;
        }
        PyObject* text = PyUnicode_FromFormat(buf_.ndim == 1 ? "(%U,)" : "(%U)", joined);
        Py_DECREF(joined);
        return text;
    }

    Py_buffer buf_{};
    bool held_ = false;
    unsigned kind_ = 0;
    const char* fname_ = "";
    const char* arg_ = "";
};

// Whether two views share a byte. Empty views share none.
inline bool overlap(const Array& a, const Array& b) {
    if (a.nbytes() == 0 || b.nbytes() == 0) {
        return false;
    }
    const auto a0 = reinterpret_cast<std::uintptr_t>(a.begin());
    const auto b0 = reinterpret_cast<std::uintptr_t>(b.begin());
    return a0 < b0 + static_cast<std::uintptr_t>(b.nbytes()) &&
           b0 < a0 + static_cast<std::uintptr_t>(a.nbytes());
}

// Outputs must share memory with no other output and no input: the loop
// writes them while it reads the inputs, possibly from several threads.
inline bool outputs_disjoint(std::initializer_list<const Array*> outputs,
                             std::initializer_list<const Array*> inputs) {
    for (auto o = outputs.begin(); o != outputs.end(); ++o) {
        for (auto p = outputs.begin(); p != o; ++p) {
            if (overlap(**o, **p)) {
                PyErr_Format(PyExc_ValueError,
                             "%s() arguments '%s' and '%s' must not overlap in memory",
                             (*o)->fname(), (*p)->arg(), (*o)->arg());
                return false;
            }
        }
        for (const Array* in : inputs) {
            if (overlap(**o, *in)) {
                PyErr_Format(PyExc_ValueError,
                             "%s() arguments '%s' and '%s' must not overlap in memory",
                             (*o)->fname(), in->arg(), (*o)->arg());
                return false;
            }
        }
    }
    return true;
}

// ---- loops over native threads ---------------------------------------------------

// Work for the pool: `parts` calls of run(ctx, part), each claimed once, in
// any order, by any thread. It lives on the stack of the call that posts it.
struct Job {
    void (*run)(void* ctx, Py_ssize_t part) = nullptr;
    void* ctx = nullptr;
    Py_ssize_t parts = 0;
    std::atomic<Py_ssize_t> next{0};
    int active = 0;  // pool threads inside help(); guarded by the pool's mutex

    bool claimed() const { return next.load(std::memory_order_relaxed) >= parts; }

    void help() {
        for (;;) {
            const Py_ssize_t part = next.fetch_add(1, std::memory_order_relaxed);
            if (part >= parts) {
                return;
            }
            run(ctx, part);
        }
    }
};

// Threads started once and kept, waiting on a condition variable between
// jobs: starting a thread costs tens of microseconds, and a new thread often
// begins on a busy core, so a loop split over fresh threads for every call of
// a few milliseconds scaled to half the threads it asked for. A job is posted,
// the posting thread works on it too and returns only when no pool thread is
// still inside it, so any number of callers may share the pool, and a caller
// whose pool threads are busy elsewhere finishes its job alone.
class Pool {
public:
    // The pool of this process. A child made by fork() has none of its
    // parent's threads, so it starts a pool of its own; the parent's object is
    // left as it is (its mutex may have been held at the fork).
    static Pool& get() {
        static std::atomic<Pool*> current{nullptr};
        Pool* p = current.load(std::memory_order_acquire);
        if (p != nullptr && p->owner_ == process_id()) {
            return *p;
        }
        Pool* fresh = new (std::nothrow) Pool();
        if (fresh == nullptr) {
            return unusable();
        }
        if (current.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) {
            return *fresh;
        }
        delete fresh;  // another thread installed one first
        return *p;
    }

    // Runs every part of job, on the calling thread and on up to `helpers`
    // pool threads.
    void run(Job& job, Py_ssize_t helpers) {
        std::unique_lock<std::mutex> lock(mutex_);
        bool posted = false;
        if (usable_) {
            grow(helpers);
            try {
                queue_.push_back(&job);
                posted = true;
            } catch (...) {
                // no room to post it: the caller does all of it
            }
        }
        lock.unlock();
        if (posted) {
            wake_.notify_all();
        }
        job.help();
        lock.lock();
        done_.wait(lock, [&job] { return job.active == 0; });
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (*it == &job) {
                queue_.erase(it);
                break;
            }
        }
    }

private:
    Pool() : owner_(process_id()) {}

    static Pool& unusable() {
        static Pool none;
        none.usable_ = false;
        return none;
    }

    static long process_id() {
#if defined(_WIN32)
        return 0;
#else
        return static_cast<long>(getpid());
#endif
    }

    // Starts threads until there are `wanted`, at most one per processor; a
    // thread that cannot be started leaves its share to the others.
    void grow(Py_ssize_t wanted) {
        const unsigned processors = std::thread::hardware_concurrency();
        const Py_ssize_t cap = processors > 0 ? static_cast<Py_ssize_t>(processors) : 1;
        if (wanted > cap) {
            wanted = cap;
        }
        while (started_ < wanted) {
            try {
                std::thread(&Pool::serve, this).detach();
            } catch (...) {
                return;
            }
            ++started_;
        }
    }

    // A pool thread: takes the oldest job with parts left, until the process ends.
    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            while (!queue_.empty() && queue_.front()->claimed()) {
                queue_.pop_front();
            }
            if (queue_.empty()) {
                wake_.wait(lock);
                continue;
            }
            Job* job = queue_.front();
            ++job->active;
            lock.unlock();
            job->help();
            lock.lock();
            if (--job->active == 0) {
                done_.notify_all();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;  // a job was posted
    std::condition_variable done_;  // a pool thread left a job
    std::deque<Job*> queue_;
    Py_ssize_t started_ = 0;
    long owner_ = 0;
    bool usable_ = true;
};

// Runs body(begin, end) over [0, n) in at most `threads` contiguous ranges of
// at least `grain` items, on the calling thread and the pool's threads. Each
// item is computed by the same code whatever the split and whichever thread
// runs it, so results never depend on it. Call it with the interpreter lock
// released; body must not touch Python objects or throw.
template <typename Body>
void parallel_for(Py_ssize_t n, int threads, Py_ssize_t grain, Body body) {
    if (n <= 0) {
        return;
    }
    if (grain < 1) {
        grain = 1;
    }
    Py_ssize_t parts = threads < 1 ? 1 : threads;
    if (parts > (n + grain - 1) / grain) {
        parts = (n + grain - 1) / grain;
    }
    if (parts <= 1) {
        body(Py_ssize_t{0}, n);
        return;
    }
    struct Split {
        Body* body;
        Py_ssize_t n;
        Py_ssize_t parts;
        Py_ssize_t bound(Py_ssize_t i) const { return n / parts * i + (n % parts) * i / parts; }
    } split{&body, n, parts};
    Job job;
    job.run = [](void* ctx, Py_ssize_t part) {
        const Split& s = *static_cast<const Split*>(ctx);
        (*s.body)(s.bound(part), s.bound(part + 1));
    };
    job.ctx = &split;
    job.parts = parts;
    Pool::get().run(job, parts - 1);
}

}  // namespace ravo::boundary

#endif  // RAVO_PHYSICS_BOUNDARY_HPP
