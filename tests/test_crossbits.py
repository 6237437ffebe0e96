"""The cross-build check (tools/crossbits.sh): it compiles the geometry with the
sources and flags meson uses for them (read from a meson build, never written
down twice), those flags keep every rounding step, and its comparison tells a
changed value from a NaN that only changed its payload and from a result that
went through the C library's hypot."""

from __future__ import annotations

import importlib.util
import platform
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
TOOLS = ROOT / "tools"


def load(name: str):
    spec = importlib.util.spec_from_file_location(name, TOOLS / f"{name}.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # dataclasses look their module up there
    spec.loader.exec_module(module)
    return module


compare = load("crossbits_compare")
meson_flags = load("meson_flags")


@pytest.fixture(scope="module")
def meson_build(tmp_path_factory) -> Path:
    """A meson build of the tree, set up as pip sets it up (release)."""
    pytest.importorskip("mesonbuild.mesonmain")
    build = tmp_path_factory.mktemp("meson") / "build"
    proc = meson_flags.setup(build)
    if proc.returncode != 0:
        pytest.skip(f"meson setup failed here: {proc.stdout[-500:]}{proc.stderr[-500:]}")
    return build


NATIVE_SOURCES = sorted(p.relative_to(ROOT).as_posix() for d in ("geometry", "mesh", "broad", "lanes")
                        for p in (ROOT / "src" / "native" / d).glob("*.cpp"))
MODULE_SOURCES = sorted(p.relative_to(ROOT).as_posix() for p in (ROOT / "src" / "ravo_physics").glob("*.cpp"))
# The vector lanes of the box-box search (src/native/lanes/*_avx2.cpp) are
# built on x86-64 only; elsewhere their dispatch runs the scalar routine.
X86_64 = platform.machine().lower() in ("x86_64", "amd64")


@pytest.mark.parametrize("source", NATIVE_SOURCES + MODULE_SOURCES)
def test_meson_compiles_every_source_without_contraction_or_fast_math(meson_build, source):
    every = meson_flags.source_flags(meson_build, source)
    if source.endswith("_avx2.cpp") and not X86_64:
        assert every == []
        return
    assert len(every) == 1, f"{source}: {len(every)} compile commands (compiled once, linked where needed)"
    assert "-ffp-contract=off" in every[0]
    assert not [f for f in every[0] if "fast-math" in f or f in ("-Ofast", "-ffp-contract=fast")]


@pytest.mark.parametrize("source", NATIVE_SOURCES + MODULE_SOURCES)
def test_only_the_lane_source_takes_a_vector_flag_and_none_fuses(meson_build, source):
    """The AVX2 lanes need -mavx2 on their one source (entered only once the
    processor is known to have AVX2); every other source keeps the baseline
    instruction set, and none may enable FMA or pick the build machine's
    processor, which would let the compiler fuse or use what a user's
    processor may lack."""
    for flags in meson_flags.source_flags(meson_build, source):
        assert not [f for f in flags if f.startswith(("-mfma", "-march", "-mtune", "-mcpu"))]
        vector = [f for f in flags if f.startswith(("-mavx", "-msse", "-mfma"))]
        assert vector == (["-mavx2"] if source.endswith("_avx2.cpp") else []), source
        # the project's flags plus the one vector flag, nothing else
        if source.endswith("_avx2.cpp"):
            dispatch = meson_flags.source_flags(meson_build, "src/native/lanes/box_lanes.cpp")[0]
            assert [f for f in flags if f != "-mavx2"] == [f for f in dispatch if not f.startswith("-DRAVO_LANES")]


def test_script_compiles_the_geometry_library_with_its_flags(meson_build):
    proc = subprocess.run(["bash", str(TOOLS / "crossbits.sh"), "--print-flags"], capture_output=True,
                          text=True, timeout=300, env=dict(meson_flags.meson_env(), PYTHON=sys.executable))
    assert proc.returncode == 0, proc.stderr[-2000:]
    printed = dict(line.split(":", 1) for line in proc.stdout.splitlines())
    sources = printed["sources"].split()
    project, canary = printed["project"].split(), printed["canary"].split()
    assert sources == meson_flags.library_sources(meson_build)
    assert sorted(Path(s).relative_to(ROOT).as_posix() for s in sources) == sorted(
        s for s in NATIVE_SOURCES if s.startswith("src/native/geometry/"))
    for source in sources:
        assert meson_flags.source_flags(meson_build, Path(source).relative_to(ROOT).as_posix()) == [project]
    # the canaries differ from the project's flags by the contraction flag alone
    assert [f for f in project if f != "-ffp-contract=off"] == canary
    assert "-ffp-contract=off" in project


NAN = "7ff8000000000000"
NAN_NEG = "fff8000000000000"
NAN_PAYLOAD = "7ff8000000000123"
ONE = "3ff0000000000000"
ONE_UP = "3ff0000000000001"
ZERO = "0000000000000000"
NEG_ZERO = "8000000000000000"
INF = "7ff0000000000000"


def lines(*body: str, digest: str = "inputs 0123456789abcdef") -> list[str]:
    return [*body, digest]


# reference lines, other lines, (differ, counts_differ, via_hypot, nan_bits, inputs_differ)
CASES = {
    "identical": (lines(f"ss 0 p #1 {ONE}"), lines(f"ss 0 p #1 {ONE}"), (0, 0, 0, 0, False)),
    "one ulp": (lines(f"ss 0 p #1 {ONE}"), lines(f"ss 0 p #1 {ONE_UP}"), (1, 0, 0, 0, False)),
    "signed zero": (lines(f"bb 0 p #0 {ZERO}"), lines(f"bb 0 p #0 {NEG_ZERO}"), (1, 0, 0, 0, False)),
    "NaN sign": (lines(f"l 0 p {NAN}"), lines(f"l 0 p {NAN_NEG}"), (0, 0, 0, 1, False)),
    "NaN payload": (lines(f"l 0 p {NAN}"), lines(f"l 0 p {NAN_PAYLOAD}"), (0, 0, 0, 1, False)),
    "NaN against infinity": (lines(f"l 0 p {NAN}"), lines(f"l 0 p {INF}"), (1, 0, 0, 0, False)),
    "NaN bits and a value": (lines(f"sb 0 p #1 {NAN} {ONE}"), lines(f"sb 0 p #1 {NAN_NEG} {ONE_UP}"),
                             (1, 0, 0, 0, False)),
    "through hypot": (lines(f"ss 3 h #1 {ONE}"), lines(f"ss 3 h #1 {ONE_UP}"), (0, 0, 1, 0, False)),
    "contact count": (lines("ct 0 p #0"), lines(f"ct 0 p #1 {ONE}"), (1, 1, 0, 0, False)),
    "count on a hypot case": (lines("ss 0 h #0"), lines(f"ss 0 h #1 {ONE}"), (0, 0, 1, 0, False)),
    "other inputs": (lines(f"l 0 p {ONE}"), lines(f"l 0 p {ONE}", digest="inputs 0"), (0, 0, 0, 0, True)),
    "a line missing": (lines(f"l 0 p {ONE}", f"l 1 p {ONE}"), lines(f"l 0 p {ONE}"), (0, 0, 0, 0, True)),
    "a case missing": (lines(f"l 0 p {ONE}", f"l 1 p {ONE}"), lines(f"l 0 p {ONE}", f"l 2 p {ONE}"),
                       (0, 0, 0, 0, True)),
}


@pytest.mark.parametrize("ref, other, expected", CASES.values(), ids=CASES.keys())
def test_comparison_sorts_every_difference(ref, other, expected):
    t = compare.compare_lines(ref, other)
    assert (t.differ, t.counts_differ, t.via_hypot, t.nan_bits, t.inputs_differ) == expected


@pytest.mark.parametrize("role, differ, inputs_differ, passes", [
    ("same", 0, False, True),
    ("same", 1, False, False),
    ("same", 0, True, False),
    ("canary", 5, False, True),
    ("canary", 0, False, False),
    ("canary", 5, True, False),
    ("canary-or-skip", 0, False, True),
])
def test_verdict_gates_builds_and_canaries(role, differ, inputs_differ, passes):
    tally = compare.Tally(differ=differ, inputs_differ=inputs_differ)
    assert compare.verdict(role, tally)[1] is passes


def test_only_nan_bits_count_as_nan():
    assert compare.is_nan_bits(NAN_PAYLOAD) and compare.is_nan_bits("ffffffffffffffff")
    assert not compare.is_nan_bits(INF) and not compare.is_nan_bits("fff0000000000000")
    assert not compare.is_nan_bits("#1")
