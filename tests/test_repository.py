"""The repository's own hygiene: what the test run imports and what git holds."""

from __future__ import annotations

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


def test_no_support_module_hides_a_standard_module():
    # tests/ and benchmarks/ are both on sys.path during a test run (pyproject's
    # pythonpath): a benchmarks/profile.py once hid the standard `profile`, so
    # that `import cProfile` failed later in the same process.
    shadowing = sorted(f"{d}/{p.name}" for d in ("tests", "benchmarks", "tools")
                       for p in (ROOT / d).glob("*.py") if p.stem in sys.stdlib_module_names)
    assert not shadowing


def test_git_tracks_no_large_file():
    try:
        out = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z"], capture_output=True,
                             check=True, timeout=60).stdout
    except (OSError, subprocess.CalledProcessError) as exc:
        pytest.skip(f"not a git checkout here: {exc}")
    sizes = {name: (ROOT / name).stat().st_size for name in out.decode().split("\0")
             if name and (ROOT / name).is_file()}
    assert sizes, "git lists no file"
    assert {n: s for n, s in sizes.items() if s > 1_000_000} == {}


def load_check_sdist():
    spec = importlib.util.spec_from_file_location("check_sdist", ROOT / "tools" / "check_sdist.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


CLEAN = ["p-1/PKG-INFO", "p-1/pyproject.toml", "p-1/meson.build", "p-1/LICENSE", "p-1/README.md",
         "p-1/src/native/geometry/sphere.cpp", "p-1/tests/test_box_box.py", "p-1/benchmarks/extended.py"]


# extra entries, size in bytes, the word the refusal must contain (None: accepted)
SDISTS = {
    "clean": ([], 200_000, None),
    "a wheel at the root": (["p-1/atheris-3.0.0-cp311-cp311-linux_x86_64.whl"], 200_000, "unexpected"),
    "a wheel in a folder": (["p-1/tools/atheris-3.0.0-py3-none-any.whl"], 200_000, "archive"),
    "the CI folder": (["p-1/.ci/run"], 200_000, "unexpected top-level folder"),
    "a byte-code cache": (["p-1/tests/__pycache__/helpers.cpython-311.pyc"], 200_000, "cache"),
    "a built module": (["p-1/src/ravo_physics/_collide_native.cpython-311-x86_64-linux-gnu.so"],
                       200_000, "build output"),
    "benchmark results": (["p-1/benchmarks/results/results.json"], 200_000, "build output"),
    "too large": ([], 1_000_001, "above the limit"),
    "two top folders": (["q-1/README.md"], 200_000, "top folders"),
}


@pytest.mark.parametrize("extra, size, refusal", SDISTS.values(), ids=SDISTS.keys())
def test_sdist_check_refuses_what_does_not_belong(extra, size, refusal):
    found = load_check_sdist().problems(CLEAN + extra, size)
    if refusal is None:
        assert found == []
    else:
        assert any(refusal in p for p in found), found


def test_sdist_check_wants_the_licence():
    found = load_check_sdist().problems([n for n in CLEAN if not n.endswith("LICENSE")], 1000)
    assert found == ["missing: p-1/LICENSE"]
