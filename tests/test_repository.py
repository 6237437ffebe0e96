"""The repository's own hygiene: what the test run imports and what git holds."""

from __future__ import annotations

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
