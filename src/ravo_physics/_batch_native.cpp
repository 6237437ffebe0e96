// ravo_physics._batch_native: the contact tests over many pairs in one call.
//
// Each entry binds its arguments, views the caller's arrays in place, checks
// every shape, length, pair index and overlap under the interpreter lock, then
// releases the lock and runs the single-pair geometry routine (geometry.hpp)
// on each pair's rows, writing straight into the caller's output rows. The
// geometry writes a normal, points and depths only for the contacts it
// reports, so a pair without contact changes nothing but its count.
#include "boundary.hpp"
#include "geometry.hpp"

namespace {

namespace bd = ravo::boundary;

// ---- the loop over pairs ---------------------------------------------------------

using bd::PairRows;

// run_pairs: one(k, i, j) -> count for every pair, the lock released
// (boundary.hpp).
using bd::run_pairs;

// ---- argument views --------------------------------------------------------------

// Inputs of exact shape (M, ...), whose rows of one side must all agree on M,
// and outputs (boundary.hpp).
using bd::view_input;
using bd::view_output;

using bd::same_rows;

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

    bool view(PyObject* const* a, const char* fname, bool many) {
        if (many) {
            return view_output(counts, a[0], fname, "counts", bd::kInt32, {-1}, "(K,)") &&
                   view_output(normals, a[1], fname, "normals", bd::kFloat64, {-1, 3}, "(K, 3)") &&
                   view_output(points, a[2], fname, "points", bd::kFloat64, {-1, 4, 3},
                          "(K, 4, 3)") &&
                   view_output(depths, a[3], fname, "depths", bd::kFloat64, {-1, 4}, "(K, 4)");
        }
        return view_output(counts, a[0], fname, "counts", bd::kInt32, {-1}, "(K,)") &&
               view_output(normals, a[1], fname, "normals", bd::kFloat64, {-1, 3}, "(K, 3)") &&
               view_output(points, a[2], fname, "points", bd::kFloat64, {-1, 3}, "(K, 3)") &&
               view_output(depths, a[3], fname, "depths", bd::kFloat64, {-1}, "(K,)");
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

// Positional parameters: the inputs, then counts, normals, points, depths;
// `pairs` and `threads` are keyword-only.
constexpr int kOutputs = 4;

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

// The checks that follow the views: one row count per side, the pairs, the
// thread count, the outputs' lengths and overlaps. Fills the loop's plan.
struct Plan {
    PairRows rows;  // and the pair count, rows.n
    int threads = 1;
};

bool plan_call(const bd::Params& p, PyObject* pairs_arg, PyObject* threads_arg,
               std::initializer_list<const bd::Array*> side_a,
               std::initializer_list<const bd::Array*> side_b, const Outputs& out,
               bd::Array& pairs, Plan* plan) {
    Py_ssize_t ma = 0;
    Py_ssize_t mb = 0;
    const std::initializer_list<const bd::Array*> outputs = {&out.counts, &out.normals,
                                                            &out.points, &out.depths};
    return same_rows(side_a, "A", &ma) && same_rows(side_b, "B", &mb) &&
           bd::pair_rows(pairs_arg, p.fname, pairs, ma, mb, &plan->rows) &&
           bd::to_threads(threads_arg, p.fname, &plan->threads) && out.long_enough(plan->rows.n) &&
           bd::outputs_disjoint(outputs, side_a) && bd::outputs_disjoint(outputs, side_b) &&
           bd::outputs_disjoint(outputs, {&pairs});
}

// ---- entry points ----------------------------------------------------------------

PyObject* box_box_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    const bd::Params& p = kBoxBox;
    PyObject* a[bd::kMaxParams];
    if (!bd::bind(p, args, nargs, kwnames, a)) {
        return nullptr;
    }
    bd::Array ca, Ra, ha, cb, Rb, hb, pairs;
    Outputs out;
    Plan plan;
    if (!view_input(ca, a[0], p.fname, "ca", {-1, 3}, "(M, 3)") ||
        !view_input(Ra, a[1], p.fname, "Ra", {-1, 3, 3}, "(M, 3, 3)") ||
        !view_input(ha, a[2], p.fname, "ha", {-1, 3}, "(M, 3)") ||
        !view_input(cb, a[3], p.fname, "cb", {-1, 3}, "(M, 3)") ||
        !view_input(Rb, a[4], p.fname, "Rb", {-1, 3, 3}, "(M, 3, 3)") ||
        !view_input(hb, a[5], p.fname, "hb", {-1, 3}, "(M, 3)") ||
        !out.view(a + 6, p.fname, true) ||
        !plan_call(p, a[10], a[11], {&ca, &Ra, &ha}, {&cb, &Rb, &hb}, out, pairs, &plan)) {
        return nullptr;
    }
    const double* pca = ca.data<const double>();
    const double* pRa = Ra.data<const double>();
    const double* pha = ha.data<const double>();
    const double* pcb = cb.data<const double>();
    const double* pRb = Rb.data<const double>();
    const double* phb = hb.data<const double>();
    const Rows o = out.rows();
    return PyLong_FromLongLong(run_pairs(
        plan.rows.n, plan.rows, plan.threads, kBoxGrain, o.counts,
        [=](Py_ssize_t k, Py_ssize_t i, Py_ssize_t j) {
            return ravo::_box_box({pca + 3 * i, pRa + 9 * i, pha + 3 * i},
                                  {pcb + 3 * j, pRb + 9 * j, phb + 3 * j},
                                  {o.normals + 3 * k, o.points + 12 * k, o.depths + 4 * k});
        }));
}

PyObject* sphere_sphere_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    const bd::Params& p = kSphereSphere;
    PyObject* a[bd::kMaxParams];
    if (!bd::bind(p, args, nargs, kwnames, a)) {
        return nullptr;
    }
    bd::Array ca, ra, cb, rb, pairs;
    Outputs out;
    Plan plan;
    if (!view_input(ca, a[0], p.fname, "ca", {-1, 3}, "(M, 3)") ||
        !view_input(ra, a[1], p.fname, "ra", {-1}, "(M,)") ||
        !view_input(cb, a[2], p.fname, "cb", {-1, 3}, "(M, 3)") ||
        !view_input(rb, a[3], p.fname, "rb", {-1}, "(M,)") ||
        !out.view(a + 4, p.fname, false) ||
        !plan_call(p, a[8], a[9], {&ca, &ra}, {&cb, &rb}, out, pairs, &plan)) {
        return nullptr;
    }
    const double* pca = ca.data<const double>();
    const double* pra = ra.data<const double>();
    const double* pcb = cb.data<const double>();
    const double* prb = rb.data<const double>();
    const Rows o = out.rows();
    return PyLong_FromLongLong(run_pairs(
        plan.rows.n, plan.rows, plan.threads, kSphereGrain, o.counts,
        [=](Py_ssize_t k, Py_ssize_t i, Py_ssize_t j) {
            return ravo::_sphere_sphere(pca + 3 * i, pra[i], pcb + 3 * j, prb[j],
                                        o.normals + 3 * k, o.points + 3 * k, o.depths + k);
        }));
}

PyObject* sphere_box_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    const bd::Params& p = kSphereBox;
    PyObject* a[bd::kMaxParams];
    if (!bd::bind(p, args, nargs, kwnames, a)) {
        return nullptr;
    }
    bd::Array cs, rs, cb, Rb, hb, pairs;
    Outputs out;
    Plan plan;
    if (!view_input(cs, a[0], p.fname, "cs", {-1, 3}, "(M, 3)") ||
        !view_input(rs, a[1], p.fname, "rs", {-1}, "(M,)") ||
        !view_input(cb, a[2], p.fname, "cb", {-1, 3}, "(M, 3)") ||
        !view_input(Rb, a[3], p.fname, "Rb", {-1, 3, 3}, "(M, 3, 3)") ||
        !view_input(hb, a[4], p.fname, "hb", {-1, 3}, "(M, 3)") ||
        !out.view(a + 5, p.fname, false) ||
        !plan_call(p, a[9], a[10], {&cs, &rs}, {&cb, &Rb, &hb}, out, pairs, &plan)) {
        return nullptr;
    }
    const double* pcs = cs.data<const double>();
    const double* prs = rs.data<const double>();
    const double* pcb = cb.data<const double>();
    const double* pRb = Rb.data<const double>();
    const double* phb = hb.data<const double>();
    const Rows o = out.rows();
    return PyLong_FromLongLong(run_pairs(
        plan.rows.n, plan.rows, plan.threads, kSphereGrain, o.counts,
        [=](Py_ssize_t k, Py_ssize_t i, Py_ssize_t j) {
            return ravo::_sphere_box(pcs + 3 * i, prs[i], pcb + 3 * j, pRb + 9 * j,
                                     phb + 3 * j, o.normals + 3 * k, o.points + 3 * k,
                                     o.depths + k);
        }));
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
    {"box_box_batch", bd::as_cfunction(box_box_batch), METH_FASTCALL | METH_KEYWORDS,
     kBoxBoxDoc},
    {"sphere_sphere_batch", bd::as_cfunction(sphere_sphere_batch),
     METH_FASTCALL | METH_KEYWORDS, kSphereSphereDoc},
    {"sphere_box_batch", bd::as_cfunction(sphere_box_batch), METH_FASTCALL | METH_KEYWORDS,
     kSphereBoxDoc},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject*) {
    return bd::attach_threads();
}

// The module keeps no state: its function table and the process's thread pool.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef g_moduledef = bd::module_def("_batch_native", kModuleDoc, g_functions, g_slots);

}  // namespace

PyMODINIT_FUNC PyInit__batch_native(void) {
    return PyModuleDef_Init(&g_moduledef);
}
