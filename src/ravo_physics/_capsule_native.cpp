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

// Pairs per block of the pool (see _batch_native).
constexpr Py_ssize_t kRoundGrain = 1024;
constexpr Py_ssize_t kBoxGrain = 512;

// ---- single pairs ----------------------------------------------------------------

PyObject* g_int[3];  // counts 0, 1, 2
PyObject* g_zero3;   // (0.0, 0.0, 0.0), the normal of a miss

// Vectors are 1-D float64 of at least 3 elements and rotations 2-D of at
// least 3 x 3 (the leading elements are read), read-only accepted; radii
// are numbers (boundary.hpp).
bool vec3(bd::Array& v, PyObject* obj, const char* fname, const char* arg) {
    return bd::view_vec3(v, obj, fname, arg, bd::Access::Read);
}

bool mat3(bd::Array& v, PyObject* obj, const char* fname, const char* arg) {
    return bd::view_mat3(v, obj, fname, arg, bd::Access::Read);
}

using bd::mat3_of;

bool real(PyObject* obj, double* out, const char* fname, const char* arg) {
    return bd::to_double(obj, out, fname, arg);
}

// (count, normal, points, depths) from a manifold of n points.
PyObject* result(int n, const ravo::Manifold& m) {
    return bd::contact_result(Py_NewRef(g_int[n]),
                              n == 0 ? Py_NewRef(g_zero3) : bd::vec3_tuple(m.normal), n,
                              m.points, m.depths);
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

// The views, the checks and the loop over the pairs are boundary.hpp's
// (pair_batch); a capsule side is p0 (M, 3), p1 (M, 3), radius (M,).
using bd::PairData;
using bd::Row;

PyObject* capsule_sphere_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    return bd::pair_batch(
        kCapsuleSphereBatch, args, nargs, kwnames, {Row::Vec3, Row::Vec3, Row::Scalar},
        {Row::Vec3, Row::Scalar}, 2, kRoundGrain,
        [](const PairData& d, Py_ssize_t k, Py_ssize_t i, Py_ssize_t j) {
            ravo::Manifold m;
            const int n = ravo::_capsule_sphere({d.a[0] + 3 * i, d.a[1] + 3 * i, d.a[2][i]},
                                                {d.b[0] + 3 * j, d.b[1][j]}, &m);
            return d.store(k, n, m);
        });
}

PyObject* capsule_capsule_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    return bd::pair_batch(
        kCapsuleCapsuleBatch, args, nargs, kwnames, {Row::Vec3, Row::Vec3, Row::Scalar},
        {Row::Vec3, Row::Vec3, Row::Scalar}, 2, kRoundGrain,
        [](const PairData& d, Py_ssize_t k, Py_ssize_t i, Py_ssize_t j) {
            ravo::Manifold m;
            const int n = ravo::_capsule_capsule({d.a[0] + 3 * i, d.a[1] + 3 * i, d.a[2][i]},
                                                 {d.b[0] + 3 * j, d.b[1] + 3 * j, d.b[2][j]},
                                                 &m);
            return d.store(k, n, m);
        });
}

PyObject* capsule_box_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return bd::pair_batch(
        kCapsuleBoxBatch, args, nargs, kwnames, {Row::Vec3, Row::Vec3, Row::Scalar},
        {Row::Vec3, Row::Mat3, Row::Vec3}, 2, kBoxGrain,
        [](const PairData& d, Py_ssize_t k, Py_ssize_t i, Py_ssize_t j) {
            ravo::Manifold m;
            const int n = ravo::_capsule_box({d.a[0] + 3 * i, d.a[1] + 3 * i, d.a[2][i]},
                                             {d.b[0] + 3 * j, d.b[1] + 9 * j, d.b[2] + 3 * j},
                                             &m);
            return d.store(k, n, m);
        });
}

// ---- module ----------------------------------------------------------------------

using bd::as_cfunction;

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
int make_constants(PyObject*) {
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

// The process's one thread pool, for threads= of the batches, then the constants.
bd::Module g_definition("_capsule_native", kModuleDoc, g_functions, true, make_constants);

}  // namespace

PyMODINIT_FUNC PyInit__capsule_native(void) {
    return g_definition.init();
}
