"""Fixed cases of the hostile inputs that tools/fuzz_boundary.py generates.

Each case here is one class of input that the fuzzer draws at random, pinned
down so that it runs on every test run: values that run Python code in the
middle of argument conversion, exporters other than NumPy, and non-finite or
extreme doubles through every function. A finding of the fuzzer is added
here as its own case.
"""

import array
import ctypes
import math

import numpy as np
import pytest

from ravo_physics import _collide_native as m

from helpers import EYE, HALF, capsule_outputs, names, v


class HarnessError(Exception):
    pass




def sentinel_outputs(n, fill=-3.0):
    """capsule_triangles outputs holding values no call writes (flags 5)."""
    return capsule_outputs(n, fill=fill, hit_fill=5)


class Resizer:
    """A float whose conversion tries to grow the arrays converted before it."""

    def __init__(self, *arrays):
        self.arrays = arrays
        self.grown = []

    def __float__(self):
        for a in self.arrays:
            try:
                a.extend(array.array(a.typecode, [0.0] * 10000))
            except BufferError:
                continue
            self.grown.append(a)
        return 0.5


def test_arrays_stay_held_while_later_floats_run_python_code():
    ca = array.array("d", [0.0, 0.0, 0.0])
    cb = array.array("d", [0.9, 0.0, 0.0])
    rb = Resizer(ca, cb)
    count, _, _, _ = m.sphere_sphere(ca, Resizer(ca), cb, rb)
    assert rb.grown == [] and len(ca) == 3 and len(cb) == 3
    assert count == 1

    cs = array.array("d", [0.2, 0.0, 0.0])
    rs = Resizer(cs)
    assert m.sphere_box(cs, rs, v(0, 0, 0), EYE, HALF)[0] == 1
    assert rs.grown == []

    cp0 = array.array("d", [0.0, 0.0, 0.25])
    cp1 = array.array("d", [0.0, 0.0, 2.0])
    radius = Resizer(cp0, cp1)
    tri = np.array([[[-5.0, -5.0, 0.0], [5.0, -5.0, 0.0], [0.0, 5.0, 0.0]]])
    out = sentinel_outputs(1)
    m.capsule_triangles(cp0, cp1, radius, tri, *out)
    assert radius.grown == []
    assert out[0][0] == 1 and out[3][0] == 0.25


def test_reentrant_call_from_float_conversion():
    class Reenter:
        def __float__(self):
            inner = m.box_box(v(0, 0, 0), EYE, HALF, v(0.9, 0, 0), EYE, HALF)
            assert inner[0] == 4
            return 1.0

    assert m.sphere_sphere(v(0, 0, 0), Reenter(), v(1.5, 0, 0), Reenter())[0] == 1


@pytest.mark.parametrize("position", [2, 7])
def test_exception_from_float_conversion_propagates_and_writes_nothing(position):
    class Boom:
        def __float__(self):
            raise HarnessError

    tri = np.zeros((2, 3, 3))
    tri[:, 1, 0] = tri[:, 2, 1] = 1.0
    args = [v(0, 0, 0.1), v(0, 0, 1.0), 0.5, tri] + sentinel_outputs(2)
    before = [a.tobytes() for a in args[4:]]
    if position == 2:
        args[2] = Boom()
        with pytest.raises(HarnessError):
            m.capsule_triangles(*args)
    else:
        args[position] = Boom()  # not an array: refused by the buffer request
        with pytest.raises(TypeError):
            m.capsule_triangles(*args)
    assert [a.tobytes() for a in args[4:] if isinstance(a, np.ndarray)] == [
        b for a, b in zip(args[4:], before) if isinstance(a, np.ndarray)]


@pytest.mark.parametrize("exporter", [
    pytest.param(lambda: array.array("d", [0.0, 0.0, 0.0]), id="array.array"),
    pytest.param(lambda: memoryview(bytearray(24)).cast("d"), id="memoryview"),
    pytest.param(lambda: memoryview(np.zeros(3)), id="memoryview-of-ndarray"),
])
def test_other_exporters_of_doubles(exporter):
    assert m.sphere_sphere(exporter(), 1.0, exporter(), 1.0)[0] == 1


@pytest.mark.parametrize("obj,error", [
    (bytes(24), BufferError),
    (memoryview(bytes(24)).cast("d"), BufferError),
    (bytearray(24), ValueError),            # format "B": not float64
    (array.array("f", [0.0] * 3), ValueError),
    (array.array("q", [0] * 3), ValueError),
    (memoryview(bytearray(24)).cast("d")[::2], BufferError),  # not contiguous
    ((ctypes.c_float * 3)(), ValueError),
    (np.zeros(3, ">f8"), ValueError),       # swapped byte order
    (np.zeros(3, np.longdouble), ValueError),
    (np.zeros(3, object), ValueError),
    (np.zeros((3, 1)), ValueError),
    (np.zeros(()), ValueError),
    (np.zeros(0), ValueError),
    (np.zeros(6)[::2], ValueError),
    (np.asfortranarray(np.zeros((3, 3)))[0, :], ValueError),  # a row of F order
    (3.0, TypeError),
    ("abc", TypeError),
    ([0.0, 0.0, 0.0], TypeError),
])
def test_unusable_vectors_are_refused(obj, error):
    with pytest.raises(error):
        m.sphere_sphere(obj, 1.0, v(0, 0, 0), 1.0)
    with pytest.raises(error):
        m.sphere_sphere(v(0, 0, 0), 1.0, obj, 1.0)


def _unaligned(a):
    """A copy of a whose data starts one byte past an 8-byte boundary."""
    raw = np.zeros(a.nbytes + 9, np.uint8)
    start = (-raw.ctypes.data) % 8 + 1
    b = raw[start:start + a.nbytes].view(a.dtype).reshape(a.shape)
    b[...] = a
    assert b.ctypes.data % 8 == 1 and b.flags.c_contiguous and b.flags.writeable
    return b


TRI = np.array([[[-5.0, -5.0, 0.0], [5.0, -5.0, 0.0], [0.0, 5.0, 0.0]],
                [[-5.0, -5.0, 0.0], [0.0, 5.0, 0.0], [5.0, -5.0, 0.0]]])
UNALIGNED_CALLS = {
    "box_box": ([v(0, 0, 0), EYE, HALF, v(0.9, 0.1, 0), EYE, HALF], range(6)),
    "sphere_sphere": ([v(0, 0, 0), 1.0, v(1.5, 0, 0), 1.0], (0, 2)),
    "sphere_box": ([v(0.8, 0.1, 0), 0.5, v(0, 0, 0), EYE, HALF], (0, 2, 3, 4)),
    "capsule_triangles": ([v(0.1, 0, 0.25), v(0, 0, 2.0), 0.5, TRI] + sentinel_outputs(2),
                          (0, 1, 3, 5, 6, 7)),
}


@pytest.mark.parametrize("fname,position", [
    (f, p) for f, (_, positions) in UNALIGNED_CALLS.items() for p in positions])
def test_misaligned_float64_buffer(fname, position):
    # Fuzzer finding: a float64 array whose data is not 8-byte aligned (a
    # NumPy view one byte into a buffer) was accepted and read and written
    # through double pointers, which is undefined behaviour that
    # UndefinedBehaviorSanitizer reports ("load of misaligned address"). Such
    # an array must be refused with ValueError or handled without misaligned
    # access; in the sanitizer run a misaligned access fails this test.
    args, _ = UNALIGNED_CALLS[fname]
    f = getattr(m, fname)
    aligned = [a.copy() if isinstance(a, np.ndarray) else a for a in args]
    expected = f(*aligned)
    moved = [a.copy() if isinstance(a, np.ndarray) else a for a in args]
    moved[position] = _unaligned(moved[position])
    before = [a.tobytes() for a in moved if isinstance(a, np.ndarray)]
    try:
        got = f(*moved)
    except ValueError as exc:
        assert names(fname)[position] in str(exc)
        assert [a.tobytes() for a in moved if isinstance(a, np.ndarray)] == before
        return
    assert repr(got) == repr(expected)
    if fname == "capsule_triangles":
        assert [a.tobytes() for a in moved[4:]] == [a.tobytes() for a in aligned[4:]]


EXTREME = [math.nan, math.inf, -math.inf, 0.0, -0.0, 5e-324, -5e-324, 1e-310, 1e308,
           -1e308, 1.7976931348623157e308, 1e-300, 1e300, 1e150]


def _well_formed(r, max_count):
    count, normal, points, depths = r
    assert type(count) is int and 0 <= count <= max_count
    assert len(normal) == 3 and all(type(x) is float for x in normal)
    assert len(points) == count == len(depths)
    assert all(len(p) == 3 and all(type(x) is float for x in p) for p in points)
    assert all(type(d) is float for d in depths)
    if count == 0:
        assert normal == (0.0, 0.0, 0.0)


@pytest.mark.parametrize("x", EXTREME, ids=repr)
def test_extreme_doubles_through_every_function(x):
    rng = np.random.default_rng(abs(hash(repr(x))) % 2**32)
    for trial in range(20):
        def pick(shape):
            a = rng.uniform(-2, 2, shape)
            mask = rng.random(shape) < 0.3
            a[mask] = x
            return a

        _well_formed(m.box_box(pick(3), pick((3, 3)), pick(3), pick(3), pick((3, 3)),
                               pick(3)), 4)
        _well_formed(m.sphere_sphere(pick(3), float(pick(())), pick(3), x), 1)
        _well_formed(m.sphere_box(pick(3), x, pick(3), pick((3, 3)), pick(3)), 1)
        n = 4
        out = sentinel_outputs(n, fill=7.0)
        before = [a.copy() for a in out]
        m.capsule_triangles(pick(3), pick(3), float(pick(())), pick((n, 3, 3)), *out)
        hit = out[0]
        assert np.isin(hit, (0, 1)).all()
        for a, b in zip(out[1:], before[1:]):
            # Rows without a hit keep their contents, bit for bit.
            assert a[hit == 0].tobytes() == b[hit == 0].tobytes()


def test_extreme_doubles_everywhere_in_box_box():
    # Every element the same extreme value: the count stays within the manifold.
    for x in EXTREME:
        a = np.full(3, x)
        R = np.full((3, 3), x)
        _well_formed(m.box_box(a, R, a, a, R, a), 4)
        _well_formed(m.box_box(np.zeros(3), R, a, a, EYE, HALF), 4)


class KeywordStr(str):
    pass


@pytest.mark.parametrize("make", [
    pytest.param(lambda k: "".join(list(k)), id="built-at-run-time"),
    pytest.param(KeywordStr, id="str-subclass"),
])
def test_keywords_that_are_not_the_interned_names(make):
    kwargs = {make("ca"): v(0, 0, 0), make("ra"): 1.0, make("cb"): v(1.5, 0, 0),
              make("rb"): 1.0}
    assert repr(m.sphere_sphere(**kwargs)) == repr(
        m.sphere_sphere(v(0, 0, 0), 1.0, v(1.5, 0, 0), 1.0))
    with pytest.raises(TypeError, match="rr"):
        m.sphere_sphere(v(0, 0, 0), 1.0, v(1.5, 0, 0), **{make("rr"): 1.0})
    with pytest.raises(TypeError):
        m.sphere_sphere(v(0, 0, 0), 1.0, v(1.5, 0, 0), 1.0, **{make("ca"): v(0, 0, 0)})


# ---- spheres and boxes on meshes ----------------------------------------------------


def test_shape_calls_hold_their_arrays_while_the_radius_converts():
    # Found by the fuzzer: sphere_triangle let the centre go before the radius
    # ran its __float__, which could then resize it.
    from ravo_physics import TriangleMesh, sphere_triangle

    c = array.array("d", [0.0, 0.0, 0.25])
    radius = Resizer(c)
    tri = np.array([[-5.0, -5.0, 0.0], [5.0, -5.0, 0.0], [0.0, 5.0, 0.0]])
    assert sphere_triangle(c, radius, tri)[0] == 1
    assert radius.grown == [] and len(c) == 3
    mesh = TriangleMesh(tri[None])
    radius = Resizer(c)
    out = [np.zeros(2, np.int64), np.zeros((2, 3)), np.zeros((2, 3)), np.zeros(2)]
    assert mesh.sphere_contacts(c, radius, *out) == 1
    assert radius.grown == [] and len(c) == 3
