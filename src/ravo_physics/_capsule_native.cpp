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
#include "box_lanes_switch.hpp"
#include "capsule_lanes.hpp"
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

PyObject* small_count(int n) {
    return Py_NewRef(g_int[n]);
}

// (count, normal, points, depths) from a manifold of n points.
PyObject* result(int n, const ravo::Manifold& m) {
    return bd::contact_result<small_count>(
        n == 0 ? Py_NewRef(g_zero3) : bd::vec3_tuple(m.normal), n, m.points, m.depths);
}

const char* const kCapsuleSphereNames[] = {"p0", "p1", "rc", "cs", "rs"};
const char* const kCapsuleCapsuleNames[] = {"a0", "a1", "ra", "b0", "b1", "rb"};
const char* const kCapsuleBoxNames[] = {"p0", "p1", "rc", "cb", "Rb", "hb"};
const bd::Params kCapsuleSphere = {"capsule_sphere", 5, 5, 5, kCapsuleSphereNames};
const bd::Params kCapsuleCapsule = {"capsule_capsule", 6, 6, 6, kCapsuleCapsuleNames};
const bd::Params kCapsuleBox = {"capsule_box", 6, 6, 6, kCapsuleBoxNames};

// Vectors are 1-D float64 of at least 3 elements and rotations 2-D of at
// least 3 x 3 (the leading elements are read), read-only accepted; radii
// are numbers (boundary.hpp's pair_call).
using bd::Arg;
using bd::PairArgs;

PyObject* capsule_sphere(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    return bd::pair_call(kCapsuleSphere, args, nargs, kwnames,
                         {Arg::Vec3, Arg::Vec3, Arg::Real, Arg::Vec3, Arg::Real},
                         [](const PairArgs& x) {
                             ravo::Manifold m;
                             const int n = ravo::_capsule_sphere({x.v[0], x.v[1], x.x[2]},
                                                                 {x.v[3], x.x[4]}, &m);
                             return result(n, m);
                         });
}

PyObject* capsule_capsule(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    return bd::pair_call(kCapsuleCapsule, args, nargs, kwnames,
                         {Arg::Vec3, Arg::Vec3, Arg::Real, Arg::Vec3, Arg::Vec3, Arg::Real},
                         [](const PairArgs& x) {
                             ravo::Manifold m;
                             const int n = ravo::_capsule_capsule({x.v[0], x.v[1], x.x[2]},
                                                                  {x.v[3], x.v[4], x.x[5]}, &m);
                             return result(n, m);
                         });
}

PyObject* capsule_box(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    return bd::pair_call(kCapsuleBox, args, nargs, kwnames,
                         {Arg::Vec3, Arg::Vec3, Arg::Real, Arg::Vec3, Arg::Mat3, Arg::Vec3},
                         [](const PairArgs& x) {
                             ravo::Manifold m;
                             const int n = ravo::_capsule_box({x.v[0], x.v[1], x.x[2]},
                                                              {x.v[3], x.v[4], x.v[5]}, &m);
                             return result(n, m);
                         });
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
    // Four pairs at a time: in vector lanes where the processor has them
    // (capsule_lanes.hpp), the same bits as the scalar routine.
    return bd::pair_batch_groups(
        kCapsuleSphereBatch, args, nargs, kwnames, {Row::Vec3, Row::Vec3, Row::Scalar},
        {Row::Vec3, Row::Scalar}, 2, kRoundGrain,
        [](const PairData& d, const Py_ssize_t* k, const Py_ssize_t* i, const Py_ssize_t* j,
           int m, int* c) {
            ravo::Capsule a[bd::kGroupMax];
            ravo::Sphere b[bd::kGroupMax];
            for (int g = 0; g < m; ++g) {
                a[g] = {d.a[0] + 3 * i[g], d.a[1] + 3 * i[g], d.a[2][i[g]]};
                b[g] = {d.b[0] + 3 * j[g], d.b[1][j[g]]};
            }
            ravo::Manifold out[bd::kGroupMax];
            ravo::capsule_sphere_lanes(a, b, m, out, c);
            for (int g = 0; g < m; ++g) {
                d.store(k[g], c[g], out[g]);
            }
        });
}

PyObject* capsule_capsule_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    // Four pairs at a time: in vector lanes where the processor has them
    // (capsule_lanes.hpp), the same bits as the scalar routine.
    return bd::pair_batch_groups(
        kCapsuleCapsuleBatch, args, nargs, kwnames, {Row::Vec3, Row::Vec3, Row::Scalar},
        {Row::Vec3, Row::Vec3, Row::Scalar}, 2, kRoundGrain,
        [](const PairData& d, const Py_ssize_t* k, const Py_ssize_t* i, const Py_ssize_t* j,
           int m, int* c) {
            ravo::Capsule a[bd::kGroupMax];
            ravo::Capsule b[bd::kGroupMax];
            for (int g = 0; g < m; ++g) {
                a[g] = {d.a[0] + 3 * i[g], d.a[1] + 3 * i[g], d.a[2][i[g]]};
                b[g] = {d.b[0] + 3 * j[g], d.b[1] + 3 * j[g], d.b[2][j[g]]};
            }
            ravo::Manifold out[bd::kGroupMax];
            ravo::capsule_capsule_lanes(a, b, m, out, c);
            for (int g = 0; g < m; ++g) {
                d.store(k[g], c[g], out[g]);
            }
        });
}

PyObject* capsule_box_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    // Sixteen pairs at a time: the box frame, the miss screen and the closest
    // point in vector lanes where the processor has them (capsule_lanes.hpp),
    // the same bits as the scalar routine.
    constexpr int kMax = ravo::CAPSULE_BOX_LANES_MAX;
    return bd::pair_batch_groups<kMax>(
        kCapsuleBoxBatch, args, nargs, kwnames, {Row::Vec3, Row::Vec3, Row::Scalar},
        {Row::Vec3, Row::Mat3, Row::Vec3}, 2, kBoxGrain,
        [](const PairData& d, const Py_ssize_t* k, const Py_ssize_t* i, const Py_ssize_t* j,
           int m, int* c) {
            ravo::Capsule a[kMax];
            ravo::Box b[kMax];
            for (int g = 0; g < m; ++g) {
                a[g] = {d.a[0] + 3 * i[g], d.a[1] + 3 * i[g], d.a[2][i[g]]};
                b[g] = {d.b[0] + 3 * j[g], d.b[1] + 9 * j[g], d.b[2] + 3 * j[g]};
            }
            ravo::Manifold out[kMax];
            ravo::capsule_box_lanes(a, b, m, out, c);
            for (int g = 0; g < m; ++g) {
                d.store(k[g], c[g], out[g]);
            }
        });
}

// ---- module ----------------------------------------------------------------------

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

// _capsule_lanes(enable): the switch of the capsule-sphere, capsule-capsule and
// capsule-box lanes
// (box_lanes_switch.hpp's lanes_switch).
PyObject* capsule_lanes_switch(PyObject*, PyObject* arg) {
    return bd::lanes_switch(arg, "_capsule_lanes", ravo::capsule_lanes_active,
                            ravo::capsule_lanes_enable);
}

const char kCapsuleLanesDoc[] =
    "_capsule_lanes(enable, /)\n"
    "--\n"
    "\n"
    "Internal: whether capsule_sphere_batch, capsule_capsule_batch and\n"
    "capsule_box_batch run pairs in vector lanes (same bits as the scalar\n"
    "routines). None reports;\n"
    "True or False switches it for this module (True has no effect where the\n"
    "processor or build has no lanes). Returns the setting before the call.";

PyMethodDef g_functions[] = {
    bd::method("capsule_sphere", capsule_sphere, kCapsuleSphereDoc),
    bd::method("capsule_capsule", capsule_capsule, kCapsuleCapsuleDoc),
    bd::method("capsule_box", capsule_box, kCapsuleBoxDoc),
    bd::method("capsule_sphere_batch", capsule_sphere_batch, kCapsuleSphereBatchDoc),
    bd::method("capsule_capsule_batch", capsule_capsule_batch, kCapsuleCapsuleBatchDoc),
    bd::method("capsule_box_batch", capsule_box_batch, kCapsuleBoxBatchDoc),
    {"_capsule_lanes", capsule_lanes_switch, METH_O, kCapsuleLanesDoc},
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
bd::Module g_definition("_capsule_native", kModuleDoc, g_functions, bd::Pool::Attach,
                        make_constants);

}  // namespace

PyMODINIT_FUNC PyInit__capsule_native(void) {
    return g_definition.init();
}
