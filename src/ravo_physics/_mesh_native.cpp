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
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "boundary.hpp"
#include "box_lanes_switch.hpp"
#include "capsule_exact.hpp"
#include "capsule_triangle.hpp"
#include "edge_flags.hpp"
#include "geometry.hpp"
#include "mesh_state.hpp"
#include "mesh_tree.hpp"
#include "reduce.hpp"
#include "shape_contacts.hpp"
#include "shape_triangle.hpp"
#include "triangle_lanes.hpp"

namespace {

namespace bd = ravo::boundary;

// ---- the mesh object -------------------------------------------------------------

// Everything a mesh holds travels when it is pickled or copied (mesh_reduce,
// mesh_from_state): a member added here must be added to the state too (and
// kStateVersion raised), or a loaded mesh would lack it.
struct MeshData {
    std::ptrdiff_t n = 0;
    std::unique_ptr<double[]> verts;  // n x 3 x 3, in the given triangle order
    // A loaded mesh keeps its triangles in the bytes of the state instead
    // (verts is then empty): bytes never change, so they serve as the mesh's
    // own copy, and travel again as they are.
    PyObject* held = nullptr;
    ravo::TriangleTree tree;
    std::unique_ptr<std::uint8_t[]> edges;  // n edge flags (edge_flags.hpp)
    // The triangles' shape and strides as a buffer: (n, 3, 3) float64.
    Py_ssize_t shape[3] = {0, 3, 3};
    Py_ssize_t strides[3] = {9 * sizeof(double), 3 * sizeof(double), sizeof(double)};

    MeshData() = default;
    MeshData(const MeshData&) = delete;
    MeshData& operator=(const MeshData&) = delete;
    // Deleted with the interpreter lock held.
    ~MeshData() { Py_XDECREF(held); }

    // The n triangles in the given order.
    const double* triangles() const {
        return held != nullptr ? reinterpret_cast<const double*>(PyBytes_AS_STRING(held))
                               : verts.get();
    }

    std::size_t nbytes() const {
        return sizeof(MeshData) + static_cast<std::size_t>(n) * (9 * sizeof(double) + 1) +
               tree.nbytes();
    }
};

// The Python object holds a single owning pointer, so the C++ members live outside the memory that
// tp_alloc hands out and need no constructor call there. new_mesh stores the pointer and
// mesh_dealloc deletes it.
struct MeshObject {
    PyObject_HEAD
    MeshData* data;
};

struct ModuleState {
    PyObject* mesh_type;
    // Held once, so that no call looks them up by a fresh name string (the
    // type attribute cache would keep such strings alive).
    PyObject* from_state;  // the module's _mesh_from_state
    PyObject* asarray;     // numpy.asarray, looked up on first use of `triangles`
};

// May return null while a module has no state allocated yet, so the garbage collection hooks test
// the result. exec_module runs after the allocation and uses it directly.
ModuleState* state_of(PyObject* module) {
    return static_cast<ModuleState*>(PyModule_GetState(module));
}

// Storage for n triangles in the caller's order (one double more, so that an
// empty mesh has storage too), advised onto large pages before it is filled;
// null when memory ran out.
std::unique_ptr<double[]> new_triangles(std::ptrdiff_t n) {
    const auto count = static_cast<std::size_t>(9 * n + 1);
    std::unique_ptr<double[]> verts(new (std::nothrow) double[count]);
    if (verts != nullptr) {
        ravo::advise_large_pages(verts.get(), count * sizeof(double));
    }
    return verts;
}

// An instance of a heap type owns a reference to that type. The type is read before the object's
// memory goes, and released last, because tp_free is still reached through it.
void mesh_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<MeshObject*>(self)->data;
    type->tp_free(self);
    Py_DECREF(type);
}

// Where the triangles of a new mesh come from: read with the lock released.
struct Source {
    // Name used in error messages. Exactly one input form is filled in: either verts, or vertices
    // together with faces. read_source and new_mesh tell them apart by testing verts for null, so
    // a caller must leave the other form null. The pointers are borrowed, and the arrays must
    // outlive the new_mesh call.
    const char* fname;
    // Triangle soup: n x 3 x 3 of float64 or float32.
    const bd::Array* verts = nullptr;
    // Indexed: vertices (V, 3) of float64 or float32, faces (n, 3) of int32 or int64.
    const bd::Array* vertices = nullptr;
    // Its row count is the triangle count n given to new_mesh, while the row count of vertices
    // only bounds the indices.
    const bd::Array* faces = nullptr;
};

// What went wrong while reading the triangles, found without the lock.
struct SourceFault {
    // A Python exception cannot be raised without the lock, so the readers record the first fault
    // here and new_mesh turns it into a ValueError once the lock is back. The other two fields
    // mean something only when kind is not None, and vertex only for FaceOutOfRange.
    enum Kind { None, NotFinite, FaceOutOfRange } kind = None;
    std::ptrdiff_t at = 0;       // triangle, or vertex for indexed input
    long long vertex = 0;        // the face's vertex index that is out of range
};

// Copies and checks in one pass, stopping at the first triangle with a NaN or infinity. Whatever
// dst holds by then is discarded by new_mesh. An empty input succeeds without touching src.
template <typename T>
bool soup_into(const T* src, std::ptrdiff_t n, double* dst, SourceFault* fault) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        for (int k = 0; k < 9; ++k) {
            // Each coordinate is read once, so the value tested is the value stored even if
            // another thread writes to the array meanwhile. Widening float32 to double is exact.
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

// Checks all vertices, including those that no face uses, so an indexed mesh can be refused for a
// vertex that would not appear in any triangle.
template <typename T>
bool vertices_finite(const T* v, std::ptrdiff_t nv, SourceFault* fault) {
    for (std::ptrdiff_t i = 0; i < 3 * nv; ++i) {
        if (!std::isfinite(static_cast<double>(v[i]))) {
            fault->kind = SourceFault::NotFinite;
            // The loop runs over single coordinates, three per vertex: a bad value at i = 7 is the
            // y of vertex 7 / 3 = 2.
            fault->at = i / 3;
            return false;
        }
    }
    return true;
}

// Expands indexed triangles into the same flat layout that soup_into produces, so the tree and the
// queries need only one form. Shared vertices are duplicated, once per use.
template <typename T, typename I>
bool indexed_into(const T* v, std::ptrdiff_t nv, const I* faces, std::ptrdiff_t n, double* dst,
                  SourceFault* fault) {
    if (!vertices_finite(v, nv, fault)) {
        return false;
    }
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Taken into a local because the lock is released: the index that passes the range
            // check must be the one used for the address below, even if the array is written to
            // meanwhile.
            const I f = faces[3 * i + j];
            // Negative indices are refused rather than counted from the end as numpy does. With nv
            // = 4 the accepted values are 0 to 3, so both -1 and 4 stop here. Comparing as long
            // long keeps a 64-bit index from being narrowed before the test.
            if (f < 0 || static_cast<long long>(f) >= static_cast<long long>(nv)) {
                fault->kind = SourceFault::FaceOutOfRange;
                fault->at = i;
                fault->vertex = static_cast<long long>(f);
                return false;
            }
            const T* p = v + 3 * static_cast<std::ptrdiff_t>(f);
            for (int k = 0; k < 3; ++k) {
                // Triangle i starts at 9 * i and its corner j at 3 * j within that: for i = 1, j =
                // 2, k = 0 the target is 9 + 6 + 0 = 15.
                dst[9 * i + 3 * j + k] = static_cast<double>(p[k]);
            }
        }
    }
    return true;
}

// Second half of the type dispatch: the vertex type is already fixed by T, and this picks the
// index type. Anything other than int32 is read as int64, which relies on mesh_from_indexed asking
// for just those two kinds.
template <typename T>
bool indexed_by_faces(const T* v, std::ptrdiff_t nv, const bd::Array& faces, std::ptrdiff_t n,
                      double* dst, SourceFault* fault) {
    if (faces.kind() == bd::kInt32) {
        return indexed_into(v, nv, faces.data<std::int32_t>(), n, dst, fault);
    }
    return indexed_into(v, nv, faces.data<std::int64_t>(), n, dst, fault);
}

// Maps the run-time element kinds to the matching template, giving two soup and four indexed
// combinations. The fallback to float holds because both constructors request float64 or float32
// only. It runs without the lock, so nothing below it may call the Python API.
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
    if (src.verts != nullptr) {
        return ravo::soup_edge_flags(verts, n, flags);
    }
    const std::ptrdiff_t nv = src.vertices->extent(0);
    if (nv > 0x7fffffff) {
        return false;
    }
    if (src.faces->kind() == bd::kInt32) {
        // The faces serve as they are (edge_flags checks each id again).
        return ravo::edge_flags(verts, src.faces->data<std::int32_t>(), n, nv, flags);
    }
    std::unique_ptr<std::int32_t[]> ids(new (std::nothrow) std::int32_t[3 * n]);
    if (ids == nullptr || !face_ids(src.faces->data<std::int64_t>(), n, ids.get())) {
        return false;
    }
    return ravo::edge_flags(verts, ids.get(), n, nv, flags);
}

// Meshes from this many triangles on build their tree and their edge flags
// on two threads: below it a thread's start costs more than it saves when the
// pool's threads are asleep (measured: from about 4,000 triangles a build with
// a sleeping pool is faster on two threads, up to 2,000 it is slower).
constexpr std::ptrdiff_t kSideBySideTriangles = 3000;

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
    data->shape[0] = n;
    data->verts = new_triangles(n);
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

// Lays the arguments out the way bd::bind expects: positional values first, then keyword values,
// with the keyword names in a separate tuple. TriangleMesh(verts=x) gives nargs = 0, nkw = 1,
// stack[0] = x and kwnames = ("verts",).
PyObject* mesh_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The constructor takes the classic tuple and dict: bind them as a vector call.
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
    PyObject* stack[bd::kMaxParams + 1] = {};
    PyObject* kwnames = nullptr;
    // Bounds the writes into stack below. Smaller excess counts still fit and are left for
    // bd::bind to judge.
    if (nargs + nkw > bd::kMaxParams) {
        PyErr_Format(PyExc_TypeError, "TriangleMesh() takes 1 argument but %zd were given",
                     nargs + nkw);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        // Borrowed: the args tuple and the kwargs dict hold these values for the whole call, so
        // stack needs no reference counting.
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
            // PyDict_Next lends the key while PyTuple_SET_ITEM takes over a reference, so one has
            // to be added first. The value stays borrowed.
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames, k, key);
            stack[nargs + k] = value;
            ++k;
        }
    }
    PyObject* bound[1] = {};
    const bool ok = bd::bind(kNewParams, stack, nargs, kwnames, bound);
    // Released on success and failure alike. The tuple holds only the names; the argument values
    // are kept alive by args and kwargs.
    Py_XDECREF(kwnames);
    if (!ok) {
        return nullptr;
    }
    bd::Array verts;
    // The -1 leaves the triangle count open while the other two extents are fixed, which is what
    // lets soup_into step through nine values per triangle.
    if (!verts.view(bound[0], "TriangleMesh", "verts", bd::kFloat64 | bd::kFloat32, 3,
                    bd::Access::Read) ||
        !verts.require_shape({-1, 3, 3}, "(N, 3, 3)")) {
        return nullptr;
    }
    Source src;
    src.fname = "TriangleMesh";
    src.verts = &verts;
    // verts stays on this frame until new_mesh returns, so the buffer remains held while it is
    // read without the lock.
    return new_mesh(type, src, verts.extent(0));
}

const char* const kIndexedNames[] = {"vertices", "faces"};
const bd::Params kIndexedParams = {"TriangleMesh.from_indexed", 2, 2, 2, kIndexedNames};

// Registered with METH_CLASS, so the first argument is the type rather than an instance, and
// new_mesh allocates through it. Both arrays are validated for type and shape here; the index
// values are checked later, during the copy.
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

// A mesh query writes its contacts into the caller's rows: index (int32 or
// int64), points and normals (rows of three doubles) and depths, `capacity`
// rows at most, and gives their number, also past the capacity. The calls
// differ in the shape and its options; the views and the loops here serve
// them all.

MeshData& mesh_of(PyObject* self) {
    return *reinterpret_cast<MeshObject*>(self)->data;
}

// Scratch of one thread's mesh queries, reused between them: the candidate
// lists of every query, the rows of the sphere and box queries and of the
// exact capsule query.
struct QueryScratch {
    std::vector<std::uint64_t> keys;
    std::vector<std::int32_t> candidates;
    std::vector<ravo::ShapeContact> contacts;
    std::vector<std::ptrdiff_t> chosen;
    std::vector<double> near;
    ravo::ExactScratch exact;
};

// Entries a thread's scratch keeps between queries: the lists of a typical
// query fit, and a rare huge query gives its memory back when it ends.
constexpr std::size_t kQueryScratchKept = 4096;

template <typename T>
void trim(std::vector<T>* v) {
    if (v->capacity() > kQueryScratchKept) {
        std::vector<T>().swap(*v);
    }
}

// The calling thread's scratch: a query allocates only when its lists
// outgrow what the thread's earlier queries left.
QueryScratch& thread_scratch() {
    thread_local QueryScratch s;
    return s;
}

void trim(QueryScratch* s) {
    trim(&s->keys);
    trim(&s->candidates);
    trim(&s->contacts);
    trim(&s->chosen);
    trim(&s->near);
    trim(&s->exact.rows);
    trim(&s->exact.least);
}

// A query (run_query), or a block of a batch (run_batch), runs with the
// calling thread's scratch and trims it when it ends, also when it ends in an
// error.
class ScratchHold {
  public:
    ScratchHold() : s_(thread_scratch()) {}
    ~ScratchHold() { trim(&s_); }
    ScratchHold(const ScratchHold&) = delete;
    ScratchHold& operator=(const ScratchHold&) = delete;
    QueryScratch& get() { return s_; }

  private:
    QueryScratch& s_;
};

// One query with the interpreter lock released: query(scratch, index,
// points, normals, depths, capacity, &count) is false when memory ran out.
// Returns the count as an int, or null with MemoryError.
template <typename Query>
PyObject* run_query(const bd::Array& index, const bd::Array& points, const bd::Array& normals,
                    const bd::Array& depths, Query query) {
    const Py_ssize_t capacity = index.extent(0);
    std::ptrdiff_t count = 0;
    bool ok = true;
    Py_BEGIN_ALLOW_THREADS
    try {
        ScratchHold hold;
        QueryScratch& s = hold.get();
        ok = index.kind() == bd::kInt32
                 ? query(s, index.data<std::int32_t>(), points.data<double>(),
                         normals.data<double>(), depths.data<double>(), capacity, &count)
                 : query(s, index.data<std::int64_t>(), points.data<double>(),
                         normals.data<double>(), depths.data<double>(), capacity, &count);
    } catch (...) {
        ok = false;
    }
    Py_END_ALLOW_THREADS
    if (!ok) {
        return PyErr_NoMemory();
    }
    return PyLong_FromSsize_t(count);
}

// The outputs of a batch: counts (>= M,) int32, index (>= M, C), points and
// normals (>= M, C, 3), depths (>= M, C). `counts_rows` and `rows` word the
// "at least M" of counts and of the others in the messages.
struct BatchOutputs {
    bd::Array counts, index, points, normals, depths;

    bool view(PyObject* const* a, const char* fname, Py_ssize_t m, const char* counts_rows,
              const char* rows) {
        if (!counts.view(a[0], fname, "counts", bd::kInt32, 1, bd::Access::Write) ||
            !counts.require_rows(m, counts_rows) ||
            !index.view(a[1], fname, "index", bd::kInt32 | bd::kInt64, 2, bd::Access::Write) ||
            !index.require_rows(m, rows)) {
            return false;
        }
        const Py_ssize_t c = index.extent(1);
        return points.view(a[2], fname, "points", bd::kFloat64, 3, bd::Access::Write) &&
               points.require_shape({-1, c, 3}, "(M, C, 3) with C = index.shape[1]") &&
               points.require_rows(m, rows) &&
               normals.view(a[3], fname, "normals", bd::kFloat64, 3, bd::Access::Write) &&
               normals.require_shape({-1, c, 3}, "(M, C, 3) with C = index.shape[1]") &&
               normals.require_rows(m, rows) &&
               depths.view(a[4], fname, "depths", bd::kFloat64, 2, bd::Access::Write) &&
               depths.require_shape({-1, c}, "(M, C) with C = index.shape[1]") &&
               depths.require_rows(m, rows);
    }

    // No output may share memory with another or with an input.
    bool disjoint(std::initializer_list<const bd::Array*> inputs) const {
        return bd::outputs_disjoint({&counts, &index, &points, &normals, &depths}, inputs);
    }
};

// Query i of m into row i of the outputs, on `threads` threads in blocks of
// `grain`: query(scratch, i, index, points, normals, depths, capacity,
// &count) as for run_query, a ScratchHold per block. counts[i] gets the count
// (counts are int32: a count past that range is shown as its cap); returns
// the number of rows written in all, or null with MemoryError.
template <typename Query>
PyObject* run_batch(const BatchOutputs& out, Py_ssize_t m, int threads, Py_ssize_t grain,
                    Query query) {
    const Py_ssize_t capacity = out.index.extent(1);
    std::atomic<bool> ok{true};
    std::atomic<long long> total{0};
    std::int32_t* cnt = out.counts.data<std::int32_t>();
    double* pts = out.points.data<double>();
    double* nrm = out.normals.data<double>();
    double* dep = out.depths.data<double>();
    const bool int32_index = out.index.kind() == bd::kInt32;
    std::int32_t* idx32 = out.index.data<std::int32_t>();
    std::int64_t* idx64 = out.index.data<std::int64_t>();
    auto body = [&](Py_ssize_t begin, Py_ssize_t end) {
        try {
            ScratchHold hold;
            QueryScratch& s = hold.get();
            long long sum = 0;
            for (Py_ssize_t i = begin; i < end; ++i) {
                std::ptrdiff_t count = 0;
                const std::ptrdiff_t row = i * capacity;
                const bool done =
                    int32_index ? query(s, i, idx32 + row, pts + 3 * row, nrm + 3 * row,
                                        dep + row, capacity, &count)
                                : query(s, i, idx64 + row, pts + 3 * row, nrm + 3 * row,
                                        dep + row, capacity, &count);
                if (!done) {
                    ok = false;
                    return;
                }
                cnt[i] = count > 0x7fffffff ? 0x7fffffff : static_cast<std::int32_t>(count);
                sum += count < capacity ? count : capacity;  // the rows written
            }
            total.fetch_add(sum, std::memory_order_relaxed);
        } catch (...) {
            ok = false;
        }
    };
    Py_BEGIN_ALLOW_THREADS
    bd::parallel_for(m, threads, grain, body);
    Py_END_ALLOW_THREADS
    if (!ok) {
        return PyErr_NoMemory();
    }
    return PyLong_FromLongLong(total.load(std::memory_order_relaxed));
}

// Views of the single calls' vectors and matrices, held until the call returns
// (so that a __float__ run meanwhile cannot resize them), then copied.
bool vector_view(PyObject* obj, const char* fname, const char* name, bd::Array* a,
                 bool in_place = false) {
    return a->view(obj, fname, name, bd::kFloat64, 1, bd::Access::Read, bd::kDefaultStyle,
                   in_place) &&
           a->require_shape({3}, "(3,)");
}

bool matrix_view(PyObject* obj, const char* fname, const char* name, bd::Array* a) {
    return a->view(obj, fname, name, bd::kFloat64, 2, bd::Access::Read) &&
           a->require_shape({3, 3}, "(3, 3)");
}

// The capsule of a single query or of the one-triangle call: cp0 and cp1
// (3,) float64, radius a number.
bool capsule_args(PyObject* const* a, const char* fname, bd::Array& cp0, bd::Array& cp1,
                  double* radius, bool in_place = false) {
    return vector_view(a[0], fname, "cp0", &cp0, in_place) &&
           vector_view(a[1], fname, "cp1", &cp1, in_place) &&
           bd::to_double(a[2], radius, fname, "radius");
}

// The capsules of a batch: cp0 (M, 3), cp1 (M, 3) and radius (M,); *m gets M.
bool capsule_rows(PyObject* const* a, const char* fname, bd::Array& cp0, bd::Array& cp1,
                  bd::Array& radius, Py_ssize_t* m) {
    if (!cp0.view(a[0], fname, "cp0", bd::kFloat64, 2, bd::Access::Read) ||
        !cp0.require_shape({-1, 3}, "(M, 3)")) {
        return false;
    }
    *m = cp0.extent(0);
    return cp1.view(a[1], fname, "cp1", bd::kFloat64, 2, bd::Access::Read) &&
           cp1.require_shape({*m, 3}, "(M, 3) with M = len(cp0)") &&
           radius.view(a[2], fname, "radius", bd::kFloat64, 1, bd::Access::Read) &&
           radius.require_shape({*m}, "(M,) with M = len(cp0)");
}

// The outputs of a single capsule query: index (C,), then points and normals
// of at least C rows of three and depths of at least C; `shape` and `rows`
// word the contract in the messages.
bool capsule_outputs(PyObject* const* a, const char* fname, bd::Array& index, bd::Array& points,
                     bd::Array& normals, bd::Array& depths, const char* shape, const char* rows,
                     const char* depth_rows, bool in_place = false) {
    const bd::Style& style = bd::kDefaultStyle;
    if (!index.view(a[0], fname, "index", bd::kInt32 | bd::kInt64, 1, bd::Access::Write, style,
                    in_place)) {
        return false;
    }
    const Py_ssize_t capacity = index.extent(0);
    return points.view(a[1], fname, "points", bd::kFloat64, 2, bd::Access::Write, style,
                       in_place) &&
           points.require_shape({-1, 3}, shape) && points.require_rows(capacity, rows) &&
           normals.view(a[2], fname, "normals", bd::kFloat64, 2, bd::Access::Write, style,
                        in_place) &&
           normals.require_shape({-1, 3}, shape) && normals.require_rows(capacity, rows) &&
           depths.view(a[3], fname, "depths", bd::kFloat64, 1, bd::Access::Write, style,
                       in_place) &&
           depths.require_rows(capacity, depth_rows);
}

// One capsule: the triangles within reach, then their contacts. False when
// memory ran out. `s` is the calling thread's scratch.
template <typename Index>
bool query(const MeshData& mesh, const double* cp0, const double* cp1, double radius,
           Index* index, double* points, double* normals, double* depths,
           std::ptrdiff_t capacity, QueryScratch* s, std::ptrdiff_t* count) {
    // Copies, so that the results cannot depend on writes made meanwhile.
    const double c0[3] = {cp0[0], cp0[1], cp0[2]};
    const double c1[3] = {cp1[0], cp1[1], cp1[2]};
    // Leaf positions, read from the tree's own copy of the triangles in leaf
    // order; the results are those of the caller's rows, bit for bit.
    if (!ravo::capsule_candidates(mesh.tree, c0, c1, radius, &s->keys, &s->candidates)) {
        return false;
    }
    *count = ravo::capsule_contacts_at(mesh.tree, s->candidates.data(),
                                       static_cast<std::ptrdiff_t>(s->candidates.size()), c0,
                                       c1, radius, index, points, normals, depths, capacity);
    return true;
}

const char* const kContactsNames[] = {"cp0",   "cp1",     "radius", "index",
                                      "points", "normals", "depths"};
const bd::Params kContactsParams = {"capsule_contacts", 7, 7, 7, kContactsNames};

// Candidates up to which a query whose arrays are read in place keeps the
// interpreter lock for its contacts (about 25 us at the most); past that it
// exports its outputs and releases the lock for them, as the other queries do.
constexpr std::size_t kHeldCandidates = 256;

// capsule_contacts with its arrays possibly read in place (Array::view), so
// with the interpreter lock held from the views to the last write: the walk,
// then the contacts of at most kHeldCandidates triangles. A larger query takes
// the outputs' buffer exports (the same memory, so nothing can fail there
// that the views accepted) and releases the lock for its contacts; the end
// points are copied before. The results are those of query(), bit for bit.
PyObject* held_capsule_query(const MeshData& mesh, PyObject* const* outs, const double* cp0,
                             const double* cp1, double radius, bd::Array& index,
                             bd::Array& points, bd::Array& normals, bd::Array& depths) {
    const double c0[3] = {cp0[0], cp0[1], cp0[2]};
    const double c1[3] = {cp1[0], cp1[1], cp1[2]};
    std::ptrdiff_t count = 0;
    bool ok = true;
    bool refused = false;
    try {
        ScratchHold hold;
        QueryScratch& s = hold.get();
        ok = ravo::capsule_candidates(mesh.tree, c0, c1, radius, &s.keys, &s.candidates);
        const std::size_t n = ok ? s.candidates.size() : 0;
        const auto contacts = [&] {
            const auto m = static_cast<std::ptrdiff_t>(n);
            const std::ptrdiff_t capacity = index.extent(0);
            count = index.kind() == bd::kInt32
                        ? ravo::capsule_contacts_at(mesh.tree, s.candidates.data(), m, c0, c1,
                                                    radius, index.data<std::int32_t>(),
                                                    points.data<double>(), normals.data<double>(),
                                                    depths.data<double>(), capacity)
                        : ravo::capsule_contacts_at(mesh.tree, s.candidates.data(), m, c0, c1,
                                                    radius, index.data<std::int64_t>(),
                                                    points.data<double>(), normals.data<double>(),
                                                    depths.data<double>(), capacity);
        };
        if (ok && n <= kHeldCandidates) {
            contacts();
        } else if (ok) {
            refused = !capsule_outputs(outs, kContactsParams.fname, index, points, normals,
                                       depths, "(C, 3)", "rows (C = len(index))",
                                       "elements (C = len(index))");
            if (!refused) {
                Py_BEGIN_ALLOW_THREADS
                contacts();
                Py_END_ALLOW_THREADS
            }
        }
    } catch (...) {
        ok = false;
    }
    if (refused) {
        return nullptr;
    }
    if (!ok) {
        return PyErr_NoMemory();
    }
    return PyLong_FromSsize_t(count);
}

PyObject* mesh_capsule_contacts(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    PyObject* a[7] = {};
    const char* fname = kContactsParams.fname;
    bd::Array cp0, cp1, index, points, normals, depths;
    double radius = 0.0;
    if (!bd::bind(kContactsParams, args, nargs, kwnames, a)) {
        return nullptr;
    }
    // A plain radius is converted without running Python code, so nothing can
    // change the arrays between their views and the last write: they may be
    // read in place.
    const bool in_place = bd::number_is_plain(a[2]);
    if (!capsule_args(a, fname, cp0, cp1, &radius, in_place) ||
        !capsule_outputs(a + 3, fname, index, points, normals, depths, "(C, 3)",
                         "rows (C = len(index))", "elements (C = len(index))", in_place) ||
        !bd::outputs_disjoint({&index, &points, &normals, &depths}, {&cp0, &cp1})) {
        return nullptr;
    }
    const MeshData& mesh = mesh_of(self);
    const double* p0 = cp0.data<double>();
    const double* p1 = cp1.data<double>();
    if (in_place) {  // some views may have taken an export all the same
        return held_capsule_query(mesh, a + 3, p0, p1, radius, index, points, normals, depths);
    }
    return run_query(
        index, points, normals, depths,
        [&](QueryScratch& s, auto* idx, double* pts, double* nrm, double* dep,
            std::ptrdiff_t capacity, std::ptrdiff_t* count) {
            return query(mesh, p0, p1, radius, idx, pts, nrm, dep, capacity, &s, count);
        });
}

// Capsules per block of a threaded batch: a query costs microseconds, so a
// few of them are worth a pool thread's time.
constexpr Py_ssize_t kCapsuleGrain = 8;

const char* const kBatchNames[] = {"cp0",    "cp1",     "radius", "counts", "index",
                                   "points", "normals", "depths", "threads"};
const bd::Params kBatchParams = {"capsule_contacts_batch", 8, 8, 9, kBatchNames};

PyObject* mesh_capsule_contacts_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
    PyObject* a[9] = {};
    const char* fname = kBatchParams.fname;
    bd::Array cp0, cp1, radius;
    BatchOutputs out;
    Py_ssize_t m = 0;
    int threads = 1;
    if (!bd::bind(kBatchParams, args, nargs, kwnames, a) ||
        !capsule_rows(a, fname, cp0, cp1, radius, &m) ||
        !out.view(a + 3, fname, m, "elements (M = len(cp0))", "rows (M = len(cp0))") ||
        !bd::to_threads(a[8], fname, &threads) || !out.disjoint({&cp0, &cp1, &radius})) {
        return nullptr;
    }
    const MeshData& mesh = mesh_of(self);
    const double* p0 = cp0.data<double>();
    const double* p1 = cp1.data<double>();
    const double* r = radius.data<double>();
    return run_batch(
        out, m, threads, kCapsuleGrain,
        [&](QueryScratch& s, Py_ssize_t i, auto* idx, double* pts, double* nrm, double* dep,
            std::ptrdiff_t capacity, std::ptrdiff_t* count) {
            return query(mesh, p0 + 3 * i, p1 + 3 * i, r[i], idx, pts, nrm, dep, capacity, &s,
                         count);
        });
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
        // More than the triangles a mesh can have is no limit at all (0).
        long long value = 0;
        if (!bd::to_count_option(max_contacts, fname, "max_contacts", "int or None", true,
                                 " or None", ravo::kMeshTrianglesMax + 1LL, &value)) {
            return false;
        }
        opt->max_contacts =
            value > ravo::kMeshTrianglesMax ? 0 : static_cast<std::ptrdiff_t>(value);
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

// One capsule's exact query; false when memory ran out. `s` is the calling
// thread's scratch.
template <typename Index>
bool exact_query(const MeshData& mesh, const double* cp0, const double* cp1, double radius,
                 const ravo::ExactOptions& opt, Index* index, double* points, double* normals,
                 double* depths, std::ptrdiff_t capacity, QueryScratch* s,
                 std::ptrdiff_t* count) {
    // Copies, so that the results cannot depend on writes made meanwhile.
    const double c0[3] = {cp0[0], cp0[1], cp0[2]};
    const double c1[3] = {cp1[0], cp1[1], cp1[2]};
    const ravo::Capsule cap{c0, c1, radius};
    // Leaf positions, as for query: the tree's own copy of the triangles.
    if (!ravo::exact_candidates(mesh.tree, cap, &s->keys, &s->candidates)) {
        return false;
    }
    *count = ravo::capsule_contacts_exact_at(
        mesh.tree, mesh.edges.get(), s->candidates.data(),
        static_cast<std::ptrdiff_t>(s->candidates.size()), cap, opt, index, points, normals,
        depths, capacity, &s->exact);
    return *count >= 0;
}

const char* const kExactQueryNames[] = {"cp0",    "cp1",     "radius", "index",
                                        "points", "normals", "depths", "max_contacts",
                                        "internal_edges"};
const bd::Params kExactQueryParams = {"capsule_contacts_exact", 7, 7, 9, kExactQueryNames};

PyObject* mesh_capsule_contacts_exact(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
    PyObject* a[9] = {};
    const char* fname = kExactQueryParams.fname;
    bd::Array cp0, cp1, index, points, normals, depths;
    double radius = 0.0;
    ravo::ExactOptions opt{};
    if (!bd::bind(kExactQueryParams, args, nargs, kwnames, a) ||
        !capsule_args(a, fname, cp0, cp1, &radius) ||
        !capsule_outputs(a + 3, fname, index, points, normals, depths,
                         "(C, 3) with C >= len(index)", "rows", "rows") ||
        !exact_options(a[7], a[8], fname, &opt) ||
        !bd::outputs_disjoint({&index, &points, &normals, &depths}, {&cp0, &cp1})) {
        return nullptr;
    }
    const MeshData& mesh = mesh_of(self);
    const double* p0 = cp0.data<double>();
    const double* p1 = cp1.data<double>();
    return run_query(
        index, points, normals, depths,
        [&](QueryScratch& s, auto* idx, double* pts, double* nrm, double* dep,
            std::ptrdiff_t capacity, std::ptrdiff_t* count) {
            return exact_query(mesh, p0, p1, radius, opt, idx, pts, nrm, dep, capacity, &s,
                               count);
        });
}

const char* const kExactBatchNames[] = {
    "cp0",     "cp1",    "radius",       "counts",         "index", "points",
    "normals", "depths", "max_contacts", "internal_edges", "threads"};
const bd::Params kExactBatchParams = {"capsule_contacts_exact_batch", 8, 8, 11,
                                      kExactBatchNames};

PyObject* mesh_capsule_contacts_exact_batch(PyObject* self, PyObject* const* args,
                                            Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[11] = {};
    const char* fname = kExactBatchParams.fname;
    bd::Array cp0, cp1, radius;
    BatchOutputs out;
    Py_ssize_t m = 0;
    ravo::ExactOptions opt{};
    int threads = 1;
    if (!bd::bind(kExactBatchParams, args, nargs, kwnames, a) ||
        !capsule_rows(a, fname, cp0, cp1, radius, &m) ||
        !out.view(a + 3, fname, m, "rows", "rows") || !exact_options(a[8], a[9], fname, &opt) ||
        !bd::to_threads(a[10], fname, &threads) || !out.disjoint({&cp0, &cp1, &radius})) {
        return nullptr;
    }
    const MeshData& mesh = mesh_of(self);
    const double* p0 = cp0.data<double>();
    const double* p1 = cp1.data<double>();
    const double* r = radius.data<double>();
    return run_batch(
        out, m, threads, 1,
        [&](QueryScratch& s, Py_ssize_t i, auto* idx, double* pts, double* nrm, double* dep,
            std::ptrdiff_t capacity, std::ptrdiff_t* count) {
            return exact_query(mesh, p0 + 3 * i, p1 + 3 * i, r[i], opt, idx, pts, nrm, dep,
                               capacity, &s, count);
        });
}

// ---- the exact contact of one capsule with one triangle ----------------------------

const char* const kExactNames[] = {"cp0", "cp1", "radius", "tri"};
const bd::Params kExactParams = {"capsule_triangle_exact", 4, 4, 4, kExactNames};

PyObject* shape_result(int n, const double* normal, const double* pts, const double* deps);

PyObject* capsule_triangle_exact(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    PyObject* a[4] = {};
    const char* fname = kExactParams.fname;
    bd::Array cp0, cp1, tri;
    double radius = 0.0;
    if (!bd::bind(kExactParams, args, nargs, kwnames, a) ||
        !capsule_args(a, fname, cp0, cp1, &radius) ||
        !matrix_view(a[3], fname, "tri", &tri)) {
        return nullptr;
    }
    const double* t = tri.data<double>();
    const ravo::Capsule cap{cp0.data<double>(), cp1.data<double>(), radius};
    ravo::TriangleContact c{};
    const int n = ravo::_capsule_triangle_exact(cap, t, t + 3, t + 6, &c) == 0 ? 0 : 1;
    return shape_result(n, c.normal, c.point, &c.depth);
}

// ---- spheres and boxes -------------------------------------------------------------
// One triangle at a time (sphere_triangle, box_triangle) and the mesh queries
// (sphere_contacts, box_contacts and their batch forms).

// The options of the shape queries: reduce=False, max_contacts=4,
// face_normals=False, internal_edges=False.
struct ShapeOptions {
    bool reduce = false;
    std::ptrdiff_t keep = 4;
    bool face_normals = false;
    bool internal_edges = false;
};

bool to_flag(PyObject* obj, const char* fname, const char* name, bool* out) {
    if (obj == nullptr || obj == Py_None) {
        return true;
    }
    if (!PyBool_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be bool, not %s", fname, name,
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    *out = obj == Py_True;
    return true;
}

// The options at a[0] (reduce), a[1] (max_contacts), a[2] (face_normals) and
// a[3] (internal_edges).
bool to_shape_options(PyObject* const* a, const char* fname, ShapeOptions* out) {
    if (!to_flag(a[0], fname, "reduce", &out->reduce)) {
        return false;
    }
    if (a[1] != nullptr && a[1] != Py_None) {
        long long value = 0;
        if (!bd::to_count_option(a[1], fname, "max_contacts", "int", false, "",
                                 ravo::kMeshTrianglesMax, &value)) {
            return false;
        }
        out->keep = static_cast<std::ptrdiff_t>(value);
    }
    return to_flag(a[2], fname, "face_normals", &out->face_normals) &&
           to_flag(a[3], fname, "internal_edges", &out->internal_edges);
}

// One shape's contacts into rows 0 .. capacity-1; *count gets their number,
// also past the capacity. `shape` holds the centre, then for a box the
// rotation and half-extents, copied so that results cannot depend on writes
// made meanwhile. False when memory ran out.
template <typename Index>
bool shape_query(const MeshData& mesh, bool box, const double* shape, const ShapeOptions& opt,
                 Index* index, double* points, double* normals, double* depths,
                 std::ptrdiff_t capacity, QueryScratch* s, std::ptrdiff_t* count) {
    const double* c = shape;
    const double* R = shape + 3;
    const double* h = shape + 12;
    const double radius = shape[3];
    const bool listed =
        box ? ravo::positions_within_reach(mesh.tree, ravo::box_reach(c, R, h), &s->keys,
                                           &s->candidates)
            : ravo::sphere_positions(mesh.tree, c, radius, &s->keys, &s->candidates);
    if (!listed) {
        return false;
    }
    s->contacts.clear();
    const auto ncand = static_cast<std::ptrdiff_t>(s->candidates.size());
    const ravo::ShapeRule rule{opt.face_normals,
                               opt.internal_edges ? mesh.edges.get() : nullptr};
    const bool found =
        box ? ravo::box_contacts_of(mesh.tree, s->candidates.data(), ncand, c, R, h, rule,
                                    &s->contacts)
            : ravo::sphere_contacts_of(mesh.tree, s->candidates.data(), ncand, c, radius, rule,
                                       &s->contacts);
    if (!found) {
        return false;
    }
    const ravo::ShapeContact* all = s->contacts.data();
    const auto n = static_cast<std::ptrdiff_t>(s->contacts.size());
    auto put = [&](std::ptrdiff_t row, const ravo::ShapeContact& m) {
        index[row] = static_cast<Index>(m.triangle);
        ravo::_copy3(m.point, points + 3 * row);
        ravo::_copy3(m.normal, normals + 3 * row);
        depths[row] = m.depth;
    };
    if (!opt.reduce) {
        for (std::ptrdiff_t k = 0; k < n && k < capacity; ++k) {
            put(k, all[k]);
        }
        *count = n;
        return true;
    }
    // The mesh's one reduction (reduce.hpp), over the rows where they are.
    s->chosen.resize(static_cast<std::size_t>(n < opt.keep ? n : opt.keep));
    s->near.resize(static_cast<std::size_t>(n));
    const std::ptrdiff_t kept =
        ravo::reduce_contacts(all, n, opt.keep, s->chosen.data(), s->near.data());
    for (std::ptrdiff_t k = 0; k < kept && k < capacity; ++k) {
        put(k, all[s->chosen[static_cast<std::size_t>(k)]]);
    }
    *count = kept;
    return true;
}

// The outputs of a single query: index (C,), points and normals (C, 3), depths (C,).
struct ShapeOutputs {
    bd::Array index, points, normals, depths;

    bool view(PyObject* const* a, const char* fname) {
        if (!index.view(a[0], fname, "index", bd::kInt32 | bd::kInt64, 1, bd::Access::Write)) {
            return false;
        }
        const Py_ssize_t c = index.extent(0);
        return points.view(a[1], fname, "points", bd::kFloat64, 2, bd::Access::Write) &&
               points.require_shape({c, 3}, "(C, 3) with C = len(index)") &&
               normals.view(a[2], fname, "normals", bd::kFloat64, 2, bd::Access::Write) &&
               normals.require_shape({c, 3}, "(C, 3) with C = len(index)") &&
               depths.view(a[3], fname, "depths", bd::kFloat64, 1, bd::Access::Write) &&
               depths.require_shape({c}, "(C,) with C = len(index)");
    }

    // No output may share memory with another or with an input.
    bool disjoint(std::initializer_list<const bd::Array*> inputs) const {
        return bd::outputs_disjoint({&index, &points, &normals, &depths}, inputs);
    }
};

// One shape's query (shape_query) for run_query and run_batch.
auto shape_runner(const MeshData& mesh, bool box, const ShapeOptions& opt) {
    return [&mesh, box, &opt](QueryScratch& s, const double* shape, auto* idx, double* pts,
                              double* nrm, double* dep, std::ptrdiff_t capacity,
                              std::ptrdiff_t* count) {
        return shape_query(mesh, box, shape, opt, idx, pts, nrm, dep, capacity, &s, count);
    };
}

PyObject* run_shape_query(PyObject* self, bool box, const double* shape,
                          const ShapeOptions& opt, const ShapeOutputs& out) {
    const auto one = shape_runner(mesh_of(self), box, opt);
    return run_query(
        out.index, out.points, out.normals, out.depths,
        [&](QueryScratch& s, auto* idx, double* pts, double* nrm, double* dep,
            std::ptrdiff_t capacity, std::ptrdiff_t* count) {
            return one(s, shape, idx, pts, nrm, dep, capacity, count);
        });
}

const char* const kSphereContactsNames[] = {"center",       "radius",       "index",
                                            "points",       "normals",      "depths",
                                            "reduce",       "max_contacts", "face_normals",
                                            "internal_edges"};
const bd::Params kSphereContactsParams = {"sphere_contacts", 6, 6, 10, kSphereContactsNames};

PyObject* mesh_sphere_contacts(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    const bd::Params& p = kSphereContactsParams;
    PyObject* a[10] = {};
    bd::Array center;
    double radius = 0.0;
    ShapeOutputs out;
    ShapeOptions opt;
    if (!bd::bind(p, args, nargs, kwnames, a) || !vector_view(a[0], p.fname, "center", &center) ||
        !bd::to_double(a[1], &radius) || !out.view(a + 2, p.fname) ||
        !to_shape_options(a + 6, p.fname, &opt) || !out.disjoint({&center})) {
        return nullptr;
    }
    const double* c = center.data<double>();
    const double shape[4] = {c[0], c[1], c[2], radius};
    return run_shape_query(self, false, shape, opt, out);
}

const char* const kBoxContactsNames[] = {"center",       "rotation",     "half",
                                         "index",        "points",       "normals",
                                         "depths",       "reduce",       "max_contacts",
                                         "face_normals", "internal_edges"};
const bd::Params kBoxContactsParams = {"box_contacts", 7, 7, 11, kBoxContactsNames};

PyObject* mesh_box_contacts(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    const bd::Params& p = kBoxContactsParams;
    PyObject* a[11] = {};
    bd::Array center, rotation, half;
    ShapeOutputs out;
    ShapeOptions opt;
    if (!bd::bind(p, args, nargs, kwnames, a) || !vector_view(a[0], p.fname, "center", &center) ||
        !matrix_view(a[1], p.fname, "rotation", &rotation) ||
        !vector_view(a[2], p.fname, "half", &half) || !out.view(a + 3, p.fname) ||
        !to_shape_options(a + 7, p.fname, &opt) || !out.disjoint({&center, &rotation, &half})) {
        return nullptr;
    }
    double shape[15];
    std::memcpy(shape, center.data<double>(), 3 * sizeof(double));
    std::memcpy(shape + 3, rotation.data<double>(), 9 * sizeof(double));
    std::memcpy(shape + 12, half.data<double>(), 3 * sizeof(double));
    return run_shape_query(self, true, shape, opt, out);
}

// Many shapes: row i of the inputs into row i of the outputs. `second` is the
// radii of spheres or the rotations of boxes, `halves` the boxes' half-extents.
PyObject* run_shape_batch(PyObject* self, bool box, Py_ssize_t m, const double* centers,
                          const double* second, const double* halves, const ShapeOptions& opt,
                          const BatchOutputs& out, int threads) {
    const auto one = shape_runner(mesh_of(self), box, opt);
    return run_batch(
        out, m, threads, 1,
        [&](QueryScratch& s, Py_ssize_t i, auto* idx, double* pts, double* nrm, double* dep,
            std::ptrdiff_t capacity, std::ptrdiff_t* count) {
            double shape[15];
            std::memcpy(shape, centers + 3 * i, 3 * sizeof(double));
            if (box) {
                std::memcpy(shape + 3, second + 9 * i, 9 * sizeof(double));
                std::memcpy(shape + 12, halves + 3 * i, 3 * sizeof(double));
            } else {
                shape[3] = second[i];
            }
            return one(s, shape, idx, pts, nrm, dep, capacity, count);
        });
}

const char* const kSphereBatchNames[] = {"centers",      "radii",          "counts",
                                         "index",        "points",         "normals",
                                         "depths",       "reduce",         "max_contacts",
                                         "face_normals", "internal_edges", "threads"};
const bd::Params kSphereBatchParams = {"sphere_contacts_batch", 7, 7, 12, kSphereBatchNames};

// The centres of a shape batch: (M, 3) float64; *m gets M.
bool centers_rows(PyObject* obj, const char* fname, bd::Array& centers, Py_ssize_t* m) {
    if (!centers.view(obj, fname, "centers", bd::kFloat64, 2, bd::Access::Read) ||
        !centers.require_shape({-1, 3}, "(M, 3)")) {
        return false;
    }
    *m = centers.extent(0);
    return true;
}

PyObject* mesh_sphere_contacts_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
    const bd::Params& p = kSphereBatchParams;
    PyObject* a[12] = {};
    bd::Array centers, radii;
    BatchOutputs out;
    ShapeOptions opt;
    Py_ssize_t m = 0;
    int threads = 1;
    if (!bd::bind(p, args, nargs, kwnames, a) || !centers_rows(a[0], p.fname, centers, &m) ||
        !radii.view(a[1], p.fname, "radii", bd::kFloat64, 1, bd::Access::Read) ||
        !radii.require_shape({m}, "(M,) with M = len(centers)") ||
        !out.view(a + 2, p.fname, m, "elements", "rows") ||
        !to_shape_options(a + 7, p.fname, &opt) || !bd::to_threads(a[11], p.fname, &threads) ||
        !out.disjoint({&centers, &radii})) {
        return nullptr;
    }
    return run_shape_batch(self, false, m, centers.data<double>(), radii.data<double>(),
                           nullptr, opt, out, threads);
}

const char* const kBoxBatchNames[] = {"centers",        "rotations",    "halves",
                                      "counts",         "index",        "points",
                                      "normals",        "depths",       "reduce",
                                      "max_contacts",   "face_normals", "internal_edges",
                                      "threads"};
const bd::Params kBoxBatchParams = {"box_contacts_batch", 8, 8, 13, kBoxBatchNames};

PyObject* mesh_box_contacts_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    const bd::Params& p = kBoxBatchParams;
    PyObject* a[13] = {};
    bd::Array centers, rotations, halves;
    BatchOutputs out;
    ShapeOptions opt;
    Py_ssize_t m = 0;
    int threads = 1;
    if (!bd::bind(p, args, nargs, kwnames, a) || !centers_rows(a[0], p.fname, centers, &m) ||
        !rotations.view(a[1], p.fname, "rotations", bd::kFloat64, 3, bd::Access::Read) ||
        !rotations.require_shape({m, 3, 3}, "(M, 3, 3) with M = len(centers)") ||
        !halves.view(a[2], p.fname, "halves", bd::kFloat64, 2, bd::Access::Read) ||
        !halves.require_shape({m, 3}, "(M, 3) with M = len(centers)") ||
        !out.view(a + 3, p.fname, m, "elements", "rows") ||
        !to_shape_options(a + 8, p.fname, &opt) || !bd::to_threads(a[12], p.fname, &threads) ||
        !out.disjoint({&centers, &rotations, &halves})) {
        return nullptr;
    }
    return run_shape_batch(self, true, m, centers.data<double>(), rotations.data<double>(),
                           halves.data<double>(), opt, out, threads);
}

// (count, (nx, ny, nz), [(x, y, z), ...], [depth, ...]); a miss has the zero normal.
PyObject* shape_result(int n, const double* normal, const double* pts, const double* deps) {
    static const double zero[3] = {0.0, 0.0, 0.0};
    return bd::contact_result<bd::new_count>(bd::vec3_tuple(n > 0 ? normal : zero), n, pts,
                              deps);
}

const char* const kSphereTriangleNames[] = {"center", "radius", "tri"};
const bd::Params kSphereTriangleParams = {"sphere_triangle", 3, 3, 3, kSphereTriangleNames};

PyObject* sphere_triangle(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    const bd::Params& p = kSphereTriangleParams;
    PyObject* a[3] = {};
    bd::Array center;
    bd::Array tri;
    double r = 0.0;
    if (!bd::bind(p, args, nargs, kwnames, a) || !vector_view(a[0], p.fname, "center", &center) ||
        !bd::to_double(a[1], &r) || !matrix_view(a[2], p.fname, "tri", &tri)) {
        return nullptr;
    }
    double c[3];
    double t[9];
    std::memcpy(c, center.data<double>(), sizeof c);
    std::memcpy(t, tri.data<double>(), sizeof t);
    double normal[3];
    double point[3];
    double depth = 0.0;
    const int n =
        ravo::_sphere_triangle(ravo::Sphere{c, r}, t, t + 3, t + 6, normal, point, &depth);
    return shape_result(n, normal, point, &depth);
}

const char* const kBoxTriangleNames[] = {"center", "rotation", "half", "tri"};
const bd::Params kBoxTriangleParams = {"box_triangle", 4, 4, 4, kBoxTriangleNames};

PyObject* box_triangle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const bd::Params& p = kBoxTriangleParams;
    PyObject* a[4] = {};
    bd::Array center;
    bd::Array rotation;
    bd::Array half;
    bd::Array tri;
    if (!bd::bind(p, args, nargs, kwnames, a) || !vector_view(a[0], p.fname, "center", &center) ||
        !matrix_view(a[1], p.fname, "rotation", &rotation) ||
        !vector_view(a[2], p.fname, "half", &half) || !matrix_view(a[3], p.fname, "tri", &tri)) {
        return nullptr;
    }
    double c[3];
    double R[9];
    double h[3];
    double t[9];
    std::memcpy(c, center.data<double>(), sizeof c);
    std::memcpy(R, rotation.data<double>(), sizeof R);
    std::memcpy(h, half.data<double>(), sizeof h);
    std::memcpy(t, tri.data<double>(), sizeof t);
    ravo::Manifold m;
    const int n = ravo::_box_triangle(ravo::Box{c, R, h}, t, t + 3, t + 6, &m);
    return shape_result(n, m.normal, m.points, m.depths);
}

const char kSphereTriangleDoc[] =
    "sphere_triangle(center, radius, tri)\n"
    "--\n"
    "\n"
    "Sphere against one triangle: ``(count, normal, points, depths)``.\n"
    "\n"
    "``center`` is ``(3,)`` and ``tri`` ``(3, 3)`` (vertex, axis) float64. The\n"
    "point is the triangle's point closest to the centre, the normal points\n"
    "from it towards the centre and the depth is ``radius - distance``; touching\n"
    "is not contact. A centre whose foot lies inside the triangle (edges\n"
    "included) takes the unit winding normal ``(v1 - v0) x (v2 - v0)`` when it\n"
    "is on that side or on the plane, its opposite below. A sliver (winding\n"
    "vector at most 1e-10 of the longest edge squared) answers as its edges.\n"
    "No contact: ``(0, (0.0, 0.0, 0.0), [], [])``.";

const char kBoxTriangleDoc[] =
    "box_triangle(center, rotation, half, tri)\n"
    "--\n"
    "\n"
    "Oriented box against one triangle: ``(count, normal, points, depths)``.\n"
    "\n"
    "Separating axes: the triangle's normal, the box's axes (the columns of\n"
    "``rotation``) and the nine crosses of box axes with triangle edges; the\n"
    "least overlap is the depth and its axis, pointing from the triangle\n"
    "towards the box, the normal. Up to four points, all on the triangle: a\n"
    "face axis gives the clipped face with each point's own depth, an edge\n"
    "cross one point at the least overlap.";

const char kSphereContactsDoc[] =
    "sphere_contacts($self, /, center, radius, index, points, normals, depths, *,\n"
    "                reduce=False, max_contacts=4, face_normals=False,\n"
    "                internal_edges=False)\n"
    "--\n"
    "\n"
    "Contacts of the sphere with the mesh, as ``capsule_contacts`` writes them.\n"
    "\n"
    "For each triangle within reach, in increasing index order, the contact\n"
    "that ``sphere_triangle`` gives for it, bit for bit. With ``reduce=True``\n"
    "at most ``max_contacts`` of them, chosen as ``capsule_contacts_exact``\n"
    "chooses (the deepest, then each next the one farthest from those kept)\n"
    "and written in the same order as without. With ``internal_edges=True`` a\n"
    "contact whose closest feature is an edge the build found internal (or a\n"
    "vertex both of whose edges are) takes its triangle's face normal on the\n"
    "sphere's side, its depth along it. With ``face_normals=True`` every\n"
    "contact does, whatever ``internal_edges`` says (for floors and terrain,\n"
    "whose edges are all internal). Returns the number of contacts, also when\n"
    "it exceeds ``len(index)`` (then only that many rows are written).";

const char kBoxContactsDoc[] =
    "box_contacts($self, /, center, rotation, half, index, points, normals, depths, *,\n"
    "             reduce=False, max_contacts=4, face_normals=False,\n"
    "             internal_edges=False)\n"
    "--\n"
    "\n"
    "Contacts of the oriented box with the mesh, as ``sphere_contacts`` writes\n"
    "them: for each triangle within reach, in increasing index order, the one\n"
    "to four points that ``box_triangle`` gives, each a row with the\n"
    "triangle's index and the shared normal. ``reduce``, ``max_contacts``,\n"
    "``face_normals`` and ``internal_edges`` as for ``sphere_contacts`` (the\n"
    "box's face-normal contact is the box face clipped to the triangle's prism,\n"
    "on the side of the box's centre). With ``internal_edges`` the feature is\n"
    "an edge cross's triangle edge, or for a box-face contact the triangle's\n"
    "vertex deepest in the box.";

const char kSphereBatchDoc[] =
    "sphere_contacts_batch($self, /, centers, radii, counts, index, points, normals,\n"
    "                      depths, *, reduce=False, max_contacts=4, face_normals=False,\n"
    "                      internal_edges=False, threads=None)\n"
    "--\n"
    "\n"
    "``sphere_contacts`` for M spheres, sphere i into row i: ``centers``\n"
    "``(M, 3)``, ``radii`` ``(M,)``; ``counts`` (at least M) int32, ``index``\n"
    "(at least M rows, C columns), ``points`` and ``normals`` ``(>= M, C, 3)``,\n"
    "``depths`` ``(>= M, C)``. Returns the number of rows written in all. The\n"
    "results do not depend on ``threads``.";

const char kBoxBatchDoc[] =
    "box_contacts_batch($self, /, centers, rotations, halves, counts, index, points,\n"
    "                   normals, depths, *, reduce=False, max_contacts=4,\n"
    "                   face_normals=False, internal_edges=False, threads=None)\n"
    "--\n"
    "\n"
    "``box_contacts`` for M boxes, box i into row i: ``centers`` ``(M, 3)``,\n"
    "``rotations`` ``(M, 3, 3)``, ``halves`` ``(M, 3)``; outputs as for\n"
    "``sphere_contacts_batch``.";


// ---- travel: pickling, copies, the triangles as an array ---------------------------

// A pickled mesh carries its triangles and its tree as bytes, so that loading
// it copies and checks them in linear time instead of building the tree again
// (a 1,000,000-triangle mesh loads in about 0.8 of its build time, keeping
// the triangles in the state's bytes). The
// state is (version, byte order, n, triangles, leaf order, nodes, edge flags):
// the flags travel too, since those of an indexed mesh follow its faces, which
// the triangles alone do not give.
constexpr long kStateVersion = 2;

const char* native_byte_order() {
    const std::uint16_t probe = 1;
    unsigned char first = 0;
    std::memcpy(&first, &probe, 1);
    return first == 1 ? "little" : "big";
}

// New bytes holding a copy of `size` bytes at `src`, copied with the lock released.
PyObject* bytes_of(const void* src, std::size_t size) {
    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (out == nullptr) {
        return nullptr;
    }
    char* dst = PyBytes_AS_STRING(out);
    Py_BEGIN_ALLOW_THREADS
    if (size > 0) {
        std::memcpy(dst, src, size);
    }
    Py_END_ALLOW_THREADS
    return out;
}

PyObject* mesh_reduce(PyObject* self, PyObject*) {
    const MeshData& d = *reinterpret_cast<MeshObject*>(self)->data;
    PyObject* module = PyType_GetModule(Py_TYPE(self));
    if (module == nullptr) {
        return nullptr;
    }
    PyObject* restore = state_of(module)->from_state;
    Py_INCREF(restore);
    PyObject* verts = d.held;
    if (verts != nullptr) {
        Py_INCREF(verts);
    } else {
        verts = bytes_of(d.verts.get(), static_cast<std::size_t>(9 * d.n) * sizeof(double));
    }
    PyObject* order = verts == nullptr ? nullptr
                                       : bytes_of(d.tree.order.data(),
                                                  d.tree.order.size() * sizeof(std::int32_t));
    PyObject* nodes = order == nullptr ? nullptr
                                       : bytes_of(d.tree.nodes.data(),
                                                  d.tree.nodes.size() * sizeof(ravo::TreeNode));
    PyObject* edges = nodes == nullptr ? nullptr
                                       : bytes_of(d.edges.get(), static_cast<std::size_t>(d.n));
    if (edges == nullptr) {
        Py_DECREF(restore);
        Py_XDECREF(verts);
        Py_XDECREF(order);
        Py_XDECREF(nodes);
        return nullptr;
    }
    return Py_BuildValue("(N(lsnNNNN))", restore, kStateVersion, native_byte_order(),
                         static_cast<Py_ssize_t>(d.n), verts, order, nodes, edges);
}

// A read-only contiguous view of `obj`'s bytes, with its length checked.
bool state_bytes(PyObject* obj, const char* what, Py_ssize_t expected, Py_buffer* view) {
    if (PyObject_GetBuffer(obj, view, PyBUF_SIMPLE) != 0) {
        return false;
    }
    if (view->len != expected) {
        PyErr_Format(PyExc_ValueError,
                     "_mesh_from_state(): %s must be %zd bytes for this mesh, got %zd", what,
                     expected, view->len);
        PyBuffer_Release(view);
        return false;
    }
    return true;
}

const char* fault_text(ravo::TreeFault fault) {
    switch (fault) {
        case ravo::TreeFault::NotFinite:
            return "a triangle coordinate is not finite";
        case ravo::TreeFault::Order:
            return "the leaf order is not a permutation of the triangles";
        case ravo::TreeFault::Shape:
            return "the nodes do not form a tree over the triangles";
        case ravo::TreeFault::TooDeep:
            return "the tree is deeper than a query can walk";
        case ravo::TreeFault::Box:
            return "a node's box is not the box of its triangles";
        default:
            return "";
    }
}

PyObject* mesh_from_state(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 7) {
        PyErr_Format(PyExc_TypeError, "_mesh_from_state() takes 7 arguments (%zd given)",
                     nargs);
        return nullptr;
    }
    const long version = PyLong_AsLong(args[0]);
    if (version == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (version != kStateVersion) {
        PyErr_Format(PyExc_ValueError,
                     "_mesh_from_state(): state version %ld, this build reads version %ld",
                     version, kStateVersion);
        return nullptr;
    }
    const char* order_name = PyUnicode_Check(args[1]) ? PyUnicode_AsUTF8(args[1]) : nullptr;
    if (order_name == nullptr || std::strcmp(order_name, native_byte_order()) != 0) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_ValueError,
                         "_mesh_from_state(): byte order %R, this machine's is '%s'", args[1],
                         native_byte_order());
        }
        return nullptr;
    }
    const Py_ssize_t n = PyLong_AsSsize_t(args[2]);
    if (n == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (n < 0 || n > ravo::kMeshTrianglesMax) {
        PyErr_Format(PyExc_ValueError, "_mesh_from_state(): %zd triangles", n);
        return nullptr;
    }
    Py_buffer verts{};
    Py_buffer order{};
    Py_buffer nodes{};
    Py_buffer edges{};
    if (!state_bytes(args[3], "the triangles", 9 * n * static_cast<Py_ssize_t>(sizeof(double)),
                     &verts)) {
        return nullptr;
    }
    if (!state_bytes(args[4], "the leaf order",
                     n * static_cast<Py_ssize_t>(sizeof(std::int32_t)), &order)) {
        PyBuffer_Release(&verts);
        return nullptr;
    }
    if (PyObject_GetBuffer(args[5], &nodes, PyBUF_SIMPLE) != 0) {
        PyBuffer_Release(&verts);
        PyBuffer_Release(&order);
        return nullptr;
    }
    if (!state_bytes(args[6], "the edge flags", n, &edges)) {
        PyBuffer_Release(&verts);
        PyBuffer_Release(&order);
        PyBuffer_Release(&nodes);
        return nullptr;
    }
    auto release = [&]() {
        PyBuffer_Release(&verts);
        PyBuffer_Release(&order);
        PyBuffer_Release(&nodes);
        PyBuffer_Release(&edges);
    };
    const auto node_size = static_cast<Py_ssize_t>(sizeof(ravo::TreeNode));
    if (nodes.len % node_size != 0) {
        release();
        PyErr_Format(PyExc_ValueError,
                     "_mesh_from_state(): the nodes must be a multiple of %zd bytes, got %zd",
                     node_size, nodes.len);
        return nullptr;
    }
    // Triangles in bytes aligned as doubles are kept where they are; others
    // (any bytes-like object will do) are copied.
    const bool hold = PyBytes_CheckExact(args[3]) &&
                      reinterpret_cast<std::uintptr_t>(verts.buf) % alignof(double) == 0;
    std::unique_ptr<MeshData> data(new (std::nothrow) MeshData);
    bool allocated = data != nullptr;
    if (allocated) {
        data->n = n;
        data->shape[0] = n;
        if (hold) {
            Py_INCREF(args[3]);
            data->held = args[3];
        } else {
            data->verts = new_triangles(n);
        }
        data->edges.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(n + 1)]);
        allocated = (hold || data->verts != nullptr) && data->edges != nullptr;
    }
    if (allocated) {
        try {
            const auto nnodes = static_cast<std::size_t>(nodes.len / node_size);
            ravo::reserve_on_large_pages(&data->tree.order, static_cast<std::size_t>(n));
            ravo::reserve_on_large_pages(&data->tree.nodes, nnodes);
            data->tree.order.resize(static_cast<std::size_t>(n));
            data->tree.nodes.resize(nnodes);
        } catch (const std::bad_alloc&) {
            allocated = false;
        }
    }
    if (!allocated) {
        release();
        return PyErr_NoMemory();
    }
    ravo::TreeFault fault = ravo::TreeFault::None;
    bool flags_valid = true;
    Py_BEGIN_ALLOW_THREADS
    // An empty mesh has empty vectors, whose data() may be null: no copy then.
    if (n > 0) {
        if (!hold) {
            std::memcpy(data->verts.get(), verts.buf, static_cast<std::size_t>(verts.len));
        }
        std::memcpy(data->tree.order.data(), order.buf, static_cast<std::size_t>(order.len));
        std::memcpy(data->edges.get(), edges.buf, static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            flags_valid = flags_valid && data->edges[static_cast<std::size_t>(i)] <=
                                             ravo::kAllEdgesActive;
        }
    }
    if (nodes.len > 0) {
        std::memcpy(data->tree.nodes.data(), nodes.buf, static_cast<std::size_t>(nodes.len));
    }
    fault = ravo::restore_tree(data->triangles(), n, &data->tree);
    Py_END_ALLOW_THREADS
    release();
    if (fault == ravo::TreeFault::NoMemory) {
        return PyErr_NoMemory();
    }
    if (!flags_valid) {
        PyErr_SetString(PyExc_ValueError,
                        "_mesh_from_state(): not a mesh: an edge flag is past the three edges");
        return nullptr;
    }
    if (fault != ravo::TreeFault::None) {
        PyErr_Format(PyExc_ValueError, "_mesh_from_state(): not a mesh: %s", fault_text(fault));
        return nullptr;
    }
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(state_of(module)->mesh_type);
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    reinterpret_cast<MeshObject*>(self)->data = data.release();
    return self;
}

// The triangles as a read-only buffer (n, 3, 3) of float64 over the mesh's own
// storage; the mesh never changes them.
int mesh_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
        view->obj = nullptr;
        PyErr_SetString(PyExc_BufferError, "the triangles of a TriangleMesh are read-only");
        return -1;
    }
    MeshData* d = reinterpret_cast<MeshObject*>(self)->data;
    view->buf = const_cast<double*>(d->triangles());
    view->obj = self;
    Py_INCREF(self);
    view->len = 9 * d->n * static_cast<Py_ssize_t>(sizeof(double));
    view->readonly = 1;
    view->itemsize = sizeof(double);
    view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>("d") : nullptr;
    view->ndim = 3;
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? d->shape : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? d->strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

PyObject* mesh_triangles(PyObject* self, void*) {
    PyObject* module = PyType_GetModule(Py_TYPE(self));
    if (module == nullptr) {
        return nullptr;
    }
    ModuleState* st = state_of(module);
    if (st->asarray == nullptr) {
        PyObject* numpy = PyImport_ImportModule("numpy");
        if (numpy == nullptr) {
            return nullptr;
        }
        st->asarray = PyObject_GetAttrString(numpy, "asarray");
        Py_DECREF(numpy);
        if (st->asarray == nullptr) {
            return nullptr;
        }
    }
    PyObject* view = PyMemoryView_FromObject(self);
    if (view == nullptr) {
        return nullptr;
    }
    PyObject* array = PyObject_CallOneArg(st->asarray, view);
    Py_DECREF(view);
    return array;
}

// ---- attributes --------------------------------------------------------------------

PyObject* mesh_nbytes(PyObject* self, void*) {
    return PyLong_FromSize_t(reinterpret_cast<MeshObject*>(self)->data->nbytes());
}

// Fills the sequence length slot, which also decides truth value: an empty mesh is false in a
// Python condition.
Py_ssize_t mesh_length(PyObject* self) {
    return reinterpret_cast<MeshObject*>(self)->data->n;
}

PyObject* mesh_repr(PyObject* self) {
    return PyUnicode_FromFormat("<TriangleMesh of %zd triangles>", mesh_length(self));
}

// ---- docstrings --------------------------------------------------------------------

const char kModuleDoc[] =
    "Triangle meshes with a bounding-box tree, queried by capsules, spheres and boxes.";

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

// "$type" marks the class that is passed first, matching the METH_CLASS flag in the method table.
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
    "``points`` and ``normals`` are ``(C', 3)``, ``depths`` is ``(C',)`` with\n"
    "``C' >= C``. Returns\n"
    "the number of contacts, also when it exceeds C (then only the first C\n"
    "are written, so grow the arrays and ask again). Rows past the written\n"
    "ones keep their contents. A query of a few hundred triangles keeps the\n"
    "interpreter lock; a larger one releases it for its contacts.";

const char kBatchDoc[] =
    "capsule_contacts_batch($self, /, cp0, cp1, radius, counts, index, points,\n"
    "                       normals, depths, *, threads=1)\n"
    "--\n"
    "\n"
    "``capsule_contacts`` for M capsules at once, capsule i in row i; returns\n"
    "the number of contacts written, the sum of ``min(counts[i], C)``.\n"
    "\n"
    "Inputs: ``cp0``, ``cp1`` ``(M, 3)`` and ``radius`` ``(M,)``, float64.\n"
    "Outputs (at least M rows): ``counts`` int32 receives each capsule's\n"
    "number of contacts, ``index`` ``(M, C)``, ``points`` and ``normals``\n"
    "``(M, C, 3)`` and ``depths`` ``(M, C)`` its first C contacts; a count\n"
    "above C means only C were written, as for ``capsule_contacts``.\n"
    "``threads`` (keyword only, None means 1) splits the capsules over that\n"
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

const char kReduceDoc[] =
    "__reduce__($self, /)\n"
    "--\n"
    "\n"
    "Pickle support: the mesh travels with its triangles and its tree, and\n"
    "loads without building the tree again (its soundness is checked). The\n"
    "loaded mesh (edge flags included), like ``copy.copy`` and ``copy.deepcopy`` of one, is a mesh of\n"
    "its own that answers every query with the same bits.";

const char kTrianglesDoc[] =
    "The triangles as a read-only ``(N, 3, 3)`` float64 array in the given\n"
    "triangle order: a view of the mesh's own storage (no copy), which keeps the\n"
    "mesh alive. Writing to it raises ``ValueError``.";

const char kFromStateDoc[] =
    "_mesh_from_state(version, byteorder, n, triangles, order, nodes, edges, /)\n"
    "--\n"
    "\n"
    "A TriangleMesh from the state that ``TriangleMesh.__reduce__`` gives.";

const char kNbytesDoc[] = "Bytes of memory the mesh owns: its triangles and its tree.";

// ---- type and module ---------------------------------------------------------------

PyMethodDef g_mesh_methods[] = {
    bd::method("capsule_contacts", mesh_capsule_contacts, kContactsDoc),
    bd::method("capsule_contacts_batch", mesh_capsule_contacts_batch, kBatchDoc),
    bd::method("capsule_contacts_exact", mesh_capsule_contacts_exact, kExactQueryDoc),
    bd::method("capsule_contacts_exact_batch", mesh_capsule_contacts_exact_batch, kExactBatchDoc),
    bd::method("sphere_contacts", mesh_sphere_contacts, kSphereContactsDoc),
    bd::method("box_contacts", mesh_box_contacts, kBoxContactsDoc),
    bd::method("sphere_contacts_batch", mesh_sphere_contacts_batch, kSphereBatchDoc),
    bd::method("box_contacts_batch", mesh_box_contacts_batch, kBoxBatchDoc),
    {"from_indexed", bd::as_cfunction(mesh_from_indexed),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS, kFromIndexedDoc},
    {"__reduce__", mesh_reduce, METH_NOARGS, kReduceDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_mesh_getset[] = {
    {"nbytes", mesh_nbytes, nullptr, kNbytesDoc, nullptr},
    {"triangles", mesh_triangles, nullptr, kTrianglesDoc, nullptr},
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
    {Py_bf_getbuffer, reinterpret_cast<void*>(mesh_getbuffer)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, so the class handed to from_indexed
// is TriangleMesh itself. The immutable flag stops Python code from replacing its attributes. The
// part of the name before the last dot becomes __module__.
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
    ModuleState* st = state_of(module);
    st->mesh_type = type;
    st->asarray = nullptr;
    st->from_state = PyObject_GetAttrString(module, "_mesh_from_state");
    if (st->from_state == nullptr) {
        return -1;
    }
    return PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type));
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
    ModuleState* st = state_of(module);
    if (st != nullptr) {
        Py_VISIT(st->mesh_type);
        Py_VISIT(st->from_state);
        Py_VISIT(st->asarray);
    }
    return 0;
}

int clear_module(PyObject* module) {
    ModuleState* st = state_of(module);
    if (st != nullptr) {
        Py_CLEAR(st->mesh_type);
        Py_CLEAR(st->from_state);
        Py_CLEAR(st->asarray);
    }
    return 0;
}

// Runs after clear_module may already have run. Py_CLEAR leaves the field null, so the second pass
// drops nothing twice.
void free_module(void* module) {
    clear_module(static_cast<PyObject*>(module));
}

// _triangle_lanes(enable): the switch of the capsule queries' per-triangle
// lanes (box_lanes_switch.hpp's lanes_switch).
PyObject* triangle_lanes_switch(PyObject*, PyObject* arg) {
    return bd::lanes_switch(arg, "_triangle_lanes", ravo::triangle_lanes_active,
                            ravo::triangle_lanes_enable);
}

const char kTriangleLanesDoc[] =
    "_triangle_lanes(enable, /)\n"
    "--\n"
    "\n"
    "Internal: whether TriangleMesh.capsule_contacts and its batch form take\n"
    "the contacts of four triangles at a time in vector lanes (same bits as the\n"
    "scalar routine). None reports; True or False switches it for this module\n"
    "(True has no effect where the processor or build has no lanes). Returns\n"
    "the setting before the call.";

PyMethodDef g_module_methods[] = {
    bd::method("capsule_triangle_exact", capsule_triangle_exact, kExactDoc),
    bd::method("sphere_triangle", sphere_triangle, kSphereTriangleDoc),
    bd::method("box_triangle", box_triangle, kBoxTriangleDoc),
    {"_mesh_from_state", bd::as_cfunction(mesh_from_state), METH_FASTCALL, kFromStateDoc},
    {"_triangle_lanes", triangle_lanes_switch, METH_O, kTriangleLanesDoc},
    {nullptr, nullptr, 0, nullptr},
};

// The process's one thread pool, then the mesh type and the state.
bd::Module g_definition("_mesh_native", kModuleDoc, g_module_methods, bd::Pool::Attach,
                        exec_module, nullptr,
                        {static_cast<Py_ssize_t>(sizeof(ModuleState)), traverse_module,
                         clear_module, free_module});

}  // namespace

PyMODINIT_FUNC PyInit__mesh_native() {
    return g_definition.init();
}
