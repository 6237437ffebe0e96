// Call boundary shared by every extension module: argument binding, array
// views, argument checks, exception notes and the split of a loop over the
// process's native threads (src/native/threads).
//
// Contracts differ where the functions' callers differ, and the layer takes
// them as parameters: a Style words an array's refusal (_collide_native keeps
// "must be a float64 array" and its own notes), require_shape asks for exact
// extents, require_rows / require_block / require_columns for at least so many
// (the batch and mesh outputs, and the single-pair vectors, which read their
// leading elements).
//
// Only binding layers include this header; the geometry never does. Every
// check sets a Python exception that names the function and the argument and
// returns false, so an entry point can chain them with || and return nullptr.
#ifndef RAVO_PHYSICS_BOUNDARY_HPP
#define RAVO_PHYSICS_BOUNDARY_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "pool.hpp"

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
// `keys`, when given, holds the names interned (intern_keys, in the module's
// exec slot), so that a keyword the compiler interned is found by its address.
struct Params {
    const char* fname;
    int npositional;
    int nrequired;
    int nparams;
    const char* const* names;
    PyObject** keys = nullptr;
};

constexpr int kMaxParams = 16;

// Fills p.keys with the interned names; false with an exception set.
inline bool intern_keys(const Params& p) {
    for (int i = 0; i < p.nparams; ++i) {
        if (p.keys[i] == nullptr) {
            p.keys[i] = PyUnicode_InternFromString(p.names[i]);
            if (p.keys[i] == nullptr) {
                return false;
            }
        }
    }
    return true;
}

inline int keyword_index(const Params& p, PyObject* key) {
    if (p.keys != nullptr && p.keys[0] != nullptr) {
        for (int i = 0; i < p.nparams; ++i) {
            if (key == p.keys[i]) {
                return i;
            }
        }
    }
    // A name built at run time is equal but not the interned object.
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

// The same, and a conversion error keeps its type and message and gains a
// note naming the function and the argument.
inline bool to_double(PyObject* obj, double* out, const char* fname, const char* arg) {
    if (PyFloat_CheckExact(obj)) {
        *out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    if (to_double(obj, out)) {
        return true;
    }
    note_error("%s() argument '%s': needs a real number", fname, arg);
    return false;
}

// Whether converting obj to a double (to_double) certainly runs no Python
// code: a float of any type (its value is read directly, NumPy's float64
// included) or an exact int. A call whose numbers are all plain may view its
// arrays in place (Array::view), since nothing can change them under the views.
inline bool number_is_plain(PyObject* obj) {
    return PyFloat_Check(obj) || PyLong_CheckExact(obj);
}

// An int option of at least 1, not None (the caller decides what None
// means): "must be <type>, not ..." for another type (and for a bool where
// `refuse_bool`), e.g. type = "int or None"; "must be at least 1<more>, got
// ..." below 1, e.g. more = " or None". A value above `cap` (or too large
// for a long long) gives cap.
inline bool to_count_option(PyObject* obj, const char* fname, const char* arg, const char* type,
                            bool refuse_bool, const char* more, long long cap, long long* out) {
    if (!PyLong_Check(obj) || (refuse_bool && PyBool_Check(obj))) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %s", fname, arg, type,
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (value == -1 && PyErr_Occurred()) {
        return false;
    }
    if (overflow < 0 || (overflow == 0 && value < 1)) {
        PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be at least 1%s, got %R", fname,
                     arg, more, obj);
        return false;
    }
    *out = overflow > 0 || value > cap ? cap : value;
    return true;
}

inline int attach_threads();

// `threads=`: None or absent means 1; otherwise an int of at least 1.
inline bool to_threads(PyObject* obj, const char* fname, int* out) {
    *out = 1;
    if (obj == nullptr || obj == Py_None) {
        return true;
    }
    // More threads than this never help a loop; the pool caps them again by
    // the CPUs the process may use, and the split by the work.
    constexpr long long kThreadsMax = 1024;
    long long value = 1;
    if (!to_count_option(obj, fname, "threads", "int or None", false, "", kThreadsMax, &value)) {
        return false;
    }
    *out = static_cast<int>(value);
    return *out == 1 || attach_threads() == 0;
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

// The kinds a struct-module format letter in native byte order may name
// (whatever the item size), or 0.
inline unsigned kinds_of_letter(const char* format) {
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
            return kFloat64;
        case 'f':
            return kFloat32;
        case 'b': case 'h': case 'i': case 'l': case 'q': case 'n':
            return kInt32 | kInt64;
        case 'B': case '?': case 'c':
            return kFlag;
        default:
            return 0u;
    }
}

// The kinds of that item size.
inline unsigned kinds_of_size(Py_ssize_t itemsize) {
    switch (itemsize) {
        case 8: return kFloat64 | kInt64;
        case 4: return kFloat32 | kInt32;
        case 1: return kFlag;
        default: return 0u;
    }
}

// The kind a struct-module format names in native byte order, or 0.
inline unsigned kind_of_format(const char* format, Py_ssize_t itemsize) {
    return kinds_of_letter(format) & kinds_of_size(itemsize);
}

// The item size of the kinds, when they share one, else 0.
inline Py_ssize_t size_of_kinds(unsigned kinds) {
    if ((kinds & ~(kFloat64 | kInt64)) == 0) {
        return 8;
    }
    if ((kinds & ~(kFloat32 | kInt32)) == 0) {
        return 4;
    }
    return kinds == kFlag ? 1 : 0;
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

// How a module words its refusals of an array. The defaults are those of the
// batch and mesh calls; _collide_native keeps the wording it has always had.
struct Style {
    // "must be float64" (false) or "must be a float64 array" (true).
    bool article = false;
    // A format of the right letter and another item size: refused as the
    // wrong type (false) or with "must have item size N, got M" (true).
    bool item_size = false;
    // The note added to an exporter's refusal, naming the argument and what
    // it needs; null for the default note.
    void (*note)(const char* fname, const char* arg, unsigned kinds, bool write) = nullptr;
};

inline void default_note(const char* fname, const char* arg, unsigned kinds, bool write) {
    note_error("%s() argument '%s': needs a %sC-contiguous %s array "
               "(np.ascontiguousarray(x, dtype=...))",
               fname, arg, write ? "writable " : "", kinds_text(kinds));
}

constexpr Style kDefaultStyle{};

// ---- NumPy arrays read in place --------------------------------------------------

// A single-pair call reads a few doubles from each of four to six arrays, and
// a buffer export is most of its cost: NumPy builds, compares and frees a
// format string and a shape record for every export. So a view may read an
// exact numpy.ndarray of the native float64 dtype (or, for an int output, of
// the native int32 or int64 dtype), C-contiguous and aligned, straight from
// the array's own fields, with no export; anything else (a
// subclass, another dtype object, a byte-swapped or misaligned array, any
// other exporter) takes the buffer protocol as before, and either way the
// view sees the same memory, so results and refusals are the same.
//
// The fields are the leading ones of NumPy's array object, whose layout NumPy
// keeps across its 1.x and 2.x ABIs (compiled extensions read them inline).
// The layout is confirmed, once per module, against the buffer export of
// arrays made for the purpose; if anything differs the direct reading stays
// off. A view without an export does not hold the array's memory, so it is
// only for calls that run no Python code between the view and their last read
// (no conversion of an argument that might call back into Python; see
// number_is_plain).
struct NdArrayHead {
    PyObject_HEAD
    char* data;
    int nd;
    Py_intptr_t* dimensions;
    Py_intptr_t* strides;
    PyObject* base;
    PyObject* descr;
    int flags;
};

constexpr int kNpyCContiguous = 0x0001;
constexpr int kNpyAligned = 0x0100;
constexpr int kNpyWriteable = 0x0400;
constexpr int kNpyWarnOnWrite = static_cast<int>(1u << 31);

// The array type and its native float64 dtype (both held), once confirmed;
// state 0: not yet looked at, 1: on, 2: off.
struct DirectArrays {
    PyTypeObject* ndarray = nullptr;
    PyObject* float64 = nullptr;
    PyObject* int32 = nullptr;  // the native int32 and int64 dtypes, for int outputs
    PyObject* int64 = nullptr;
    int state = 0;
};

inline DirectArrays g_direct;

// Whether obj's fields, read as NdArrayHead, agree with its buffer export and
// with the expected dtype, flags, shape and strides.
inline bool head_agrees(PyObject* obj, PyObject* dtype, int nd, const Py_intptr_t* dims,
                        bool c_contiguous, bool writeable, Py_ssize_t itemsize = 8) {
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) != 0) {
        return false;
    }
    const auto* h = reinterpret_cast<const NdArrayHead*>(obj);
    bool ok = h->data == view.buf && h->nd == nd && view.ndim == nd && h->descr == dtype &&
              ((h->flags & kNpyCContiguous) != 0) == c_contiguous &&
              ((h->flags & kNpyWriteable) != 0) == writeable &&
              ((h->flags & kNpyAligned) != 0) && view.itemsize == itemsize;
    for (int k = 0; ok && k < nd; ++k) {
        ok = h->dimensions[k] == dims[k] && view.shape[k] == dims[k] &&
             h->strides[k] == view.strides[k];
    }
    PyBuffer_Release(&view);
    return ok;
}

// An int dtype of the given name whose arrays NumPy lays out as the float64
// ones (a writable (3,) array of it agrees with its export); a new reference,
// or nullptr.
inline PyObject* confirm_int_dtype(PyObject* numpy, const char* name, Py_ssize_t itemsize) {
    PyObject* dtype = PyObject_CallMethod(numpy, "dtype", "s", name);
    PyObject* a = dtype != nullptr ? PyObject_CallMethod(numpy, "zeros", "(iO)", 3, dtype)
                                   : nullptr;
    PyObject* at = a != nullptr ? PyObject_GetAttrString(a, "dtype") : nullptr;
    const Py_intptr_t dims[1] = {3};
    const bool ok = at != nullptr && at == dtype &&
                    head_agrees(a, dtype, 1, dims, true, true, itemsize);
    Py_XDECREF(at);
    Py_XDECREF(a);
    if (!ok) {
        Py_XDECREF(dtype);
        return nullptr;
    }
    return dtype;
}

// Confirms the layout on arrays made by NumPy itself: a writable (2, 3)
// float64 array, its transpose (not C-contiguous) and a read-only copy, and
// (3,) arrays of int32 and int64.
inline bool confirm_direct(PyObject* numpy, DirectArrays* out) {
    PyObject* dtype = PyObject_CallMethod(numpy, "dtype", "s", "float64");
    PyObject* a = PyObject_CallMethod(numpy, "zeros", "((ii))", 2, 3);
    PyObject* t = a != nullptr ? PyObject_GetAttrString(a, "T") : nullptr;
    PyObject* r = a != nullptr ? PyObject_CallMethod(a, "copy", nullptr) : nullptr;
    PyObject* flags = r != nullptr ? PyObject_GetAttrString(r, "flags") : nullptr;
    bool ok = dtype != nullptr && a != nullptr && t != nullptr && flags != nullptr &&
              PyObject_SetAttrString(flags, "writeable", Py_False) == 0;
    if (ok) {
        const Py_intptr_t dims[2] = {2, 3};
        const Py_intptr_t dims_t[2] = {3, 2};
        // Every array of the check has the one float64 dtype object.
        PyObject* at = PyObject_GetAttrString(a, "dtype");
        ok = at == dtype && Py_TYPE(t) == Py_TYPE(a) && Py_TYPE(r) == Py_TYPE(a) &&
             head_agrees(a, dtype, 2, dims, true, true) &&
             head_agrees(t, dtype, 2, dims_t, false, true) &&
             head_agrees(r, dtype, 2, dims, true, false);
        Py_XDECREF(at);
    }
    PyObject* i4 = ok ? confirm_int_dtype(numpy, "int32", 4) : nullptr;
    PyObject* i8 = i4 != nullptr ? confirm_int_dtype(numpy, "int64", 8) : nullptr;
    ok = ok && i4 != nullptr && i8 != nullptr;
    if (ok) {
        out->ndarray = Py_TYPE(a);
        Py_INCREF(reinterpret_cast<PyObject*>(out->ndarray));
        out->float64 = Py_NewRef(dtype);
        out->int32 = Py_NewRef(i4);
        out->int64 = Py_NewRef(i8);
    }
    Py_XDECREF(i8);
    Py_XDECREF(i4);
    Py_XDECREF(flags);
    Py_XDECREF(r);
    Py_XDECREF(t);
    Py_XDECREF(a);
    Py_XDECREF(dtype);
    return ok;
}

// The confirmed array type, or nullptr while direct reading is off. Looked at
// when the first object typed numpy.ndarray arrives (NumPy is imported then);
// a failed check leaves no exception behind.
inline PyTypeObject* direct_ndarray(PyObject* obj) {
    if (g_direct.state == 0 && std::strcmp(Py_TYPE(obj)->tp_name, "numpy.ndarray") == 0) {
        g_direct.state = 2;  // and so while the check runs
        PyObject* name = PyUnicode_FromString("numpy");
        PyObject* numpy = name != nullptr ? PyImport_GetModule(name) : nullptr;
        if (numpy != nullptr && confirm_direct(numpy, &g_direct)) {
            g_direct.state = 1;
        }
        Py_XDECREF(numpy);
        Py_XDECREF(name);
        PyErr_Clear();  // a view starts with no exception set
    }
    return g_direct.state == 1 ? g_direct.ndarray : nullptr;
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
        return view(obj, fname, arg, kinds, ndim, access, kDefaultStyle);
    }

    // With `in_place`, an exact float64 (int32, int64) NumPy array is read without a buffer
    // export (NdArrayHead): only for a caller that runs no Python code while
    // the view is in use.
    bool view(PyObject* obj, const char* fname, const char* arg, unsigned kinds, int ndim,
              Access access, const Style& style, bool in_place = false) {
        fname_ = fname;
        arg_ = arg;
        if (held_) {  // viewed again: the earlier export goes first
            PyBuffer_Release(&buf_);
            held_ = false;
        }
        const bool write = access == Access::Write;
        if (in_place && view_in_place(obj, kinds, ndim, write)) {
            return true;
        }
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
            (style.note != nullptr ? style.note : default_note)(fname, arg, kinds, write);
            return false;
        }
        held_ = true;
        if (buf_.ndim != ndim) {
            PyErr_Format(PyExc_ValueError,
                         "%s() argument '%s' must be %d-dimensional, got %d dimension%s",
                         fname, arg, ndim, buf_.ndim, buf_.ndim == 1 ? "" : "s");
            return false;
        }
        const unsigned letter = kinds_of_letter(buf_.format) & kinds;
        kind_ = letter & kinds_of_size(buf_.itemsize);
        if (kind_ == 0 && (letter == 0 || !style.item_size)) {
            PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be %s%s%s, got format '%s'",
                         fname, arg, style.article ? "a " : "", kinds_text(kinds),
                         style.article ? " array" : "",
                         buf_.format != nullptr ? buf_.format : "B");
            return false;
        }
        if (kind_ == 0) {
            PyErr_Format(PyExc_ValueError, "%s() argument '%s' must have item size %zd, got %zd",
                         fname, arg, size_of_kinds(kinds), buf_.itemsize);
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

    // At least `rows` x `columns` (a 2-D array whose leading block is read).
    bool require_block(Py_ssize_t rows, Py_ssize_t columns) const {
        if (extent(0) >= rows && extent(1) >= columns) {
            return true;
        }
        PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be at least %zd x %zd, got %zd x %zd",
                     fname_, arg_, rows, columns, extent(0), extent(1));
        return false;
    }

    // At least `columns` entries along dimension 1.
    bool require_columns(Py_ssize_t columns) const {
        if (extent(1) >= columns) {
            return true;
        }
        PyErr_Format(PyExc_ValueError, "%s() argument '%s' must have at least %zd columns, got %zd",
                     fname_, arg_, columns, extent(1));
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
    // The NumPy fast path of view(): false, with nothing set, for anything
    // the buffer export must handle. What it accepts the export accepts too
    // and shows as the same memory, shape and strides (confirm_direct).
    bool view_in_place(PyObject* obj, unsigned kinds, int ndim, bool write) {
        const PyTypeObject* type = direct_ndarray(obj);
        if (type == nullptr || Py_TYPE(obj) != type || ndim > kInPlaceDims) {
            return false;
        }
        const auto* h = reinterpret_cast<const NdArrayHead*>(obj);
        const int need = kNpyCContiguous | kNpyAligned | (write ? kNpyWriteable : 0);
        // The kind and item size the export would show for this dtype.
        const bool is_int32 = h->descr == g_direct.int32;
        const char* letter = h->descr == g_direct.float64 ? "d"
                             : is_int32                   ? "i"
                             : h->descr == g_direct.int64 ? "q"
                                                          : nullptr;
        const Py_ssize_t itemsize = is_int32 ? 4 : 8;
        const unsigned kind =
            letter != nullptr ? kinds_of_letter(letter) & kinds & kinds_of_size(itemsize) : 0u;
        if (kind == 0 || h->nd != ndim || (h->flags & need) != need ||
            (write && (h->flags & kNpyWarnOnWrite) != 0) ||
            reinterpret_cast<std::uintptr_t>(h->data) % static_cast<std::uintptr_t>(itemsize) !=
                0) {
            return false;
        }
        Py_ssize_t len = itemsize;
        for (int k = 0; k < ndim; ++k) {
            shape_[k] = static_cast<Py_ssize_t>(h->dimensions[k]);
            strides_[k] = static_cast<Py_ssize_t>(h->strides[k]);
            len *= shape_[k];
        }
        buf_.buf = h->data;
        buf_.obj = nullptr;
        buf_.len = len;
        buf_.itemsize = itemsize;
        buf_.readonly = (h->flags & kNpyWriteable) == 0 ? 1 : 0;
        buf_.ndim = ndim;
        buf_.format = const_cast<char*>(letter);
        buf_.shape = shape_;
        buf_.strides = strides_;
        kind_ = kind;
        return true;
    }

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

    static constexpr int kInPlaceDims = 3;
    Py_buffer buf_{};
    Py_ssize_t shape_[kInPlaceDims] = {};  // of a view read in place
    Py_ssize_t strides_[kInPlaceDims] = {};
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
inline bool outputs_disjoint(const Array* const* outputs, std::size_t nout,
                             const Array* const* inputs, std::size_t nin) {
    for (std::size_t o = 0; o < nout; ++o) {
        for (std::size_t p = 0; p < o; ++p) {
            if (overlap(*outputs[o], *outputs[p])) {
                PyErr_Format(PyExc_ValueError,
                             "%s() arguments '%s' and '%s' must not overlap in memory",
                             outputs[o]->fname(), outputs[p]->arg(), outputs[o]->arg());
                return false;
            }
        }
        for (std::size_t q = 0; q < nin; ++q) {
            if (overlap(*outputs[o], *inputs[q])) {
                PyErr_Format(PyExc_ValueError,
                             "%s() arguments '%s' and '%s' must not overlap in memory",
                             outputs[o]->fname(), inputs[q]->arg(), outputs[o]->arg());
                return false;
            }
        }
    }
    return true;
}

inline bool outputs_disjoint(std::initializer_list<const Array*> outputs,
                             std::initializer_list<const Array*> inputs) {
    return outputs_disjoint(outputs.begin(), outputs.size(), inputs.begin(), inputs.size());
}

// A vector of a single-pair call: 1-D float64 of at least three elements,
// whose first three are read.
inline bool view_vec3(Array& v, PyObject* obj, const char* fname, const char* arg,
                      Access access, const Style& style = kDefaultStyle, bool in_place = false) {
    return v.view(obj, fname, arg, kFloat64, 1, access, style, in_place) &&
           v.require_rows(3, "elements");
}

// A rotation of a single-pair call: 2-D float64 of at least 3 x 3, whose
// top-left 3 x 3 block is read.
inline bool view_mat3(Array& v, PyObject* obj, const char* fname, const char* arg,
                      Access access, const Style& style = kDefaultStyle, bool in_place = false) {
    return v.view(obj, fname, arg, kFloat64, 2, access, style, in_place) &&
           v.require_block(3, 3);
}

// That rotation as nine row-major doubles. Element (i, j) lies one row stride
// per row into the array, so the array's own memory serves when its rows are
// exactly three wide; a wider array's block is gathered into scratch.
inline const double* mat3_of(const Array& v, double* scratch) {
    const double* data = v.data<const double>();
    const Py_ssize_t row = v.extent(1);
    if (row == 3) {
        return data;
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            scratch[3 * i + j] = data[i * row + j];
        }
    }
    return scratch;
}

// An input of the batch and frame calls: float64 of exact shape (M, ...),
// read-only accepted; `text` shows the shape in the message.
inline bool view_input(Array& a, PyObject* obj, const char* fname, const char* arg,
                       std::initializer_list<Py_ssize_t> shape, const char* text) {
    return a.view(obj, fname, arg, kFloat64, static_cast<int>(shape.size()), Access::Read) &&
           a.require_shape(shape, text);
}

// An output of those calls: writable, of `kind`, of that shape (row counts are
// checked afterwards, as at least so many rows).
inline bool view_output(Array& a, PyObject* obj, const char* fname, const char* arg,
                        unsigned kind, std::initializer_list<Py_ssize_t> shape,
                        const char* text) {
    return a.view(obj, fname, arg, kind, static_cast<int>(shape.size()), Access::Write) &&
           a.require_shape(shape, text);
}

// The arrays of one side must have one row count; *m receives it. `what`
// names the side in the message ("A", "B").
inline bool same_rows(const Array* const* side, std::size_t n, const char* what, Py_ssize_t* m) {
    const Array* first = side[0];
    for (std::size_t q = 0; q < n; ++q) {
        const Array* a = side[q];
        if (a->extent(0) != first->extent(0)) {
            PyErr_Format(PyExc_ValueError,
                         "%s() arguments '%s' and '%s' of side %s must have the same "
                         "number of rows, got %zd and %zd",
                         a->fname(), first->arg(), a->arg(), what, first->extent(0),
                         a->extent(0));
            return false;
        }
    }
    *m = first->extent(0);
    return true;
}

// ---- pair indices ----------------------------------------------------------------

// Where pair k's rows are: row k of both sides, or the rows pairs[k] names.
struct PairRows {
    const void* pairs = nullptr;  // (K, 2) int32 or int64, or nullptr when aligned
    bool wide = false;            // int64 indices
    Py_ssize_t ma = 0;            // rows of side A
    Py_ssize_t mb = 0;            // rows of side B
    Py_ssize_t n = 0;             // pairs

    // False for a pair whose indices are out of range (checked again where
    // the loop runs, because another thread may write into `pairs` meanwhile).
    template <typename Index>
    bool rows(Py_ssize_t k, Index* i, Index* j) const {
        long long a = k;
        long long b = k;
        if (pairs != nullptr) {
            if (wide) {
                a = static_cast<const std::int64_t*>(pairs)[2 * k];
                b = static_cast<const std::int64_t*>(pairs)[2 * k + 1];
            } else {
                a = static_cast<const std::int32_t*>(pairs)[2 * k];
                b = static_cast<const std::int32_t*>(pairs)[2 * k + 1];
            }
        }
        if (a < 0 || a >= ma || b < 0 || b >= mb) {
            return false;
        }
        *i = static_cast<Index>(a);
        *j = static_cast<Index>(b);
        return true;
    }
};

// Views `pairs` (optional: absent or None means row k with row k) and fills
// *out: the pair count is the number of index rows, or the common row count
// of both sides when there are none. Every index is checked here, before
// anything is written.
inline bool pair_rows(PyObject* obj, const char* fname, Array& view, Py_ssize_t ma,
                      Py_ssize_t mb, PairRows* out) {
    out->ma = ma;
    out->mb = mb;
    if (obj == nullptr || obj == Py_None) {
        if (ma != mb) {
            PyErr_Format(PyExc_ValueError,
                         "%s() without 'pairs' needs as many A rows as B rows, got %zd and %zd",
                         fname, ma, mb);
            return false;
        }
        out->n = ma;
        return true;
    }
    if (!view.view(obj, fname, "pairs", kInt32 | kInt64, 2, Access::Read) ||
        !view.require_shape({-1, 2}, "(K, 2)")) {
        return false;
    }
    out->pairs = view.data<const void>();
    out->wide = view.kind() == kInt64;
    out->n = view.extent(0);
    for (Py_ssize_t p = 0; p < out->n; ++p) {
        Py_ssize_t i;
        Py_ssize_t j;
        if (!out->rows(p, &i, &j)) {
            const long long a = out->wide ? view.data<const std::int64_t>()[2 * p]
                                          : view.data<const std::int32_t>()[2 * p];
            const long long b = out->wide ? view.data<const std::int64_t>()[2 * p + 1]
                                          : view.data<const std::int32_t>()[2 * p + 1];
            PyErr_Format(PyExc_ValueError,
                         "%s() argument 'pairs' row %zd is (%lld, %lld), outside %zd A rows "
                         "and %zd B rows",
                         fname, p, a, b, ma, mb);
            return false;
        }
    }
    return true;
}

// ---- results ----------------------------------------------------------------------

// (x, y, z) as a tuple of three floats.
inline PyObject* vec3_tuple(const double* v) {
    PyObject* t = PyTuple_New(3);
    if (t == nullptr) {
        return nullptr;
    }
    for (Py_ssize_t k = 0; k < 3; ++k) {
        PyObject* f = PyFloat_FromDouble(v[k]);
        if (f == nullptr) {
            Py_DECREF(t);
            return nullptr;
        }
        PyTuple_SET_ITEM(t, k, f);
    }
    return t;
}

// A count as a new int.
inline PyObject* new_count(int n) {
    return PyLong_FromLong(n);
}

// The result of a single-pair call, (count, normal, points, depths), with n
// points (rows of three doubles) and n depths; CountOf(n) gives the count (a
// new reference, or null: a module may keep its small counts; a template
// argument, so that _collide_native compiles to the very code it had). Steals
// `normal`, which may be null after a failed allocation. A caller with more
// items asks for a longer tuple (`size`) and fills items 4 .. size-1 itself;
// until then they are null, which releasing the tuple allows.
template <PyObject* (*CountOf)(int)>
PyObject* contact_result(PyObject* normal, int n, const double* pts, const double* dep,
                         Py_ssize_t size = 4) {
    if (normal == nullptr) {
        return nullptr;
    }
    PyObject* result = PyTuple_New(size);
    if (result == nullptr) {
        Py_DECREF(normal);
        return nullptr;
    }
    PyTuple_SET_ITEM(result, 1, normal);
    PyObject* count = CountOf(n);
    if (count == nullptr) {
        Py_DECREF(result);
        return nullptr;
    }
    PyTuple_SET_ITEM(result, 0, count);
    PyObject* points = PyList_New(n);
    if (points == nullptr) {
        Py_DECREF(result);
        return nullptr;
    }
    PyTuple_SET_ITEM(result, 2, points);
    PyObject* depths = PyList_New(n);
    if (depths == nullptr) {
        Py_DECREF(result);
        return nullptr;
    }
    PyTuple_SET_ITEM(result, 3, depths);
    for (int i = 0; i < n; ++i) {
        PyObject* p = vec3_tuple(pts + 3 * i);
        if (p == nullptr) {
            Py_DECREF(result);
            return nullptr;
        }
        PyList_SET_ITEM(points, i, p);
        PyObject* d = PyFloat_FromDouble(dep[i]);
        if (d == nullptr) {
            Py_DECREF(result);
            return nullptr;
        }
        PyList_SET_ITEM(depths, i, d);
    }
    return result;
}

// ---- module definitions ----------------------------------------------------------

// An entry point of the fast calling convention as the method table stores it.
template <typename F>
PyCFunction as_cfunction(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

// A method table's entry for an entry point of that convention with keywords.
template <typename F>
PyMethodDef method(const char* name, F f, const char* doc) {
    return {name, as_cfunction(f), METH_FASTCALL | METH_KEYWORDS, doc};
}

// A module definition for multi-phase initialisation; `functions` and `slots`
// may be null, and a module with state of its own passes its size and hooks.
inline PyModuleDef module_def(const char* name, const char* doc, PyMethodDef* functions,
                              PyModuleDef_Slot* slots, Py_ssize_t state_size = 0,
                              traverseproc traverse = nullptr, inquiry clear = nullptr,
                              freefunc free = nullptr) {
    return PyModuleDef{PyModuleDef_HEAD_INIT, name,     doc,   state_size, functions,
                       slots,                 traverse, clear, free};
}

// Whether a module runs native threads, and so attaches to the process's
// pool when it is executed (attach_threads).
enum class Pool { None, Attach };

// A module of multi-phase initialisation: its definition and its slots, in
// this order: `create` (may be null), the pool's attachment (Pool::Attach),
// then `exec` (may be null). A module with state of its own passes its size
// and hooks.
// The state of a module that keeps one: its size and its hooks.
struct ModuleState {
    Py_ssize_t size = 0;
    traverseproc traverse = nullptr;
    inquiry clear = nullptr;
    freefunc free = nullptr;
};

class Module {
public:
    Module(const char* name, const char* doc, PyMethodDef* functions, Pool pool,
           int (*exec)(PyObject*) = nullptr,
           PyObject* (*create)(PyObject*, PyModuleDef*) = nullptr, ModuleState state = {})
        : def_(module_def(name, doc, functions, slots_, state.size, state.traverse,
                          state.clear, state.free)) {
        int k = 0;
        if (create != nullptr) {
            slots_[k++] = {Py_mod_create, reinterpret_cast<void*>(create)};
        }
        if (pool == Pool::Attach) {
            slots_[k++] = {Py_mod_exec, reinterpret_cast<void*>(attach_slot)};
        }
        if (exec != nullptr) {
            slots_[k++] = {Py_mod_exec, reinterpret_cast<void*>(exec)};
        }
        slots_[k] = {0, nullptr};
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // What the module's PyInit_<name> returns.
    PyObject* init() { return PyModuleDef_Init(&def_); }

private:
    static int attach_slot(PyObject*) { return attach_threads(); }

    PyModuleDef_Slot slots_[4] = {};
    PyModuleDef def_;
};

// ---- loops over native threads ---------------------------------------------------

// One pool serves the process (src/native/threads/pool.hpp). It is linked into
// ravo_physics._threads_native, which exports its table as this capsule; a
// module reaches it through attach_threads().
constexpr const char kSchedulerCapsule[] = "ravo_physics._threads_native.scheduler";

using Job = ravo::threads::Job;

// This module's view of the pool's table: null until attached.
inline std::atomic<const ravo::threads::Scheduler*>& scheduler_slot() {
    static std::atomic<const ravo::threads::Scheduler*> slot{nullptr};
    return slot;
}

// Attaches this module to the process's pool. A module that runs native
// threads calls it once in its exec slot, with the interpreter lock held:
//
//     if (ravo::boundary::attach_threads() != 0) { return -1; }
//
// to_threads() attaches too on the first threads > 1, so a module that never
// calls it still gets the pool; until then parallel_for runs on the calling
// thread. Returns 0, or -1 with an exception set.
inline int attach_threads() {
    if (scheduler_slot().load(std::memory_order_acquire) != nullptr) {
        return 0;
    }
    PyObject* module = PyImport_ImportModule("ravo_physics._threads_native");
    if (module == nullptr) {
        return -1;
    }
    PyObject* capsule = PyObject_GetAttrString(module, "scheduler");
    Py_DECREF(module);
    if (capsule == nullptr) {
        return -1;
    }
    const auto* table =
        static_cast<const ravo::threads::Scheduler*>(PyCapsule_GetPointer(capsule, kSchedulerCapsule));
    Py_DECREF(capsule);
    if (table == nullptr) {
        return -1;
    }
    if (table->abi != ravo::threads::kSchedulerAbi) {
        PyErr_Format(PyExc_ImportError,
                     "ravo_physics._threads_native is of another build (thread table %u, "
                     "this module needs %u): reinstall the package",
                     static_cast<unsigned>(table->abi),
                     static_cast<unsigned>(ravo::threads::kSchedulerAbi));
        return -1;
    }
    scheduler_slot().store(table, std::memory_order_release);
    return 0;
}

// Blocks per thread at the most: a long loop's blocks grow past `grain`, so
// that taking them from the counter stays cheap beside their work.
constexpr Py_ssize_t kBlocksPerThreadMax = 64;

// Runs body(begin, end) over [0, n): in one call on the calling thread when
// threads is 1 or the work is a single block, otherwise in blocks of `grain` items
// (the last may be shorter; more than `grain` when there would be over
// kBlocksPerThreadMax per thread) that the calling thread and up to
// threads - 1 pool threads take from the job's own counter. Choose `grain`
// so that a block is worth some tens of microseconds of a thread's time: a
// loop uses at most one thread per block, so that waking a thread costs less
// than it takes off, and a loop of one block stays on the calling thread (a
// grain of 1 runs each item as a task of its own). Each item is computed by the same code
// whatever the split and whichever thread runs it, so results never depend
// on it. Call it with the interpreter lock released; body must not touch
// Python objects or throw.
template <typename Body>
void parallel_for(Py_ssize_t n, int threads, Py_ssize_t grain, Body body) {
    if (n <= 0) {
        return;
    }
    if (grain < 1) {
        grain = 1;
    }
    const Py_ssize_t blocks = (n - 1) / grain + 1;
    Py_ssize_t helpers = threads - 1;
    if (helpers > blocks - 1) {
        helpers = blocks - 1;
    }
    const ravo::threads::Scheduler* table = scheduler_slot().load(std::memory_order_acquire);
    if (helpers <= 0 || table == nullptr) {
        body(Py_ssize_t{0}, n);
        return;
    }
    Job job;
    job.body = [](void* ctx, std::ptrdiff_t begin, std::ptrdiff_t end) {
        (*static_cast<Body*>(ctx))(static_cast<Py_ssize_t>(begin), static_cast<Py_ssize_t>(end));
    };
    job.ctx = &body;
    job.n = n;
    const Py_ssize_t spread = (helpers + 1) * kBlocksPerThreadMax;
    job.block = n / spread > grain ? n / spread : grain;
    table->run(&job, static_cast<int>(helpers));
}

// Runs one(k, i, j) -> count for the n pairs of `rows` without the interpreter
// lock, writes counts[k] and returns the total count. A pair whose indices
// went out of range after the check gets count 0 and is not computed. With
// several threads the pairs are handed out in blocks of `grain`
// (parallel_for); every pair is computed by the same code wherever it runs.
// Call it with the interpreter lock held.
template <typename One>
long long run_pairs(Py_ssize_t n, const PairRows& rows, int threads, Py_ssize_t grain,
                    std::int32_t* counts, One one) {
    std::atomic<long long> total{0};
    const auto range = [&rows, &total, counts, one](Py_ssize_t begin, Py_ssize_t end) {
        long long sum = 0;
        if (rows.pairs == nullptr) {
            for (Py_ssize_t k = begin; k < end; ++k) {
                const int c = one(k, k, k);
                counts[k] = c;
                sum += c;
            }
        } else {
            for (Py_ssize_t k = begin; k < end; ++k) {
                Py_ssize_t i;
                Py_ssize_t j;
                const int c = rows.rows(k, &i, &j) ? one(k, i, j) : 0;
                counts[k] = c;
                sum += c;
            }
        }
        total.fetch_add(sum, std::memory_order_relaxed);
    };
    Py_BEGIN_ALLOW_THREADS
    parallel_for(n, threads, grain, range);
    Py_END_ALLOW_THREADS
    return total.load(std::memory_order_relaxed);
}

// Up to this many pairs per call of a group function (run_pair_groups), unless
// the caller names another number.
constexpr int kGroupMax = 4;

// run_pairs for routines that take several pairs at once: the pairs of each
// block whose indices are in range are handed on in order, Max at a time
// (fewer at the block's end), as group(k, i, j, m, c) with the m pair
// numbers and rows, which writes the m counts into c. A pair whose indices
// went out of range gets count 0 and is not computed.
template <int Max = kGroupMax, typename Group>
long long run_pair_groups(Py_ssize_t n, const PairRows& rows, int threads, Py_ssize_t grain,
                          std::int32_t* counts, Group group) {
    std::atomic<long long> total{0};
    const auto range = [&rows, &total, counts, group](Py_ssize_t begin, Py_ssize_t end) {
        long long sum = 0;
        Py_ssize_t ks[Max];
        Py_ssize_t is[Max];
        Py_ssize_t js[Max];
        int c[Max];
        int m = 0;
        const auto flush = [&]() {
            group(ks, is, js, m, c);
            for (int g = 0; g < m; ++g) {
                counts[ks[g]] = c[g];
                sum += c[g];
            }
            m = 0;
        };
        for (Py_ssize_t k = begin; k < end; ++k) {
            Py_ssize_t i = k;
            Py_ssize_t j = k;
            if (rows.pairs != nullptr && !rows.rows(k, &i, &j)) {
                counts[k] = 0;
                continue;
            }
            ks[m] = k;
            is[m] = i;
            js[m] = j;
            if (++m == Max) {
                flush();
            }
        }
        if (m > 0) {
            flush();
        }
        total.fetch_add(sum, std::memory_order_relaxed);
    };
    Py_BEGIN_ALLOW_THREADS
    parallel_for(n, threads, grain, range);
    Py_END_ALLOW_THREADS
    return total.load(std::memory_order_relaxed);
}

// ---- single-pair calls --------------------------------------------------------------

// A parameter of a single-pair call: a number, a vector (view_vec3) or a
// rotation (view_mat3).
enum class Arg { Real, Vec3, Mat3 };

// A single-pair call's arguments, parameter q in v[q] (a vector, or a
// rotation as nine row-major doubles, mat3_of) or x[q] (a number).
struct PairArgs {
    const double* v[kMaxParams];
    double x[kMaxParams];
};

// A whole single-pair entry point whose parameters are `kinds`, in order,
// each named as its parameter of `p`: binds them, views the arrays (read-only
// accepted) for the length of the call, and returns one(args). one() reads
// the arrays before it makes any Python object (the views may be in place).
template <std::size_t N, typename One>
PyObject* pair_call(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    const Arg (&kinds)[N], One one) {
    static_assert(N <= kMaxParams, "more parameters than bind() takes");
    PyObject* a[kMaxParams];
    if (!bind(p, args, nargs, kwnames, a)) {
        return nullptr;
    }
    Array views[N];
    double blocks[N][9];
    PairArgs values;
    bool in_place = true;
    for (std::size_t q = 0; q < N; ++q) {
        in_place = in_place && (kinds[q] != Arg::Real || number_is_plain(a[q]));
    }
    int q = 0;
    for (Arg kind : kinds) {
        const bool ok =
            kind == Arg::Real
                ? to_double(a[q], &values.x[q], p.fname, p.names[q])
                : kind == Arg::Vec3
                      ? view_vec3(views[q], a[q], p.fname, p.names[q], Access::Read,
                                  kDefaultStyle, in_place)
                      : view_mat3(views[q], a[q], p.fname, p.names[q], Access::Read,
                                  kDefaultStyle, in_place);
        if (!ok) {
            return nullptr;
        }
        if (kind == Arg::Vec3) {
            values.v[q] = views[q].template data<const double>();
        } else if (kind == Arg::Mat3) {
            values.v[q] = mat3_of(views[q], blocks[q]);
        }
        ++q;
    }
    return one(static_cast<const PairArgs&>(values));
}

// ---- pair batches ------------------------------------------------------------------

// The row of one input array of a pair batch: (M,), (M, 3) or (M, 3, 3).
enum class Row { Scalar, Vec3, Mat3 };

constexpr int kSideMax = 3;  // input arrays of one side at the most

// Where the loop of a pair batch reads and writes: the inputs of side A and
// of side B (row i of an input starts at a[q] + i times its row's size), and
// the four outputs.
struct PairData {
    const double* a[kSideMax] = {};
    const double* b[kSideMax] = {};
    std::int32_t* counts = nullptr;
    double* normals = nullptr;
    double* points = nullptr;
    double* depths = nullptr;
    int most = 1;  // points per pair

    // A manifold of n contacts (normal, points, depths) into row k of the
    // outputs; returns n.
    template <typename Manifold>
    int store(Py_ssize_t k, int n, const Manifold& m) const {
        if (n > 0) {
            double* nrm = normals + 3 * k;
            nrm[0] = m.normal[0];
            nrm[1] = m.normal[1];
            nrm[2] = m.normal[2];
            double* pts = points + 3 * most * k;
            double* dep = depths + most * k;
            for (int i = 0; i < n; ++i) {
                pts[3 * i] = m.points[3 * i];
                pts[3 * i + 1] = m.points[3 * i + 1];
                pts[3 * i + 2] = m.points[3 * i + 2];
                dep[i] = m.depths[i];
            }
        }
        return n;
    }
};

// One call of a pair batch, whose parameters are the input arrays of side A,
// then those of side B, then counts, normals, points and depths, and later
// `pairs` and `threads`: the views, the checks made under the interpreter
// lock before anything is written, then the loop over the pairs.
class PairBatch {
public:
    // Views the inputs, float64 of exact shape (M, ...) named as their
    // parameters, then the outputs with room for `most` points per pair:
    // counts int32 (K,), normals (K, 3), points (K, 3) and depths (K,) for
    // one point, else (K, most, 3) and (K, most).
    bool view(const Params& p, PyObject* const* a, std::initializer_list<Row> side_a,
              std::initializer_list<Row> side_b, int most) {
        fname_ = p.fname;
        na_ = static_cast<int>(side_a.size());
        nb_ = static_cast<int>(side_b.size());
        data_.most = most;
        int q = 0;
        for (std::initializer_list<Row> side : {side_a, side_b}) {
            for (Row row : side) {
                if (!view_row(in_[q], a[q], p.names[q], row)) {
                    return false;
                }
                ++q;
            }
        }
        static const char* const kPointsText[] = {"", "(K, 3)", "(K, 2, 3)", "(K, 3, 3)",
                                                  "(K, 4, 3)"};
        static const char* const kDepthsText[] = {"", "(K,)", "(K, 2)", "(K, 3)", "(K, 4)"};
        PyObject* const* o = a + q;
        return view_output(counts_, o[0], fname_, "counts", kInt32, {-1}, "(K,)") &&
               view_output(normals_, o[1], fname_, "normals", kFloat64, {-1, 3}, "(K, 3)") &&
               (most == 1
                    ? view_output(points_, o[2], fname_, "points", kFloat64, {-1, 3}, "(K, 3)") &&
                          view_output(depths_, o[3], fname_, "depths", kFloat64, {-1}, "(K,)")
                    : view_output(points_, o[2], fname_, "points", kFloat64, {-1, most, 3},
                                  kPointsText[most]) &&
                          view_output(depths_, o[3], fname_, "depths", kFloat64, {-1, most},
                                      kDepthsText[most]));
    }

    // The checks after the views: one row count per side, the pairs, the
    // thread count, then at least K rows in every output (the four, then
    // more_rows(K) for the outputs of the call's own, `more`), and no output
    // overlapping another output, an input or the pairs. An output in `more`
    // that was not given is an empty view, which overlaps nothing.
    template <typename MoreRows>
    bool plan(PyObject* pairs_arg, PyObject* threads_arg, std::initializer_list<const Array*> more,
              MoreRows more_rows) {
        const Array* side[2 * kSideMax];
        for (int q = 0; q < na_ + nb_; ++q) {
            side[q] = &in_[q];
        }
        const Array* outs[4 + 2] = {&counts_, &normals_, &points_, &depths_};
        std::size_t nout = 4;
        for (const Array* extra : more) {
            outs[nout++] = extra;
        }
        const Array* const* side_b = side + na_;
        const auto na = static_cast<std::size_t>(na_);
        const auto nb = static_cast<std::size_t>(nb_);
        const Array* const pairs[] = {&pairs_};
        Py_ssize_t ma = 0;
        Py_ssize_t mb = 0;
        return same_rows(side, na, "A", &ma) && same_rows(side_b, nb, "B", &mb) &&
               pair_rows(pairs_arg, fname_, pairs_, ma, mb, &rows_) &&
               to_threads(threads_arg, fname_, &threads_) &&
               counts_.require_rows(rows_.n, "elements") &&
               normals_.require_rows(rows_.n, "rows") && points_.require_rows(rows_.n, "rows") &&
               depths_.require_rows(rows_.n, "rows") && more_rows(rows_.n) &&
               outputs_disjoint(outs, nout, side, na) && outputs_disjoint(outs, nout, side_b, nb) &&
               outputs_disjoint(outs, nout, pairs, 1);
    }

    bool plan(PyObject* pairs_arg, PyObject* threads_arg) {
        return plan(pairs_arg, threads_arg, {}, [](Py_ssize_t) { return true; });
    }

    // Runs one(data, k, i, j) -> count for every pair without the interpreter
    // lock (run_pairs) and returns the total as an int.
    template <typename One>
    PyObject* run(Py_ssize_t grain, One one) {
        bind_data();
        const PairData d = data_;
        const auto pair = [d, one](Py_ssize_t k, Py_ssize_t i, Py_ssize_t j) {
            return one(d, k, i, j);
        };
        return PyLong_FromLongLong(run_pairs(rows_.n, rows_, threads_, grain, d.counts, pair));
    }

    // run() for a routine over up to Max pairs at once: group(data, k, i, j,
    // m, c) (run_pair_groups).
    template <int Max, typename Group>
    PyObject* run_groups(Py_ssize_t grain, Group group) {
        bind_data();
        const PairData d = data_;
        const auto many = [d, group](const Py_ssize_t* k, const Py_ssize_t* i, const Py_ssize_t* j,
                                     int m, int* c) { group(d, k, i, j, m, c); };
        return PyLong_FromLongLong(
            run_pair_groups<Max>(rows_.n, rows_, threads_, grain, d.counts, many));
    }

private:
    bool view_row(Array& v, PyObject* obj, const char* arg, Row row) {
        switch (row) {
            case Row::Scalar:
                return view_input(v, obj, fname_, arg, {-1}, "(M,)");
            case Row::Vec3:
                return view_input(v, obj, fname_, arg, {-1, 3}, "(M, 3)");
            default:
                return view_input(v, obj, fname_, arg, {-1, 3, 3}, "(M, 3, 3)");
        }
    }

    // Where the loop reads and writes, from the views.
    void bind_data() {
        for (int q = 0; q < na_; ++q) {
            data_.a[q] = in_[q].data<const double>();
        }
        for (int q = 0; q < nb_; ++q) {
            data_.b[q] = in_[na_ + q].data<const double>();
        }
        data_.counts = counts_.data<std::int32_t>();
        data_.normals = normals_.data<double>();
        data_.points = points_.data<double>();
        data_.depths = depths_.data<double>();
    }

    const char* fname_ = "";
    Array in_[2 * kSideMax];
    int na_ = 0;
    int nb_ = 0;
    Array counts_, normals_, points_, depths_, pairs_;
    PairRows rows_;
    int threads_ = 1;
    PairData data_;
};

// Binds the arguments of `p` into `batch`, then views and checks them
// (PairBatch); false with the exception set.
inline bool pair_batch_ready(const Params& p, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames, std::initializer_list<Row> side_a,
                             std::initializer_list<Row> side_b, int most, PairBatch* batch) {
    PyObject* a[kMaxParams];
    const std::size_t next = side_a.size() + side_b.size() + 4;  // pairs, then threads
    return bind(p, args, nargs, kwnames, a) && batch->view(p, a, side_a, side_b, most) &&
           batch->plan(a[next], a[next + 1]);
}

// A whole pair batch entry point: binds, views and checks (pair_batch_ready)
// and runs one(data, k, i, j) -> count on every pair in blocks of `grain`.
template <typename One>
PyObject* pair_batch(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::initializer_list<Row> side_a, std::initializer_list<Row> side_b,
                     int most, Py_ssize_t grain, One one) {
    PairBatch batch;
    if (!pair_batch_ready(p, args, nargs, kwnames, side_a, side_b, most, &batch)) {
        return nullptr;
    }
    return batch.run(grain, one);
}

// pair_batch for a routine over up to Max pairs at once: group(data, k, i, j,
// m, c) computes the m pairs k[g] (rows i[g] of A, j[g] of B) and writes
// their counts into c (PairBatch::run_groups).
template <int Max = kGroupMax, typename Group>
PyObject* pair_batch_groups(const Params& p, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames, std::initializer_list<Row> side_a,
                            std::initializer_list<Row> side_b, int most, Py_ssize_t grain,
                            Group group) {
    PairBatch batch;
    if (!pair_batch_ready(p, args, nargs, kwnames, side_a, side_b, most, &batch)) {
        return nullptr;
    }
    return batch.run_groups<Max>(grain, group);
}

}  // namespace ravo::boundary

#endif  // RAVO_PHYSICS_BOUNDARY_HPP
