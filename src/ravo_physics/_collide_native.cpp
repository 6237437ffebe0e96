// ravo_physics._collide_native: the module, its argument binding and the four
// entry points.
//
// Each entry binds its arguments, views its arrays in place through the buffer
// protocol, runs one geometry routine on raw doubles (geometry.hpp) and turns
// the fixed-size result into Python objects. Nothing here computes geometry.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>

#include "boundary.hpp"
#include "geometry.hpp"

namespace {

// ---- cached constants --------------------------------------------------------

// Parameter names, interned once so that keyword lookups compare pointers.
enum Name {
    N_ca, N_Ra, N_ha, N_cb, N_Rb, N_hb, N_ra, N_rb, N_cs, N_rs,
    N_cp0, N_cp1, N_radius, N_verts, N_hit, N_points, N_normals, N_depths,
    N_COUNT
};

const char* const kNameText[N_COUNT] = {
    "ca", "Ra", "ha", "cb", "Rb", "hb", "ra", "rb", "cs", "rs",
    "cp0", "cp1", "radius", "verts", "hit", "points", "normals", "depths",
};

PyObject* g_names[N_COUNT];
PyObject* g_int0;   // count of a miss
PyObject* g_int1;   // count of a one-point contact
PyObject* g_zero;   // 0.0
PyObject* g_zero3;  // (0.0, 0.0, 0.0), the no-contact normal of the sphere tests

bool make_constants() {
    for (int i = 0; i < N_COUNT; ++i) {
        g_names[i] = PyUnicode_InternFromString(kNameText[i]);
        if (g_names[i] == nullptr) {
            return false;
        }
    }
    g_int0 = PyLong_FromLong(0);
    g_int1 = PyLong_FromLong(1);
    g_zero = PyFloat_FromDouble(0.0);
    if (g_int0 == nullptr || g_int1 == nullptr || g_zero == nullptr) {
        return false;
    }
    g_zero3 = PyTuple_Pack(3, g_zero, g_zero, g_zero);
    return g_zero3 != nullptr;
}

void drop_constants() {
    for (int i = 0; i < N_COUNT; ++i) {
        Py_CLEAR(g_names[i]);
    }
    Py_CLEAR(g_int0);
    Py_CLEAR(g_int1);
    Py_CLEAR(g_zero);
    Py_CLEAR(g_zero3);
}

// ---- argument binding --------------------------------------------------------

constexpr int kMaxParams = 8;

struct Signature {
    const char* fname;
    int nparams;
    Name params[kMaxParams];
};

const Signature kBoxBox = {"box_box", 6, {N_ca, N_Ra, N_ha, N_cb, N_Rb, N_hb}};
const Signature kSphereSphere = {"sphere_sphere", 4, {N_ca, N_ra, N_cb, N_rb}};
const Signature kSphereBox = {"sphere_box", 5, {N_cs, N_rs, N_cb, N_Rb, N_hb}};
const Signature kCapsuleTriangles = {
    "capsule_triangles", 8,
    {N_cp0, N_cp1, N_radius, N_verts, N_hit, N_points, N_normals, N_depths}};

// Index of the parameter that a keyword names, or -1.
int keyword_index(const Signature& sig, PyObject* key) {
    for (int i = 0; i < sig.nparams; ++i) {
        if (key == g_names[sig.params[i]]) {
            return i;
        }
    }
    // A name built at run time is equal but not the interned object.
    for (int i = 0; i < sig.nparams; ++i) {
        if (PyUnicode_Compare(key, g_names[sig.params[i]]) == 0) {
            return i;
        }
    }
    return -1;
}

// Fills out[0 .. nparams-1] with borrowed references: positional arguments in
// order, then keywords by name. Every fault is a TypeError.
bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
          PyObject* kwnames, PyObject** out) {
    if (nargs > sig.nparams) {
        PyErr_Format(PyExc_TypeError,
                     "%s() takes %d positional arguments but %zd were given",
                     sig.fname, sig.nparams, nargs);
        return false;
    }
    for (int i = 0; i < sig.nparams; ++i) {
        out[i] = i < nargs ? args[i] : nullptr;
    }
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", sig.fname);
            return false;
        }
        const int i = keyword_index(sig, key);
        if (i < 0) {
            PyErr_Format(PyExc_TypeError,
                         "%s() got an unexpected keyword argument '%U'", sig.fname, key);
            return false;
        }
        if (out[i] != nullptr) {
            PyErr_Format(PyExc_TypeError,
                         "%s() got multiple values for argument '%U'", sig.fname, key);
            return false;
        }
        out[i] = args[nargs + k];
    }
    for (int i = 0; i < sig.nparams; ++i) {
        if (out[i] == nullptr) {
            PyErr_Format(PyExc_TypeError,
                         "%s() missing required argument '%U' (pos %d)",
                         sig.fname, g_names[sig.params[i]], i + 1);
            return false;
        }
    }
    return true;
}

// ---- array views -------------------------------------------------------------

// A buffer held from its exporter until the view goes out of scope, so that
// every exit path of an entry point releases it.
class View {
public:
    View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View() {
        if (held_) {
            PyBuffer_Release(&buf_);
        }
    }

    bool acquire(PyObject* obj) {
        if (PyObject_GetBuffer(obj, &buf_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT |
                                               PyBUF_WRITABLE) != 0) {
            return false;
        }
        held_ = true;
        return true;
    }

    int ndim() const { return buf_.ndim; }
    Py_ssize_t extent(int k) const {
        return buf_.shape != nullptr ? buf_.shape[k] : buf_.len / buf_.itemsize;
    }
    const Py_buffer& buffer() const { return buf_; }
    double* doubles() const { return static_cast<double*>(buf_.buf); }
    unsigned char* bytes() const { return static_cast<unsigned char*>(buf_.buf); }

private:
    Py_buffer buf_{};
    bool held_ = false;
};

enum class Element { Float64, Flag };

bool native_little_endian() {
    const std::uint16_t probe = 1;
    unsigned char first = 0;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// Whether a struct-module format names the element type in native byte order.
bool format_matches(const char* format, Element elem) {
    const char* f = format != nullptr ? format : "B";
    const char native_order = native_little_endian() ? '<' : '>';
    if (*f == '@' || *f == '=' || *f == native_order) {
        ++f;
    }
    if (f[0] == '\0' || f[1] != '\0') {
        return false;
    }
    if (elem == Element::Float64) {
        return f[0] == 'd';
    }
    return f[0] == 'B' || f[0] == '?' || f[0] == 'c';
}

// Row-major density: each stride is the item size times the extents after it.
// Dimensions of extent 0 or 1 are exempt, and an empty buffer has no layout.
bool row_major(const View& v) {
    const Py_buffer& b = v.buffer();
    if (b.strides == nullptr || b.len == 0) {
        return true;
    }
    Py_ssize_t expected = b.itemsize;
    for (int k = b.ndim - 1; k >= 0; --k) {
        const Py_ssize_t n = v.extent(k);
        if (n == 0) {
            return true;
        }
        if (n > 1 && b.strides[k] != expected) {
            return false;
        }
        expected *= n;
    }
    return true;
}

// The exporter's own error (a list, a transposed, strided or read-only array)
// keeps its type and message; the note says which argument and what it needs.
// Outputs are written in place, so a copy would lose the results: the note
// suggests allocating one instead.
void note_refused_array(const Signature& sig, int param) {
    const Name name = sig.params[param];
    const char* arg = kNameText[name];
    if (name == N_hit) {
        ravo::boundary::note_error(
            "%s() argument '%s': needs a writable C-contiguous uint8 or bool array to "
            "write into (np.zeros(N, dtype=np.uint8))", sig.fname, arg);
    } else if (name == N_points || name == N_normals || name == N_depths) {
        const char* make = name == N_depths ? "np.zeros(N)" : "np.zeros((N, 3))";
        ravo::boundary::note_error(
            "%s() argument '%s': needs a writable C-contiguous float64 array to "
            "write into (%s)", sig.fname, arg, make);
    } else {
        ravo::boundary::note_error(
            "%s() argument '%s': needs a writable C-contiguous float64 array "
            "(np.array(%s, dtype=np.float64, order='C'))", sig.fname, arg, arg);
    }
}

// Views obj as an ndim-dimensional dense array of elem. On failure the
// exception is set and false returned; the view releases whatever it holds.
bool view_array(View& v, PyObject* obj, const Signature& sig, int param,
                int ndim, Element elem) {
    PyObject* name = g_names[sig.params[param]];
    if (obj == Py_None) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%U' must be an array, not None",
                     sig.fname, name);
        return false;
    }
    if (!v.acquire(obj)) {
        note_refused_array(sig, param);  // the exporter's error, with a note
        return false;
    }
    if (v.ndim() != ndim) {
        PyErr_Format(PyExc_ValueError,
                     "%s() argument '%U' must be %d-dimensional, got %d dimension%s",
                     sig.fname, name, ndim, v.ndim(), v.ndim() == 1 ? "" : "s");
        return false;
    }
    const Py_buffer& b = v.buffer();
    if (!format_matches(b.format, elem)) {
        PyErr_Format(PyExc_ValueError, "%s() argument '%U' must be %s, got format '%s'",
                     sig.fname, name,
                     elem == Element::Float64 ? "a float64 array"
                                              : "a uint8 or bool array",
                     b.format != nullptr ? b.format : "B");
        return false;
    }
    const Py_ssize_t itemsize = elem == Element::Float64 ? 8 : 1;
    if (b.itemsize != itemsize) {
        PyErr_Format(PyExc_ValueError,
                     "%s() argument '%U' must have item size %zd, got %zd",
                     sig.fname, name, itemsize, b.itemsize);
        return false;
    }
    if (!row_major(v)) {
        PyErr_Format(PyExc_ValueError, "%s() argument '%U' must be C-contiguous",
                     sig.fname, name);
        return false;
    }
    // The geometry reads and writes whole doubles; through a misaligned
    // address that is undefined behaviour, and vector loads may fault.
    if (b.len > 0 &&
        reinterpret_cast<std::uintptr_t>(b.buf) % static_cast<std::uintptr_t>(itemsize) != 0) {
        PyErr_Format(PyExc_ValueError,
                     "%s() argument '%U' must be aligned to %zd bytes",
                     sig.fname, name, itemsize);
        return false;
    }
    return true;
}

// A 1-D float64 array of at least three elements; the first three are read.
bool view_vec3(View& v, PyObject* obj, const Signature& sig, int param) {
    if (!view_array(v, obj, sig, param, 1, Element::Float64)) {
        return false;
    }
    if (v.extent(0) < 3) {
        PyErr_Format(PyExc_ValueError,
                     "%s() argument '%U' must have at least 3 elements, got %zd",
                     sig.fname, g_names[sig.params[param]], v.extent(0));
        return false;
    }
    return true;
}

// A 2-D float64 array of at least 3 x 3; its top-left 3 x 3 block is read.
bool view_mat3(View& v, PyObject* obj, const Signature& sig, int param) {
    if (!view_array(v, obj, sig, param, 2, Element::Float64)) {
        return false;
    }
    if (v.extent(0) < 3 || v.extent(1) < 3) {
        PyErr_Format(PyExc_ValueError,
                     "%s() argument '%U' must be at least 3 x 3, got %zd x %zd",
                     sig.fname, g_names[sig.params[param]], v.extent(0), v.extent(1));
        return false;
    }
    return true;
}

// The rotation as nine row-major doubles. Element (i, j) lies one row stride
// per row into the array, so the array's own memory serves when its rows are
// exactly three wide; a wider array's block is gathered into scratch.
const double* mat3_of(const View& v, double* scratch) {
    const double* data = v.doubles();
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

// At least `needed` elements along dimension 0 (and `columns` along 1).
bool has_rows(const View& v, const Signature& sig, int param, Py_ssize_t needed,
              const char* what) {
    if (v.extent(0) < needed) {
        PyErr_Format(PyExc_ValueError,
                     "%s() argument '%U' must have at least %zd %s, got %zd",
                     sig.fname, g_names[sig.params[param]], needed, what, v.extent(0));
        return false;
    }
    return true;
}

bool has_columns(const View& v, const Signature& sig, int param) {
    if (v.extent(1) < 3) {
        PyErr_Format(PyExc_ValueError,
                     "%s() argument '%U' must have at least 3 columns, got %zd",
                     sig.fname, g_names[sig.params[param]], v.extent(1));
        return false;
    }
    return true;
}

// Standard float conversion, reading an exact float directly. Its error keeps
// type and message and gains a note naming the argument.
bool to_double(PyObject* obj, double* out, const Signature& sig, int param) {
    if (PyFloat_CheckExact(obj)) {
        *out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) {
        ravo::boundary::note_error("%s() argument '%s': needs a real number", sig.fname,
                                   kNameText[sig.params[param]]);
        return false;
    }
    *out = value;
    return true;
}

// ---- results -----------------------------------------------------------------

PyObject* vec3_tuple(const double* v) {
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

PyObject* count_int(int n) {
    if (n == 0) {
        return Py_NewRef(g_int0);
    }
    if (n == 1) {
        return Py_NewRef(g_int1);
    }
    return PyLong_FromLong(n);
}

// (count, normal, points, depths); steals `normal`, which may be null after a
// failed allocation. Points are rows of three doubles.
PyObject* contact_result(int n, PyObject* normal, const double* pts, const double* dep) {
    if (normal == nullptr) {
        return nullptr;
    }
    PyObject* result = PyTuple_New(4);
    if (result == nullptr) {
        Py_DECREF(normal);
        return nullptr;
    }
    PyTuple_SET_ITEM(result, 1, normal);
    PyObject* count = count_int(n);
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

// The sphere tests share one result shape: a miss carries the cached normal.
PyObject* sphere_result(int n, const double* normal, const double* point, double depth) {
    if (n == 0) {
        return contact_result(0, Py_NewRef(g_zero3), nullptr, nullptr);
    }
    return contact_result(1, vec3_tuple(normal), point, &depth);
}

// ---- entry points ------------------------------------------------------------

PyObject* box_box(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Signature& sig = kBoxBox;
    PyObject* a[kMaxParams];
    if (!bind(sig, args, nargs, kwnames, a)) {
        return nullptr;
    }
    View ca, Ra, ha, cb, Rb, hb;
    if (!view_vec3(ca, a[0], sig, 0) || !view_mat3(Ra, a[1], sig, 1) ||
        !view_vec3(ha, a[2], sig, 2) || !view_vec3(cb, a[3], sig, 3) ||
        !view_mat3(Rb, a[4], sig, 4) || !view_vec3(hb, a[5], sig, 5)) {
        return nullptr;
    }
    double Ra_block[9];
    double Rb_block[9];
    double normal[3] = {0.0, 0.0, 0.0};
    double pts[12];
    double dep[4];
    const int n = ravo::_box_box(ca.doubles(), mat3_of(Ra, Ra_block), ha.doubles(),
                                 cb.doubles(), mat3_of(Rb, Rb_block), hb.doubles(),
                                 normal, pts, dep);
    return contact_result(n, vec3_tuple(normal), pts, dep);
}

PyObject* sphere_sphere(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    const Signature& sig = kSphereSphere;
    PyObject* a[kMaxParams];
    if (!bind(sig, args, nargs, kwnames, a)) {
        return nullptr;
    }
    View ca, cb;
    double ra = 0.0;
    double rb = 0.0;
    if (!view_vec3(ca, a[0], sig, 0) || !to_double(a[1], &ra, sig, 1) ||
        !view_vec3(cb, a[2], sig, 2) || !to_double(a[3], &rb, sig, 3)) {
        return nullptr;
    }
    double normal[3];
    double point[3];
    double depth = 0.0;
    const int n = ravo::_sphere_sphere(ca.doubles(), ra, cb.doubles(), rb, normal,
                                       point, &depth);
    return sphere_result(n, normal, point, depth);
}

PyObject* sphere_box(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
    const Signature& sig = kSphereBox;
    PyObject* a[kMaxParams];
    if (!bind(sig, args, nargs, kwnames, a)) {
        return nullptr;
    }
    View cs, cb, Rb, hb;
    double rs = 0.0;
    if (!view_vec3(cs, a[0], sig, 0) || !to_double(a[1], &rs, sig, 1) ||
        !view_vec3(cb, a[2], sig, 2) || !view_mat3(Rb, a[3], sig, 3) ||
        !view_vec3(hb, a[4], sig, 4)) {
        return nullptr;
    }
    double Rb_block[9];
    double normal[3];
    double point[3];
    double depth = 0.0;
    const int n = ravo::_sphere_box(cs.doubles(), rs, cb.doubles(), mat3_of(Rb, Rb_block),
                                    hb.doubles(), normal, point, &depth);
    return sphere_result(n, normal, point, depth);
}

PyObject* capsule_triangles(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    const Signature& sig = kCapsuleTriangles;
    PyObject* a[kMaxParams];
    if (!bind(sig, args, nargs, kwnames, a)) {
        return nullptr;
    }
    View cp0, cp1, verts, hit, points, normals, depths;
    double radius = 0.0;
    if (!view_vec3(cp0, a[0], sig, 0) || !view_vec3(cp1, a[1], sig, 1) ||
        !to_double(a[2], &radius, sig, 2)) {
        return nullptr;
    }
    // No triangle array means no triangles.
    Py_ssize_t n = 0;
    const double* tri = nullptr;
    if (a[3] != Py_None) {
        if (!view_array(verts, a[3], sig, 3, 3, Element::Float64)) {
            return nullptr;
        }
        if (verts.extent(1) != 3 || verts.extent(2) != 3) {
            PyErr_Format(PyExc_ValueError,
                         "%s() argument 'verts' must have shape (N, 3, 3), got (%zd, %zd, %zd)",
                         sig.fname, verts.extent(0), verts.extent(1), verts.extent(2));
            return nullptr;
        }
        n = verts.extent(0);
        tri = verts.doubles();
    }
    if (!view_array(hit, a[4], sig, 4, 1, Element::Flag) ||
        !has_rows(hit, sig, 4, n, "elements") ||
        !view_array(points, a[5], sig, 5, 2, Element::Float64) ||
        !has_rows(points, sig, 5, n, "rows") || !has_columns(points, sig, 5) ||
        !view_array(normals, a[6], sig, 6, 2, Element::Float64) ||
        !has_rows(normals, sig, 6, n, "rows") || !has_columns(normals, sig, 6) ||
        !view_array(depths, a[7], sig, 7, 1, Element::Float64) ||
        !has_rows(depths, sig, 7, n, "elements")) {
        return nullptr;
    }
    // Copied under the lock: another thread may change the arrays meanwhile.
    const double c0[3] = {cp0.doubles()[0], cp0.doubles()[1], cp0.doubles()[2]};
    const double c1[3] = {cp1.doubles()[0], cp1.doubles()[1], cp1.doubles()[2]};
    unsigned char* hit_out = hit.bytes();
    double* points_out = points.doubles();
    double* normals_out = normals.doubles();
    double* depths_out = depths.doubles();
    const Py_ssize_t points_row = points.extent(1);
    const Py_ssize_t normals_row = normals.extent(1);
    Py_BEGIN_ALLOW_THREADS
    ravo::_capsule_triangles(c0, c1, radius, tri, n, hit_out, points_out, points_row,
                             normals_out, normals_row, depths_out);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// ---- module ------------------------------------------------------------------

template <typename F>
PyCFunction as_cfunction(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

const char kModuleDoc[] =
    "Native oriented box\xe2\x86\x94" "box contact generation (SAT + face clipping).\n"
    "\n"
    "A faithful port of :func:`ravo_physics.collide.box_box` and its clip\n"
    "helpers: same 15-axis separating-axis test, same reference/incident face choice,\n"
    "same Sutherland-Hodgman clip and 4-point manifold reduction -- but on C doubles\n"
    "with fixed-size scratch, so a pair costs native arithmetic instead of dozens of\n"
    "tiny numpy calls. Boxes are passed as ``center(3)``, world rotation ``R(3,3)``\n"
    "(columns are the box axes) and half-extents ``half(3)``; no proxy object needed.\n";

// Each function docstring opens with its signature, up to the "--" line, in
// the form that CPython cuts off into __text_signature__ (for inspect and
// help()), so __doc__ is the text after it. "$module, /" stands for the module
// object passed first; every real parameter also takes a keyword.
const char kBoxBoxDoc[] =
    "box_box($module, /, ca, Ra, ha, cb, Rb, hb)\n--\n\n"
    "Return ``(count, normal, points, depths)`` for the oriented box pair.\n"
    "\n"
    "    ``normal`` is a length-3 tuple, ``points`` a list of ``count`` (x, y, z)\n"
    "    tuples and ``depths`` a list of ``count`` penetration depths.\n"
    "    ";

const char kSphereSphereDoc[] =
    "sphere_sphere($module, /, ca, ra, cb, rb)\n--\n\n"
    "Sphere\xe2\x86\x94sphere: ``(count, normal a\xe2\x86\x92" "b, [point], [depth])``.";

const char kSphereBoxDoc[] =
    "sphere_box($module, /, cs, rs, cb, Rb, hb)\n--\n\n"
    "Sphere\xe2\x86\x94oriented-box: ``(count, normal sphere\xe2\x86\x92"
    "box, [point], [depth])``.";

const char kCapsuleTrianglesDoc[] =
    "capsule_triangles($module, /, cp0, cp1, radius, verts, hit, points, normals, depths)\n"
    "--\n\n"
    "Fill ``hit``/``points``/``normals``/``depths`` for every triangle.\n"
    "\n"
    "    ``verts`` is ``(N, 3, 3)`` -- triangle, vertex, axis. The output arrays are\n"
    "    written in place and are the caller's, so a controller reuses one set of\n"
    "    buffers across a frame instead of allocating per query.\n"
    "    ";

// In the order in which the functions enter the module dictionary.
PyMethodDef g_functions[] = {
    {"box_box", as_cfunction(box_box), METH_FASTCALL | METH_KEYWORDS, kBoxBoxDoc},
    {"sphere_sphere", as_cfunction(sphere_sphere), METH_FASTCALL | METH_KEYWORDS,
     kSphereSphereDoc},
    {"sphere_box", as_cfunction(sphere_box), METH_FASTCALL | METH_KEYWORDS,
     kSphereBoxDoc},
    {"capsule_triangles", as_cfunction(capsule_triangles), METH_FASTCALL | METH_KEYWORDS,
     kCapsuleTrianglesDoc},
};

// The module is created once per process, in the first interpreter that asks.
PyObject* g_module = nullptr;
bool g_have_interpreter = false;
std::int64_t g_interpreter = 0;
bool g_executed = false;

// Copies an attribute of the ModuleSpec onto the module; None is copied too.
bool copy_spec_attr(PyObject* module, PyObject* spec, const char* from, const char* to) {
    PyObject* value = PyObject_GetAttrString(spec, from);
    if (value == nullptr) {
        return false;
    }
    const int rc = PyObject_SetAttrString(module, to, value);
    Py_DECREF(value);
    return rc == 0;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) {
        return nullptr;
    }
    if (!g_have_interpreter) {
        g_have_interpreter = true;
        g_interpreter = id;
    } else if (g_interpreter != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded "
                        "into one interpreter per process.");
        return nullptr;
    }
    if (g_module != nullptr) {
        return Py_NewRef(g_module);
    }
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (name == nullptr) {
        return nullptr;
    }
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (module == nullptr) {
        return nullptr;
    }
    if (!copy_spec_attr(module, spec, "loader", "__loader__") ||
        !copy_spec_attr(module, spec, "origin", "__file__") ||
        !copy_spec_attr(module, spec, "parent", "__package__")) {
        Py_DECREF(module);
        return nullptr;
    }
    PyObject* locations = PyObject_GetAttrString(spec, "submodule_search_locations");
    if (locations == nullptr) {
        Py_DECREF(module);
        return nullptr;
    }
    const int rc = locations == Py_None ? 0
                                        : PyObject_SetAttrString(module, "__path__", locations);
    Py_DECREF(locations);
    if (rc != 0) {
        Py_DECREF(module);
        return nullptr;
    }
    g_module = Py_NewRef(module);
    return module;
}

bool fill_module(PyObject* module) {
    if (!make_constants()) {
        return false;
    }
    PyObject* modname = PyModule_GetNameObject(module);
    if (modname == nullptr) {
        return false;
    }
    for (PyMethodDef& def : g_functions) {
        PyObject* f = PyCFunction_NewEx(&def, module, modname);
        if (f == nullptr || PyModule_AddObjectRef(module, def.ml_name, f) != 0) {
            Py_XDECREF(f);
            Py_DECREF(modname);
            return false;
        }
        Py_DECREF(f);
    }
    Py_DECREF(modname);
    PyObject* test = PyDict_New();
    if (test == nullptr) {
        return false;
    }
    const int rc = PyModule_AddObjectRef(module, "__test__", test);
    Py_DECREF(test);
    return rc == 0;
}

int exec_module(PyObject* module) {
    if (g_executed) {
        if (module == g_module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module '_collide_native' has already been imported. "
                        "Re-initialisation is not supported.");
        return -1;
    }
    if (!fill_module(module)) {
        // Drop the half-built module so that a later import starts afresh.
        drop_constants();
        if (module == g_module) {
            Py_CLEAR(g_module);
        }
        return -1;
    }
    g_executed = true;
    return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef g_moduledef = {
    PyModuleDef_HEAD_INIT,
    "_collide_native",
    kModuleDoc,
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__collide_native(void) {
    return PyModuleDef_Init(&g_moduledef);
}
