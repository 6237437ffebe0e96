#!/usr/bin/env python3
"""Fuzzes the argument boundary of the native modules (atheris).

Every input is decoded into one call of one of the four functions of
``ravo_physics._collide_native`` (or of the ``TriangleMesh`` constructor and a
fixed mesh's ``capsule_contacts``, or of the three functions of
``ravo_physics._batch_native``, described above ``_one_batch_input``, or of the
exact capsule contact and query, described above ``_one_exact_input``, or of
the sphere and box mesh queries with their options, described above
``_one_shape_input``, or of
the capsule pairs of ``ravo_physics._capsule_native``, single and batch), with a
random mix of positional and keyword arguments (including missing, extra,
repeated and unknown ones) whose values are None, Python numbers, lists,
NumPy arrays of random dtype, shape, byte order, layout, writeability and size
(0-size included), ``array.array``, ``memoryview``, ``bytes``, ``bytearray``,
ctypes arrays and objects with hostile ``__float__``/``__index__``. Array
contents and floats are drawn from NaN, +-inf, +-0.0, subnormals, +-1e308 and
ordinary values.

A finding is a crash, or any of:
  * an exception outside TypeError, ValueError, OverflowError, MemoryError,
    BufferError (and the harness's own exception raised from ``__float__``);
  * a rejected call that changed an array argument;
  * a successful call that changed an input array, returned a malformed
    result, wrote ``capsule_triangles`` outputs outside the rows it may write
    (beyond N, beyond column 2, rows whose hit flag is 0) or a hit flag other
    than 0/1, or gave a different result when repeated;
  * an array argument that could be resized while the call held it.

Usage:
  tools/fuzz_boundary.py                  bounded run, 60 seconds (CI)
  tools/fuzz_boundary.py --time 3600      a longer run
  tools/fuzz_boundary.py --runs 200000    a fixed number of inputs
  tools/fuzz_boundary.py FILE...          replay saved inputs (crash-*)
  tools/fuzz_boundary.py --random --time 60   random inputs without libFuzzer
Further libFuzzer flags go after ``--``. Findings are saved with the prefix
given by --artifacts (default: ./fuzz-).
"""

import argparse
import array
import collections
import os
import ctypes
import math
import sys
import warnings

import numpy as np

import atheris

with atheris.instrument_imports():
    from ravo_physics import _batch_native as batch_native
    from ravo_physics import _frame_native as frame_native
    from ravo_physics import _capsule_native as capsule_native
    from ravo_physics import _collide_native as native
    from ravo_physics import _mesh_native

# The signature table the tests use: tests/helpers.py.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
from helpers import SIGNATURES  # noqa: E402


class HarnessError(Exception):
    """Raised by the harness's own ``__float__``; must come out unchanged."""


ALLOWED = (TypeError, ValueError, OverflowError, MemoryError, BufferError, HarnessError)

SPECIAL = [
    math.nan, -math.nan, math.inf, -math.inf, 0.0, -0.0,
    5e-324, -5e-324, 1e-310, -2.2250738585072014e-308, 2.2250738585072014e-308,
    1e308, -1e308, 1.7976931348623157e308, -1.7976931348623157e308,
    1e300, -1e300, 1e-300, 1e150, 1e-150, 1e-9, 1e-18, 1e280, 1e-280,
    1.0, -1.0, 0.5, 2.0, 3.0,
]

# The mesh type and its query, beside the module's functions.
SIGNATURES = dict(
    SIGNATURES,
    TriangleMesh=[("verts", "verts")],
    capsule_contacts=[("cp0", "vec"), ("cp1", "vec"), ("radius", "float"), ("index", "index"),
                      ("points", "rows"), ("normals", "rows"), ("depths", "depths")],
    # The capsule pairs' single-pair calls (ravo_physics._capsule_native).
    capsule_sphere=[("p0", "vec"), ("p1", "vec"), ("rc", "float"), ("cs", "vec"), ("rs", "float")],
    capsule_capsule=[("a0", "vec"), ("a1", "vec"), ("ra", "float"), ("b0", "vec"), ("b1", "vec"),
                     ("rb", "float")],
    capsule_box=[("p0", "vec"), ("p1", "vec"), ("rc", "float"), ("cb", "vec"), ("Rb", "rot"),
                 ("hb", "vec")],
)
CAPSULE_PAIRS = ("capsule_sphere", "capsule_capsule", "capsule_box")
FUNCS = list(SIGNATURES)
# A mesh around the origin, where most drawn end points fall; some triangles
# are degenerate.
_MESH_VERTS = np.random.default_rng(5).uniform(-3.0, 3.0, (64, 3, 3))
_MESH_VERTS[::9, 2] = _MESH_VERTS[::9, 1]
MESH_FUNCS = {"TriangleMesh": _mesh_native.TriangleMesh,
              "capsule_contacts": _mesh_native.TriangleMesh(_MESH_VERTS).capsule_contacts}
# Spheres and boxes: one triangle at a time, and the fixed mesh's queries.
SIGNATURES.update(
    sphere_triangle=[("center", "vec"), ("radius", "float"), ("tri", "rot")],
    box_triangle=[("center", "vec"), ("rotation", "rot"), ("half", "vec"), ("tri", "rot")],
    sphere_contacts=[("center", "vec"), ("radius", "float"), ("index", "index"),
                     ("points", "rows"), ("normals", "rows"), ("depths", "depths")],
    box_contacts=[("center", "vec"), ("rotation", "rot"), ("half", "vec"), ("index", "index"),
                  ("points", "rows"), ("normals", "rows"), ("depths", "depths")],
)
FUNCS = list(SIGNATURES)
_SHAPE_MESH = _mesh_native.TriangleMesh(_MESH_VERTS)
MESH_FUNCS.update(sphere_triangle=_mesh_native.sphere_triangle,
                  box_triangle=_mesh_native.box_triangle,
                  sphere_contacts=_SHAPE_MESH.sphere_contacts,
                  box_contacts=_SHAPE_MESH.box_contacts)
MESH_QUERIES = ("capsule_contacts", "sphere_contacts", "box_contacts")
OUTCOMES = collections.Counter()  # (function, "returned" or exception name) -> calls
OUTPUTS = ("hit", "points", "normals", "depths")
CONTACT_OUTPUTS = ("index", "points", "normals", "depths")
OUTPUTS_OF = {"capsule_triangles": OUTPUTS, "capsule_contacts": CONTACT_OUTPUTS,
              "sphere_contacts": CONTACT_OUTPUTS, "box_contacts": CONTACT_OUTPUTS}
SIGNATURES_CONTACT = ("box_box", "sphere_sphere", "sphere_box",  # return ContactResult
                      "sphere_triangle", "box_triangle", "capsule_sphere",
                      "capsule_capsule", "capsule_box")
MAX_COUNT = {"box_box": 4, "box_triangle": 4, "capsule_capsule": 2, "capsule_box": 2}
STRANGE_KEYWORDS = ["x", "CA", "ra ", "Ra\x00", "verts2", "self", "", "\u00e9"]
NP_DTYPES = ["<f8", ">f8", "<f4", "<i8", "<f2", "<c16", "u1", "?", "i1", "<u8", "S1",
             "<f16" if np.dtype(np.longdouble).itemsize > 8 else "<f8", "O"]
HIT_DTYPES = ["u1", "?", "i1", "S1", "u2", "<f8"]
ARRAY_CODES = "dfbBqQhHil"


class Gen:
    """Decodes the fuzzer's bytes into Python values."""

    def __init__(self, data):
        self.fdp = atheris.FuzzedDataProvider(data)

    def int(self, lo, hi):
        return self.fdp.ConsumeIntInRange(lo, hi)

    def pick(self, seq):
        return seq[self.fdp.ConsumeIntInRange(0, len(seq) - 1)]

    def bool(self):
        return self.fdp.ConsumeBool()

    def double(self):
        k = self.int(0, 9)
        if k < 4:
            return self.pick(SPECIAL)
        if k < 6:
            return self.fdp.ConsumeFloat()
        return self.fdp.ConsumeFloatInRange(-3.0, 3.0)

    def doubles(self, count):
        return [self.double() for _ in range(min(count, 64))] + [0.5] * max(0, count - 64)


def _shape_for(kind, n):
    return {"vec": (3,), "rot": (3, 3), "verts": (n, 3, 3), "hit": (n,), "rows": (n, 3),
            "depths": (n,), "index": (n,)}[kind]


def _numpy_value(g, kind, n, base_shape=None, base_dtype=None):
    shape = list(_shape_for(kind, n) if base_shape is None else base_shape)
    # Perturb the shape: a dimension one larger or smaller, or zero, or
    # dimensions added or dropped.
    if g.int(0, 3) == 0:
        op = g.int(0, 4)
        if op == 0 and shape:
            i = g.int(0, len(shape) - 1)
            shape[i] = max(0, shape[i] + g.pick([-1, 1, 2, -3]))
        elif op == 1 and shape:
            shape[g.int(0, len(shape) - 1)] = 0
        elif op == 2:
            shape.insert(g.int(0, len(shape)), g.int(0, 3))
        elif op == 3 and shape:
            shape.pop(g.int(0, len(shape) - 1))
        else:
            shape = [g.int(0, 4) for _ in range(g.int(0, 4))]
    if g.int(0, 4) == 0:
        dtype = np.dtype(g.pick(HIT_DTYPES if kind == "hit" else NP_DTYPES))
    else:
        dtype = np.dtype(base_dtype or ("u1" if kind == "hit" else "<i8" if kind == "index"
                                        else "<f8"))
    count = int(np.prod(shape)) if shape else 1
    if dtype.kind == "O":
        a = np.array([g.double() for _ in range(min(count, 16))] + [0.0] * max(0, count - 16),
                     dtype=object).reshape(shape)
    elif dtype.kind == "S":
        a = np.frombuffer(bytes(g.int(0, 255) for _ in range(count)), dtype=dtype)
        a = a.reshape(shape).copy()
    elif dtype.kind in "biu":
        a = np.array([g.int(0, 2) for _ in range(count)], dtype=np.int64).astype(dtype)
        a = a.reshape(shape)
    else:
        with np.errstate(all="ignore"):
            a = np.array(g.doubles(count), dtype=np.float64).astype(dtype).reshape(shape)
    layout = g.int(0, 9)
    if layout == 0 and a.ndim >= 1:
        # A strided view into a larger array.
        big = np.repeat(a, 2, axis=a.ndim - 1)
        a = big[..., ::2]
    elif layout == 1 and a.ndim >= 2:
        a = a.T
    elif layout == 2 and a.ndim >= 2:
        a = np.asfortranarray(a)
    elif layout == 3:
        a.flags.writeable = False
    elif layout == 4 and a.size and a.dtype.kind != "O":
        # Unaligned data: the array starts one byte into a buffer.
        raw = np.zeros(a.nbytes + 1, np.uint8)
        b = raw[1:].view(a.dtype).reshape(a.shape)
        b[...] = a
        a = b
    elif layout == 5:
        a = np.ascontiguousarray(a)[()] if a.ndim == 0 else a[np.newaxis] if g.bool() else a
    wrap = g.int(0, 9)
    if wrap == 0:
        return memoryview(a) if a.dtype.kind != "O" else a
    return a


def _other_value(g, kind, n, args_so_far):
    k = g.int(0, 15)
    if k == 0:
        return None
    if k == 1:
        return g.double()
    if k == 2:
        return g.pick([0, 1, -1, True, False, 2**63, -(2**64), 10**400, 3 + 0j, "1.0", b"x"])
    if k == 3:
        return [g.double() for _ in range(g.int(0, 5))]
    if k == 4:
        return tuple(g.double() for _ in range(g.int(0, 5)))
    if k == 5:
        code = g.pick(ARRAY_CODES)
        length = g.int(0, 12)
        vals = [g.int(0, 3) for _ in range(length)] if code not in "df" else g.doubles(length)
        return array.array(code, vals)
    if k == 6:
        return bytes(g.int(0, 80))
    if k == 7:
        return bytearray(g.fdp.ConsumeBytes(g.int(0, 80)))
    if k == 8:
        ba = bytearray(8 * g.int(1, 12))
        shape = [len(ba) // 8]
        if shape[0] == 9 and g.bool():
            shape = [3, 3]
        return memoryview(ba).cast("d", shape)
    if k == 9:
        count = g.int(0, 10)
        return (ctypes.c_double * count)(*g.doubles(count))
    if k == 10:
        rows = g.int(0, 4)
        return ((ctypes.c_double * 3) * rows)()
    if k == 11:
        return (ctypes.c_ubyte * g.int(0, 8))()
    if k == 12:
        return np.float64(g.double())
    if k == 13:
        return AsFloat(g.double())
    if k == 14:
        return g.pick([FloatRaises(), FloatBad(), IndexHuge(), AsIndex(g.int(-5, 5))])
    return FloatResizer(args_so_far)


class AsFloat:
    def __init__(self, x):
        self.x = x

    def __float__(self):
        return self.x


class AsIndex:
    def __init__(self, i):
        self.i = i

    def __index__(self):
        return self.i


class IndexHuge:
    def __index__(self):
        return 10**400


class FloatRaises:
    def __float__(self):
        raise HarnessError("raised by __float__")


class FloatBad:
    def __float__(self):
        return "not a float"


class FloatResizer:
    """Tries to resize the arrays converted before it; they must be held."""

    violations = []

    def __init__(self, args_so_far):
        self.before = list(args_so_far)

    def __float__(self):
        for obj in self.before:
            if isinstance(obj, (array.array, bytearray)):
                try:
                    obj.extend(obj[:1] * 4096 if len(obj) else b"\0" * 4096
                               if isinstance(obj, bytearray) else array.array(obj.typecode,
                                                                              [0] * 4096))
                except BufferError:
                    continue
                FloatResizer.violations.append(type(obj).__name__)
        return 0.5


def _valid_value(g, kind, n):
    """A value that the boundary accepts, with random contents."""
    if kind == "float":
        k = g.int(0, 7)
        return g.double() if k < 6 else AsFloat(g.double()) if k == 6 else g.int(-3, 3)
    extra = g.pick([0, 0, 0, 1, 2])
    if kind == "vec":
        vals = g.doubles(3 + extra)
        k = g.int(0, 9)
        if k == 0:
            return array.array("d", vals)
        if k == 1:
            return memoryview(array.array("d", vals))
        return np.array(vals)
    if kind == "rot":
        shape = g.pick([(3, 3), (3, 3), (3, 3), (3, 4), (4, 3), (4, 4)])
    elif kind == "verts":
        shape = (n, 3, 3)
    elif kind == "rows":
        shape = (n + extra, g.pick([3, 3, 3, 4]))
    else:
        shape = (n + extra,)
    count = int(np.prod(shape))
    if kind == "index":
        return np.full(shape, 7, g.pick([np.int64, np.int32]))
    if kind == "hit":
        if g.int(0, 2) == 0:
            return np.full(shape, g.bool(), np.bool_)
        return np.full(shape, g.pick([0, 1, 7, 255]), np.uint8)
    return np.array(g.doubles(count)).reshape(shape)


def _value(g, kind, n, args_so_far):
    if kind == "float":
        k = g.int(0, 5)
        if k <= 2:
            return g.double()
        if k == 3:
            return g.pick([0, 1, -7, True, 2**53 + 1, 10**400])
        return _other_value(g, kind, n, args_so_far)
    if kind == "vec" and g.int(0, 11) == 0:
        # An array.array of three doubles, so that a later __float__ can try
        # to resize it.
        return array.array("d", g.doubles(g.pick([3, 3, 4, 2])))
    if g.int(0, 4):
        return _numpy_value(g, kind, n)
    return _other_value(g, kind, n, args_so_far)


def _snapshot(obj):
    if isinstance(obj, np.ndarray):
        return obj.tobytes() if obj.dtype.kind != "O" else None
    if isinstance(obj, (bytearray, array.array, memoryview, ctypes.Array)):
        try:
            return bytes(memoryview(obj).cast("B")) if memoryview(obj).c_contiguous else None
        except (TypeError, ValueError):
            return None
    return None


def _check_result(fname, r):
    if fname == "capsule_triangles":
        assert r is None, r
        return
    if fname == "TriangleMesh":
        assert type(r) is _mesh_native.TriangleMesh and len(r) >= 0, r
        return
    if fname in MESH_QUERIES:
        assert type(r) is int and r >= 0, r
        return
    assert type(r) is tuple and len(r) == 4, r
    count, normal, points, depths = r
    assert type(count) is int and 0 <= count <= MAX_COUNT.get(fname, 1), r
    assert type(normal) is tuple and len(normal) == 3, r
    assert all(type(x) is float for x in normal), r
    assert type(points) is list and len(points) == count, r
    assert type(depths) is list and len(depths) == count, r
    for p in points:
        assert type(p) is tuple and len(p) == 3 and all(type(x) is float for x in p), r
    assert all(type(d) is float for d in depths), r
    if count == 0:
        assert normal == (0.0, 0.0, 0.0), r


def _rows(a, raw):
    """The bytes of a C-contiguous array as one row of bytes per first index."""
    b = np.frombuffer(raw, np.uint8)
    return b.reshape(a.shape[0], -1) if a.shape[0] else b.reshape(0, 0)


def _check_capsule_outputs(values, before):
    verts = values.get("verts")
    outs = {k: values.get(k) for k in OUTPUTS}
    if not all(isinstance(o, np.ndarray) and o.flags.c_contiguous and o.ndim >= 1
               for o in outs.values()):
        return
    if verts is None:
        n = 0
    elif isinstance(verts, np.ndarray) and verts.ndim == 3:
        n = verts.shape[0]
    else:
        return
    new = {k: _rows(o, o.tobytes()) for k, o in outs.items()}
    old = {k: _rows(o, before[k]) for k, o in outs.items()}
    hit = outs["hit"].view(np.uint8).reshape(-1)[:n]
    assert np.isin(hit, (0, 1)).all(), hit
    written = hit == 1
    for k in OUTPUTS:
        assert (new[k][n:] == old[k][n:]).all(), f"{k} written beyond N"
        if k != "hit":
            assert (new[k][:n][~written] == old[k][:n][~written]).all(), \
                f"{k} written where hit is 0"
        if k in ("points", "normals"):
            assert (new[k][:n, 24:] == old[k][:n, 24:]).all(), f"{k} written beyond column 2"


def _check_contact_outputs(values, before, count):
    """Rows past the contacts written (min(count, capacity)) keep their bytes."""
    outs = {k: values.get(k) for k in CONTACT_OUTPUTS}
    if not all(isinstance(o, np.ndarray) for o in outs.values()):
        return
    for k, o in outs.items():
        new, old = _rows(o, o.tobytes()), _rows(o, before[k])
        assert (new[count:] == old[count:]).all(), f"{k} written past the contacts"


def _fingerprint(fname, r, values):
    if fname == "TriangleMesh":
        return len(r), r.nbytes
    if fname not in OUTPUTS_OF:
        return repr(r)
    return (r,) + tuple(_snapshot(values.get(k)) for k in OUTPUTS_OF[fname])


class KeywordStr(str):
    pass


def _keyword(g, name):
    """The parameter name as the interned literal, a string built at run
    time (equal but not the same object), or a str subclass."""
    k = g.int(0, 5)
    if k == 4:
        return "".join(list(name))
    if k == 5:
        return KeywordStr(name)
    return name


def one_input(data):
    g = Gen(data)
    fname = g.pick(FUNCS + BATCH_FUNCS + EXACT_FUNCS + FRAME_FUNCS + STABLE_FUNCS +
                   SHAPE_FUNCS)
    if fname in BATCH_FUNCS:
        _one_batch_input(g, fname)
        return
    if fname in FRAME_FUNCS:
        _one_frame_input(g, fname)
        return
    if fname in EXACT_FUNCS:
        _one_exact_input(g, fname)
        return
    if fname in STABLE_FUNCS:
        _one_stable_input(g, fname)
        return
    if fname in SHAPE_FUNCS:
        _one_shape_input(g, fname)
        return
    sig = SIGNATURES[fname]
    n = g.pick([0, 1, 2, 3, 5])
    # Half the inputs are valid calls with at most one hostile argument, so
    # that the success paths are reached as often as the error paths.
    plan_valid = g.bool()
    bad = g.int(0, len(sig)) if plan_valid else None
    values = {}
    for i, (name, kind) in enumerate(sig):
        if plan_valid and i != bad:
            values[name] = _valid_value(g, kind, n)
        else:
            values[name] = _value(g, kind, n, list(values.values()))
    if fname == "capsule_contacts" and plan_valid and g.int(0, 3):
        # Its end points are exactly (3,) and its outputs exactly 3 wide (of at
        # least len(index) rows): trim the valid arrays to vectors of 3 and
        # outputs of n rows of 3, so that most such calls get through.
        for i, (name, kind) in enumerate(sig):
            v = values[name]
            if i != bad and isinstance(v, np.ndarray) and kind != "float":
                v = v[:3] if kind == "vec" else v[:n, :3] if v.ndim == 2 else v[:n]
                values[name] = np.ascontiguousarray(v)
    names = [name for name, _ in sig]

    mode = g.int(0, 9)
    if plan_valid and mode > 7:
        mode = 0
    if mode <= 3:
        args, kwargs = [values[k] for k in names], {}
    elif mode <= 5:
        order = names[:]
        for i in range(len(order) - 1, 0, -1):
            j = g.int(0, i)
            order[i], order[j] = order[j], order[i]
        args, kwargs = [], {_keyword(g, k): values[k] for k in order}
    elif mode <= 7:
        split = g.int(0, len(names))
        args = [values[k] for k in names[:split]]
        kwargs = {_keyword(g, k): values[k] for k in names[split:]}
    else:
        npos = g.int(0, len(names) + 2)
        args = [values[k] if i < len(names) else 1.0 for i, k in
                enumerate(names + ["extra", "extra2"])][:npos]
        kwargs = {}
        for _ in range(g.int(0, 3)):
            if g.bool():
                key = g.pick(names)
            else:
                key = g.pick(STRANGE_KEYWORDS)
            kwargs[key] = values.get(key, 0.0)

    arrays = {k: v for k, v in values.items() if _snapshot(v) is not None}
    before = {k: _snapshot(v) for k, v in arrays.items()}
    func = MESH_FUNCS.get(fname) or getattr(
        capsule_native if fname in CAPSULE_PAIRS else native, fname)
    FloatResizer.violations.clear()
    try:
        r = func(*args, **kwargs)
    except ALLOWED as exc:
        OUTCOMES[fname, type(exc).__name__] += 1
        assert not FloatResizer.violations, (
            f"{fname}: {FloatResizer.violations} resized while held")
        for k, v in arrays.items():
            assert _snapshot(v) == before[k], f"{fname}: rejected call changed {k}"
        return
    OUTCOMES[fname, "returned"] += 1
    assert not FloatResizer.violations, f"{fname}: {FloatResizer.violations} resized while held"
    _check_result(fname, r)
    for k, v in arrays.items():
        if k not in OUTPUTS_OF.get(fname, ()):
            assert _snapshot(v) == before[k], f"{fname}: input {k} changed"
    if fname in MESH_QUERIES:
        _check_contact_outputs(values, before, r)
    if fname == "capsule_triangles":
        _check_capsule_outputs(values, before)
        h = values.get("hit")
        if isinstance(h, np.ndarray) and h.ndim == 1 and h.view(np.uint8)[:n].any():
            OUTCOMES[fname, "(some hit)"] += 1
    elif fname in MESH_QUERIES and r or fname in SIGNATURES_CONTACT and r[0]:
        OUTCOMES[fname, "(contact)"] += 1
    first = _fingerprint(fname, r, values)
    if any(isinstance(v, FloatResizer) for v in values.values()):
        return  # the first call may have grown an array it was refused to grow
    # Again on the same inputs (outputs restored): the same result, bit for bit.
    for k in OUTPUTS_OF.get(fname, ()):
        v = values.get(k)
        if k in arrays and isinstance(v, np.ndarray):
            v.view(np.uint8).reshape(-1)[:] = np.frombuffer(before[k], np.uint8)
    r2 = func(*args, **kwargs)
    assert _fingerprint(fname, r2, values) == first, f"{fname}: not repeatable"


# ---- batch functions ------------------------------------------------------------
#
# A batch call: side A and side B arrays of random row counts, an optional pair
# list, four outputs and `threads`, each valid or (at most one, in half the
# inputs) hostile: another shape, dtype or layout, an alias of another array,
# an index out of range. A successful call must have written only counts[:K],
# the rows of pairs with contacts and their first `count` slots, each pair
# exactly as the single-pair function on the same rows, and must give the same
# bits again with another `threads`.

# Row shapes of the inputs (after the row count) and of the outputs (after K).
BATCH_SIGNATURES = {
    "box_box_batch": ([("ca", (3,)), ("Ra", (3, 3)), ("ha", (3,))],
                      [("cb", (3,)), ("Rb", (3, 3)), ("hb", (3,))], (4, 3), (4,)),
    "sphere_sphere_batch": ([("ca", (3,)), ("ra", ())], [("cb", (3,)), ("rb", ())], (3,), ()),
    "sphere_box_batch": ([("cs", (3,)), ("rs", ())],
                         [("cb", (3,)), ("Rb", (3, 3)), ("hb", (3,))], (3,), ()),
    # The capsule pairs: up to two points per pair.
    "capsule_sphere_batch": ([("p0", (3,)), ("p1", (3,)), ("rc", ())],
                             [("cs", (3,)), ("rs", ())], (2, 3), (2,)),
    "capsule_capsule_batch": ([("a0", (3,)), ("a1", (3,)), ("ra", ())],
                              [("b0", (3,)), ("b1", (3,)), ("rb", ())], (2, 3), (2,)),
    "capsule_box_batch": ([("p0", (3,)), ("p1", (3,)), ("rc", ())],
                          [("cb", (3,)), ("Rb", (3, 3)), ("hb", (3,))], (2, 3), (2,)),
}
BATCH_FUNCS = list(BATCH_SIGNATURES)
BATCH_OUTPUTS = ("counts", "normals", "points", "depths")
THREADS_VALUES = [1, 2, 3, 8, None, 0, -1, 2**70, 1.5, "2", True]


def _batch_valid(g, shape, dtype="<f8"):
    if dtype == "<f8":
        return np.array(g.doubles(int(np.prod(shape)))).reshape(shape)
    return np.zeros(shape, dtype)


def _one_batch_input(g, fname):
    side_a, side_b, pts_row, dep_row = BATCH_SIGNATURES[fname]
    ma, mb = g.int(0, 4), g.int(0, 4)
    indexed = g.bool() or ma != mb
    k = g.int(0, 6) if indexed else ma
    rows = k + g.pick([0, 0, 1, 2])
    plan = [n for n, _ in side_a + side_b] + list(BATCH_OUTPUTS) + ["pairs", "threads"]
    bad = g.pick(plan) if g.bool() else None
    values = {}
    for (name, row), m in [(x, ma) for x in side_a] + [(x, mb) for x in side_b]:
        shape = (m,) + row
        values[name] = (_numpy_value(g, "vec", 0, shape) if name == bad else
                        _batch_valid(g, shape))
    out_shapes = {"counts": ((rows,), "<i4"), "normals": ((rows, 3), "<f8"),
                  "points": ((rows,) + pts_row, "<f8"), "depths": ((rows,) + dep_row, "<f8")}
    for name, (shape, dtype) in out_shapes.items():
        if name == bad and g.bool():
            # An alias of another array, or a hostile value of any kind.
            others = [v for v in values.values() if isinstance(v, np.ndarray) and v.size]
            values[name] = (g.pick(others) if others and g.bool() else
                            _value(g, "rows", rows, list(values.values())))
        elif name == bad:
            values[name] = _numpy_value(g, "rows", rows, shape, dtype)
        else:
            values[name] = _batch_valid(g, shape, dtype)
            if dtype == "<i4":
                values[name][...] = -3
    pairs = None
    if indexed:
        idx = [[g.int(0, max(ma - 1, 0)), g.int(0, max(mb - 1, 0))] for _ in range(k)]
        if "pairs" == bad and k:
            idx[g.int(0, k - 1)][g.int(0, 1)] = g.pick([-1, ma, mb, 2**31 - 1, -(2**40)])
        wide = max((abs(x) for row in idx for x in row), default=0) >= 2**31
        pairs = np.array(idx, dtype="<i8" if wide else g.pick(["<i8", "<i4"])).reshape(k, 2)
        if "pairs" == bad and g.bool():
            pairs = _numpy_value(g, "rows", k, (k, 2), pairs.dtype)
    threads = g.pick(THREADS_VALUES) if bad == "threads" else g.pick([1, 2, 3, 8, None])
    arrays = {n: v for n, v in values.items() if _snapshot(v) is not None}
    if isinstance(pairs, np.ndarray) and _snapshot(pairs) is not None:
        arrays["pairs"] = pairs
    before = {n: _snapshot(v) for n, v in arrays.items()}
    capsules = fname.startswith("capsule_")
    func = getattr(capsule_native if capsules else batch_native, fname)
    try:
        total = func(*values.values(), pairs=pairs, threads=threads)
    except ALLOWED as exc:
        OUTCOMES[fname, type(exc).__name__] += 1
        for n, v in arrays.items():
            assert _snapshot(v) == before[n], f"{fname}: rejected call changed {n}"
        return
    OUTCOMES[fname, "returned"] += 1
    for n, v in arrays.items():
        if n not in BATCH_OUTPUTS:
            assert _snapshot(v) == before[n], f"{fname}: input {n} changed"
    # Every accepted call has exact shapes: check what it wrote, pair by pair.
    pairs_read = None if pairs is None else np.asarray(pairs)
    k = len(np.asarray(values[side_a[0][0]])) if pairs is None else len(pairs_read)
    # (An accepted output may be a memoryview; one of zero size has no snapshot.)
    outs = {n: np.asarray(values[n]) for n in BATCH_OUTPUTS}
    counts, normals, points, depths = outs.values()
    old = {n: np.frombuffer(before.get(n, b""), a.dtype).reshape(a.shape)
           for n, a in outs.items()}
    assert type(total) is int and total == int(counts[:k].sum()), (total, counts)
    for n, a in outs.items():
        assert a[k:].tobytes() == old[n][k:].tobytes(), f"{fname}: {n} written beyond K"
    single = getattr(capsule_native if capsules else native, fname[: -len("_batch")])
    many = len(pts_row) == 2  # rows of points per pair: (4, 3) or (2, 3)
    na = len(side_a)
    names = [n for n, _ in side_a + side_b]
    for p in range(k):
        same = {n: outs[n][p].tobytes() == old[n][p].tobytes() for n in BATCH_OUTPUTS[1:]}
        if counts[p] == 0:
            assert all(same.values()), f"{fname}: row {p} written without contacts"
            continue
        i, j = (pairs_read[p] if pairs is not None else (p, p))
        # Copies: the batch also reads read-only inputs and memoryviews.
        args = [np.array(np.asarray(values[n])[i if q < na else j]) for q, n in enumerate(names)]
        args = [float(a) if a.ndim == 0 else a for a in args]
        n, normal, pts, deps = single(*args)
        c = int(counts[p])
        assert c == n, (p, c, n)
        want_n = np.array(normal)
        want_p = np.array(pts).reshape((c,) + (3,)) if many else np.array(pts[0])
        want_d = np.array(deps) if many else np.array(deps[0])
        assert normals[p].tobytes() == want_n.tobytes(), (p, normals[p], normal)
        if many:
            assert points[p][:c].tobytes() == want_p.tobytes(), (p, points[p], pts)
            assert depths[p][:c].tobytes() == want_d.tobytes(), (p, depths[p], deps)
            assert points[p][c:].tobytes() == old["points"][p][c:].tobytes(), "slot past count"
            assert depths[p][c:].tobytes() == old["depths"][p][c:].tobytes(), "slot past count"
        else:
            assert points[p].tobytes() == want_p.tobytes(), (p, points[p], pts)
            assert depths[p].tobytes() == want_d.tobytes(), (p, depths[p], deps)
    if any(counts[:k]):
        OUTCOMES[fname, "(contact)"] += 1
    # Again with other native threads, outputs restored: the same bits.
    first = [a.tobytes() for a in outs.values()]
    for n, a in outs.items():
        a.view(np.uint8).reshape(-1)[:] = np.frombuffer(before.get(n, b""), np.uint8)
    assert func(*values.values(), pairs=pairs, threads=g.pick([1, 4, 64])) == total
    assert [a.tobytes() for a in outs.values()] == first, f"{fname}: threads changed bits"


# ---- exact capsule contact and query ---------------------------------------------
#
# capsule_triangle_exact with drawn end points, radius and triangle (valid
# float64 arrays, or at most one hostile argument): an accepted call must give
# the twin's bits (collide.capsule_triangle_exact) and leave its inputs alone.
# The fixed mesh's capsule_contacts_exact and its batch with drawn outputs of
# any capacity and drawn options: an accepted call writes only the first
# min(count, C) rows, its count is at most max_contacts, and it gives the same
# bits when repeated (the batch with other threads).

from ravo_physics import collide as _collide  # noqa: E402

_EXACT_MESH = _mesh_native.TriangleMesh(_MESH_VERTS)
EXACT_FUNCS = ["capsule_triangle_exact", "capsule_contacts_exact",
               "capsule_contacts_exact_batch"]
MAX_CONTACTS_VALUES = [1, 2, 4, 7, None, 0, -1, 2**70, 1.5, "4", True]
EDGES_VALUES = [True, False, 1, None]


def _one_exact_input(g, fname):
    bad = g.pick(["", "", "p0", "p1", "radius", "tri", "out", "options"])
    p0 = np.array(g.doubles(3))
    p1 = np.array(g.doubles(3)) if g.bool() else p0 + np.array(g.doubles(3))
    radius = g.double() if g.bool() else abs(g.double())
    if bad == "p0":
        p0 = _value(g, "vec", 3, [])
    if bad == "p1":
        p1 = _value(g, "vec", 3, [p0])
    if bad == "radius":
        radius = _value(g, "float", 0, [])
    if fname == "capsule_triangle_exact":
        tri = np.array(g.doubles(9)).reshape(3, 3)
        if bad == "tri":
            tri = _value(g, "verts", 1, [p0, p1])
        arrays = {n: v for n, v in (("p0", p0), ("p1", p1), ("tri", tri))
                  if _snapshot(v) is not None}
        before = {n: _snapshot(v) for n, v in arrays.items()}
        try:
            r = _mesh_native.capsule_triangle_exact(p0, p1, radius, tri)
        except ALLOWED as exc:
            OUTCOMES[fname, type(exc).__name__] += 1
            return
        finally:
            for n, v in arrays.items():
                assert _snapshot(v) == before[n], f"{fname}: {n} changed"
        OUTCOMES[fname, "returned"] += 1
        want = _collide.capsule_triangle_exact(np.asarray(p0, np.float64),
                                               np.asarray(p1, np.float64), radius,
                                               np.asarray(tri, np.float64))
        assert _bits(r) == _bits(want), (p0, p1, radius, tri, r, want)
        return
    c = g.int(0, 6)
    m = g.int(0, 3)
    kw = {}
    if bad == "options" or g.bool():
        kw["max_contacts"] = g.pick(MAX_CONTACTS_VALUES if bad == "options" else [1, 2, 4, None])
    if bad == "options" or g.bool():
        kw["internal_edges"] = g.pick(EDGES_VALUES if bad == "options" else [True, False])
    if fname == "capsule_contacts_exact":
        outs = [np.full(c, -3, g.pick(["<i8", "<i4"])), np.full((c + g.int(0, 1), 3), -2.5),
                np.full((c, 3), -2.5), np.full(c + g.int(0, 1), -2.5)]
        ins = [p0, p1]
        call = lambda: _EXACT_MESH.capsule_contacts_exact(p0, p1, radius, *outs, **kw)  # noqa: E731
    else:
        P0 = np.array(g.doubles(3 * m)).reshape(m, 3) if bad != "p0" else _value(g, "rows", m, [])
        P1 = np.array(g.doubles(3 * m)).reshape(m, 3)
        R = np.abs(np.array(g.doubles(m)))
        rows = m + g.int(0, 1)
        outs = [np.full(rows, -3, "<i4"), np.full((rows, c), -3, g.pick(["<i8", "<i4"])),
                np.full((rows, c, 3), -2.5), np.full((rows, c, 3), -2.5),
                np.full((rows, c), -2.5)]
        ins = [P0, P1, R]
        kw["threads"] = g.pick([1, 2, 3, None])
        call = lambda: _EXACT_MESH.capsule_contacts_exact_batch(P0, P1, R, *outs, **kw)  # noqa: E731
    if bad == "out" and outs:
        k = g.int(0, len(outs) - 1)
        outs[k] = _value(g, "rows", c, ins)
    arrays = [a for a in ins + outs if _snapshot(a) is not None]
    before = [_snapshot(a) for a in arrays]
    total = _counted_call(fname, call, ins, arrays, before)
    if total is None:
        return
    limit = kw.get("max_contacts", 4)
    if fname == "capsule_contacts_exact":
        if limit is not None:
            assert total <= limit, (total, limit)
        w = min(total, c)
        if bad != "out":  # the sentinels are in place
            assert (np.asarray(outs[0])[w:] == -3).all(), "index written past the count"
            assert (np.asarray(outs[3])[w:] == -2.5).all(), "depths written past the count"
    # Again from the same outputs (the batch with other threads): the same bits.
    first = [np.array(o, copy=True) for o in outs]
    for o in outs:
        snap = next((b for a, b in zip(arrays, before) if a is o), None)
        if snap is not None:
            np.asarray(o).view(np.uint8).reshape(-1)[:] = np.frombuffer(snap, np.uint8)
    if "threads" in kw:
        kw["threads"] = g.pick([1, 4])
    assert call() == total
    assert all(np.asarray(o).tobytes() == f.tobytes() for o, f in zip(outs, first)), fname


def _counted_call(fname, call, ins, arrays, before):
    """Calls a query that returns a count: None when it refused (which must
    have changed none of the arrays), else the count, having checked that it
    is a non-negative int and that no input array changed."""
    try:
        total = call()
    except ALLOWED as exc:
        OUTCOMES[fname, type(exc).__name__] += 1
        assert [_snapshot(a) for a in arrays] == before, f"{fname}: rejected call wrote"
        return None
    OUTCOMES[fname, "returned"] += 1
    assert type(total) is int and total >= 0, total
    for a, b in zip(arrays, before):
        if any(a is x for x in ins):
            assert _snapshot(a) == b, f"{fname}: input changed"
    return total


def _bits(x):
    if isinstance(x, float):
        return "nan" if x != x else x.hex()
    if isinstance(x, (tuple, list)):
        return type(x)(_bits(e) for e in x)
    return x
# ---- sphere and box queries with their options ------------------------------------
#
# The fixed grid's sphere_contacts, box_contacts and their batch forms with
# drawn options (reduce, max_contacts, face_normals, internal_edges, threads):
# valid values, None (the default) or, in some inputs, hostile ones; every
# other argument valid or (at most one) hostile. A refused call must change
# nothing. An accepted single query writes only its first min(count, C)
# rows; reduced, its rows are some of the unreduced query's rows with the same
# rule, in the same order, at most max_contacts of them. An accepted batch
# must have written each body's row exactly as the single query with the same
# options on that body, nothing past M or past a body's count, and gives the
# same bits again with other threads.

def _shape_grid():
    """A bumpy 6 x 6 grid about the origin, its vertices shared, so that the
    build flags some edges internal."""
    xs = np.linspace(-3.0, 3.0, 7)
    X, Y = np.meshgrid(xs, xs, indexing="ij")
    Z = 0.4 * np.sin(X) * np.cos(Y)
    vertices = np.stack([X, Y, Z], -1).reshape(-1, 3)
    i = np.arange(49).reshape(7, 7)
    a, b, c, d = i[:-1, :-1].ravel(), i[1:, :-1].ravel(), i[1:, 1:].ravel(), i[:-1, 1:].ravel()
    faces = np.concatenate([np.stack([a, b, c], 1), np.stack([a, c, d], 1)])
    return _mesh_native.TriangleMesh.from_indexed(vertices, faces)


_GRID_MESH = _shape_grid()
SHAPE_FUNCS = ["sphere_contacts", "box_contacts", "sphere_contacts_batch", "box_contacts_batch"]
SHAPE_OPTIONS = {"reduce": [True, False, None], "max_contacts": [1, 2, 3, 4, 9, None],
                 "face_normals": [True, False, None], "internal_edges": [True, False, None]}
HOSTILE_OPTIONS = {"reduce": [1, 0, "yes", 1.5], "max_contacts": [0, -1, 2**70, 1.5, "4", True],
                   "face_normals": [1, "no", 0.0], "internal_edges": [1, "no", 0.0]}
ROOM = 512  # rows of the unreduced query: more than the grid's triangles give


def _shape_args(g, box, m, bad):
    """The body arguments: one body (m is None) or m rows of them."""
    def vec(name, shape, positive=False):
        if bad == name:
            return _value(g, "vec" if m is None else "rows", 3 if m is None else m, [])
        x = np.array(g.doubles(int(np.prod(shape)))).reshape(shape)
        return np.abs(x) if positive else x

    rows = () if m is None else (m,)
    center = vec("center", rows + (3,))
    if bad != "center" and g.int(0, 2):
        # Mostly on the grid's surface, a little above or below, so that most
        # calls have contacts to reduce.
        with np.errstate(all="ignore"):
            center[..., 2] = (0.4 * np.sin(center[..., 0]) * np.cos(center[..., 1]) +
                              g.fdp.ConsumeFloatInRange(-0.5, 0.5))
    if not box:
        return [center, vec("radius", rows, True) if m is not None else
                (_value(g, "float", 0, []) if bad == "radius" else abs(g.double()))]
    rot = vec("rotation", rows + (3, 3))
    if bad != "rotation" and g.int(0, 2):
        # Mostly a rotation, so that the box stands on the grid as a body would.
        q = np.array([g.fdp.ConsumeFloatInRange(-1.0, 1.0) for _ in range(4)]) + [1e-3, 0, 0, 0]
        w, x, y, z = q / np.linalg.norm(q)
        one = np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                        [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                        [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])
        rot = np.ascontiguousarray(np.broadcast_to(one, rows + (3, 3)))
    return [center, rot, vec("half", rows + (3,), True)]


def _shape_outputs(g, m, c):
    """Outputs of capacity c with sentinels: for m bodies (m not None), rows
    of at least m."""
    dtype = g.pick(["<i8", "<i4"])
    if m is None:
        return [np.full(c, -3, dtype), np.full((c, 3), -2.5), np.full((c, 3), -2.5),
                np.full(c, -2.5)]
    rows = m + g.int(0, 1)
    return [np.full(rows, -3, "<i4"), np.full((rows, c), -3, dtype),
            np.full((rows, c, 3), -2.5), np.full((rows, c, 3), -2.5), np.full((rows, c), -2.5)]


def _one_shape_input(g, fname):
    box = fname.startswith("box")
    batch = fname.endswith("_batch")
    m = g.int(0, 3) if batch else None
    names = ["center", "rotation", "half"] if box else ["center", "radius"]
    bad = g.pick(["", "", "", "out", "options"] + names)
    body = _shape_args(g, box, m, bad)
    c = g.int(0, 6)
    outs = _shape_outputs(g, m, c)
    if bad == "out":
        k = g.int(0, len(outs) - 1)
        outs[k] = _value(g, "rows", c, body)
    kw = {}
    for name, values in SHAPE_OPTIONS.items():
        if bad == "options" and g.int(0, 2) == 0:
            kw[name] = g.pick(HOSTILE_OPTIONS[name])
        elif g.bool():
            kw[name] = g.pick(values)
    if batch and g.bool():
        kw["threads"] = g.pick(THREADS_VALUES if bad == "options" else [1, 2, 3, None])
    func = getattr(_GRID_MESH, fname)
    arrays = [a for a in body + outs if _snapshot(a) is not None]
    before = [_snapshot(a) for a in arrays]
    total = _counted_call(fname, lambda: func(*body, *outs, **kw), body, arrays, before)
    if total is None:
        return
    if total:
        OUTCOMES[fname, "(contact)"] += 1
    if bad not in ("", "options"):
        return  # a drawn argument: its sentinels or its rows are not known
    options = {k: v for k, v in kw.items() if k != "threads"}
    single = getattr(_GRID_MESH, fname[:-len("_batch")] if batch else fname)
    if not batch:
        _check_shape_single(fname, single, body, outs, total, options)
        return
    counts, index, points, normals, depths = outs
    written = 0
    for i in range(m):
        one = [np.array(np.asarray(a)[i]) for a in body]
        if not box:
            one[1] = float(one[1])
        want = _shape_outputs_like(index, c)
        n = single(*one, *want, **options)
        assert counts[i] == min(n, 2**31 - 1), (fname, i, counts[i], n)
        w = min(n, c)
        written += w
        for got, exp in zip((index, points, normals, depths), want):
            assert got[i, :w].tobytes() == exp[:w].tobytes(), (fname, i)
            assert (got[i, w:] == (-3 if got is index else -2.5)).all(), (fname, i, "past")
    assert total == written, (fname, total, written)
    for o in outs:
        assert (o[m:] == (-3 if o.dtype.kind == "i" else -2.5)).all(), (fname, "rows past M")
    first = [o.tobytes() for o in outs]
    for o, b in zip(outs, before[len(arrays) - len(outs):]):
        o.view(np.uint8).reshape(-1)[:] = np.frombuffer(b, np.uint8)
    assert func(*body, *outs, **dict(kw, threads=g.pick([1, 4, 64]))) == total
    assert [o.tobytes() for o in outs] == first, f"{fname}: threads changed bits"


def _shape_outputs_like(index, c):
    return [np.full(c, -3, index.dtype), np.full((c, 3), -2.5), np.full((c, 3), -2.5),
            np.full(c, -2.5)]


def _check_shape_single(fname, func, body, outs, total, options):
    index, points, normals, depths = outs
    c = len(index)
    w = min(total, c)
    assert (index[w:] == -3).all() and (depths[w:] == -2.5).all(), f"{fname}: written past"
    assert (points[w:] == -2.5).all() and (normals[w:] == -2.5).all(), f"{fname}: written past"
    # Repeated: the same bits.
    again = _shape_outputs_like(index, c)
    assert func(*body, *again, **options) == total
    assert all(a.tobytes() == o.tobytes() for a, o in zip(again, outs)), f"{fname}: repeat"
    if not options.get("reduce"):
        return
    # Reduced: a subsequence of the unreduced rows under the same rule.
    plain = _shape_outputs_like(index, ROOM)
    n = func(*body, *plain, **dict(options, reduce=False))
    assert n <= ROOM, n
    keep = options.get("max_contacts") or 4
    assert total <= min(n, keep), (fname, total, n, keep)
    if n <= keep:
        assert total == n, (fname, total, n)
    rows = [tuple(a[j].tobytes() for a in plain) for j in range(n)]
    at = 0
    for k in range(w):
        row = tuple(a[k].tobytes() for a in outs)
        while at < n and rows[at] != row:
            at += 1
        assert at < n, f"{fname}: reduced row {k} is not an unreduced row in order"
        at += 1


# ---- the stable box-box manifold -----------------------------------------------------
#
# box_box_stable_batch with its optional features and info outputs and a
# margin, each argument valid or (at most one) hostile; and box_box_stable on
# one pair with a hostile margin or vector. An accepted batch must have
# written each pair exactly as the single-pair call on the same rows, and
# nothing past K or past a pair's count; a refused call must change nothing.

from ravo_physics import _manifold_native as manifold_native  # noqa: E402

STABLE_FUNCS = ["box_box_stable_batch", "box_box_stable"]
STABLE_OUTPUTS = ("counts", "normals", "points", "depths", "features", "info")
MARGIN_VALUES = [0.0, 0.01, 0.5, -0.1, math.nan, math.inf, "0.1", None, 2**1000, True]


def _one_stable_input(g, fname):
    if fname == "box_box_stable":
        vals = [_valid_value(g, "vec", 3), _valid_value(g, "rot", 3), _valid_value(g, "vec", 3),
                _valid_value(g, "vec", 3), _valid_value(g, "rot", 3), _valid_value(g, "vec", 3)]
        if g.bool():
            vals[g.int(0, 5)] = _value(g, g.pick(["vec", "rot", "float"]), g.int(0, 4), vals)
        margin = g.pick(MARGIN_VALUES)
        try:
            r = manifold_native.box_box_stable(*vals, margin=margin)
        except ALLOWED as exc:
            OUTCOMES[fname, type(exc).__name__] += 1
            return
        OUTCOMES[fname, "returned"] += 1
        n, normal, pts, deps, feats, info = r
        assert 0 <= n <= 4 and len(pts) == len(deps) == len(feats) == n, r
        assert (info == -1) == (n == 0), r
        return
    ma, mb = g.int(0, 4), g.int(0, 4)
    indexed = g.bool() or ma != mb
    k = g.int(0, 6) if indexed else ma
    rows = k + g.pick([0, 0, 1, 2])
    names_in = ["ca", "Ra", "ha", "cb", "Rb", "hb"]
    plan = names_in + list(STABLE_OUTPUTS) + ["pairs", "threads", "margin"]
    bad = g.pick(plan) if g.bool() else None
    values = {}
    for name, m in zip(names_in, [ma, ma, ma, mb, mb, mb]):
        shape = (m, 3, 3) if name.startswith("R") else (m, 3)
        values[name] = (_numpy_value(g, "vec", 0, shape) if name == bad else
                        _batch_valid(g, shape))
    out_shapes = {"counts": ((rows,), "<i4"), "normals": ((rows, 3), "<f8"),
                  "points": ((rows, 4, 3), "<f8"), "depths": ((rows, 4), "<f8"),
                  "features": ((rows, 4), "<i4"), "info": ((rows,), "<i4")}
    for name, (shape, dtype) in out_shapes.items():
        if name == bad and g.bool():
            others = [v for v in values.values() if isinstance(v, np.ndarray) and v.size]
            values[name] = (g.pick(others) if others and g.bool() else
                            _value(g, "rows", rows, list(values.values())))
        elif name == bad:
            values[name] = _numpy_value(g, "rows", rows, shape, dtype)
        else:
            values[name] = _batch_valid(g, shape, dtype)
            if dtype == "<i4":
                values[name][...] = -3
    with_ids = g.bool() or bad in ("features", "info")
    pairs = None
    if indexed:
        idx = [[g.int(0, max(ma - 1, 0)), g.int(0, max(mb - 1, 0))] for _ in range(k)]
        if "pairs" == bad and k:
            idx[g.int(0, k - 1)][g.int(0, 1)] = g.pick([-1, ma, mb, 2**31 - 1])
        pairs = np.array(idx, dtype=g.pick(["<i8", "<i4"])).reshape(k, 2)
    threads = g.pick(THREADS_VALUES) if bad == "threads" else g.pick([1, 2, 3, None])
    margin = g.pick(MARGIN_VALUES) if bad == "margin" else g.pick([0.0, 0.01, 0.3])
    arrays = {n: v for n, v in values.items() if _snapshot(v) is not None}
    if isinstance(pairs, np.ndarray) and _snapshot(pairs) is not None:
        arrays["pairs"] = pairs
    before = {n: _snapshot(v) for n, v in arrays.items()}
    positional = [values[n] for n in names_in + ["counts", "normals", "points", "depths"]]
    kw = dict(pairs=pairs, threads=threads, margin=margin)
    if with_ids:
        kw.update(features=values["features"], info=values["info"])
    func = manifold_native.box_box_stable_batch
    try:
        total = func(*positional, **kw)
    except ALLOWED as exc:
        OUTCOMES[fname, type(exc).__name__] += 1
        for n, v in arrays.items():
            assert _snapshot(v) == before[n], f"{fname}: rejected call changed {n}"
        return
    OUTCOMES[fname, "returned"] += 1
    for n, v in arrays.items():
        if n not in STABLE_OUTPUTS:
            assert _snapshot(v) == before[n], f"{fname}: input {n} changed"
    k = ma if pairs is None else len(pairs)
    # features and info are optional, each on its own: None asks for neither.
    outs = {n: np.asarray(values[n]) for n in STABLE_OUTPUTS
            if not (n in ("features", "info") and values[n] is None)}
    old = {n: np.frombuffer(before.get(n, b""), a.dtype).reshape(a.shape)
           for n, a in outs.items()}
    counts = outs["counts"]
    assert type(total) is int and total == int(counts[:k].sum()), (total, counts)
    for n, a in outs.items():
        assert a[k:].tobytes() == old[n][k:].tobytes(), f"{fname}: {n} written beyond K"
    for p in range(k):
        i, j = (pairs[p] if pairs is not None else (p, p))
        args = [np.array(np.asarray(values[n])[i if q < 3 else j])
                for q, n in enumerate(names_in)]
        n, normal, pts, deps, feats, info = manifold_native.box_box_stable(
            *args, margin=float(margin))
        c = int(counts[p])
        assert c == n, (p, c, n)
        if c == 0:
            continue
        assert outs["normals"][p].tobytes() == np.array(normal).tobytes()
        assert outs["points"][p][:c].tobytes() == np.array(pts).reshape(c, 3).tobytes()
        assert outs["depths"][p][:c].tobytes() == np.array(deps).tobytes()
        if with_ids and "features" in outs:
            assert outs["features"][p][:c].tolist() == feats
        if with_ids and "info" in outs:
            assert outs["info"][p] == info


# ---- frame functions ------------------------------------------------------------
#
# Bounds, broad phase, packed narrow phase and the frame call on a few bodies
# whose poses are any doubles (NaN, infinities, huge and tiny included), with
# a random capacity and at most one hostile argument. An accepted broad phase
# must give exactly the pairs of a brute-force overlap test, in order; an
# accepted frame exactly what bounds, that test and box_box_packed give; a
# refused call must change nothing; bits never depend on threads.

FRAME_FUNCS = ["aabb_boxes", "broad_pairs", "frame_boxes", "box_box_packed"]


def _brute_pairs(lo, hi):
    n = len(lo)
    return [(i, j) for i in range(n) for j in range(i + 1, n)
            if all(lo[i][a] <= hi[j][a] and lo[j][a] <= hi[i][a] for a in range(3))]


def _one_frame_input(g, fname):
    n = g.int(0, 6)
    cap = g.int(0, 16)
    plan = ["c", "R", "h", "out", "threads", "margin"]
    bad = g.pick(plan) if g.bool() else None
    c = _batch_valid(g, (n, 3))
    R = _batch_valid(g, (n, 3, 3))
    h = _batch_valid(g, (n, 3))
    if g.bool():  # mostly sane scenes, so that contacts happen
        c = np.array([[g.int(0, 2) * 0.7, g.int(0, 2) * 0.7, 0.1 * g.int(0, 3)]
                      for _ in range(n)]).reshape(n, 3)
        R = np.tile(np.eye(3), (n, 1, 1))
        h = np.full((n, 3), 0.4)
    values = {"c": c, "R": R, "h": h}
    for name in ("c", "R", "h"):
        if name == bad:
            values[name] = _numpy_value(g, "vec", 0, values[name].shape)
    threads = g.pick(THREADS_VALUES) if bad == "threads" else g.pick([1, 2, 3, 8, None])
    margin = g.pick([0.0, 0.01, -1.0, float("nan"), float("inf"), "x"]) if bad == "margin" \
        else g.pick([0.0, 0.01])
    outs = [np.full((cap, 2), -3, np.int32), np.full(cap, -3, np.int32), np.zeros((cap, 3)),
            np.zeros((cap, 4, 3)), np.zeros((cap, 4))]
    if bad == "out":
        k = g.int(0, 4)
        others = [v for v in values.values() if isinstance(v, np.ndarray) and v.size]
        outs[k] = (g.pick(others) if others and g.bool() else
                   _numpy_value(g, "rows", cap, outs[k].shape, outs[k].dtype))
    lo, hi = np.full((n, 3), -3.0), np.full((n, 3), -3.0)
    if fname == "aabb_boxes":
        call = lambda t: frame_native.aabb_boxes(*values.values(), lo, hi, margin=margin,  # noqa
                                                 threads=t)
        watched = {"lo": lo, "hi": hi}
    elif fname == "broad_pairs":
        lo = np.minimum(values["c"], values["h"]) if bad is None or bad == "threads" else values["c"]
        hi = np.maximum(values["c"], values["h"]) if bad is None or bad == "threads" else values["h"]
        call = lambda t: frame_native.broad_pairs(lo, hi, outs[0], threads=t)  # noqa: E731
        watched = {"out_pairs": outs[0]}
    elif fname == "frame_boxes":
        call = lambda t: frame_native.frame_boxes(*values.values(), *outs, margin=margin,  # noqa
                                                  threads=t)
        watched = dict(zip(("out_pairs", "counts", "normals", "points", "depths"), outs))
    else:
        k = g.int(0, 8)
        pairs = np.array([[g.int(0, max(n - 1, 0)), g.int(0, max(n - 1, 0))] for _ in range(k)],
                         np.int32).reshape(k, 2)
        if n == 0:
            pairs = pairs[:0]
        call = lambda t: frame_native.box_box_packed(*values.values(), *values.values(),  # noqa
                                                     *outs, pairs=pairs, threads=t)
        watched = dict(zip(("out_pairs", "counts", "normals", "points", "depths"), outs))
    arrays = {k2: v for k2, v in values.items() if _snapshot(v) is not None}
    before = {k2: _snapshot(v) for k2, v in arrays.items()}
    out_before = {k2: _snapshot(v) or b"" for k2, v in watched.items()}
    try:
        total = call(threads)
    except ALLOWED as exc:
        OUTCOMES[fname, type(exc).__name__] += 1
        for k2, v in arrays.items():
            assert _snapshot(v) == before[k2], f"{fname}: rejected call changed {k2}"
        if fname != "aabb_boxes":
            for k2, v in watched.items():
                assert (_snapshot(v) or b"") == out_before[k2], f"{fname}: rejected call wrote {k2}"
        return
    OUTCOMES[fname, "returned"] += 1
    for k2, v in arrays.items():
        assert _snapshot(v) == before[k2], f"{fname}: input {k2} changed"
    first = [np.asarray(v).tobytes() for v in watched.values()]
    if fname == "broad_pairs":
        want = _brute_pairs(np.asarray(lo).tolist(), np.asarray(hi).tolist())
        assert total == len(want), (total, want)
        got = np.asarray(watched["out_pairs"])
        m = min(total, len(got))
        assert [tuple(p) for p in got[:m].tolist()] == want[:m]
        old = np.frombuffer(out_before["out_pairs"], got.dtype).reshape(got.shape)
        assert got[m:].tobytes() == old[m:].tobytes(), "broad_pairs wrote past the total"
    elif fname == "frame_boxes":
        blo, bhi = np.empty((n, 3)), np.empty((n, 3))
        frame_native.aabb_boxes(*values.values(), blo, bhi, margin=margin)
        assert np.all(np.isfinite(blo)) and np.all(np.isfinite(bhi)), "non-finite accepted"
        want = np.array(_brute_pairs(blo.tolist(), bhi.tolist()), np.int32).reshape(-1, 2)
        # The outputs as they were before the call (an accepted hostile one too).
        ref = [np.frombuffer(out_before[k2], np.asarray(v).dtype).reshape(np.asarray(v).shape)
               .copy() for k2, v in watched.items()]
        assert frame_native.box_box_packed(*values.values(), *values.values(), *ref,
                                           pairs=want) == total
        assert [a.tobytes() for a in ref] == first, "frame differs from its steps"
    if total:
        OUTCOMES[fname, "(pairs)"] += 1
    # Again with other threads, outputs restored: the same bits.
    for k2, v in watched.items():
        np.asarray(v).view(np.uint8).reshape(-1)[:] = np.frombuffer(out_before[k2], np.uint8)
    assert call(g.pick([1, 4, 64])) == total
    assert [np.asarray(v).tobytes() for v in watched.values()] == first, \
        f"{fname}: threads changed bits"


# Coverage of the harness's own branches guides the fuzzer towards new kinds
# of argument mixes (the extension itself is built without instrumentation).
# (instrument_func patches the function's code in place.) The checks stay
# uninstrumented: atheris's comparison tracing keeps memory for every NumPy
# array comparison in an instrumented function, which grew the process by
# about 1 kB per input.
for _f in (Gen.double, _valid_value, _numpy_value, _other_value, _value, one_input,
           _one_batch_input, _one_frame_input, _one_stable_input, _one_shape_input):
    atheris.instrument_func(_f)


def _random_run(opts):
    import random
    import time

    seed = opts.seed if opts.seed is not None else int.from_bytes(os.urandom(4), "little")
    rng = random.Random(seed)
    limit = opts.runs if opts.runs is not None else float("inf")
    deadline = time.monotonic() + (opts.time if opts.time is not None else
                                   (60 if opts.runs is None else float("inf")))
    runs = 0
    print(f"fuzz_boundary: random inputs, seed {seed}", flush=True)
    while runs < limit and time.monotonic() < deadline:
        data = rng.randbytes(rng.randint(1, 400))
        runs += 1
        try:
            one_input(data)
        except BaseException:
            path = f"{opts.artifacts}crash-random-{seed}-{runs}"
            with open(path, "wb") as fh:
                fh.write(data)
            print(f"fuzz_boundary: finding after {runs} inputs, saved to {path}", flush=True)
            raise
    for (fname, outcome), count in sorted(OUTCOMES.items()):
        print(f"  {fname:18} {outcome:14} {count}")
    calls = sum(v for (_, outcome), v in OUTCOMES.items() if not outcome.startswith("("))
    print(f"fuzz_boundary: {runs} inputs, {calls} calls, no finding")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--time", type=int, default=None, help="seconds to run (default 60)")
    parser.add_argument("--runs", type=int, default=None, help="number of inputs to run")
    parser.add_argument("--artifacts", default="./fuzz-", help="prefix for saved findings")
    parser.add_argument("--random", action="store_true",
                        help="random inputs without libFuzzer (for a build whose sanitizer "
                             "runtime takes over libFuzzer's coverage hooks); prints the "
                             "outcomes per function")
    parser.add_argument("--seed", type=int, default=None, help="seed of --random")
    parser.add_argument("inputs", nargs="*", help="saved inputs to replay, or a corpus dir")
    opts, extra = parser.parse_known_args()
    warnings.simplefilter("ignore")
    if opts.random:
        _random_run(opts)
        return
    libfuzzer = [sys.argv[0], f"-artifact_prefix={opts.artifacts}", "-print_final_stats=1"]
    if opts.runs is not None:
        libfuzzer.append(f"-runs={opts.runs}")
    if opts.time is not None or (opts.runs is None and not opts.inputs):
        libfuzzer.append(f"-max_total_time={opts.time or 60}")
    libfuzzer += [a for a in extra if a != "--"] + opts.inputs
    atheris.Setup(libfuzzer, one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
