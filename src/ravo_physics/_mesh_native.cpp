// ravo_physics._mesh_native: TriangleMesh, a triangle mesh with a bounding-box
// tree, and its capsule query.
//
// The mesh converts its triangles once into float64 storage of its own and
// builds the tree over them with the interpreter lock released; it never
// changes afterwards, so any number of threads may query it at once. A query
// walks the tree to the triangles within the capsule's reach and runs the
// capsule-triangle batch routine on them, so every contact is bit for bit the
// one capsule_triangles gives for that triangle.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "boundary.hpp"
#include "capsule_exact.hpp"
#include "capsule_triangle.hpp"
#include "edge_flags.hpp"
#include "geometry.hpp"
#include "mesh_tree.hpp"

namespace {

namespace bd = ravo::boundary;

// ---- the mesh object -------------------------------------------------------------

struct MeshData {
    std::ptrdiff_t n = 0;
    std::unique_ptr<double[]> verts;  // n x 3 x 3, in the given triangle order
    ravo::TriangleTree tree;
    std::unique_ptr<std::uint8_t[]> edges;  // n edge flags (edge_flags.hpp)

    std::size_t nbytes() const {
        return sizeof(MeshData) + static_cast<std::size_t>(n) * (9 * sizeof(double) + 1) +
               tree.nbytes();
    }
};

struct MeshObject {
    PyObject_HEAD
    MeshData* data;
};

struct ModuleState {
    PyObject* mesh_type;
};

ModuleState* state_of(PyObject* module) {
    return static_cast<ModuleState*>(PyModule_GetState(module));
}

void mesh_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<MeshObject*>(self)->data;
    type->tp_free(self);
    Py_DECREF(type);
}

// Where the triangles of a new mesh come from: read with the lock released.
struct Source {
    const char* fname;
    // Triangle soup: n x 3 x 3 of float64 or float32.
    const bd::Array* verts = nullptr;
    // Indexed: vertices (V, 3) of float64 or float32, faces (n, 3) of int32 or int64.
    const bd::Array* vertices = nullptr;
    const bd::Array* faces = nullptr;
};

// What went wrong while reading the triangles, found without the lock.
struct SourceFault {
    enum Kind { None, NotFinite, FaceOutOfRange } kind = None;
    std::ptrdiff_t at = 0;       // triangle, or vertex for indexed input
    long long vertex = 0;        // the face's vertex index that is out of range
};

template <typename T>
bool soup_into(const T* src, std::ptrdiff_t n, double* dst, SourceFault* fault) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        for (int k = 0; k < 9; ++k) {
            const double x = static_cast<double>(src[9 * i + k]);
            if (!std::isfinite(x)) {
                fault->kind = SourceFault::NotFinite;
                fault->at = i;
                return false;
            }
            dst[9 * i + k] = x;
        }
    }
    return true;
}

template <typename T>
bool vertices_finite(const T* v, std::ptrdiff_t nv, SourceFault* fault) {
    for (std::ptrdiff_t i = 0; i < 3 * nv; ++i) {
        if (!std::isfinite(static_cast<double>(v[i]))) {
            fault->kind = SourceFault::NotFinite;
            fault->at = i / 3;
            return false;
        }
    }
    return true;
}

template <typename T, typename I>
bool indexed_into(const T* v, std::ptrdiff_t nv, const I* faces, std::ptrdiff_t n, double* dst,
                  SourceFault* fault) {
    if (!vertices_finite(v, nv, fault)) {
        return false;
    }
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        for (int j = 0; j < 3; ++j) {
            const I f = faces[3 * i + j];
            if (f < 0 || static_cast<long long>(f) >= static_cast<long long>(nv)) {
                fault->kind = SourceFault::FaceOutOfRange;
                fault->at = i;
                fault->vertex = static_cast<long long>(f);
                return false;
            }
            const T* p = v + 3 * static_cast<std::ptrdiff_t>(f);
            for (int k = 0; k < 3; ++k) {
                dst[9 * i + 3 * j + k] = static_cast<double>(p[k]);
            }
        }
    }
    return true;
}

template <typename T>
bool indexed_by_faces(const T* v, std::ptrdiff_t nv, const bd::Array& faces, std::ptrdiff_t n,
                      double* dst, SourceFault* fault) {
    if (faces.kind() == bd::kInt32) {
        return indexed_into(v, nv, faces.data<std::int32_t>(), n, dst, fault);
    }
    return indexed_into(v, nv, faces.data<std::int64_t>(), n, dst, fault);
}

bool read_source(const Source& src, std::ptrdiff_t n, double* dst, SourceFault* fault) {
    if (src.verts != nullptr) {
        if (src.verts->kind() == bd::kFloat64) {
            return soup_into(src.verts->data<double>(), n, dst, fault);
        }
        return soup_into(src.verts->data<float>(), n, dst, fault);
    }
    const std::ptrdiff_t nv = src.vertices->extent(0);
    if (src.vertices->kind() == bd::kFloat64) {
        return indexed_by_faces(src.vertices->data<double>(), nv, *src.faces, n, dst, fault);
    }
    return indexed_by_faces(src.vertices->data<float>(), nv, *src.faces, n, dst, fault);
}

// The vertex ids of the indexed form, as int32: false when they do not fit.
template <typename I>
bool face_ids(const I* faces, std::ptrdiff_t n, std::int32_t* ids) {
    for (std::ptrdiff_t i = 0; i < 3 * n; ++i) {
        if (static_cast<long long>(faces[i]) > 0x7fffffffLL) {
            return false;
        }
        ids[i] = static_cast<std::int32_t>(faces[i]);
    }
    return true;
}

// The edge flags of a mesh read from src, into flags. False when memory ran
// out or the ids do not fit int32 (then every edge stays active).
bool mesh_edge_flags(const Source& src, std::ptrdiff_t n, const double* verts,
                     std::uint8_t* flags) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        flags[i] = ravo::kAllEdgesActive;
    }
    if (n <= 0 || 3 * n > 0x3fffffff) {
        return n <= 0;
    }
    std::unique_ptr<std::int32_t[]> ids(new (std::nothrow) std::int32_t[3 * n]);
    if (ids == nullptr) {
        return false;
    }
    std::ptrdiff_t nv = 0;
    if (src.verts != nullptr) {
        nv = ravo::soup_vertex_ids(verts, n, ids.get());
        if (nv < 0) {
            return false;
        }
    } else {
        nv = src.vertices->extent(0);
        const bool fits = src.faces->kind() == bd::kInt32
                              ? face_ids(src.faces->data<std::int32_t>(), n, ids.get())
                              : face_ids(src.faces->data<std::int64_t>(), n, ids.get());
        if (!fits || nv > 0x7fffffff) {
            return false;
        }
    }
    return ravo::edge_flags(verts, ids.get(), n, nv, flags);
}

// Meshes from this many triangles on build their tree and their edge flags
// on two threads: below it a thread's start costs more than it saves.
constexpr std::ptrdiff_t kSideBySideTriangles = 4096;

// A new mesh of `type` over n triangles read from `src`: the copy, its checks
// and the tree are made with the lock released.
PyObject* new_mesh(PyTypeObject* type, const Source& src, std::ptrdiff_t n) {
    if (n > ravo::kMeshTrianglesMax) {
        PyErr_Format(PyExc_ValueError, "%s() takes at most %zd triangles, got %zd", src.fname,
                     static_cast<Py_ssize_t>(ravo::kMeshTrianglesMax), n);
        return nullptr;
    }
    std::unique_ptr<MeshData> data(new (std::nothrow) MeshData);
    if (data == nullptr) {
        return PyErr_NoMemory();
    }
    data->n = n;
    data->verts.reset(new (std::nothrow) double[static_cast<std::size_t>(9 * n + 1)]);
    if (data->verts == nullptr) {
        return PyErr_NoMemory();
    }
    data->edges.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(n + 1)]);
    if (data->edges == nullptr) {
        return PyErr_NoMemory();
    }
    SourceFault fault;
    bool read = false;
    bool built = false;
    Py_BEGIN_ALLOW_THREADS
    read = read_source(src, n, data->verts.get(), &fault);
    if (read) {
        // The tree and the edge flags need only the triangles: a large mesh
        // has them made side by side on two threads. Out of memory in the
        // flags leaves every edge active, so the queries stay correct.
        MeshData* d = data.get();
        bool tree_built = false;
        bd::parallel_for(2, n >= kSideBySideTriangles ? 2 : 1, 1,
                         [&](Py_ssize_t begin, Py_ssize_t end) {
                             for (Py_ssize_t part = begin; part < end; ++part) {
                                 if (part == 0) {
                                     tree_built = ravo::build_triangle_tree(d->verts.get(), n,
                                                                            &d->tree);
                                 } else {
                                     mesh_edge_flags(src, n, d->verts.get(), d->edges.get());
                                 }
                             }
                         });
        built = tree_built;
    }
    Py_END_ALLOW_THREADS
    if (!read) {
        if (fault.kind == SourceFault::NotFinite && src.verts != nullptr) {
            PyErr_Format(PyExc_ValueError,
                         "%s() argument 'verts' must be finite, triangle %zd is not", src.fname,
                         fault.at);
        } else if (fault.kind == SourceFault::NotFinite) {
            PyErr_Format(PyExc_ValueError,
                         "%s() argument 'vertices' must be finite, vertex %zd is not",
                         src.fname, fault.at);
        } else {
            PyErr_Format(PyExc_ValueError,
                         "%s() argument 'faces' must index 'vertices' (0 to %zd), "
                         "face %zd has %lld",
                         src.fname, src.vertices->extent(0) - 1, fault.at, fault.vertex);
        }
        return nullptr;
    }
    if (!built) {
        return PyErr_NoMemory();
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    reinterpret_cast<MeshObject*>(self)->data = data.release();
    return self;
}

const char* const kVertsNames[] = {"verts"};
const bd::Params kNewParams = {"TriangleMesh", 1, 1, 1, kVertsNames};

PyObject* mesh_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The constructor takes the classic tuple and dict: bind them as a vector call.
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
    PyObject* stack[bd::kMaxParams + 1] = {};
    PyObject* kwnames = nullptr;
    if (nargs + nkw > bd::kMaxParams) {
        PyErr_Format(PyExc_TypeError, "TriangleMesh() takes 1 argument but %zd were given",
                     nargs + nkw);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        stack[i] = PyTuple_GET_ITEM(args, i);
    }
    if (nkw > 0) {
        kwnames = PyTuple_New(nkw);
        if (kwnames == nullptr) {
            return nullptr;
        }
        Py_ssize_t pos = 0;
        Py_ssize_t k = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames, k, key);
            stack[nargs + k] = value;
            ++k;
        }
    }
    PyObject* bound[1] = {};
    const bool ok = bd::bind(kNewParams, stack, nargs, kwnames, bound);
    Py_XDECREF(kwnames);
    if (!ok) {
        return nullptr;
    }
    bd::Array verts;
    if (!verts.view(bound[0], "TriangleMesh", "verts", bd::kFloat64 | bd::kFloat32, 3,
                    bd::Access::Read) ||
        !verts.require_shape({-1, 3, 3}, "(N, 3, 3)")) {
        return nullptr;
    }
    Source src;
    src.fname = "TriangleMesh";
    src.verts = &verts;
    return new_mesh(type, src, verts.extent(0));
}

const char* const kIndexedNames[] = {"vertices", "faces"};
const bd::Params kIndexedParams = {"TriangleMesh.from_indexed", 2, 2, 2, kIndexedNames};

PyObject* mesh_from_indexed(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    PyObject* bound[2] = {};
    if (!bd::bind(kIndexedParams, args, nargs, kwnames, bound)) {
        return nullptr;
    }
    const char* fname = kIndexedParams.fname;
    bd::Array vertices;
    bd::Array faces;
    if (!vertices.view(bound[0], fname, "vertices", bd::kFloat64 | bd::kFloat32, 2,
                       bd::Access::Read) ||
        !vertices.require_shape({-1, 3}, "(V, 3)") ||
        !faces.view(bound[1], fname, "faces", bd::kInt32 | bd::kInt64, 2, bd::Access::Read) ||
        !faces.require_shape({-1, 3}, "(F, 3)")) {
        return nullptr;
    }
    Source src;
    src.fname = fname;
    src.vertices = &vertices;
    src.faces = &faces;
    return new_mesh(reinterpret_cast<PyTypeObject*>(cls), src, faces.extent(0));
}

// ---- queries -----------------------------------------------------------------------

// One capsule: the triangles within reach, then their contacts. False when
// memory ran out. `candidates` is the caller's scratch, reused between calls.
template <typename Index>
bool query(const MeshData& mesh, const double* cp0, const double* cp1, double radius,
           Index* index, double* points, double* normals, double* depths,
           std::ptrdiff_t capacity, std::vector<std::int32_t>* candidates,
           std::ptrdiff_t* count) {
    // Copies, so that the results cannot depend on writes made meanwhile.
    const double c0[3] = {cp0[0], cp0[1], cp0[2]};
    const double c1[3] = {cp1[0], cp1[1], cp1[2]};
    const ravo::CapsuleReach reach = ravo::capsule_reach(c0, c1, radius);
    if (!ravo::triangles_within_reach(mesh.tree, mesh.verts.get(), reach, candidates)) {
        return false;
    }
    *count = ravo::capsule_contacts_of(mesh.verts.get(), candidates->data(),
                                       static_cast<std::ptrdiff_t>(candidates->size()), c0, c1,
                                       radius, index, points, normals, depths, capacity);
    return true;
}

// Room for the candidates of a typical query, so that the list grows at most rarely.
constexpr std::size_t kCandidatesReserved = 256;

const char* const kContactsNames[] = {"cp0",   "cp1",     "radius", "index",
                                      "points", "normals", "depths"};
const bd::Params kContactsParams = {"capsule_contacts", 7, 7, 7, kContactsNames};

PyObject* mesh_capsule_contacts(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    PyObject* a[7] = {};
    if (!bd::bind(kContactsParams, args, nargs, kwnames, a)) {
        return nullptr;
    }
    const char* fname = kContactsParams.fname;
    bd::Array cp0;
    bd::Array cp1;
    double radius = 0.0;
    bd::Array index;
    bd::Array points;
    bd::Array normals;
    bd::Array depths;
    if (!cp0.view(a[0], fname, "cp0", bd::kFloat64, 1, bd::Access::Read) ||
        !cp0.require_shape({3}, "(3,)") ||
        !cp1.view(a[1], fname, "cp1", bd::kFloat64, 1, bd::Access::Read) ||
        !cp1.require_shape({3}, "(3,)") || !bd::to_double(a[2], &radius) ||
        !index.view(a[3], fname, "index", bd::kInt32 | bd::kInt64, 1, bd::Access::Write)) {
        return nullptr;
    }
    const Py_ssize_t capacity = index.extent(0);
    if (!points.view(a[4], fname, "points", bd::kFloat64, 2, bd::Access::Write) ||
        !points.require_shape({capacity, 3}, "(C, 3) with C = len(index)") ||
        !normals.view(a[5], fname, "normals", bd::kFloat64, 2, bd::Access::Write) ||
        !normals.require_shape({capacity, 3}, "(C, 3) with C = len(index)") ||
        !depths.view(a[6], fname, "depths", bd::kFloat64, 1, bd::Access::Write) ||
        !depths.require_shape({capacity}, "(C,) with C = len(index)") ||
        !bd::outputs_disjoint({&index, &points, &normals, &depths}, {&cp0, &cp1})) {
        return nullptr;
    }
    const MeshData& mesh = *reinterpret_cast<MeshObject*>(self)->data;
    std::ptrdiff_t count = 0;
    bool ok = true;
    Py_BEGIN_ALLOW_THREADS
    try {
        std::vector<std::int32_t> candidates;
        candidates.reserve(kCandidatesReserved);
        if (index.kind() == bd::kInt32) {
            ok = query(mesh, cp0.data<double>(), cp1.data<double>(), radius,
                       index.data<std::int32_t>(), points.data<double>(),
                       normals.data<double>(), depths.data<double>(), capacity, &candidates,
                       &count);
        } else {
            ok = query(mesh, cp0.data<double>(), cp1.data<double>(), radius,
                       index.data<std::int64_t>(), points.data<double>(),
                       normals.data<double>(), depths.data<double>(), capacity, &candidates,
                       &count);
        }
    } catch (...) {
        ok = false;
    }
    Py_END_ALLOW_THREADS
    if (!ok) {
        return PyErr_NoMemory();
    }
    return PyLong_FromSsize_t(count);
}

const char* const kBatchNames[] = {"cp0",    "cp1",     "radius", "counts", "index",
                                   "points", "normals", "depths", "threads"};
const bd::Params kBatchParams = {"capsule_contacts_batch", 8, 8, 9, kBatchNames};

PyObject* mesh_capsule_contacts_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
    PyObject* a[9] = {};
    if (!bd::bind(kBatchParams, args, nargs, kwnames, a)) {
        return nullptr;
    }
    const char* fname = kBatchParams.fname;
    bd::Array cp0;
    bd::Array cp1;
    bd::Array radius;
    bd::Array counts;
    bd::Array index;
    bd::Array points;
    bd::Array normals;
    bd::Array depths;
    int threads = 1;
    if (!cp0.view(a[0], fname, "cp0", bd::kFloat64, 2, bd::Access::Read) ||
        !cp0.require_shape({-1, 3}, "(M, 3)")) {
        return nullptr;
    }
    const Py_ssize_t m = cp0.extent(0);
    if (!cp1.view(a[1], fname, "cp1", bd::kFloat64, 2, bd::Access::Read) ||
        !cp1.require_shape({m, 3}, "(M, 3) with M = len(cp0)") ||
        !radius.view(a[2], fname, "radius", bd::kFloat64, 1, bd::Access::Read) ||
        !radius.require_shape({m}, "(M,) with M = len(cp0)") ||
        !counts.view(a[3], fname, "counts", bd::kInt64, 1, bd::Access::Write) ||
        !counts.require_shape({m}, "(M,) with M = len(cp0)") ||
        !index.view(a[4], fname, "index", bd::kInt32 | bd::kInt64, 2, bd::Access::Write) ||
        !index.require_shape({m, -1}, "(M, C) with M = len(cp0)")) {
        return nullptr;
    }
    const Py_ssize_t capacity = index.extent(1);
    if (!points.view(a[5], fname, "points", bd::kFloat64, 3, bd::Access::Write) ||
        !points.require_shape({m, capacity, 3}, "(M, C, 3) with (M, C) = index.shape") ||
        !normals.view(a[6], fname, "normals", bd::kFloat64, 3, bd::Access::Write) ||
        !normals.require_shape({m, capacity, 3}, "(M, C, 3) with (M, C) = index.shape") ||
        !depths.view(a[7], fname, "depths", bd::kFloat64, 2, bd::Access::Write) ||
        !depths.require_shape({m, capacity}, "(M, C) with (M, C) = index.shape") ||
        !bd::to_threads(a[8], fname, &threads) ||
        !bd::outputs_disjoint({&counts, &index, &points, &normals, &depths},
                              {&cp0, &cp1, &radius})) {
        return nullptr;
    }
    const MeshData& mesh = *reinterpret_cast<MeshObject*>(self)->data;
    std::atomic<bool> ok{true};
    const double* p0 = cp0.data<double>();
    const double* p1 = cp1.data<double>();
    const double* r = radius.data<double>();
    std::int64_t* cnt = counts.data<std::int64_t>();
    double* pts = points.data<double>();
    double* nrm = normals.data<double>();
    double* dep = depths.data<double>();
    const bool int32_index = index.kind() == bd::kInt32;
    std::int32_t* idx32 = index.data<std::int32_t>();
    std::int64_t* idx64 = index.data<std::int64_t>();
    auto body = [&](Py_ssize_t begin, Py_ssize_t end) {
        try {
            std::vector<std::int32_t> candidates;
            for (Py_ssize_t i = begin; i < end; ++i) {
                std::ptrdiff_t count = 0;
                const std::ptrdiff_t row = i * capacity;
                const bool done =
                    int32_index
                        ? query(mesh, p0 + 3 * i, p1 + 3 * i, r[i], idx32 + row, pts + 3 * row,
                                nrm + 3 * row, dep + row, capacity, &candidates, &count)
                        : query(mesh, p0 + 3 * i, p1 + 3 * i, r[i], idx64 + row, pts + 3 * row,
                                nrm + 3 * row, dep + row, capacity, &candidates, &count);
                if (!done) {
                    ok = false;
                    return;
                }
                cnt[i] = count;
            }
        } catch (...) {
            ok = false;
        }
    };
    Py_BEGIN_ALLOW_THREADS
    bd::parallel_for(m, threads, 1, body);
    Py_END_ALLOW_THREADS
    if (!ok) {
        return PyErr_NoMemory();
    }
    Py_RETURN_NONE;
}

// ---- the exact query --------------------------------------------------------------

// The options of the exact query: `max_contacts` None (no limit) or an int of
// at least 1, default 4; `internal_edges` a bool, default True.
bool exact_options(PyObject* max_contacts, PyObject* internal_edges, const char* fname,
                   ravo::ExactOptions* opt) {
    opt->max_contacts = 4;
    opt->internal_edges = true;
    if (max_contacts == Py_None) {
        opt->max_contacts = 0;
    } else if (max_contacts != nullptr) {
        if (!PyLong_Check(max_contacts) || PyBool_Check(max_contacts)) {
            PyErr_Format(PyExc_TypeError,
                         "%s() argument 'max_contacts' must be int or None, not %s", fname,
                         Py_TYPE(max_contacts)->tp_name);
            return false;
        }
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(max_contacts, &overflow);
        if (value == -1 && PyErr_Occurred()) {
            return false;
        }
        if (overflow < 0 || (overflow == 0 && value < 1)) {
            PyErr_Format(PyExc_ValueError,
                         "%s() argument 'max_contacts' must be at least 1 or None, got %R",
                         fname, max_contacts);
            return false;
        }
        // More than the triangles a mesh can have is no limit at all.
        opt->max_contacts = overflow > 0 || value > ravo::kMeshTrianglesMax
                                ? 0
                                : static_cast<std::ptrdiff_t>(value);
    }
    if (internal_edges != nullptr) {
        if (!PyBool_Check(internal_edges)) {
            PyErr_Format(PyExc_TypeError, "%s() argument 'internal_edges' must be bool, not %s",
                         fname, Py_TYPE(internal_edges)->tp_name);
            return false;
        }
        opt->internal_edges = internal_edges == Py_True;
    }
    return true;
}

// Every output needs at least `rows` rows.
bool at_least_rows(const bd::Array& a, Py_ssize_t rows, const char* fname, const char* arg) {
    if (a.extent(0) < rows) {
        PyErr_Format(PyExc_ValueError, "%s() argument '%s' must have at least %zd rows, got %zd",
                     fname, arg, rows, a.extent(0));
        return false;
    }
    return true;
}

// One capsule's exact query; the count, or -1 when memory ran out.
template <typename Index>
std::ptrdiff_t exact_query(const MeshData& mesh, const double* cp0, const double* cp1,
                           double radius, const ravo::ExactOptions& opt, Index* index,
                           double* points, double* normals, double* depths,
                           std::ptrdiff_t capacity, std::vector<std::int32_t>* candidates,
                           ravo::ExactScratch* scratch) {
    // Copies, so that the results cannot depend on writes made meanwhile.
    const double c0[3] = {cp0[0], cp0[1], cp0[2]};
    const double c1[3] = {cp1[0], cp1[1], cp1[2]};
    const ravo::CapsuleReach reach = ravo::capsule_reach(c0, c1, radius);
    if (!ravo::triangles_within_reach(mesh.tree, mesh.verts.get(), reach, candidates)) {
        return -1;
    }
    const ravo::Capsule cap{c0, c1, radius};
    return ravo::capsule_contacts_exact_of(
        mesh.verts.get(), mesh.edges.get(), candidates->data(),
        static_cast<std::ptrdiff_t>(candidates->size()), cap, opt, index, points, normals,
        depths, capacity, scratch);
}

const char* const kExactQueryNames[] = {"cp0",    "cp1",     "radius", "index",
                                        "points", "normals", "depths", "max_contacts",
                                        "internal_edges"};
const bd::Params kExactQueryParams = {"capsule_contacts_exact", 7, 7, 9, kExactQueryNames};

PyObject* mesh_capsule_contacts_exact(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
    PyObject* a[9] = {};
    if (!bd::bind(kExactQueryParams, args, nargs, kwnames, a)) {
        return nullptr;
    }
    const char* fname = kExactQueryParams.fname;
    bd::Array cp0;
    bd::Array cp1;
    double radius = 0.0;
    bd::Array index;
    bd::Array points;
    bd::Array normals;
    bd::Array depths;
    ravo::ExactOptions opt{};
    if (!cp0.view(a[0], fname, "cp0", bd::kFloat64, 1, bd::Access::Read) ||
        !cp0.require_shape({3}, "(3,)") ||
        !cp1.view(a[1], fname, "cp1", bd::kFloat64, 1, bd::Access::Read) ||
        !cp1.require_shape({3}, "(3,)") || !bd::to_double(a[2], &radius) ||
        !index.view(a[3], fname, "index", bd::kInt32 | bd::kInt64, 1, bd::Access::Write)) {
        return nullptr;
    }
    const Py_ssize_t capacity = index.extent(0);
    if (!points.view(a[4], fname, "points", bd::kFloat64, 2, bd::Access::Write) ||
        !points.require_shape({-1, 3}, "(C, 3) with C >= len(index)") ||
        !at_least_rows(points, capacity, fname, "points") ||
        !normals.view(a[5], fname, "normals", bd::kFloat64, 2, bd::Access::Write) ||
        !normals.require_shape({-1, 3}, "(C, 3) with C >= len(index)") ||
        !at_least_rows(normals, capacity, fname, "normals") ||
        !depths.view(a[6], fname, "depths", bd::kFloat64, 1, bd::Access::Write) ||
        !at_least_rows(depths, capacity, fname, "depths") ||
        !exact_options(a[7], a[8], fname, &opt) ||
        !bd::outputs_disjoint({&index, &points, &normals, &depths}, {&cp0, &cp1})) {
        return nullptr;
    }
    const MeshData& mesh = *reinterpret_cast<MeshObject*>(self)->data;
    std::ptrdiff_t count = 0;
    Py_BEGIN_ALLOW_THREADS
    try {
        std::vector<std::int32_t> candidates;
        candidates.reserve(kCandidatesReserved);
        ravo::ExactScratch scratch;
        count = index.kind() == bd::kInt32
                    ? exact_query(mesh, cp0.data<double>(), cp1.data<double>(), radius, opt,
                                  index.data<std::int32_t>(), points.data<double>(),
                                  normals.data<double>(), depths.data<double>(), capacity,
                                  &candidates, &scratch)
                    : exact_query(mesh, cp0.data<double>(), cp1.data<double>(), radius, opt,
                                  index.data<std::int64_t>(), points.data<double>(),
                                  normals.data<double>(), depths.data<double>(), capacity,
                                  &candidates, &scratch);
    } catch (...) {
        count = -1;
    }
    Py_END_ALLOW_THREADS
    if (count < 0) {
        return PyErr_NoMemory();
    }
    return PyLong_FromSsize_t(count);
}

const char* const kExactBatchNames[] = {
    "cp0",     "cp1",    "radius",       "counts",         "index", "points",
    "normals", "depths", "max_contacts", "internal_edges", "threads"};
const bd::Params kExactBatchParams = {"capsule_contacts_exact_batch", 8, 8, 11,
                                      kExactBatchNames};

PyObject* mesh_capsule_contacts_exact_batch(PyObject* self, PyObject* const* args,
                                            Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[11] = {};
    if (!bd::bind(kExactBatchParams, args, nargs, kwnames, a)) {
        return nullptr;
    }
    const char* fname = kExactBatchParams.fname;
    bd::Array cp0;
    bd::Array cp1;
    bd::Array radius;
    bd::Array counts;
    bd::Array index;
    bd::Array points;
    bd::Array normals;
    bd::Array depths;
    ravo::ExactOptions opt{};
    int threads = 1;
    if (!cp0.view(a[0], fname, "cp0", bd::kFloat64, 2, bd::Access::Read) ||
        !cp0.require_shape({-1, 3}, "(M, 3)")) {
        return nullptr;
    }
    const Py_ssize_t m = cp0.extent(0);
    if (!cp1.view(a[1], fname, "cp1", bd::kFloat64, 2, bd::Access::Read) ||
        !cp1.require_shape({m, 3}, "(M, 3) with M = len(cp0)") ||
        !radius.view(a[2], fname, "radius", bd::kFloat64, 1, bd::Access::Read) ||
        !radius.require_shape({m}, "(M,) with M = len(cp0)") ||
        !counts.view(a[3], fname, "counts", bd::kInt32, 1, bd::Access::Write) ||
        !at_least_rows(counts, m, fname, "counts") ||
        !index.view(a[4], fname, "index", bd::kInt32 | bd::kInt64, 2, bd::Access::Write) ||
        !at_least_rows(index, m, fname, "index")) {
        return nullptr;
    }
    const Py_ssize_t capacity = index.extent(1);
    if (!points.view(a[5], fname, "points", bd::kFloat64, 3, bd::Access::Write) ||
        !points.require_shape({-1, capacity, 3}, "(M, C, 3) with C = index.shape[1]") ||
        !at_least_rows(points, m, fname, "points") ||
        !normals.view(a[6], fname, "normals", bd::kFloat64, 3, bd::Access::Write) ||
        !normals.require_shape({-1, capacity, 3}, "(M, C, 3) with C = index.shape[1]") ||
        !at_least_rows(normals, m, fname, "normals") ||
        !depths.view(a[7], fname, "depths", bd::kFloat64, 2, bd::Access::Write) ||
        !depths.require_shape({-1, capacity}, "(M, C) with C = index.shape[1]") ||
        !at_least_rows(depths, m, fname, "depths") ||
        !exact_options(a[8], a[9], fname, &opt) || !bd::to_threads(a[10], fname, &threads) ||
        !bd::outputs_disjoint({&counts, &index, &points, &normals, &depths},
                              {&cp0, &cp1, &radius})) {
        return nullptr;
    }
    const MeshData& mesh = *reinterpret_cast<MeshObject*>(self)->data;
    std::atomic<bool> ok{true};
    const double* p0 = cp0.data<double>();
    const double* p1 = cp1.data<double>();
    const double* r = radius.data<double>();
    std::int32_t* cnt = counts.data<std::int32_t>();
    double* pts = points.data<double>();
    double* nrm = normals.data<double>();
    double* dep = depths.data<double>();
    const bool int32_index = index.kind() == bd::kInt32;
    std::int32_t* idx32 = index.data<std::int32_t>();
    std::int64_t* idx64 = index.data<std::int64_t>();
    auto body = [&](Py_ssize_t begin, Py_ssize_t end) {
        try {
            std::vector<std::int32_t> candidates;
            ravo::ExactScratch scratch;
            for (Py_ssize_t i = begin; i < end; ++i) {
                const std::ptrdiff_t row = i * capacity;
                const std::ptrdiff_t count =
                    int32_index
                        ? exact_query(mesh, p0 + 3 * i, p1 + 3 * i, r[i], opt, idx32 + row,
                                      pts + 3 * row, nrm + 3 * row, dep + row, capacity,
                                      &candidates, &scratch)
                        : exact_query(mesh, p0 + 3 * i, p1 + 3 * i, r[i], opt, idx64 + row,
                                      pts + 3 * row, nrm + 3 * row, dep + row, capacity,
                                      &candidates, &scratch);
                if (count < 0) {
                    ok = false;
                    return;
                }
                // A count past int32 cannot come from a mesh of int32 triangles.
                cnt[i] = static_cast<std::int32_t>(count);
            }
        } catch (...) {
            ok = false;
        }
    };
    Py_BEGIN_ALLOW_THREADS
    bd::parallel_for(m, threads, 1, body);
    Py_END_ALLOW_THREADS
    if (!ok) {
        return PyErr_NoMemory();
    }
    long long total = 0;
    for (Py_ssize_t i = 0; i < m; ++i) {
        total += cnt[i] < capacity ? cnt[i] : capacity;
    }
    return PyLong_FromLongLong(total);
}

// ---- the exact contact of one capsule with one triangle ----------------------------

const char* const kExactNames[] = {"cp0", "cp1", "radius", "tri"};
const bd::Params kExactParams = {"capsule_triangle_exact", 4, 4, 4, kExactNames};

PyObject* capsule_triangle_exact(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    PyObject* a[4] = {};
    if (!bd::bind(kExactParams, args, nargs, kwnames, a)) {
        return nullptr;
    }
    const char* fname = kExactParams.fname;
    bd::Array cp0;
    bd::Array cp1;
    double radius = 0.0;
    bd::Array tri;
    if (!cp0.view(a[0], fname, "cp0", bd::kFloat64, 1, bd::Access::Read) ||
        !cp0.require_shape({3}, "(3,)") ||
        !cp1.view(a[1], fname, "cp1", bd::kFloat64, 1, bd::Access::Read) ||
        !cp1.require_shape({3}, "(3,)") || !bd::to_double(a[2], &radius) ||
        !tri.view(a[3], fname, "tri", bd::kFloat64, 2, bd::Access::Read) ||
        !tri.require_shape({3, 3}, "(3, 3)")) {
        return nullptr;
    }
    const double* t = tri.data<double>();
    const ravo::Capsule cap{cp0.data<double>(), cp1.data<double>(), radius};
    ravo::TriangleContact c{};
    if (ravo::_capsule_triangle_exact(cap, t, t + 3, t + 6, &c) == 0) {
        return Py_BuildValue("(i(ddd)[][])", 0, 0.0, 0.0, 0.0);
    }
    return Py_BuildValue("(i(ddd)[(ddd)][d])", 1, c.normal[0], c.normal[1], c.normal[2],
                         c.point[0], c.point[1], c.point[2], c.depth);
}

// ---- attributes --------------------------------------------------------------------

PyObject* mesh_nbytes(PyObject* self, void*) {
    return PyLong_FromSize_t(reinterpret_cast<MeshObject*>(self)->data->nbytes());
}

Py_ssize_t mesh_length(PyObject* self) {
    return reinterpret_cast<MeshObject*>(self)->data->n;
}

PyObject* mesh_repr(PyObject* self) {
    return PyUnicode_FromFormat("<TriangleMesh of %zd triangles>", mesh_length(self));
}

// ---- docstrings --------------------------------------------------------------------

const char kModuleDoc[] =
    "Triangle meshes with a bounding-box tree, queried by capsules.";

const char kMeshDoc[] =
    "TriangleMesh(verts)\n"
    "--\n"
    "\n"
    "An immutable triangle mesh with a bounding-box tree over its triangles.\n"
    "\n"
    "``verts`` is ``(N, 3, 3)`` -- triangle, vertex, axis -- of float64 or\n"
    "float32, copied once as float64 in the given triangle order; the vertex\n"
    "order of each triangle is its winding, as for ``capsule_triangles``. The\n"
    "tree is built with the interpreter lock released. Non-finite coordinates\n"
    "are refused. ``len(mesh)`` is N and ``mesh.nbytes`` the memory it owns.\n"
    "\n"
    "A triangle is within a capsule's reach when ``radius >= 0`` and, on every\n"
    "axis k, ``tri_lo[k] - radius <= axis_hi[k]`` and\n"
    "``axis_lo[k] <= tri_hi[k] + radius`` in float64, with ``tri_lo``/``tri_hi``\n"
    "the least and greatest vertex coordinates of the triangle and\n"
    "``axis_lo``/``axis_hi`` those of ``cp0`` and ``cp1``. A negative or NaN\n"
    "radius, or a NaN end point coordinate, reaches nothing.";

const char kFromIndexedDoc[] =
    "from_indexed($type, /, vertices, faces)\n"
    "--\n"
    "\n"
    "A mesh of the triangles ``vertices[faces]``: ``vertices`` is ``(V, 3)``\n"
    "float64 or float32, ``faces`` is ``(F, 3)`` int32 or int64 with every\n"
    "entry in ``0 .. V-1``. Every vertex must be finite.";

const char kContactsDoc[] =
    "capsule_contacts($self, /, cp0, cp1, radius, index, points, normals, depths)\n"
    "--\n"
    "\n"
    "Contacts of the capsule with the triangles within its reach.\n"
    "\n"
    "For each such triangle, in increasing index order, the result that\n"
    "``capsule_triangles`` gives for it, bit for bit; the k-th contact goes to\n"
    "``index[k]`` (the triangle, int64 or int32), ``points[k]``,\n"
    "``normals[k]`` and ``depths[k]``. The capacity C is ``len(index)``;\n"
    "``points`` and ``normals`` are ``(C, 3)``, ``depths`` is ``(C,)``. Returns\n"
    "the number of contacts, also when it exceeds C (then only the first C\n"
    "are written, so grow the arrays and ask again). Rows past the written\n"
    "ones keep their contents. The lock is released for the query.";

const char kBatchDoc[] =
    "capsule_contacts_batch($self, /, cp0, cp1, radius, counts, index, points,\n"
    "                       normals, depths, *, threads=None)\n"
    "--\n"
    "\n"
    "``capsule_contacts`` for M capsules at once, capsule i in row i:\n"
    "``cp0``, ``cp1`` ``(M, 3)``, ``radius`` ``(M,)`` float64; ``counts``\n"
    "``(M,)`` int64 receives each capsule's number of contacts, ``index``\n"
    "``(M, C)``, ``points`` and ``normals`` ``(M, C, 3)`` and ``depths``\n"
    "``(M, C)`` its first C contacts. ``threads`` splits the capsules over that\n"
    "many native threads; the results do not depend on it.";

const char kExactQueryDoc[] =
    "capsule_contacts_exact($self, /, cp0, cp1, radius, index, points, normals, depths,\n"
    "                       *, max_contacts=4, internal_edges=True)\n"
    "--\n"
    "\n"
    "Exact contacts of the capsule with the triangles within its reach.\n"
    "\n"
    "For each such triangle the contact of ``capsule_triangle_exact``: no\n"
    "contact is missed where the axis pierces a triangle, degenerate triangles\n"
    "count as their segment or point, and the results scale with the shapes.\n"
    "With ``internal_edges`` a contact whose closest feature is an edge that\n"
    "the mesh found internal at build time (shared by two faces that are flat\n"
    "within 0.01 rad or fold concavely), or a vertex whose two edges in that\n"
    "triangle are, takes the triangle's face normal and its depth along it;\n"
    "so does a face contact from the side where the smaller part of the axis\n"
    "lies. A capsule sliding over a flat floor, or sunk into it with one end,\n"
    "then never catches on its seams.\n"
    "``max_contacts`` (default 4; None for all) keeps the deepest contact and\n"
    "then again and again the one farthest from those kept; ties keep the\n"
    "lower triangle. Kept contacts come in increasing triangle order into\n"
    "``index[k]``, ``points[k]``, ``normals[k]`` and ``depths[k]``; C is\n"
    "``len(index)`` and the other outputs need at least C rows. Returns the\n"
    "number of contacts, also when it exceeds C (then only the first C are\n"
    "written). The lock is released for the query.";

const char kExactBatchDoc[] =
    "capsule_contacts_exact_batch($self, /, cp0, cp1, radius, counts, index, points,\n"
    "                             normals, depths, *, max_contacts=4,\n"
    "                             internal_edges=True, threads=1)\n"
    "--\n"
    "\n"
    "``capsule_contacts_exact`` for M capsules at once, capsule i in row i:\n"
    "``cp0``, ``cp1`` ``(M, 3)``, ``radius`` ``(M,)`` float64; ``counts``\n"
    "int32 receives each capsule's number of contacts, ``index`` ``(M, C)``,\n"
    "``points`` and ``normals`` ``(M, C, 3)`` and ``depths`` ``(M, C)`` its\n"
    "first C contacts (every output at least M rows). ``threads`` splits the\n"
    "capsules over native threads; the results do not depend on it. Returns\n"
    "the total number of contacts written.";

const char kExactDoc[] =
    "capsule_triangle_exact(cp0, cp1, radius, tri)\n"
    "--\n"
    "\n"
    "The exact contact of one capsule (axis ``cp0``-``cp1``, ``radius``) with\n"
    "one triangle ``tri`` ``(3, 3)`` (vertex, axis), all float64:\n"
    "``(count, normal, [point], [depth])``, count 0 or 1, the normal unit from\n"
    "the triangle towards the capsule, the point on the triangle.\n"
    "\n"
    "Contact when the distance of axis and triangle is below the radius\n"
    "(depth radius - distance), and always when the axis meets the triangle:\n"
    "then the capsule is pushed out along the least overlap over the face\n"
    "normal and the directions axis x edge, with depth radius + overlap. A\n"
    "miss is ``(0, (0.0, 0.0, 0.0), [], [])``.";

const char kNbytesDoc[] = "Bytes of memory the mesh owns: its triangles and its tree.";

// ---- type and module ---------------------------------------------------------------

PyMethodDef g_mesh_methods[] = {
    {"capsule_contacts", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                             mesh_capsule_contacts)),
     METH_FASTCALL | METH_KEYWORDS, kContactsDoc},
    {"capsule_contacts_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                   mesh_capsule_contacts_batch)),
     METH_FASTCALL | METH_KEYWORDS, kBatchDoc},
    {"capsule_contacts_exact", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                   mesh_capsule_contacts_exact)),
     METH_FASTCALL | METH_KEYWORDS, kExactQueryDoc},
    {"capsule_contacts_exact_batch",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
         mesh_capsule_contacts_exact_batch)),
     METH_FASTCALL | METH_KEYWORDS, kExactBatchDoc},
    {"from_indexed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                         mesh_from_indexed)),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS, kFromIndexedDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_mesh_getset[] = {
    {"nbytes", mesh_nbytes, nullptr, kNbytesDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_mesh_slots[] = {
    {Py_tp_doc, const_cast<char*>(kMeshDoc)},
    {Py_tp_new, reinterpret_cast<void*>(mesh_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(mesh_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(mesh_repr)},
    {Py_tp_methods, g_mesh_methods},
    {Py_tp_getset, g_mesh_getset},
    {Py_sq_length, reinterpret_cast<void*>(mesh_length)},
    {0, nullptr},
};

PyType_Spec g_mesh_spec = {
    "ravo_physics.TriangleMesh",
    static_cast<int>(sizeof(MeshObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    g_mesh_slots,
};

int exec_module(PyObject* module) {
    PyObject* type = PyType_FromModuleAndSpec(module, &g_mesh_spec, nullptr);
    if (type == nullptr) {
        return -1;
    }
    state_of(module)->mesh_type = type;
    return PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type));
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
    ModuleState* st = state_of(module);
    if (st != nullptr) {
        Py_VISIT(st->mesh_type);
    }
    return 0;
}

int clear_module(PyObject* module) {
    ModuleState* st = state_of(module);
    if (st != nullptr) {
        Py_CLEAR(st->mesh_type);
    }
    return 0;
}

void free_module(void* module) {
    clear_module(static_cast<PyObject*>(module));
}

PyMethodDef g_module_methods[] = {
    {"capsule_triangle_exact", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                   capsule_triangle_exact)),
     METH_FASTCALL | METH_KEYWORDS, kExactDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef g_moduledef = {
    PyModuleDef_HEAD_INIT,
    "_mesh_native",
    kModuleDoc,
    static_cast<Py_ssize_t>(sizeof(ModuleState)),
    g_module_methods,
    g_slots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace

PyMODINIT_FUNC PyInit__mesh_native() {
    return PyModuleDef_Init(&g_moduledef);
}
