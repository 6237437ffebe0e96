// ravo_physics._batch_native: the contact tests over many pairs in one call.
//
// Each entry binds its arguments, views the caller's arrays in place, checks
// every shape, length, pair index and overlap under the interpreter lock, then
// releases the lock and runs the single-pair geometry routine (geometry.hpp)
// on each pair's rows, writing straight into the caller's output rows. The
// geometry writes a normal, points and depths only for the contacts it
// reports, so a pair without contact changes nothing but its count.
#include "boundary.hpp"
#include "box_lanes.hpp"
#include "box_lanes_switch.hpp"
#include "geometry.hpp"

namespace {

namespace bd = ravo::boundary;

// Positional parameters: the inputs, then counts, normals, points, depths;
// `pairs` and `threads` are keyword-only.
const char* const kBoxBoxNames[] = {"ca", "Ra", "ha", "cb", "Rb", "hb", "counts",
                                    "normals", "points", "depths", "pairs", "threads"};
const char* const kSphereSphereNames[] = {"ca", "ra", "cb", "rb", "counts", "normals",
                                          "points", "depths", "pairs", "threads"};
const char* const kSphereBoxNames[] = {"cs", "rs", "cb", "Rb", "hb", "counts", "normals",
                                       "points", "depths", "pairs", "threads"};

const bd::Params kBoxBox = {"box_box_batch", 10, 10, 12, kBoxBoxNames};
const bd::Params kSphereSphere = {"sphere_sphere_batch", 8, 8, 10, kSphereSphereNames};
const bd::Params kSphereBox = {"sphere_box_batch", 9, 9, 11, kSphereBoxNames};

// Pairs per block: enough work (tens of microseconds) that handing a block to
// a pool thread pays, few enough that the threads end close together. A call
// of one block stays on the calling thread.
constexpr Py_ssize_t kBoxGrain = 256;
constexpr Py_ssize_t kSphereGrain = 2048;

// ---- entry points ----------------------------------------------------------------

// The views, the checks and the loop over the pairs are boundary.hpp's
// (pair_batch); each entry says its sides' rows and runs its geometry on one pair.
using bd::PairData;
using bd::Row;

PyObject* box_box_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return bd::pair_batch(
        kBoxBox, args, nargs, kwnames, {Row::Vec3, Row::Mat3, Row::Vec3},
        {Row::Vec3, Row::Mat3, Row::Vec3}, 4, kBoxGrain,
        [](const PairData& d, Py_ssize_t k, Py_ssize_t i, Py_ssize_t j) {
            return ravo::box_box_lanes({d.a[0] + 3 * i, d.a[1] + 9 * i, d.a[2] + 3 * i},
                                       {d.b[0] + 3 * j, d.b[1] + 9 * j, d.b[2] + 3 * j},
                                       {d.normals + 3 * k, d.points + 12 * k, d.depths + 4 * k});
        });
}

PyObject* sphere_sphere_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return bd::pair_batch(
        kSphereSphere, args, nargs, kwnames, {Row::Vec3, Row::Scalar}, {Row::Vec3, Row::Scalar},
        1, kSphereGrain, [](const PairData& d, Py_ssize_t k, Py_ssize_t i, Py_ssize_t j) {
            return ravo::_sphere_sphere(d.a[0] + 3 * i, d.a[1][i], d.b[0] + 3 * j, d.b[1][j],
                                        d.normals + 3 * k, d.points + 3 * k, d.depths + k);
        });
}

PyObject* sphere_box_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    return bd::pair_batch(
        kSphereBox, args, nargs, kwnames, {Row::Vec3, Row::Scalar},
        {Row::Vec3, Row::Mat3, Row::Vec3}, 1, kSphereGrain,
        [](const PairData& d, Py_ssize_t k, Py_ssize_t i, Py_ssize_t j) {
            return ravo::_sphere_box(d.a[0] + 3 * i, d.a[1][i], d.b[0] + 3 * j, d.b[1] + 9 * j,
                                     d.b[2] + 3 * j, d.normals + 3 * k, d.points + 3 * k,
                                     d.depths + k);
        });
}

// ---- module ----------------------------------------------------------------------

const char kModuleDoc[] =
    "The contact tests over many pairs per call.\n"
    "\n"
    "Each function reads the rows of its input arrays in place, runs the\n"
    "single-pair test of ravo_physics._collide_native on every pair with the\n"
    "interpreter lock released (optionally on several native threads) and writes\n"
    "the results into the caller's output arrays, which are reused across frames.\n";

const char kBoxBoxDoc[] =
    "box_box_batch(ca, Ra, ha, cb, Rb, hb, counts, normals, points, depths, *, "
    "pairs=None, threads=1)\n"
    "--\n"
    "\n"
    "box_box for many pairs; returns the total number of contacts.\n"
    "\n"
    "Inputs (float64, C-contiguous, may be read-only): box A rows ca (MA, 3),\n"
    "Ra (MA, 3, 3), ha (MA, 3); box B rows cb, Rb, hb likewise with MB rows.\n"
    "Without pairs, pair k is row k of A with row k of B (MA == MB == K);\n"
    "with pairs, an int32 or int64 (K, 2) array, pair k is A row pairs[k, 0]\n"
    "with B row pairs[k, 1]. A and B may be the same arrays.\n"
    "\n"
    "Outputs (writable, C-contiguous, at least K rows): counts int32 (K,),\n"
    "normals float64 (K, 3), points float64 (K, 4, 3), depths float64 (K, 4).\n"
    "counts[k] is always written; normals[k], points[k, :n] and depths[k, :n]\n"
    "only for the n > 0 contacts of pair k, bit for bit those of box_box on\n"
    "the same rows. Everything else keeps its contents.\n"
    "\n"
    "The loop runs without the interpreter lock, split over `threads` native\n"
    "threads (None means 1); the results do not depend on it.";

const char kSphereSphereDoc[] =
    "sphere_sphere_batch(ca, ra, cb, rb, counts, normals, points, depths, *, "
    "pairs=None, threads=1)\n"
    "--\n"
    "\n"
    "sphere_sphere for many pairs; returns the total number of contacts.\n"
    "\n"
    "Inputs: sphere A rows ca (MA, 3) and radii ra (MA,), sphere B rows cb, rb.\n"
    "Outputs: counts int32 (K,), normals (K, 3), points (K, 3), depths (K,).\n"
    "Pairs, outputs and threads as in box_box_batch.";

const char kSphereBoxDoc[] =
    "sphere_box_batch(cs, rs, cb, Rb, hb, counts, normals, points, depths, *, "
    "pairs=None, threads=1)\n"
    "--\n"
    "\n"
    "sphere_box for many pairs; returns the total number of contacts.\n"
    "\n"
    "Inputs: sphere rows cs (MA, 3) and radii rs (MA,) are side A; box rows\n"
    "cb (MB, 3), Rb (MB, 3, 3), hb (MB, 3) are side B.\n"
    "Outputs: counts int32 (K,), normals (K, 3), points (K, 3), depths (K,).\n"
    "Pairs, outputs and threads as in box_box_batch.";

PyMethodDef g_functions[] = {
    bd::method("box_box_batch", box_box_batch, kBoxBoxDoc),
    bd::method("sphere_sphere_batch", sphere_sphere_batch, kSphereSphereDoc),
    bd::method("sphere_box_batch", sphere_box_batch, kSphereBoxDoc),
    {"_box_lanes", bd::box_lanes_switch, METH_O, bd::kBoxLanesSwitchDoc},
    {nullptr, nullptr, 0, nullptr},
};

// The module keeps no state: its function table and the process's thread pool.
bd::Module g_definition("_batch_native", kModuleDoc, g_functions, bd::Pool::Attach);

}  // namespace

PyMODINIT_FUNC PyInit__batch_native(void) {
    return g_definition.init();
}
