"""The batch functions against the reference and against the single-pair functions.

A generated batch is a scene of bodies (each drawn pair contributes its two
bodies) and a pair list; it runs through ``ravo_physics._batch_native`` and
``ravo_physics.collide`` into output arrays pre-filled with a sentinel and
longer than the batch, and every output array must come back the same bit for
bit, rows that must stay untouched included.
"""

from __future__ import annotations

import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import ravo_physics
from ravo_physics import _batch_native as batch
from ravo_physics import _collide_native as single
from ravo_physics import collide

import strategies as gen
from helpers import THOROUGH

SETTINGS = settings(max_examples=300 if THOROUGH else 40, deadline=None, derandomize=True,
                    database=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                           HealthCheck.filter_too_much])
SENTINEL = -12345.0

# ---- exact comparison of arrays ------------------------------------------------


def same_bits(a: np.ndarray, b: np.ndarray) -> bool:
    """Equal shapes, dtypes and elements; floats by their bits (-0.0 != 0.0), any NaN equal."""
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    if a.dtype.kind != "f":
        return bool(np.array_equal(a, b))
    bits = np.dtype(f"u{a.dtype.itemsize}")
    ua, ub = a.reshape(-1).view(bits), b.reshape(-1).view(bits)
    return bool(np.all((ua == ub) | (np.isnan(a) & np.isnan(b)).reshape(-1)))


@pytest.mark.parametrize("a, b", [
    (np.array([0.0]), np.array([-0.0])),
    (np.array([1.0]), np.array([np.nextafter(1.0, 2.0)])),
    (np.array([np.nan]), np.array([0.0])),
    (np.zeros(3), np.zeros(4)),
    (np.zeros(3, np.int32), np.zeros(3, np.int64)),
])
def test_same_bits_tells_apart(a, b):
    assert not same_bits(a, b)


# ---- scenes ----------------------------------------------------------------------

# Row shapes of each body's arrays; per function the kinds of side A and side
# B and the row shapes of points and depths.
KINDS = {"box_box": ((3,), (3, 3), (3,)), "sphere": ((3,), ())}
FUNCS = {
    "box_box_batch": ("box_box", "box_box", (4, 3), (4,)),
    "sphere_sphere_batch": ("sphere", "sphere", (3,), ()),
    "sphere_box_batch": ("sphere", "box_box", (3,), ()),
}


def _strip(args):
    """Generated single-pair arguments without their padding elements."""
    out = []
    for a in args:
        if isinstance(a, list) and isinstance(a[0], list):
            out.append([row[:3] for row in a[:3]])
        elif isinstance(a, list):
            out.append(a[:3])
        else:
            out.append(a)
    return out


_BOX_PAIRS = st.one_of(gen.box_pairs(), gen.touching_box_pairs(), gen.stacked_box_pairs(),
                       gen.exact_box_pairs(), gen.edge_box_pairs(), gen.nonfinite_box_pairs())
PAIR_ARGS = {
    "box_box_batch": _BOX_PAIRS,
    "sphere_sphere_batch": gen.sphere_pairs(),
    "sphere_box_batch": gen.sphere_box_args(),
}


def _split(fname, args):
    """Single-pair arguments as (side A body, side B body)."""
    args = _strip(args)
    na = 3 if fname == "box_box_batch" else 2
    return args[:na], args[na:]


def _side(bodies, kind):
    """One array per quantity of the bodies, rows in order."""
    return [np.array([b[k] for b in bodies], dtype=np.float64).reshape((len(bodies),) + s)
            for k, s in enumerate(KINDS[kind])]


@st.composite
def scenes(draw, fname):
    """(inputs, pairs or None, K): drawn pairs, in one of the two pair forms."""
    kind_a, kind_b, _, _ = FUNCS[fname]
    drawn = draw(st.lists(PAIR_ARGS[fname], min_size=0, max_size=12))
    bodies = [_split(fname, args) for args in drawn]
    form = draw(st.sampled_from(["aligned", "indexed", "shared"]))
    if form == "aligned":
        a = _side([b[0] for b in bodies], kind_a)
        b = _side([b[1] for b in bodies], kind_b)
        return a + b, None, len(bodies)
    if form == "shared" and kind_a == kind_b:
        # One array set holds every body of the scene; A and B are the same arrays.
        every = [body for pair in bodies for body in pair]
        a = _side(every, kind_a)
        m = len(every)
        listed = [(2 * p, 2 * p + 1) for p in range(len(bodies))]
        ma = mb = m
        inputs = a + a
    else:
        a = _side([b[0] for b in bodies], kind_a)
        b = _side([b[1] for b in bodies], kind_b)
        listed = [(p, p) for p in range(len(bodies))]
        ma = mb = len(bodies)
        inputs = a + b
    if ma and mb:
        # Extra pairs: any rows, so repeated pairs, reversed ones and self pairs.
        listed += draw(st.lists(st.tuples(st.integers(0, ma - 1), st.integers(0, mb - 1)),
                                max_size=8))
        listed = draw(st.permutations(listed))
    dtype = draw(st.sampled_from([np.int32, np.int64]))
    pairs = np.array(listed, dtype=dtype).reshape(len(listed), 2)
    return inputs, pairs, len(listed)


def outputs(fname, rows):
    _, _, pts, dep = FUNCS[fname]
    return [np.full(rows, -7, np.int32), np.full((rows, 3), SENTINEL),
            np.full((rows,) + pts, SENTINEL), np.full((rows,) + dep, SENTINEL)]


def check_batch(fname, inputs, pairs, k, extra=0, threads=1):
    kept = [a.copy() for a in inputs]
    got = outputs(fname, k + extra)
    want = outputs(fname, k + extra)
    total = getattr(batch, fname)(*inputs, *got, pairs=pairs, threads=threads)
    expected = getattr(collide, fname)(*inputs, *want, pairs=pairs, threads=threads)
    assert total == expected == int(want[0][:k].sum())
    for name, g, w in zip(("counts", "normals", "points", "depths"), got, want):
        assert same_bits(g, w), name
    assert all(same_bits(a, b) for a, b in zip(inputs, kept)), "an input changed"


@pytest.mark.parametrize("fname", sorted(FUNCS))
@SETTINGS
@given(data=st.data())
def test_generated_batches_match_the_reference(fname, data):
    inputs, pairs, k = data.draw(scenes(fname))
    extra = data.draw(st.sampled_from([0, 0, 1, 3]))
    threads = data.draw(st.sampled_from([1, 2, 3, 8, None]))
    check_batch(fname, inputs, pairs, k, extra, threads)


# ---- many pairs: threads and the single-pair functions ---------------------------------


def _rotations(rng, m):
    q = rng.normal(size=(m, 4))
    q /= np.linalg.norm(q, axis=1)[:, None]
    w, x, y, z = q.T
    return np.stack([
        1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y),
        2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
        2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y),
    ], axis=1).reshape(m, 3, 3)


def big_scene(fname, m, k, seed=7):
    """m bodies in a crowded region (about half the pairs touch), k random pairs."""
    rng = np.random.default_rng(seed)
    box = (rng.uniform(-3, 3, (m, 3)), _rotations(rng, m), rng.uniform(0.2, 1.0, (m, 3)))
    ball = (rng.uniform(-3, 3, (m, 3)), rng.uniform(0.2, 1.5, m))
    kind_a, kind_b, _, _ = FUNCS[fname]
    side = {"box_box": box, "sphere": ball}
    pairs = rng.integers(0, m, (k, 2))
    return list(side[kind_a]) + list(side[kind_b]), pairs


def single_pair_outputs(fname, inputs, pairs, rows):
    """The outputs built from one call of the single-pair function per pair."""
    out = outputs(fname, rows)
    f = getattr(single, fname[: -len("_batch")])
    na = 3 if fname == "box_box_batch" else 2
    for k, (i, j) in enumerate(pairs):
        n, normal, pts, deps = f(*(a[i] if a.ndim > 1 else float(a[i]) for a in inputs[:na]),
                                 *(a[j] if a.ndim > 1 else float(a[j]) for a in inputs[na:]))
        out[0][k] = n
        if n:
            out[1][k] = normal
            out[2][k : k + 1].reshape(-1, 3)[:n] = pts
            out[3][k : k + 1].reshape(-1)[:n] = deps
    return out


@pytest.mark.parametrize("fname", sorted(FUNCS))
def test_many_pairs_equal_single_calls_for_every_thread_count(fname):
    k = 30000 if THOROUGH else 9000  # more than one range per thread for every function
    inputs, pairs = big_scene(fname, 400, k)
    want = single_pair_outputs(fname, inputs, pairs, k + 2)
    assert 0 < int(np.count_nonzero(want[0])) < k  # hits and misses both present
    for threads in (1, 2, 3, 8, 64):
        for dtype in (np.int32, np.int64):
            got = outputs(fname, k + 2)
            total = getattr(batch, fname)(*inputs, *got, pairs=pairs.astype(dtype),
                                          threads=threads)
            assert total == int(want[0][:k].sum())
            for name, g, w in zip(("counts", "normals", "points", "depths"), got, want):
                assert same_bits(g, w), (threads, dtype, name)


def test_readonly_inputs_are_accepted():
    inputs, pairs = big_scene("box_box_batch", 30, 60)
    for a in inputs:
        a.setflags(write=False)
    pairs.setflags(write=False)
    check_batch("box_box_batch", inputs, pairs, 60)


def test_functions_are_reexported():
    assert ravo_physics.box_box_batch is batch.box_box_batch
    assert ravo_physics.sphere_sphere_batch is batch.sphere_sphere_batch
    assert ravo_physics.sphere_box_batch is batch.sphere_box_batch


# ---- refused input -----------------------------------------------------------------

M = 6


def _call_args(fname):
    """Valid aligned arguments for M pairs, as a dict by parameter name."""
    inputs, _ = big_scene(fname, M, 1)
    names = {"box_box_batch": ["ca", "Ra", "ha", "cb", "Rb", "hb"],
             "sphere_sphere_batch": ["ca", "ra", "cb", "rb"],
             "sphere_box_batch": ["cs", "rs", "cb", "Rb", "hb"]}[fname]
    args = dict(zip(names, (a.copy() for a in inputs)))  # A and B apart
    args.update(zip(["counts", "normals", "points", "depths"], outputs(fname, M)))
    return args


def _readonly(a):
    a = a.copy()
    a.setflags(write=False)
    return a


def _overlapping_normals(args):
    points = args["points"]
    return points.reshape(-1)[: 3 * len(points)].reshape(-1, 3)


def _zeroed_counts_as_pairs(a):
    a["counts"][:] = 0
    return {"pairs": a["counts"].reshape(3, 2)}


# (function, replacements built from the valid arguments, exception, message
#  fragment, whether the reference refuses it too). A fragment after "note:" is
#  in the note added to the exporter's own error (Python 3.11+).
BAD = [
    ("box_box_batch", lambda a: {"ca": a["ca"].astype(np.float32)}, ValueError,
     "argument 'ca' must be float64, got format 'f'", False),
    ("box_box_batch", lambda a: {"Ra": a["Ra"].reshape(M, 9)}, ValueError,
     "argument 'Ra' must be 3-dimensional", False),
    ("box_box_batch", lambda a: {"ha": np.zeros((M, 4))}, ValueError,
     "argument 'ha' must have shape (M, 3), got (6, 4)", False),
    ("box_box_batch", lambda a: {"cb": np.asfortranarray(a["cb"])}, ValueError,
     "note:box_box_batch() argument 'cb'", False),
    ("box_box_batch", lambda a: {"hb": a["hb"][:-1]}, ValueError,
     "arguments 'cb' and 'hb' of side B must have the same number of rows", True),
    ("box_box_batch", lambda a: {"Ra": a["Ra"][1:]}, ValueError,
     "arguments 'ca' and 'Ra' of side A", True),
    ("box_box_batch", lambda a: {"ca": None}, TypeError,
     "argument 'ca' must be an array, not None", False),
    ("box_box_batch", lambda a: {"cb": a["cb"][:-1], "Rb": a["Rb"][:-1], "hb": a["hb"][:-1]},
     ValueError, "without 'pairs' needs as many A rows as B rows, got 6 and 5", True),
    ("box_box_batch", lambda a: {"counts": np.zeros(M, np.int64)}, ValueError,
     "argument 'counts' must be int32, got format", False),
    ("box_box_batch", lambda a: {"points": np.zeros((M, 3, 3))}, ValueError,
     "argument 'points' must have shape (K, 4, 3)", False),
    ("box_box_batch", lambda a: {"depths": np.zeros((M - 1, 4))}, ValueError,
     "argument 'depths' must have at least 6 rows, got 5", True),
    ("box_box_batch", lambda a: {"normals": _readonly(a["normals"])}, ValueError,
     "note:box_box_batch() argument 'normals': needs a writable", False),
    ("box_box_batch", lambda a: {"normals": _overlapping_normals(a)}, ValueError,
     "arguments 'normals' and 'points' must not overlap in memory", False),
    ("box_box_batch", lambda a: {"normals": a["cb"]}, ValueError,
     "arguments 'cb' and 'normals' must not overlap in memory", False),
    ("box_box_batch", lambda a: {"depths": a["Rb"].reshape(-1)[: 4 * M].reshape(M, 4)},
     ValueError, "arguments 'Rb' and 'depths' must not overlap in memory", False),
    ("box_box_batch", lambda a: {"pairs": np.zeros((2, 2))}, ValueError,
     "argument 'pairs' must be int32 or int64, got format 'd'", False),
    ("box_box_batch", lambda a: {"pairs": np.zeros((2, 3), np.int64)}, ValueError,
     "argument 'pairs' must have shape (K, 2), got (2, 3)", False),
    ("box_box_batch", lambda a: {"pairs": np.array([[0, 1], [-1, 2]], np.int32)}, ValueError,
     "argument 'pairs' row 1 is (-1, 2), outside 6 A rows and 6 B rows", True),
    ("box_box_batch", lambda a: {"pairs": np.array([[0, M]], np.int64)}, ValueError,
     "row 0 is (0, 6), outside", True),
    ("box_box_batch", lambda a: {"pairs": np.array([[2**40, 0]], np.int64)}, ValueError,
     "row 0 is (1099511627776, 0)", True),
    ("box_box_batch", lambda a: {"pairs": np.zeros((M + 1, 2), np.int32)}, ValueError,
     "argument 'counts' must have at least 7 elements, got 6", True),
    ("box_box_batch", _zeroed_counts_as_pairs, ValueError,
     "arguments 'pairs' and 'counts' must not overlap in memory", False),
    ("box_box_batch", lambda a: {"threads": 0}, ValueError,
     "argument 'threads' must be at least 1, got 0", True),
    ("box_box_batch", lambda a: {"threads": 2.0}, TypeError,
     "argument 'threads' must be int or None, not float", True),
    ("sphere_sphere_batch", lambda a: {"rb": a["rb"][:, None]}, ValueError,
     "argument 'rb' must be 1-dimensional", False),
    ("sphere_sphere_batch", lambda a: {"cb": a["cb"][:-2]}, ValueError,
     "arguments 'cb' and 'rb' of side B", True),
    ("sphere_sphere_batch", lambda a: {"points": np.zeros((M, 4, 3))}, ValueError,
     "argument 'points' must be 2-dimensional", False),
    ("sphere_sphere_batch", lambda a: {"depths": a["ra"]}, ValueError,
     "arguments 'ra' and 'depths' must not overlap in memory", False),
    ("sphere_box_batch", lambda a: {"rs": a["rs"].astype(np.int64)}, ValueError,
     "argument 'rs' must be float64", False),
    ("sphere_box_batch", lambda a: {"Rb": np.zeros((M, 3, 2))}, ValueError,
     "argument 'Rb' must have shape (M, 3, 3), got (6, 3, 2)", False),
    ("sphere_box_batch", lambda a: {"normals": np.zeros((M - 2, 3))}, ValueError,
     "argument 'normals' must have at least 6 rows, got 4", True),
]


@pytest.mark.parametrize("fname, make, exc, fragment, reference", BAD,
                         ids=[f"{b[0]}-{i}" for i, b in enumerate(BAD)])
def test_bad_input_is_refused_before_anything_is_written(fname, make, exc, fragment,
                                                         reference):
    args = _call_args(fname)
    args.update(make(args))
    before = {n: a.copy() for n, a in args.items() if isinstance(a, np.ndarray)}
    with pytest.raises(exc) as info:
        getattr(batch, fname)(**args)
    notes = getattr(info.value, "__notes__", [])
    if fragment.startswith("note:"):
        assert sys.version_info < (3, 11) or fragment[5:] in " ".join(notes)
    else:
        assert fragment in str(info.value) and f"{fname}()" in str(info.value)
    for n, a in before.items():
        assert same_bits(args[n], a), f"{n} was written"
    if reference:
        with pytest.raises(exc):
            getattr(collide, fname)(**args)
        for n, a in before.items():
            assert same_bits(args[n], a), f"the reference wrote {n}"


@pytest.mark.parametrize("call, fragment", [
    (lambda a: batch.box_box_batch(*a.values(), None), "takes 10 positional arguments"),
    (lambda a: batch.box_box_batch(**a, pair=None), "unexpected keyword argument 'pair'"),
    (lambda a: batch.box_box_batch(*list(a.values())[:9]), "missing required argument 'depths'"),
])
def test_binding_errors(call, fragment):
    with pytest.raises(TypeError, match=fragment):
        call(_call_args("box_box_batch"))
