"""Native contact functions against the readable reference, bit for bit.

Every generated input goes through ``ravo_physics._collide_native`` and
``ravo_physics.collide``; the two results must be the same doubles (compared
with ``float.hex``, so -0.0 differs from 0.0; any NaN equals any NaN), in the
same nested shapes.  For ``capsule_triangles`` the whole output arrays are
compared, rows the call must not write (pre-filled with a sentinel) included.

Profiles: by default each test runs a short derandomised sweep (the same
cases on every run); ``RAVO_TEST_PROFILE=thorough`` runs eight times as many,
still derandomised, in chunks that ``pytest -v`` reports one by one;
``RAVO_DIFF_PROFILE=long`` runs 25 times the thorough amount of random cases,
chunked likewise.  A failing case is printed as a ``check_case(...)`` call
that can be pasted into a regression test in this file.
"""

from __future__ import annotations

import math
import os
import zlib
from typing import Any, Callable

import numpy as np
import pytest
from hypothesis import HealthCheck, given, note, seed, settings
from hypothesis import strategies as st
from hypothesis.errors import InvalidArgument

from ravo_physics import _collide_native as native
from ravo_physics import collide

import strategies as gen
from helpers import SIGNATURES, THOROUGH, bits, names

_BASE = settings(
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                           HealthCheck.filter_too_much],
)
LONG = os.environ.get("RAVO_DIFF_PROFILE") == "long"
# Each sweep is CHUNKS runs of n * SHARE examples (n: the thorough amount).
if LONG:
    PROFILE = settings(_BASE, print_blob=True)
    CHUNKS, SHARE = 25, 1.0
elif THOROUGH:
    PROFILE = settings(_BASE, derandomize=True, database=None)
    CHUNKS, SHARE = 4, 0.25
else:
    PROFILE = settings(_BASE, derandomize=True, database=None)
    CHUNKS, SHARE = 1, 0.125


def sweep(n: int, strategy: st.SearchStrategy[Any]) -> Callable[[Callable[[Any], None]], Any]:
    """Runs the decorated check on examples of strategy, in chunks.

    Every chunk of a derandomised profile has its own fixed seed, so the
    chunks draw different cases and each run draws the same ones.
    """

    def decorate(check: Callable[[Any], None]) -> Any:
        @pytest.mark.parametrize("chunk", range(CHUNKS))
        def test(chunk: int) -> None:
            run = settings(PROFILE, max_examples=max(1, round(n * SHARE)))(given(strategy)(check))
            if PROFILE.derandomize:
                run = seed(zlib.crc32(f"{check.__name__}/{chunk}".encode()))(run)
            run()

        test.__name__ = test.__qualname__ = check.__name__
        return test

    return decorate


# ---- comparison ----------------------------------------------------------------


def assert_same(got: Any, want: Any, path: str = "result") -> None:
    """Walks two nested results; types, lengths and every double must agree."""
    if isinstance(got, np.ndarray) or isinstance(want, np.ndarray):
        assert isinstance(got, np.ndarray) and isinstance(want, np.ndarray), path
        assert got.dtype == want.dtype and got.shape == want.shape, (path, got.dtype, got.shape)
        assert_same(got.tolist(), want.tolist(), path)
        return
    assert type(got) is type(want), f"{path}: {type(got).__name__} != {type(want).__name__}"
    if isinstance(got, (tuple, list)):
        assert len(got) == len(want), f"{path}: length {len(got)} != {len(want)}"
        for k, (g, w) in enumerate(zip(got, want)):
            assert_same(g, w, f"{path}[{k}]")
        return
    assert bits(got) == bits(want), f"{path}: native {got!r} != reference {want!r}"


def _src(x: Any) -> str:
    """Python source that rebuilds x exactly (repr of a float round-trips)."""
    if isinstance(x, float):
        if math.isnan(x):
            return "nan"
        if math.isinf(x):
            return "inf" if x > 0 else "-inf"
        return repr(x)
    if isinstance(x, (list, tuple)):
        return "[" + ", ".join(_src(v) for v in x) + "]"
    return repr(x)


# ---- running one case ----------------------------------------------------------

nan, inf = math.nan, math.inf  # names used by pasted cases


def _f64(x: Any, ndim: int) -> np.ndarray:
    a = np.array(x, dtype=np.float64)
    if a.size == 0:  # an empty batch still has its trailing dimensions
        a = a.reshape((0,) + (3,) * (ndim - 1))
    assert a.ndim == ndim
    return a


# Dimensions of each kind of argument; None marks a float argument.
_NDIM = {"vec": 1, "rot": 2, "float": None}


def check_case(name: str, args: tuple) -> None:
    """Runs one case through both modules and compares the results."""
    try:
        note(f"check_case({name!r}, {_src(args)})")
    except InvalidArgument:  # called outside a generated test
        pass
    if name == "capsule_triangles":
        _check_capsule(args)
        return
    arrays = [a if dims is None else _f64(a, dims) for a, dims in zip(args, [_NDIM[k] for _, k in SIGNATURES[name]])]
    kept = [np.copy(a) for a in arrays if isinstance(a, np.ndarray)]
    got = getattr(native, name)(*arrays)
    want = getattr(collide, name)(*arrays)
    assert_same(got, want)
    # Inputs are only read.
    assert_same([a for a in arrays if isinstance(a, np.ndarray)], kept, "inputs")


def _capsule_arrays(args: tuple) -> tuple:
    cp0, cp1, radius, verts, hit, points, normals, depths = args
    width = len(points[0]) if points else 3
    return (
        _f64(cp0, 1),
        _f64(cp1, 1),
        radius,
        None if verts is None else _f64(verts, 3),
        np.array(hit, dtype=np.uint8),
        np.array(points, dtype=np.float64).reshape(len(points), width),
        np.array(normals, dtype=np.float64).reshape(len(normals), width),
        np.array(depths, dtype=np.float64),
    )


def _check_capsule(args: tuple) -> None:
    got = _capsule_arrays(args)
    want = _capsule_arrays(args)
    native.capsule_triangles(*got)
    collide.capsule_triangles(*want)
    for n, g, w in zip(names("capsule_triangles"), got, want):
        assert_same(g, w, n)


# ---- the comparison helper itself ------------------------------------------------


@pytest.mark.parametrize(
    "got, want",
    [
        (0.0, -0.0),
        ((1, (0.0, 0.0, 0.0), [], []), (1, (0.0, 0.0, -0.0), [], [])),
        ((1, (0.0, 0.0, 0.0), [], []), (1, [0.0, 0.0, 0.0], [], [])),
        ([1.0], [1.0000000000000002]),
        ([(1.0, 2.0, 3.0)], []),
        (1, 1.0),
        (np.zeros(3), np.zeros(4)),
        (np.zeros(3, np.uint8), np.zeros(3, np.float64)),
    ],
)
def test_assert_same_tells_apart(got, want):
    with pytest.raises(AssertionError):
        assert_same(got, want)


def test_assert_same_treats_every_nan_alike():
    assert_same((1, (math.nan, -math.nan), [float("nan")]), (1, (-math.nan, math.nan), [math.nan]))


# ---- box-box ----------------------------------------------------------------------


@sweep(2000, gen.padded_box_args(gen.box_pairs()))
def test_box_box_random_pairs(args):
    check_case("box_box", args)


@sweep(2000, gen.padded_box_args(gen.touching_box_pairs()))
def test_box_box_touching_pairs(args):
    check_case("box_box", args)


@sweep(1500, gen.padded_box_args(gen.stacked_box_pairs()))
def test_box_box_stacked(args):
    check_case("box_box", args)


@sweep(2000, gen.padded_box_args(gen.exact_box_pairs()))
def test_box_box_quarter_turns_and_ties(args):
    check_case("box_box", args)


@sweep(1000, gen.padded_box_args(gen.edge_box_pairs()))
def test_box_box_edge_on_edge(args):
    check_case("box_box", args)


@sweep(500, gen.padded_box_args(gen.nonfinite_box_pairs()))
def test_box_box_non_finite_inputs(args):
    check_case("box_box", args)


# ---- spheres ----------------------------------------------------------------------


@sweep(4000, gen.sphere_pairs())
def test_sphere_sphere(args):
    check_case("sphere_sphere", args)


@sweep(4500, gen.sphere_box_args())
def test_sphere_box(args):
    check_case("sphere_box", args)


# ---- capsule against triangles ----------------------------------------------------------


@sweep(3500, gen.capsule_args())
def test_capsule_triangles(args):
    check_case("capsule_triangles", args)


# ---- regression cases (paste failing check_case calls here) -----------------------------


@pytest.mark.parametrize(
    "name, args",
    [
        # The worked examples: face contact, edge on edge (fallback), the
        # octagon reduced to four, an offset past the range of sqrt.
        ("box_box", ([0.0, 0.0, 0.0], [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]],
                     [0.5, 0.5, 0.5], [0.9, 0.0, 0.0],
                     [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]], [0.5, 0.5, 0.5])),
        ("box_box", ([0.0, 0.0, 0.0], gen.about(2, math.pi / 4), [0.5, 0.5, 0.5],
                     [1.4, 0.0, 0.0], gen.about(1, math.pi / 4), [0.5, 0.5, 0.5])),
        ("box_box", ([0.0, 0.0, 0.0], gen.about(2, 0.0), [0.5, 0.5, 0.5],
                     [0.0, 0.0, 0.95], gen.about(2, math.pi / 4), [0.5, 0.5, 0.5])),
        ("sphere_sphere", ([0.0, 0.0, 0.0], 1e201, [1e200, 0.0, 0.0], 1e201)),
        ("sphere_box", ([1.0000000005, 0.0, 0.0], 1.0, [0.0, 0.0, 0.0],
                        [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]], [1.0, 1.0, 1.0])),
        ("capsule_triangles", ([0.0, 0.0, 0.3], [0.0, 0.0, 2.0], 0.5,
                               [[[-10.0, -10.0, 0.0], [10.0, -10.0, 0.0], [0.0, 10.0, 0.0]],
                                [[-10.0, -10.0, 0.0], [0.0, 10.0, 0.0], [10.0, -10.0, 0.0]],
                                [[0.0, 0.0, 0.0], [1.0, 1.0, 1.0], [2.0, 2.0, 2.0]]],
                               [7, 7, 7, 7], [[-7.25] * 3] * 4, [[-7.25] * 3] * 4, [-7.25] * 4)),
        # Twice the area exactly at the degenerate threshold (dropped), and one
        # ulp above it (kept, and within reach).
        ("capsule_triangles", ([0.2, 0.3, 0.1], [0.2, 0.3, 1.0], 0.5,
                               [[[0.0, 0.0, 0.0], [1e-9, 0.0, 0.0], [0.0, 1.0, 0.0]],
                                [[0.0, 0.0, 0.0], [1.0000000000000002e-9, 0.0, 0.0],
                                 [0.0, 1.0, 0.0]]],
                               [7, 7], [[-7.25] * 3] * 2, [[-7.25] * 3] * 2, [-7.25] * 2)),
        # No triangle array: nothing written.
        ("capsule_triangles", ([0.0, 0.0, 0.0], [0.0, 0.0, 1.0], 0.5, None,
                               [7], [[-7.25] * 3], [[-7.25] * 3], [-7.25])),
    ],
)
def test_regressions(name, args):
    check_case(name, args)
