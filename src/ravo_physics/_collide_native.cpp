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

namespace bd = ravo::boundary;

// ---- cached constants --------------------------------------------------------

PyObject* g_int0;   // count of a miss
PyObject* g_int1;   // count of a one-point contact
PyObject* g_zero;   // 0.0
PyObject* g_zero3;  // (0.0, 0.0, 0.0), the no-contact normal of the sphere tests

// ---- argument binding --------------------------------------------------------

// Every parameter may be passed by position or keyword and is required.
// Keyword names are interned once, so that a lookup compares addresses.
const char* const kBoxBoxNames[] = {"ca", "Ra", "ha", "cb", "Rb", "hb"};
const char* const kSphereSphereNames[] = {"ca", "ra", "cb", "rb"};
const char* const kSphereBoxNames[] = {"cs", "rs", "cb", "Rb", "hb"};
const char* const kCapsuleTrianglesNames[] = {"cp0", "cp1", "radius", "verts",
                                              "hit", "points", "normals", "depths"};
PyObject* g_box_box_keys[6];
PyObject* g_sphere_sphere_keys[4];
PyObject* g_sphere_box_keys[5];
PyObject* g_capsule_triangles_keys[8];

const bd::Params kBoxBox = {"box_box", 6, 6, 6, kBoxBoxNames, g_box_box_keys};
const bd::Params kSphereSphere = {"sphere_sphere", 4, 4, 4, kSphereSphereNames,
                                  g_sphere_sphere_keys};
const bd::Params kSphereBox = {"sphere_box", 5, 5, 5, kSphereBoxNames, g_sphere_box_keys};
const bd::Params kCapsuleTriangles = {"capsule_triangles", 8, 8, 8, kCapsuleTrianglesNames,
                                      g_capsule_triangles_keys};
const bd::Params* const kAllParams[] = {&kBoxBox, &kSphereSphere, &kSphereBox,
                                        &kCapsuleTriangles};

bool make_constants() {
    for (const bd::Params* p : kAllParams) {
        if (!bd::intern_keys(*p)) {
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
    for (const bd::Params* p : kAllParams) {
        for (int i = 0; i < p->nparams; ++i) {
            Py_CLEAR(p->keys[i]);
        }
    }
    Py_CLEAR(g_int0);
    Py_CLEAR(g_int1);
    Py_CLEAR(g_zero);
    Py_CLEAR(g_zero3);
}

// ---- array views -------------------------------------------------------------

// The exporter's own error (a list, a transposed, strided or read-only array)
// keeps its type and message; the note says which argument and what it needs.
// Outputs are written in place, so a copy would lose the results: the note
// suggests allocating one instead.
void note_refused_array(const char* fname, const char* arg, unsigned, bool) {
    if (std::strcmp(arg, "hit") == 0) {
        bd::note_error(
            "%s() argument '%s': needs a writable C-contiguous uint8 or bool array to "
            "write into (np.zeros(N, dtype=np.uint8))", fname, arg);
    } else if (std::strcmp(arg, "points") == 0 || std::strcmp(arg, "normals") == 0 ||
               std::strcmp(arg, "depths") == 0) {
        const char* make = std::strcmp(arg, "depths") == 0 ? "np.zeros(N)" : "np.zeros((N, 3))";
        bd::note_error(
            "%s() argument '%s': needs a writable C-contiguous float64 array to "
            "write into (%s)", fname, arg, make);
    } else {
        bd::note_error(
            "%s() argument '%s': needs a writable C-contiguous float64 array "
            "(np.array(%s, dtype=np.float64, order='C'))", fname, arg, arg);
    }
}

// This module's contract: every array, inputs included, must be writable (its
// callers have always passed their own arrays), refusals say "a float64 array"
// and the item size, and the notes above.
constexpr bd::Style kStyle{true, true, note_refused_array};

// Views obj as an ndim-dimensional dense array of one kind (kFloat64 or
// kFlag). On failure the exception is set and false returned; the view
// releases whatever it holds.
bool view_array(bd::Array& v, PyObject* obj, const bd::Params& p, int param, int ndim,
                unsigned kind, bool in_place = false) {
    return v.view(obj, p.fname, p.names[param], kind, ndim, bd::Access::Write, kStyle, in_place);
}

// A 1-D float64 array of at least three elements; the first three are read.
// (As bd::view_vec3 and bd::view_mat3 with this module's style, written over
// view_array so that the entries compile as they always have: inlined into
// every entry, the shared ones made each call a few per cent slower.) With
// `in_place`, a NumPy array may be read without a buffer export
// (bd::Array::view): the box and sphere entries pass it when their numbers
// are plain, as they run no Python code until the geometry has read them.
bool view_vec3(bd::Array& v, PyObject* obj, const bd::Params& p, int param,
               bool in_place = false) {
    return view_array(v, obj, p, param, 1, bd::kFloat64, in_place) &&
           v.require_rows(3, "elements");
}

// A 2-D float64 array of at least 3 x 3; its top-left 3 x 3 block is read
// (bd::mat3_of).
bool view_mat3(bd::Array& v, PyObject* obj, const bd::Params& p, int param,
               bool in_place = false) {
    return view_array(v, obj, p, param, 2, bd::kFloat64, in_place) && v.require_block(3, 3);
}

using bd::mat3_of;

// A scalar parameter: its conversion error gains a note naming it.
bool to_double(PyObject* obj, double* out, const bd::Params& p, int param) {
    return bd::to_double(obj, out, p.fname, p.names[param]);
}

// ---- results -----------------------------------------------------------------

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
    return bd::contact_result<count_int>(normal, n, pts, dep);
}

// The sphere tests share one result shape: a miss carries the cached normal.
PyObject* sphere_result(int n, const double* normal, const double* point, double depth) {
    if (n == 0) {
        return contact_result(0, Py_NewRef(g_zero3), nullptr, nullptr);
    }
    return contact_result(1, bd::vec3_tuple(normal), point, &depth);
}

// ---- entry points ------------------------------------------------------------

PyObject* box_box(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const bd::Params& sig = kBoxBox;
    PyObject* a[bd::kMaxParams];
    if (!bd::bind(sig, args, nargs, kwnames, a)) {
        return nullptr;
    }
    bd::Array ca, Ra, ha, cb, Rb, hb;
    if (!view_vec3(ca, a[0], sig, 0, true) || !view_mat3(Ra, a[1], sig, 1, true) ||
        !view_vec3(ha, a[2], sig, 2, true) || !view_vec3(cb, a[3], sig, 3, true) ||
        !view_mat3(Rb, a[4], sig, 4, true) || !view_vec3(hb, a[5], sig, 5, true)) {
        return nullptr;
    }
    double Ra_block[9];
    double Rb_block[9];
    double normal[3] = {0.0, 0.0, 0.0};
    double pts[12];
    double dep[4];
    const int n = ravo::_box_box({ca.data<const double>(), mat3_of(Ra, Ra_block), ha.data<const double>()},
                                 {cb.data<const double>(), mat3_of(Rb, Rb_block), hb.data<const double>()},
                                 {normal, pts, dep});
    return contact_result(n, bd::vec3_tuple(normal), pts, dep);
}

PyObject* sphere_sphere(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    const bd::Params& sig = kSphereSphere;
    PyObject* a[bd::kMaxParams];
    if (!bd::bind(sig, args, nargs, kwnames, a)) {
        return nullptr;
    }
    bd::Array ca, cb;
    double ra = 0.0;
    double rb = 0.0;
    const bool in_place = bd::number_is_plain(a[1]) && bd::number_is_plain(a[3]);
    if (!view_vec3(ca, a[0], sig, 0, in_place) || !to_double(a[1], &ra, sig, 1) ||
        !view_vec3(cb, a[2], sig, 2, in_place) || !to_double(a[3], &rb, sig, 3)) {
        return nullptr;
    }
    double normal[3];
    double point[3];
    double depth = 0.0;
    const int n = ravo::_sphere_sphere(ca.data<const double>(), ra, cb.data<const double>(), rb, normal,
                                       point, &depth);
    return sphere_result(n, normal, point, depth);
}

PyObject* sphere_box(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
    const bd::Params& sig = kSphereBox;
    PyObject* a[bd::kMaxParams];
    if (!bd::bind(sig, args, nargs, kwnames, a)) {
        return nullptr;
    }
    bd::Array cs, cb, Rb, hb;
    double rs = 0.0;
    const bool in_place = bd::number_is_plain(a[1]);
    if (!view_vec3(cs, a[0], sig, 0, in_place) || !to_double(a[1], &rs, sig, 1) ||
        !view_vec3(cb, a[2], sig, 2, in_place) || !view_mat3(Rb, a[3], sig, 3, in_place) ||
        !view_vec3(hb, a[4], sig, 4, in_place)) {
        return nullptr;
    }
    double Rb_block[9];
    double normal[3];
    double point[3];
    double depth = 0.0;
    const int n = ravo::_sphere_box(cs.data<const double>(), rs, cb.data<const double>(), mat3_of(Rb, Rb_block),
                                    hb.data<const double>(), normal, point, &depth);
    return sphere_result(n, normal, point, depth);
}

PyObject* capsule_triangles(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    const bd::Params& sig = kCapsuleTriangles;
    PyObject* a[bd::kMaxParams];
    if (!bd::bind(sig, args, nargs, kwnames, a)) {
        return nullptr;
    }
    bd::Array cp0, cp1, verts, hit, points, normals, depths;
    double radius = 0.0;
    if (!view_vec3(cp0, a[0], sig, 0) || !view_vec3(cp1, a[1], sig, 1) ||
        !to_double(a[2], &radius, sig, 2)) {
        return nullptr;
    }
    // No triangle array means no triangles.
    Py_ssize_t n = 0;
    const double* tri = nullptr;
    if (a[3] != Py_None) {
        if (!view_array(verts, a[3], sig, 3, 3, bd::kFloat64) ||
            !verts.require_shape({-1, 3, 3}, "(N, 3, 3)")) {
            return nullptr;
        }
        n = verts.extent(0);
        tri = verts.data<const double>();
    }
    if (!view_array(hit, a[4], sig, 4, 1, bd::kFlag) || !hit.require_rows(n, "elements") ||
        !view_array(points, a[5], sig, 5, 2, bd::kFloat64) || !points.require_rows(n, "rows") ||
        !points.require_columns(3) || !view_array(normals, a[6], sig, 6, 2, bd::kFloat64) ||
        !normals.require_rows(n, "rows") || !normals.require_columns(3) ||
        !view_array(depths, a[7], sig, 7, 1, bd::kFloat64) ||
        !depths.require_rows(n, "elements")) {
        return nullptr;
    }
    // Copied under the lock: another thread may change the arrays meanwhile.
    const double* p0 = cp0.data<const double>();
    const double* p1 = cp1.data<const double>();
    const double c0[3] = {p0[0], p0[1], p0[2]};
    const double c1[3] = {p1[0], p1[1], p1[2]};
    unsigned char* hit_out = hit.data<unsigned char>();
    double* points_out = points.data<double>();
    double* normals_out = normals.data<double>();
    double* depths_out = depths.data<double>();
    const Py_ssize_t points_row = points.extent(1);
    const Py_ssize_t normals_row = normals.extent(1);
    Py_BEGIN_ALLOW_THREADS
    ravo::_capsule_triangles({c0, c1, radius}, tri, n,
                             {hit_out, points_out, points_row, normals_out, normals_row, depths_out});
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// ---- module ------------------------------------------------------------------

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
    {"box_box", bd::as_cfunction(box_box), METH_FASTCALL | METH_KEYWORDS, kBoxBoxDoc},
    {"sphere_sphere", bd::as_cfunction(sphere_sphere), METH_FASTCALL | METH_KEYWORDS,
     kSphereSphereDoc},
    {"sphere_box", bd::as_cfunction(sphere_box), METH_FASTCALL | METH_KEYWORDS,
     kSphereBoxDoc},
    {"capsule_triangles", bd::as_cfunction(capsule_triangles), METH_FASTCALL | METH_KEYWORDS,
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

// This module's tables stay plain aggregates rather than bd::method and
// bd::Module, whose initialisation runs as code when the module loads: that
// code moved the entry points to other addresses, and sphere_sphere measured
// 3 % slower per call at the new ones with identical instructions.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef g_moduledef = bd::module_def("_collide_native", kModuleDoc, nullptr, g_slots);

}  // namespace

PyMODINIT_FUNC PyInit__collide_native(void) {
    return PyModuleDef_Init(&g_moduledef);
}
