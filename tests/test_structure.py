"""The two implementations are built alike: one table of tolerances with the
same names and values in both languages, and the same signatures in the stub,
the reference and the native module."""

from __future__ import annotations

import inspect
import re
from pathlib import Path

import pytest

from ravo_physics import _collide_native as native
from ravo_physics import collide

from helpers import FUNCTIONS, names

SOURCES = Path(__file__).resolve().parents[1] / "src" / "native" / "geometry"


def _block(text: str, start: str, stop: str) -> str:
    begin = text.index(start)
    return text[begin:text.index(stop, begin + len(start))]


def native_tolerances() -> dict:
    """NAME -> value of every constant in the tolerance block of geometry.hpp."""
    header = (SOURCES / "geometry.hpp").read_text(encoding="utf-8")
    block = _block(header, "// ---- tolerances", "inline ")
    return {m[1]: float(m[2])
            for m in re.finditer(r"^constexpr double (\w+) = ([^;]+);", block, re.M)}


def reference_tolerances() -> dict:
    """NAME -> value of every constant in the tolerance block of collide.py."""
    source = inspect.getsource(collide)
    block = _block(source, "# ---- tolerances", "# ---- end of tolerances")
    return {m[1]: getattr(collide, m[1]) for m in re.finditer(r"^([A-Z0-9_]+) = ", block, re.M)}


def test_tolerance_tables_hold_the_same_names_and_values():
    cpp, py = native_tolerances(), reference_tolerances()
    assert cpp, "no constants found in geometry.hpp's tolerance block"
    assert sorted(cpp) == sorted(py)
    assert {k: v.hex() for k, v in cpp.items()} == {k: float(v).hex() for k, v in py.items()}


def test_geometry_sources_keep_no_tolerance_of_their_own():
    # Capacities (ints) and the native screening margins may stay local; a
    # double tolerance of the results belongs in the shared table.
    shared = set(native_tolerances())
    for name in ("sphere.cpp", "box_box.cpp", "capsule.cpp", "shape_triangle.cpp",
                 "box_stable.cpp", "capsule_pairs.cpp"):
        text = (SOURCES / name).read_text(encoding="utf-8")
        local = re.findall(r"constexpr double (\w+)", text)
        assert not shared & set(local), (name, shared & set(local))
        assert all(n.startswith("SCREEN_") for n in local), (name, local)


# A section of collide.py that names a geometry source, "# ---- ... (box_box.cpp)",
# runs until the next header naming a file; a native definition is a name
# followed by its parameters and a body (declarations end with ';').
SECTION = re.compile(r"^# ---- .*\((\w+\.[ch]pp)\)", re.M)
TWIN_ROUTINE = re.compile(r"^def (_\w+)\(", re.M)
NATIVE_ROUTINE = re.compile(r"^(?:inline )?(?:const )?[\w:]+\*? (_\w+)\([^;{]*\{", re.M)


def twin_sections() -> list:
    """Per geometry source: its name and the routines of its section in
    collide.py, in order."""
    source = inspect.getsource(collide)
    marks = list(SECTION.finditer(source))
    ends = [m.start() for m in marks[1:]] + [len(source)]
    return [pytest.param(m[1], TWIN_ROUTINE.findall(source, m.end(), end), id=m[1])
            for m, end in zip(marks, ends) if (SOURCES / m[1]).exists()]


@pytest.mark.parametrize("name, twin", twin_sections())
def test_each_twin_section_keeps_the_order_of_its_native_source(name, twin):
    # The twin is read side by side with the native source: the routines both
    # define come in the same order (helpers the native code keeps alone, such
    # as its early-miss screens, and twin-only glue are left out).
    native = NATIVE_ROUTINE.findall((SOURCES / name).read_text(encoding="utf-8"))
    both = [n for n in native if n in twin]
    assert len(both) >= 2, (name, native, twin)
    assert [n for n in twin if n in both] == both


@pytest.mark.parametrize("fname", FUNCTIONS)
def test_reference_and_native_signatures_are_the_stubs(fname):
    assert list(inspect.signature(getattr(collide, fname)).parameters) == names(fname)
    try:
        native_sig = inspect.signature(getattr(native, fname))
    except ValueError:  # no text signature on this build: nothing more to compare
        return
    assert list(native_sig.parameters) == names(fname)


def test_the_stub_declares_every_native_function():
    public = [n for n in dir(native) if not n.startswith("_") and callable(getattr(native, n))]
    assert sorted(public) == sorted(FUNCTIONS)
