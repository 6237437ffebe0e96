"""The module as Python sees it: attributes, docstrings, binding and conversion."""

import ctypes
import importlib
import inspect
import re
import sys

import numpy as np
import pytest

import ravo_physics
from ravo_physics import _collide_native as native

import helpers

A = np.zeros(3)
B = np.array([1.0, 0.0, 0.0])
EYE = np.eye(3)
HALF = np.full(3, 0.5)


def _readonly():
    a = np.zeros(3)
    a.flags.writeable = False
    return a


MODULE_DOC = (
    "Native oriented box\u2194box contact generation (SAT + face clipping).\n"
    "\n"
    "A faithful port of :func:`ravo_physics.collide.box_box` and its clip\n"
    "helpers: same 15-axis separating-axis test, same reference/incident face choice,\n"
    "same Sutherland-Hodgman clip and 4-point manifold reduction -- but on C doubles\n"
    "with fixed-size scratch, so a pair costs native arithmetic instead of dozens of\n"
    "tiny numpy calls. Boxes are passed as ``center(3)``, world rotation ``R(3,3)``\n"
    "(columns are the box axes) and half-extents ``half(3)``; no proxy object needed.\n"
)

FUNCTION_DOCS = {
    "box_box": (
        "Return ``(count, normal, points, depths)`` for the oriented box pair.\n"
        "\n"
        "    ``normal`` is a length-3 tuple, ``points`` a list of ``count`` (x, y, z)\n"
        "    tuples and ``depths`` a list of ``count`` penetration depths.\n"
        "    "
    ),
    "sphere_sphere": "Sphere\u2194sphere: ``(count, normal a\u2192b, [point], [depth])``.",
    "sphere_box": "Sphere\u2194oriented-box: ``(count, normal sphere\u2192box, [point], [depth])``.",
    "capsule_triangles": (
        "Fill ``hit``/``points``/``normals``/``depths`` for every triangle.\n"
        "\n"
        "    ``verts`` is ``(N, 3, 3)`` -- triangle, vertex, axis. The output arrays are\n"
        "    written in place and are the caller's, so a controller reuses one set of\n"
        "    buffers across a frame instead of allocating per query.\n"
        "    "
    ),
}


def test_module_attributes_docstrings_and_order():
    assert native.__doc__ == MODULE_DOC
    assert native.__name__ == "ravo_physics._collide_native"
    assert native.__package__ == "ravo_physics"
    assert native.__file__ == native.__spec__.origin
    assert native.__test__ == {}
    own = [k for k in vars(native) if k in FUNCTION_DOCS or k == "__test__"]
    assert own == ["box_box", "sphere_sphere", "sphere_box", "capsule_triangles", "__test__"]
    for name, doc in FUNCTION_DOCS.items():
        f = getattr(native, name)
        assert (f.__name__, f.__qualname__, f.__module__) == (
            name, name, "ravo_physics._collide_native")
        assert f.__doc__ == doc
        assert getattr(ravo_physics, name) is f


def test_reimport_returns_the_same_module_object():
    saved = sys.modules.pop("ravo_physics._collide_native")
    try:
        again = importlib.import_module("ravo_physics._collide_native")
        assert again is saved
        assert again.sphere_sphere is saved.sphere_sphere
    finally:
        sys.modules["ravo_physics._collide_native"] = saved


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param((A, 1.0, B), {}, id="too-few"),
        pytest.param((A, 1.0, B, 1.0, A), {}, id="too-many"),
        pytest.param((A, 1.0, B, 1.0), {"ca": A}, id="keyword-repeats-positional"),
        pytest.param((A, 1.0, B), {"RB": 1.0}, id="unknown-keyword"),
        pytest.param((A, 1.0, B), {"Rb": 1.0}, id="case-sensitive"),
        pytest.param((), {"ca": A, "ra": 1.0, "cb": B}, id="missing-after-keywords"),
        pytest.param((), {}, id="no-arguments"),
    ],
)
def test_binding_faults_raise_type_error(args, kwargs):
    with pytest.raises(TypeError):
        native.sphere_sphere(*args, **kwargs)


def test_keywords_in_any_order_equal_positional():
    expected = native.sphere_sphere(A, 1.0, B, 1.0)
    assert native.sphere_sphere(rb=1.0, cb=B, ra=1, ca=A) == expected
    assert native.sphere_sphere(A, 1, rb=True, cb=B) == expected
    key = "".join(["r", "b"])  # equal to the parameter name but not the same object
    assert native.sphere_sphere(A, 1.0, B, **{key: 1.0}) == expected
    hb = np.ones(3)
    assert native.sphere_box(hb=hb, Rb=EYE, cb=A, rs=0.5, cs=B) == native.sphere_box(
        B, 0.5, A, EYE, hb)


class _Index:
    def __index__(self):
        return 1


class _Float:
    def __float__(self):
        return 1.0


@pytest.mark.parametrize("radius", [1, True, np.float32(1.0), np.int64(1), _Index(), _Float()])
def test_float_parameters_accept_numbers(radius):
    assert native.sphere_sphere(A, radius, B, 1.0) == native.sphere_sphere(A, 1.0, B, 1.0)


@pytest.mark.parametrize(
    "radius, error",
    [("1.0", TypeError), (None, TypeError), (object(), TypeError), (10**400, OverflowError)],
)
def test_float_parameters_refuse_the_rest(radius, error):
    with pytest.raises(error):
        native.sphere_sphere(A, radius, B, 1.0)


@pytest.mark.parametrize(
    "ca, error, match",
    [
        pytest.param([0.0, 0.0, 0.0], TypeError, None, id="list"),
        pytest.param((0.0, 0.0, 0.0), TypeError, None, id="tuple"),
        pytest.param(3.0, TypeError, None, id="number"),
        pytest.param(None, TypeError, r"sphere_sphere\(\) argument 'ca'", id="none"),
        pytest.param(np.zeros(3, np.float32), ValueError, "'ca'", id="float32"),
        pytest.param(np.zeros(3, np.int64), ValueError, "'ca'", id="int64"),
        pytest.param(np.zeros(3, ">f8" if sys.byteorder == "little" else "<f8"),
                     ValueError, "'ca'", id="foreign-byte-order"),
        pytest.param(np.zeros((3, 3)), ValueError, "1-dimensional, got 2 dimensions", id="2-d"),
        pytest.param(np.zeros(2), ValueError, "at least 3 elements, got 2", id="short"),
        pytest.param(np.zeros(0), ValueError, "at least 3 elements, got 0", id="empty"),
        pytest.param(np.zeros(6)[::2], ValueError, None, id="strided"),
        pytest.param(_readonly(), ValueError, None, id="read-only"),
        pytest.param(np.frombuffer(bytearray(25), np.float64, offset=1), ValueError,
                     "'ca' must be aligned to 8 bytes", id="misaligned"),
        pytest.param(bytes(24), BufferError, None, id="bytes"),
    ],
)
def test_vector_conversion_faults(ca, error, match):
    with pytest.raises(error, match=match):
        native.sphere_sphere(ca, 1.0, B, 1.0)


@pytest.mark.parametrize(
    "Rb, match",
    [
        pytest.param(np.zeros(9), "must be 2-dimensional, got 1 dimension$", id="1-d"),
        pytest.param(np.zeros((2, 3)), "at least 3 x 3, got 2 x 3", id="2x3"),
        pytest.param(np.zeros((3, 2)), "at least 3 x 3, got 3 x 2", id="3x2"),
        pytest.param(np.arange(9.0).reshape(3, 3).T, None, id="transposed"),
        pytest.param(np.eye(4)[:3, :3], None, id="sliced"),
    ],
)
def test_rotation_conversion_faults(Rb, match):
    with pytest.raises(ValueError, match=match):
        native.sphere_box(A, 1.0, B, Rb, HALF)


def test_longer_arrays_read_their_leading_elements():
    expected = native.sphere_box(np.array([0.3, 0.1, 0.2]), 1.0, A, EYE, HALF)
    longer = np.array([0.3, 0.1, 0.2, 99.0])
    # a (3, 4) rotation is its left 3 x 3 block, read row by row through the stride
    wide = np.full((3, 4), 99.0)
    wide[:, :3] = EYE
    tall = np.full((4, 3), 99.0)
    tall[:3] = EYE
    half = np.array([0.5, 0.5, 0.5, -7.0])
    assert native.sphere_box(longer, 1.0, A, wide, half) == expected
    assert native.sphere_box(longer, 1.0, A, tall, half) == expected


def test_other_exporters_are_viewed_in_place():
    centre = memoryview(bytearray(24)).cast("d")
    rotation = memoryview(bytearray(72)).cast("d", [3, 3])
    rotation[0, 0] = rotation[1, 1] = rotation[2, 2] = 1.0
    half = memoryview(bytearray(24)).cast("d")
    half[0] = half[1] = half[2] = 0.5
    assert native.sphere_box(centre, 0.1, A, rotation, half) == native.sphere_box(
        A, 0.1, A, EYE, HALF)
    for view in (centre, rotation, half):
        view.release()  # fails if a buffer was left exported


def test_conversion_stops_at_the_first_bad_parameter():
    # ca is refused before ra, ra before cb
    with pytest.raises(ValueError):
        native.sphere_sphere(np.zeros(3, np.float32), "x", [0.0], 1.0)
    with pytest.raises(TypeError, match="real number"):
        native.sphere_sphere(A, "x", np.zeros(3, np.float32), 1.0)


@pytest.mark.parametrize("bad_position", range(5))
def test_views_are_released_on_every_exit(bad_position):
    exporters = [memoryview(bytearray(24)).cast("d") for _ in range(3)]
    rotation = memoryview(bytearray(72)).cast("d", [3, 3])
    args = [exporters[0], 1.0, exporters[1], rotation, exporters[2]]
    args[bad_position] = "x" if bad_position == 1 else np.zeros(3, np.float32)
    with pytest.raises((TypeError, ValueError)):
        native.sphere_box(*args)
    native.sphere_box(exporters[0], 1.0, exporters[1], rotation, exporters[2])
    for view in exporters + [rotation]:
        view.release()


# ---- introspection and the notes on refused arguments ------------------------------

N_TRIS = 2


def _good_args(name):
    """Arguments under which each function succeeds, by parameter name."""
    values = {"ca": A, "cb": B, "cs": B, "ha": HALF, "hb": HALF, "Ra": EYE, "Rb": EYE,
              "ra": 1.0, "rb": 1.0, "rs": 1.0, "radius": 0.5, "cp0": A, "cp1": B,
              "verts": np.zeros((N_TRIS, 3, 3)), "hit": np.zeros(N_TRIS, np.uint8),
              "points": np.zeros((N_TRIS, 3)), "normals": np.zeros((N_TRIS, 3)),
              "depths": np.zeros(N_TRIS)}
    return {p: values[p] for p in helpers.names(name)}


@pytest.mark.parametrize("name", helpers.FUNCTIONS)
def test_signatures_show_the_keyword_names(name):
    f = getattr(native, name)
    sig = inspect.signature(f)
    assert list(sig.parameters) == helpers.names(name)  # as the stub has them
    for p in sig.parameters.values():
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert p.default is inspect.Parameter.empty
    # The names the signature shows are the keywords the function takes.
    kwargs = _good_args(name)
    positional = list(kwargs.values())
    assert f(**sig.bind(**kwargs).arguments) == f(*positional)
    assert f.__doc__ == FUNCTION_DOCS[name]


def _exporter_error(obj):
    """What the object's exporter raises for the buffer request the functions make."""
    flags = 0x0080 | 0x0004 | 0x0020 | 0x0001  # C-contiguous, format, strides, writable
    buf = ctypes.create_string_buffer(256)  # room for a Py_buffer
    get = ctypes.pythonapi.PyObject_GetBuffer
    get.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_int]
    try:
        get(obj, buf, flags)
    except Exception as exc:  # noqa: BLE001 - the exporter decides the type
        return exc
    ctypes.pythonapi.PyBuffer_Release(buf)
    raise AssertionError(f"{obj!r} exports the buffer")


def _strided():
    return np.zeros(8)[::2]


@pytest.mark.parametrize(
    "name, arg, bad",
    [
        pytest.param("sphere_sphere", "cb", [1.0, 0.0, 0.0], id="list"),
        pytest.param("box_box", "Ra", np.arange(9.0).reshape(3, 3).T, id="transposed"),
        pytest.param("box_box", "Rb", np.eye(4)[:3, :3], id="block-of-4x4"),
        pytest.param("box_box", "hb", _strided(), id="strided"),
        pytest.param("sphere_box", "hb", _readonly(), id="read-only"),
        pytest.param("capsule_triangles", "verts", [[[0.0] * 3] * 3] * N_TRIS, id="nested-list"),
        pytest.param("capsule_triangles", "hit", bytes(N_TRIS), id="bytes-hit"),
        pytest.param("capsule_triangles", "points", np.zeros((3, N_TRIS)).T, id="points-F"),
        pytest.param("capsule_triangles", "depths", np.zeros(2 * N_TRIS)[::2], id="depths"),
    ],
)
def test_refused_arrays_keep_the_exporter_error_and_name_the_argument(name, arg, bad):
    f = getattr(native, name)
    args = _good_args(name)
    args[arg] = bad
    want = _exporter_error(bad)
    with pytest.raises(type(want)) as info:
        f(*args.values())
    assert type(info.value) is type(want) and str(info.value) == str(want)
    notes = getattr(info.value, "__notes__", [])
    if sys.version_info < (3, 11):
        assert notes == []
        return
    kind = "uint8 or bool" if arg == "hit" else "float64"
    assert len(notes) == 1
    m = re.fullmatch(rf"{name}\(\) argument '{arg}': needs a writable C-contiguous {kind} "
                     rf"array(?: to write into)? \((.+)\)", notes[0])
    assert m, notes
    # The suggested expression gives an array that the function takes.
    args[arg] = eval(m.group(1), {"np": np, "N": N_TRIS, arg: bad})  # noqa: S307
    f(*args.values())


@pytest.mark.parametrize("name, arg", [("sphere_sphere", "rb"), ("sphere_box", "rs"),
                                       ("capsule_triangles", "radius")])
def test_refused_numbers_keep_the_conversion_error_and_name_the_argument(name, arg):
    args = _good_args(name)
    args[arg] = "0.5"
    to_double = ctypes.pythonapi.PyFloat_AsDouble
    to_double.argtypes, to_double.restype = [ctypes.py_object], ctypes.c_double
    with pytest.raises(TypeError) as want:
        to_double("0.5")
    with pytest.raises(TypeError) as info:
        getattr(native, name)(*args.values())
    assert str(info.value) == str(want.value)
    notes = getattr(info.value, "__notes__", [])
    assert notes == ([] if sys.version_info < (3, 11)
                     else [f"{name}() argument '{arg}': needs a real number"])
