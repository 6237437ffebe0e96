// ravo_physics._manifold_native: the stable box-box manifold (box_stable.hpp),
// for one pair and for many pairs per call.
//
// The batch entry binds its arguments, views the caller's arrays in place,
// checks every shape, length, pair index and overlap under the interpreter
// lock, then releases the lock and runs the geometry on each pair's rows,
// writing straight into the caller's output rows. A pair without contact
// changes nothing but its count.
#include "boundary.hpp"
#include "box_stable.hpp"
#include "geometry.hpp"

namespace {

namespace bd = ravo::boundary;

// ---- the loop over pairs and the argument views ----------------------------------

// The views of the arguments (boundary.hpp).
using bd::view_input;
using bd::view_output;

// `margin=`: absent means 0; otherwise a float of at least 0 (NaN refused).
bool to_margin(PyObject* obj, const char* fname, double* out) {
    *out = 0.0;
    if (obj == nullptr) {
        return true;
    }
    if (!bd::to_double(obj, out)) {
        bd::note_error("%s() argument 'margin'", fname);
        return false;
    }
    // The negated test also refuses NaN, because a comparison with NaN is false; writing it as
    // *out < 0.0 would let NaN through to the geometry. Negative zero passes, since -0.0 >= 0.0 is
    // true, and so does infinity.
    if (!(*out >= 0.0)) {
        // PyErr_Format has no conversion for a double, so the value is boxed and shown through %R.
        // If the boxing fails, the error it raised stands instead of this one.
        PyObject* shown = PyFloat_FromDouble(*out);
        if (shown != nullptr) {
            PyErr_Format(PyExc_ValueError, "%s() argument 'margin' must be at least 0, got %R",
                         fname, shown);
            Py_DECREF(shown);
        }
        return false;
    }
    return true;
}

// ---- one pair ----------------------------------------------------------------------

// One number of a vector or rotation argument given as a sequence.
bool item_double(PyObject* seq, Py_ssize_t i, const char* fname, const char* arg,
                 const char* need, double* out) {
    PyObject* item = PySequence_GetItem(seq, i);
    if (item == nullptr) {
        // Only a sequence that ends too early is reworded as ValueError: for (1.0, 2.0) the read
        // at i = 2 raises IndexError and the message asks for at least 3. Other errors raised by
        // the indexing pass on to the caller unchanged.
        if (PyErr_ExceptionMatches(PyExc_IndexError)) {
            PyErr_Format(PyExc_ValueError, "%s() argument '%s' needs at least %s elements",
                         fname, arg, need);
        }
        return false;
    }
    // The result is kept in a local so that the new reference from PySequence_GetItem is dropped
    // on success and on failure alike.
    const bool ok = bd::to_double(item, out);
    Py_DECREF(item);
    return ok;
}

// A vector (rows 0: three numbers) or rotation (rows 3: its 3 x 3 top-left
// block, row-major) argument: a float64 C-contiguous array of exactly that
// shape is read in place; anything else is read as (nested) sequences.
bool read_sequence(PyObject* obj, const char* fname, const char* arg, int rows, double* out);

// An object that is neither such an array nor a sequence of numbers (a
// memoryview of several dimensions, say) is refused with TypeError, whatever
// its indexing raised.
bool read_block(PyObject* obj, const char* fname, const char* arg, int rows, double* out);

// Called with an exception already set by read_sequence. It returns false on both paths, so
// read_block can use it as the last operand of its || chain. A short sequence keeps its own
// message, because its IndexError has become ValueError by then.
bool refuse_unreadable(const char* fname, const char* arg, int rows) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
        PyErr_ExceptionMatches(PyExc_OverflowError) ||
        PyErr_ExceptionMatches(PyExc_MemoryError)) {
        return false;
    }
    // A memoryview of two dimensions arrives here, for example: indexing it by one integer raises
    // NotImplementedError, which says nothing about the argument.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError,
                 "%s() argument '%s' must be a float64 array of shape %s or a sequence of "
                 "numbers",
                 fname, arg, rows == 0 ? "(3,)" : "(3, 3)");
    return false;
}

// Copies the argument's numbers into out, first by the strict array view and then, if that is
// refused, element by element. Callers work on the copies, so Python code run while a later
// argument is converted cannot change a vector already read.
bool read_block(PyObject* obj, const char* fname, const char* arg, int rows, double* out) {
    // None is refused up front, since the sequence path would only complain that it cannot be
    // indexed, without naming the argument.
    if (obj == Py_None) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must not be None", fname, arg);
        return false;
    }
    const int n = rows == 0 ? 3 : 9;
    if (PyObject_CheckBuffer(obj)) {
        bd::Array a;
        const bool fast = rows == 0 ? view_input(a, obj, fname, arg, {3}, "(3,)")
                                    : view_input(a, obj, fname, arg, {3, 3}, "(3, 3)");
        if (fast) {
            const double* src = a.data<const double>();
            for (int k = 0; k < n; ++k) {
                out[k] = src[k];
            }
            return true;
        }
        // A refused view is not final: an array of another dtype or layout may still be readable
        // as a sequence. The view's error has to go first, because Python calls must not run with
        // an exception pending.
        PyErr_Clear();
    }
    // The second operand runs only when the sequence path failed, and then decides which exception
    // the caller sees.
    return read_sequence(obj, fname, arg, rows, out) || refuse_unreadable(fname, arg, rows);
}

// Reads by index and never asks for the length, so extra elements are ignored: a 4 x 4 nested list
// gives its top-left 3 x 3 block. On failure out may be partly written, and the callers then give
// up without using it.
bool read_sequence(PyObject* obj, const char* fname, const char* arg, int rows, double* out) {
    if (rows == 0) {
        for (Py_ssize_t k = 0; k < 3; ++k) {
            if (!item_double(obj, k, fname, arg, "3", out + k)) {
                return false;
            }
        }
        return true;
    }
    for (Py_ssize_t r = 0; r < 3; ++r) {
        PyObject* row = PySequence_GetItem(obj, r);
        if (row == nullptr) {
            if (PyErr_ExceptionMatches(PyExc_IndexError)) {
                PyErr_Format(PyExc_ValueError,
                             "%s() argument '%s' needs at least 3 x 3 elements", fname, arg);
            }
            return false;
        }
        bool ok = true;
        // Testing ok in the loop condition, rather than returning from inside, makes sure the
        // row's reference is released below. Row 1, column 2 lands in out[5].
        for (Py_ssize_t k = 0; k < 3 && ok; ++k) {
            ok = item_double(row, k, fname, arg, "3 x 3", out + 3 * r + k);
        }
        Py_DECREF(row);
        if (!ok) {
            return false;
        }
    }
    return true;
}

// (count, normal, points, depths, features, info).
PyObject* stable_result(int n, const ravo::Manifold& m, const int* features, int info) {
    static const double zero[3] = {0.0, 0.0, 0.0};
    // The tuple gets six slots, of which 4 and 5 are filled below. With n = 0 the manifold's
    // normal is not read and the zero vector takes its place.
    PyObject* result =
        bd::contact_result<bd::new_count>(bd::vec3_tuple(n > 0 ? m.normal : zero), n, m.points,
                           m.depths, 6);
    if (result == nullptr) {
        return nullptr;
    }
    PyObject* feats = PyList_New(n);
    if (feats == nullptr) {
        Py_DECREF(result);
        return nullptr;
    }
    // The tuple takes over the list before the list is filled, so from here on releasing result
    // frees both. A list whose later slots are still null can be released without harm.
    PyTuple_SET_ITEM(result, 4, feats);
    for (int i = 0; i < n; ++i) {
        PyObject* f = PyLong_FromLong(features[i]);
        if (f == nullptr) {
            Py_DECREF(result);
            return nullptr;
        }
        PyList_SET_ITEM(feats, i, f);
    }
    // Without contact the axis is reported as -1, whatever the geometry routine left in info.
    PyObject* axis = PyLong_FromLong(n > 0 ? info : -1);
    if (axis == nullptr) {
        Py_DECREF(result);
        return nullptr;
    }
    PyTuple_SET_ITEM(result, 5, axis);
    return result;
}

// The order of the names is the order of the slots a[0] to a[6] that box_box_stable reads, so a
// change here must be made there too.
const char* const kStableNames[] = {"ca", "Ra", "ha", "cb", "Rb", "hb", "margin"};
const bd::Params kStable = {"box_box_stable", 6, 6, 7, kStableNames};

PyObject* box_box_stable(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    const bd::Params& p = kStable;
    PyObject* a[bd::kMaxParams];
    if (!bd::bind(p, args, nargs, kwnames, a)) {
        return nullptr;
    }
    double ca[3], Ra[9], ha[3], cb[3], Rb[9], hb[3];
    double margin = 0.0;
    // The chain stops at the first argument that fails, leaving its exception set. An omitted
    // margin arrives as a null a[6], which to_margin turns into 0.
    if (!read_block(a[0], p.fname, "ca", 0, ca) || !read_block(a[1], p.fname, "Ra", 3, Ra) ||
        !read_block(a[2], p.fname, "ha", 0, ha) || !read_block(a[3], p.fname, "cb", 0, cb) ||
        !read_block(a[4], p.fname, "Rb", 3, Rb) || !read_block(a[5], p.fname, "hb", 0, hb) ||
        !to_margin(a[6], p.fname, &margin)) {
        return nullptr;
    }
    ravo::Manifold m;
    int features[4] = {0, 0, 0, 0};
    int info = -1;
    // The boxes point at the local copies above. The interpreter lock stays held for this single
    // pair.
    const int n = ravo::_box_box_stable({ca, Ra, ha}, {cb, Rb, hb}, margin, m, features,
                                        &info);
    return stable_result(n, m, features, info);
}

// ---- many pairs ------------------------------------------------------------------

const char* const kBatchNames[] = {"ca",     "Ra",       "ha",     "cb",     "Rb",
                                   "hb",     "counts",   "normals", "points", "depths",
                                   "features", "info",   "margin", "pairs",  "threads"};
// Ten arguments are required; the other five take slots 10 to 14 (features, info, margin, pairs,
// threads), which box_box_stable_batch reads by number.
const bd::Params kBatch = {"box_box_stable_batch", 10, 10, 15, kBatchNames};

// Pairs per block, as for the exact batch.
constexpr Py_ssize_t kGrain = 256;

// The views, the checks and the loop are boundary.hpp's (PairBatch), with
// two outputs of this call's own, each optional, and its margin.
PyObject* box_box_stable_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    const bd::Params& p = kBatch;
    PyObject* a[bd::kMaxParams];
    if (!bd::bind(p, args, nargs, kwnames, a)) {
        return nullptr;
    }
    using bd::Row;
    bd::PairBatch batch;
    bd::Array features, info;
    // None counts as absent for both optional outputs, so a caller can pass it on without a
    // special case.
    const bool want_features = a[10] != nullptr && a[10] != Py_None;
    const bool want_info = a[11] != nullptr && a[11] != Py_None;
    double margin = 0.0;
    // The number of pairs is not known yet at this point, so the row check of the two extra
    // outputs is handed to plan as a callback. An output that was not asked for is skipped, as its
    // Array was never viewed.
    const auto more_rows = [&](Py_ssize_t n) {
        return (!want_features || features.require_rows(n, "rows")) &&
               (!want_info || info.require_rows(n, "elements"));
    };
    // The order matters: features and info must be viewed before plan, which receives both arrays
    // and the callback that reads their extents. The 4 is the number of points per pair, matching
    // the four columns of features and the size of feats below.
    if (!batch.view(p, a, {Row::Vec3, Row::Mat3, Row::Vec3}, {Row::Vec3, Row::Mat3, Row::Vec3},
                    4) ||
        (want_features &&
         !view_output(features, a[10], p.fname, "features", bd::kInt32, {-1, 4}, "(K, 4)")) ||
        (want_info && !view_output(info, a[11], p.fname, "info", bd::kInt32, {-1}, "(K,)")) ||
        !to_margin(a[12], p.fname, &margin) ||
        !batch.plan(a[13], a[14], {&features, &info}, more_rows)) {
        return nullptr;
    }
    // A null pointer tells the loop below that the output is not wanted.
    std::int32_t* pf = want_features ? features.data<std::int32_t>() : nullptr;
    std::int32_t* pi = want_info ? info.data<std::int32_t>() : nullptr;
    // The body runs without the interpreter lock, so it captures only raw pointers and a number
    // and must not touch Python objects. k is the output row, while i and j are the rows of the
    // two boxes, which may differ from k when pairs are given.
    return batch.run(kGrain, [pf, pi, margin](const bd::PairData& d, Py_ssize_t k, Py_ssize_t i,
                                              Py_ssize_t j) {
        ravo::Manifold m;
        // Left uninitialised on purpose of speed or not, only its first c entries are read.
        int feats[4];
        int inf = -1;
        // Offsets count doubles: for i = 2 the centre starts at 6, the rotation at 18 and the
        // half-extents at 6.
        const int c = ravo::_box_box_stable({d.a[0] + 3 * i, d.a[1] + 9 * i, d.a[2] + 3 * i},
                                            {d.b[0] + 3 * j, d.b[1] + 9 * j, d.b[2] + 3 * j},
                                            margin, m, feats, &inf);
        if (c > 0) {
            // Only the first c of the row's four ids are written: with k = 3 and c = 2 these are
            // pf[12] and pf[13], and pf[14] and pf[15] keep the caller's values.
            for (int q = 0; q < c && pf != nullptr; ++q) {
                pf[4 * k + q] = feats[q];
            }
            if (pi != nullptr) {
                pi[k] = inf;
            }
        }
        return d.store(k, c, m);
    });
}

// ---- module ----------------------------------------------------------------------

const char kModuleDoc[] =
    "The stable box-box manifold, made for simulation, beside the exact box_box.\n"
    "\n"
    "It keeps a face axis unless an edge axis overlaps clearly less, clips the\n"
    "incident face by the reference face's side planes with every point on the\n"
    "reference face at its own depth, keeps the deepest point and then the\n"
    "largest spread, gives true edge-edge points, optional speculative contacts\n"
    "within a margin, and an id per point naming the features that made it.\n"
    "ravo_physics.collide holds its pure-Python twin, giving the same doubles.";

// CPython takes the text signature from the first line, up to the "--" line, so it has to agree
// with kStableNames and with margin being keyword only.
const char kStableDoc[] =
    "box_box_stable(ca, Ra, ha, cb, Rb, hb, *, margin=0.0)\n"
    "--\n"
    "\n"
    "Oriented box against oriented box, for simulation.\n"
    "\n"
    "Returns (count, normal, points, depths, features, info): up to four points\n"
    "(x, y, z) along one normal from A to B, each with its depth (negative: the\n"
    "separation of a speculative contact) and its feature id; info names the\n"
    "axis (0-2 a face of A, 3-5 a face of B, 6-14 the edge pair 6 + 3 i + j).\n"
    "count 0: normal (0.0, 0.0, 0.0), empty lists, info -1.\n"
    "\n"
    "Vectors are 3 numbers and rotations 3 x 3 (column j the world direction of\n"
    "the box's axis j), as arrays or sequences. margin (>= 0): boxes separated\n"
    "by less than it still report contacts; 0 means touching or overlapping.";

const char kBatchDoc[] =
    "box_box_stable_batch(ca, Ra, ha, cb, Rb, hb, counts, normals, points, depths, *, "
    "features=None, info=None, margin=0.0, pairs=None, threads=1)\n"
    "--\n"
    "\n"
    "box_box_stable for many pairs; returns the total number of contacts.\n"
    "\n"
    "Inputs, pairs, counts, normals, points and depths as in box_box_batch.\n"
    "features (int32 (K, 4)) and info (int32 (K,)), when given, receive the\n"
    "feature id of every point and the axis of every pair with contacts; like\n"
    "the other outputs they are written only for the n > 0 contacts of pair k.\n"
    "The loop runs without the interpreter lock, split over `threads` native\n"
    "threads (None means 1); the results do not depend on it.";

// The row of nulls ends the table; Python reads entries until it meets one.
PyMethodDef g_functions[] = {
    bd::method("box_box_stable", box_box_stable, kStableDoc),
    bd::method("box_box_stable_batch", box_box_stable_batch, kBatchDoc),
    {nullptr, nullptr, 0, nullptr},
};

// No state of its own; the batch's threads= uses the process's one pool.
bd::Module g_definition("_manifold_native", kModuleDoc, g_functions, bd::Pool::Attach);

}  // namespace

// The import system looks this symbol up by name: PyInit_ followed by the module name, the same
// name that g_definition is given.
PyMODINIT_FUNC PyInit__manifold_native(void) {
    return g_definition.init();
}
