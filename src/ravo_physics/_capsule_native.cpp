// ravo_physics._capsule_native: capsules against spheres, capsules and boxes,
// one pair per call or many.
//
// The single-pair entries view their vectors in place, run the geometry
// routine (capsule_pairs.hpp) and build a (count, normal, points, depths)
// tuple. The batch entries bind, view and check everything under the
// interpreter lock (shapes, lengths, pair indices, overlaps, threads), then
// release it and run the routine on each pair's rows, writing straight into
// the caller's output rows: a pair without contact changes nothing but its
// count. The loop and the argument checks are those of _batch_native.
#include "boundary.hpp"
#include "capsule_pairs.hpp"
#include "geometry.hpp"

namespace {

namespace bd = ravo::boundary;

// ---- the loop over pairs ---------------------------------------------------------

// Where pair k's rows are, the loop over the pairs and the views of the
// arguments (boundary.hpp).
using bd::PairRows;
using bd::run_pairs;
using bd::same_rows;
using bd::view_input;
using bd::view_output;

// Where the loop writes.
struct Rows {
    std::int32_t* counts;
    double* normals;
    double* points;
    double* depths;
};

// The four outputs, each with at least K rows.
struct Outputs {
    bd::Array counts, normals, points, depths;

    bool view(PyObject* const* a, const char* fname) {
        return view_output(counts, a[0], fname, "counts", bd::kInt32, {-1}, "(K,)") &&
               view_output(normals, a[1], fname, "normals", bd::kFloat64, {-1, 3}, "(K, 3)") &&
               view_output(points, a[2], fname, "points", bd::kFloat64, {-1, 2, 3}, "(K, 2, 3)") &&
               view_output(depths, a[3], fname, "depths", bd::kFloat64, {-1, 2}, "(K, 2)");
    }

    Rows rows() const {
        return {counts.data<std::int32_t>(), normals.data<double>(), points.data<double>(),
                depths.data<double>()};
    }

    bool long_enough(Py_ssize_t k) const {
        return counts.require_rows(k, "elements") && normals.require_rows(k, "rows") &&
               points.require_rows(k, "rows") && depths.require_rows(k, "rows");
    }
};

// The checks that follow the views: one row count per side, the pairs, the
// thread count, the outputs' lengths and overlaps. Fills the loop's plan.
struct Plan {
    PairRows rows;  // and the pair count, rows.n
    int threads = 1;
};

bool plan_call(const char* fname, PyObject* pairs_arg, PyObject* threads_arg,
               std::initializer_list<const bd::Array*> side_a,
               std::initializer_list<const bd::Array*> side_b, const Outputs& out,
               bd::Array& pairs, Plan* plan) {
    Py_ssize_t ma = 0;
    Py_ssize_t mb = 0;
    const std::initializer_list<const bd::Array*> outputs = {&out.counts, &out.normals,
                                                            &out.points, &out.depths};
    return same_rows(side_a, "A", &ma) && same_rows(side_b, "B", &mb) &&
           bd::pair_rows(pairs_arg, fname, pairs, ma, mb, &plan->rows) &&
           bd::to_threads(threads_arg, fname, &plan->threads) && out.long_enough(plan->rows.n) &&
           bd::outputs_disjoint(outputs, side_a) && bd::outputs_disjoint(outputs, side_b) &&
           bd::outputs_disjoint(outputs, {&pairs});
}

// A pair's manifold into row k of the outputs (normal, n points, n depths).
inline int store(int n, const ravo::Manifold& m, const Rows& o, Py_ssize_t k) {
    if (n > 0) {
        double* nrm = o.normals + 3 * k;
        nrm[0] = m.normal[0];
        nrm[1] = m.normal[1];
        nrm[2] = m.normal[2];
        double* pts = o.points + 6 * k;
        double* dep = o.depths + 2 * k;
        for (int i = 0; i < n; ++i) {
            pts[3 * i] = m.points[3 * i];
            pts[3 * i + 1] = m.points[3 * i + 1];
            pts[3 * i + 2] = m.points[3 * i + 2];
            dep[i] = m.depths[i];
        }
    }
    return n;
}

// Pairs per chunk of the shared counter (see _batch_native).
constexpr Py_ssize_t kRoundGrain = 1024;
constexpr Py_ssize_t kBoxGrain = 512;

// ---- single pairs ----------------------------------------------------------------

PyObject* g_int[3];  // counts 0, 1, 2
PyObject* g_zero3;   // (0.0, 0.0, 0.0), the normal of a miss

// A 1-D float64 vector of at least 3 elements (the first three are read); may
// be read-only.
bool vec3(bd::Array& v, PyObject* obj, const char* fname, const char* arg) {
    if (!v.view(obj, fname, arg, bd::kFloat64, 1, bd::Access::Read)) {
        return false;
    }
    if (v.extent(0) < 3) {
        PyErr_Format(PyExc_ValueError, "%s() argument '%s' must have at least 3 elements, got %zd",
                     fname, arg, v.extent(0));
        return false;
    }
    return true;
}

// A 2-D float64 rotation of at least 3 x 3 (its top-left block is read).
bool mat3(bd::Array& v, PyObject* obj, const char* fname, const char* arg) {
    if (!v.view(obj, fname, arg, bd::kFloat64, 2, bd::Access::Read)) {
        return false;
    }
    if (v.extent(0) < 3 || v.extent(1) < 3) {
        PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be at least 3 x 3, got %zd x %zd",
                     fname, arg, v.extent(0), v.extent(1));
        return false;
    }
    return true;
}

// The rotation as nine row-major doubles: the array's own memory when its
// rows are three wide, else its block gathered into scratch.
const double* mat3_of(const bd::Array& v, double* scratch) {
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

bool real(PyObject* obj, double* out, const char* fname, const char* arg) {
    if (bd::to_double(obj, out)) {
        return true;
    }
    bd::note_error("%s() argument '%s': needs a real number", fname, arg);
    return false;
}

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

// (count, normal, points, depths) from a manifold of n points.
PyObject* result(int n, const ravo::Manifold& m) {
    PyObject* out = PyTuple_New(4);
    if (out == nullptr) {
        return nullptr;
    }
    PyTuple_SET_ITEM(out, 0, Py_NewRef(g_int[n]));
    PyObject* normal = n == 0 ? Py_NewRef(g_zero3) : vec3_tuple(m.normal);
    if (normal == nullptr) {
        Py_DECREF(out);
        return nullptr;
    }
    PyTuple_SET_ITEM(out, 1, normal);
    PyObject* points = PyList_New(n);
    if (points == nullptr) {
        Py_DECREF(out);
        return nullptr;
    }
    PyTuple_SET_ITEM(out, 2, points);
    PyObject* depths = PyList_New(n);
    if (depths == nullptr) {
        Py_DECREF(out);
        return nullptr;
    }
    PyTuple_SET_ITEM(out, 3, depths);
    for (int i = 0; i < n; ++i) {
        PyObject* p = vec3_tuple(m.points + 3 * i);
        if (p == nullptr) {
            Py_DECREF(out);
            return nullptr;
        }
        PyList_SET_ITEM(points, i, p);
        PyObject* d = PyFloat_FromDouble(m.depths[i]);
        if (d == nullptr) {
            Py_DECREF(out);
            return nullptr;
        }
        PyList_SET_ITEM(depths, i, d);
    }
    return out;
}

const char* const kCapsuleSphereNames[] = {"p0", "p1", "rc", "cs", "rs"};
const char* const kCapsuleCapsuleNames[] = {"a0", "a1", "ra", "b0", "b1", "rb"};
const char* const kCapsuleBoxNames[] = {"p0", "p1", "rc", "cb", "Rb", "hb"};
const bd::Params kCapsuleSphere = {"capsule_sphere", 5, 5, 5, kCapsuleSphereNames};
const bd::Params kCapsuleCapsule = {"capsule_capsule", 6, 6, 6, kCapsuleCapsuleNames};
const bd::Params kCapsuleBox = {"capsule_box", 6, 6, 6, kCapsuleBoxNames};

PyObject* capsule_sphere(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    const bd::Params& p = kCapsuleSphere;
    PyObject* a[bd::kMaxParams];
    if (!bd::bind(p, args, nargs, kwnames, a)) {
        return nullptr;
    }
    bd::Array p0, p1, cs;
    double rc = 0.0;
    double rs = 0.0;
    if (!vec3(p0, a[0], p.fname, "p0") || !vec3(p1, a[1], p.fname, "p1") ||
        !real(a[2], &rc, p.fname, "rc") || !vec3(cs, a[3], p.fname, "cs") ||
        !real(a[4], &rs, p.fname, "rs")) {
        return nullptr;
    }
    ravo::Manifold m;
    const int n = ravo::_capsule_sphere({p0.data<const double>(), p1.data<const double>(), rc},
                                        {cs.data<const double>(), rs}, &m);
    return result(n, m);
}

PyObject* capsule_capsule(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    const bd::Params& p = kCapsuleCapsule;
    PyObject* a[bd::kMaxParams];
    if (!bd::bind(p, args, nargs, kwnames, a)) {
        return nullptr;
    }
    bd::Array a0, a1, b0, b1;
    double ra = 0.0;
    double rb = 0.0;
    if (!vec3(a0, a[0], p.fname, "a0") || !vec3(a1, a[1], p.fname, "a1") ||
        !real(a[2], &ra, p.fname, "ra") || !vec3(b0, a[3], p.fname, "b0") ||
        !vec3(b1, a[4], p.fname, "b1") || !real(a[5], &rb, p.fname, "rb")) {
        return nullptr;
    }
    ravo::Manifold m;
    const int n =
        ravo::_capsule_capsule({a0.data<const double>(), a1.data<const double>(), ra},
                               {b0.data<const double>(), b1.data<const double>(), rb}, &m);
    return result(n, m);
}

PyObject* capsule_box(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    const bd::Params& p = kCapsuleBox;
    PyObject* a[bd::kMaxParams];
    if (!bd::bind(p, args, nargs, kwnames, a)) {
        return nullptr;
    }
    bd::Array p0, p1, cb, Rb, hb;
    double rc = 0.0;
    if (!vec3(p0, a[0], p.fname, "p0") || !vec3(p1, a[1], p.fname, "p1") ||
        !real(a[2], &rc, p.fname, "rc") || !vec3(cb, a[3], p.fname, "cb") ||
        !mat3(Rb, a[4], p.fname, "Rb") || !vec3(hb, a[5], p.fname, "hb")) {
        return nullptr;
    }
    double block[9];
    ravo::Manifold m;
    const int n = ravo::_capsule_box({p0.data<const double>(), p1.data<const double>(), rc},
                                     {cb.data<const double>(), mat3_of(Rb, block),
                                      hb.data<const double>()},
                                     &m);
    return result(n, m);
}

// ---- batches ---------------------------------------------------------------------

const char* const kCapsuleSphereBatchNames[] = {"p0", "p1", "rc", "cs", "rs", "counts",
                                                "normals", "points", "depths", "pairs",
                                                "threads"};
const char* const kCapsuleCapsuleBatchNames[] = {"a0", "a1", "ra", "b0", "b1", "rb",
                                                 "counts", "normals", "points", "depths",
                                                 "pairs", "threads"};
const char* const kCapsuleBoxBatchNames[] = {"p0", "p1", "rc", "cb", "Rb", "hb", "counts",
                                             "normals", "points", "depths", "pairs",
                                             "threads"};
const bd::Params kCapsuleSphereBatch = {"capsule_sphere_batch", 9, 9, 11,
                                        kCapsuleSphereBatchNames};
const bd::Params kCapsuleCapsuleBatch = {"capsule_capsule_batch", 10, 10, 12,
                                         kCapsuleCapsuleBatchNames};
const bd::Params kCapsuleBoxBatch = {"capsule_box_batch", 10, 10, 12, kCapsuleBoxBatchNames};

// The three arrays of a capsule side: p0 (M, 3), p1 (M, 3), radius (M,).
bool capsule_side(bd::Array& q0, bd::Array& q1, bd::Array& r, PyObject* const* a,
                  const char* fname, const char* n0, const char* n1, const char* nr) {
    return view_input(q0, a[0], fname, n0, {-1, 3}, "(M, 3)") &&
           view_input(q1, a[1], fname, n1, {-1, 3}, "(M, 3)") &&
           view_input(r, a[2], fname, nr, {-1}, "(M,)");
}

PyObject* capsule_sphere_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    const bd::Params& p = kCapsuleSphereBatch;
    PyObject* a[bd::kMaxParams];
    if (!bd::bind(p, args, nargs, kwnames, a)) {
        return nullptr;
    }
    bd::Array p0, p1, rc, cs, rs, pairs;
    Outputs out;
    Plan plan;
    if (!capsule_side(p0, p1, rc, a, p.fname, "p0", "p1", "rc") ||
        !view_input(cs, a[3], p.fname, "cs", {-1, 3}, "(M, 3)") ||
        !view_input(rs, a[4], p.fname, "rs", {-1}, "(M,)") || !out.view(a + 5, p.fname) ||
        !plan_call(p.fname, a[9], a[10], {&p0, &p1, &rc}, {&cs, &rs}, out, pairs, &plan)) {
        return nullptr;
    }
    const double* q0 = p0.data<const double>();
    const double* q1 = p1.data<const double>();
    const double* qr = rc.data<const double>();
    const double* sc = cs.data<const double>();
    const double* sr = rs.data<const double>();
    const Rows o = out.rows();
    return PyLong_FromLongLong(run_pairs(
        plan.rows.n, plan.rows, plan.threads, kRoundGrain, o.counts,
        [=](Py_ssize_t k, Py_ssize_t i, Py_ssize_t j) {
            ravo::Manifold m;
            const int n = ravo::_capsule_sphere({q0 + 3 * i, q1 + 3 * i, qr[i]},
                                                {sc + 3 * j, sr[j]}, &m);
            return store(n, m, o, k);
        }));
}

PyObject* capsule_capsule_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    const bd::Params& p = kCapsuleCapsuleBatch;
    PyObject* a[bd::kMaxParams];
    if (!bd::bind(p, args, nargs, kwnames, a)) {
        return nullptr;
    }
    bd::Array a0, a1, ra, b0, b1, rb, pairs;
    Outputs out;
    Plan plan;
    if (!capsule_side(a0, a1, ra, a, p.fname, "a0", "a1", "ra") ||
        !capsule_side(b0, b1, rb, a + 3, p.fname, "b0", "b1", "rb") ||
        !out.view(a + 6, p.fname) ||
        !plan_call(p.fname, a[10], a[11], {&a0, &a1, &ra}, {&b0, &b1, &rb}, out, pairs,
                   &plan)) {
        return nullptr;
    }
    const double* x0 = a0.data<const double>();
    const double* x1 = a1.data<const double>();
    const double* xr = ra.data<const double>();
    const double* y0 = b0.data<const double>();
    const double* y1 = b1.data<const double>();
    const double* yr = rb.data<const double>();
    const Rows o = out.rows();
    return PyLong_FromLongLong(run_pairs(
        plan.rows.n, plan.rows, plan.threads, kRoundGrain, o.counts,
        [=](Py_ssize_t k, Py_ssize_t i, Py_ssize_t j) {
            ravo::Manifold m;
            const int n = ravo::_capsule_capsule({x0 + 3 * i, x1 + 3 * i, xr[i]},
                                                 {y0 + 3 * j, y1 + 3 * j, yr[j]}, &m);
            return store(n, m, o, k);
        }));
}

PyObject* capsule_box_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    const bd::Params& p = kCapsuleBoxBatch;
    PyObject* a[bd::kMaxParams];
    if (!bd::bind(p, args, nargs, kwnames, a)) {
        return nullptr;
    }
    bd::Array p0, p1, rc, cb, Rb, hb, pairs;
    Outputs out;
    Plan plan;
    if (!capsule_side(p0, p1, rc, a, p.fname, "p0", "p1", "rc") ||
        !view_input(cb, a[3], p.fname, "cb", {-1, 3}, "(M, 3)") ||
        !view_input(Rb, a[4], p.fname, "Rb", {-1, 3, 3}, "(M, 3, 3)") ||
        !view_input(hb, a[5], p.fname, "hb", {-1, 3}, "(M, 3)") || !out.view(a + 6, p.fname) ||
        !plan_call(p.fname, a[10], a[11], {&p0, &p1, &rc}, {&cb, &Rb, &hb}, out, pairs,
                   &plan)) {
        return nullptr;
    }
    const double* q0 = p0.data<const double>();
    const double* q1 = p1.data<const double>();
    const double* qr = rc.data<const double>();
    const double* bc = cb.data<const double>();
    const double* bR = Rb.data<const double>();
    const double* bh = hb.data<const double>();
    const Rows o = out.rows();
    return PyLong_FromLongLong(run_pairs(
        plan.rows.n, plan.rows, plan.threads, kBoxGrain, o.counts,
        [=](Py_ssize_t k, Py_ssize_t i, Py_ssize_t j) {
            ravo::Manifold m;
            const int n = ravo::_capsule_box({q0 + 3 * i, q1 + 3 * i, qr[i]},
                                             {bc + 3 * j, bR + 9 * j, bh + 3 * j}, &m);
            return store(n, m, o, k);
        }));
}

// ---- module ----------------------------------------------------------------------

template <typename F>
PyCFunction as_cfunction(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

const char kModuleDoc[] =
    "Capsules against spheres, capsules and oriented boxes.\n"
    "\n"
    "A capsule is the segment p0-p1 swept by a ball of its radius. The normal\n"
    "points from the capsule (A) towards the other body (B); depths are measured\n"
    "along it. Single-pair functions return (count, normal, points, depths);\n"
    "the batch functions write into the caller's arrays.\n";

const char kCapsuleSphereDoc[] =
    "capsule_sphere(p0, p1, rc, cs, rs)\n"
    "--\n"
    "\n"
    "Capsule (p0, p1, rc) against sphere (cs, rs): (count, normal, points, depths).\n"
    "\n"
    "The closest point of the axis to the sphere centre, then sphere_sphere there:\n"
    "count 0 or 1, normal capsule -> sphere, the point in the middle of the overlap;\n"
    "exactly touching is no contact. Vectors are 1-D float64 arrays of at least 3\n"
    "elements (C-contiguous, may be read-only); radii are numbers.";

const char kCapsuleCapsuleDoc[] =
    "capsule_capsule(a0, a1, ra, b0, b1, rb)\n"
    "--\n"
    "\n"
    "Capsule A (a0, a1, ra) against capsule B (b0, b1, rb): (count, normal, points,\n"
    "depths).\n"
    "\n"
    "The closest points of the two axes, then sphere_sphere on them: normal A -> B,\n"
    "points in the middle of the overlap, exactly touching is no contact. Parallel\n"
    "axes whose projections overlap give two points, at the ends of the overlap,\n"
    "each with its own depth; axes that cross take the normal across both.";

const char kCapsuleBoxDoc[] =
    "capsule_box(p0, p1, rc, cb, Rb, hb)\n"
    "--\n"
    "\n"
    "Capsule (p0, p1, rc) against oriented box (cb, Rb, hb): (count, normal, points,\n"
    "depths).\n"
    "\n"
    "The axis point closest to the box, then sphere_box there: normal capsule ->\n"
    "box, the point on the box, exactly touching is a contact of depth 0. A capsule\n"
    "lying on a face gets its axis clipped to the face: two points on the face,\n"
    "each with its own depth; one along a box edge likewise gets two points on the\n"
    "edge. An axis that meets the box leaves through the face of\n"
    "least overlap, its points on that face. Rb is 2-D float64 of at least 3 x 3\n"
    "(its top-left block is read), columns the box axes.";

const char kCapsuleSphereBatchDoc[] =
    "capsule_sphere_batch(p0, p1, rc, cs, rs, counts, normals, points, depths, *, "
    "pairs=None, threads=1)\n"
    "--\n"
    "\n"
    "capsule_sphere for many pairs; returns the total number of contacts.\n"
    "\n"
    "Inputs (float64, C-contiguous, may be read-only): capsule rows p0 (MA, 3),\n"
    "p1 (MA, 3), rc (MA,) are side A; sphere rows cs (MB, 3), rs (MB,) side B.\n"
    "Without pairs, pair k is row k of A with row k of B (MA == MB == K); with\n"
    "pairs, an int32 or int64 (K, 2) array, pair k is A row pairs[k, 0] with B\n"
    "row pairs[k, 1].\n"
    "\n"
    "Outputs (writable, C-contiguous, at least K rows): counts int32 (K,),\n"
    "normals float64 (K, 3), points float64 (K, 2, 3), depths float64 (K, 2).\n"
    "counts[k] is always written; normals[k], points[k, :n] and depths[k, :n]\n"
    "only for the n > 0 contacts of pair k, bit for bit those of the single-pair\n"
    "function on the same rows. Everything else keeps its contents.\n"
    "\n"
    "The loop runs without the interpreter lock, split over `threads` native\n"
    "threads (None means 1); the results do not depend on it.";

const char kCapsuleCapsuleBatchDoc[] =
    "capsule_capsule_batch(a0, a1, ra, b0, b1, rb, counts, normals, points, depths, *, "
    "pairs=None, threads=1)\n"
    "--\n"
    "\n"
    "capsule_capsule for many pairs; returns the total number of contacts.\n"
    "\n"
    "Inputs: capsule A rows a0 (MA, 3), a1 (MA, 3), ra (MA,); capsule B rows b0,\n"
    "b1, rb likewise. Outputs, pairs and threads as in capsule_sphere_batch.";

const char kCapsuleBoxBatchDoc[] =
    "capsule_box_batch(p0, p1, rc, cb, Rb, hb, counts, normals, points, depths, *, "
    "pairs=None, threads=1)\n"
    "--\n"
    "\n"
    "capsule_box for many pairs; returns the total number of contacts.\n"
    "\n"
    "Inputs: capsule rows p0 (MA, 3), p1 (MA, 3), rc (MA,) are side A; box rows\n"
    "cb (MB, 3), Rb (MB, 3, 3), hb (MB, 3) side B. Outputs, pairs and threads as\n"
    "in capsule_sphere_batch.";

PyMethodDef g_functions[] = {
    {"capsule_sphere", as_cfunction(capsule_sphere), METH_FASTCALL | METH_KEYWORDS,
     kCapsuleSphereDoc},
    {"capsule_capsule", as_cfunction(capsule_capsule), METH_FASTCALL | METH_KEYWORDS,
     kCapsuleCapsuleDoc},
    {"capsule_box", as_cfunction(capsule_box), METH_FASTCALL | METH_KEYWORDS,
     kCapsuleBoxDoc},
    {"capsule_sphere_batch", as_cfunction(capsule_sphere_batch),
     METH_FASTCALL | METH_KEYWORDS, kCapsuleSphereBatchDoc},
    {"capsule_capsule_batch", as_cfunction(capsule_capsule_batch),
     METH_FASTCALL | METH_KEYWORDS, kCapsuleCapsuleBatchDoc},
    {"capsule_box_batch", as_cfunction(capsule_box_batch), METH_FASTCALL | METH_KEYWORDS,
     kCapsuleBoxBatchDoc},
    {nullptr, nullptr, 0, nullptr},
};

// The cached counts and the miss normal live as long as the process: they are
// made once and never released, as immortal small objects would be.
int exec_module(PyObject*) {
    // The process's one thread pool, for threads= of the batches.
    if (bd::attach_threads() != 0) {
        return -1;
    }
    if (g_zero3 != nullptr) {
        return 0;
    }
    for (int i = 0; i < 3; ++i) {
        g_int[i] = PyLong_FromLong(i);
        if (g_int[i] == nullptr) {
            return -1;
        }
    }
    PyObject* zero = PyFloat_FromDouble(0.0);
    if (zero == nullptr) {
        return -1;
    }
    g_zero3 = PyTuple_Pack(3, zero, zero, zero);
    Py_DECREF(zero);
    return g_zero3 == nullptr ? -1 : 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef g_moduledef = {
    PyModuleDef_HEAD_INIT,
    "_capsule_native",
    kModuleDoc,
    0,
    g_functions,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__capsule_native(void) {
    return PyModuleDef_Init(&g_moduledef);
}
