"""The cross-build check (tools/crossbits.sh): its compiler flags are the ones
meson uses for the geometry sources, and its comparison tells a changed value
from a NaN that only changed its payload and from a result that went through
the C library's hypot."""

from __future__ import annotations

import importlib.util
import json
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
TOOLS = ROOT / "tools"

spec = importlib.util.spec_from_file_location("crossbits_compare", TOOLS / "crossbits_compare.py")
assert spec is not None and spec.loader is not None
compare = importlib.util.module_from_spec(spec)
sys.modules[spec.name] = compare  # dataclasses look their module up there
spec.loader.exec_module(compare)


def script_flags() -> list[str]:
    text = (TOOLS / "crossbits.sh").read_text()
    match = re.search(r"^project_flags=\((.*)\)$", text, re.M)
    assert match, "tools/crossbits.sh has no project_flags=(...) line"
    return shlex.split(match.group(1))


def meson_flags(tmp_path: Path) -> list[list[str]]:
    """The flags of each compile command meson writes for sphere.cpp (one per
    module built from the geometry sources)."""
    pytest.importorskip("mesonbuild.mesonmain")
    env = dict(os.environ)
    try:
        import ninja  # the PyPI wheel: its binary need not be on PATH
        env.setdefault("NINJA", str(Path(ninja.BIN_DIR) / "ninja"))
    except ImportError:
        pass
    build = tmp_path / "build"
    proc = subprocess.run(
        [sys.executable, "-m", "mesonbuild.mesonmain", "setup", str(build), str(ROOT),
         "-Dbuildtype=release", "-Db_ndebug=if-release"],
        capture_output=True, text=True, env=env, timeout=120)
    if proc.returncode != 0:
        pytest.skip(f"meson setup failed here: {proc.stdout[-500:]}{proc.stderr[-500:]}")
    commands = json.loads((build / "compile_commands.json").read_text())
    every = []
    for entry in commands:
        if not entry["file"].endswith("sphere.cpp"):
            continue
        flags, skip_next = [], False
        for w in shlex.split(entry["command"])[1:]:
            if skip_next:
                skip_next = False
            elif w in ("-o", "-c", "-MQ", "-MF"):
                skip_next = True
            elif not (w.startswith("-I") or w == "-MD" or w.startswith("-fdiagnostics-color")
                      or w.endswith(".cpp")):
                flags.append(w)
        every.append(flags)
    assert every, "meson compiles no sphere.cpp"
    return every


def test_script_compiles_with_the_flags_meson_uses(tmp_path):
    for flags in meson_flags(tmp_path):
        assert sorted(script_flags()) == sorted(flags)


def test_script_never_relaxes_floating_point():
    flags = script_flags()
    assert "-ffp-contract=off" in flags
    assert not [f for f in flags if "fast-math" in f or f == "-Ofast"]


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
