"""The demonstration runs, shows every function's scenes and fits a terminal."""

import os
import re
import subprocess
import sys

import pytest


def _demo(*args):
    env = {k: v for k, v in os.environ.items() if k not in ("COLUMNS", "LINES")}
    return subprocess.run([sys.executable, "-m", "ravo_physics", *args], capture_output=True,
                          text=True, timeout=120, check=True, env=env).stdout


@pytest.fixture(scope="module")
def shown():
    return _demo()


def test_demonstration_prints_each_scene(shown):
    for header in ("box_box:", "sphere_sphere:", "sphere_box:", "capsule_triangles:"):
        assert header in shown
    counts = [int(c) for c in re.findall(r"count (\d)", shown)]
    # resting, tilted, turned, edge on edge, separated; two sphere pairs; two sphere-box
    assert counts == [4, 2, 4, 1, 0, 1, 0, 1, 1]
    hits = re.search(r"(\d+) triangles.*, (\d+) hits", shown)
    assert hits and 0 < int(hits.group(2)) < int(hits.group(1))
    # The same capsule through a TriangleMesh of the grid finds the same contacts.
    assert re.search(rf"TriangleMesh: {hits.group(2)} contacts, the same triangles", shown)
    assert re.search(r"\d ns per call$", shown, re.M)
    assert re.search(r"\d ns per triangle$", shown, re.M)


@pytest.mark.parametrize("args", [(), ("--help",)], ids=["scenes", "help"])
def test_output_fits_80_columns(args, shown):
    out = shown if not args else _demo(*args)
    wide = [line for line in out.splitlines() if len(line) > 80]
    assert wide == []


def test_no_negative_zero_and_conventions_first(shown):
    assert not re.search(r"-0\.0+\b", shown)
    head = shown.splitlines()[:4]
    assert any("normal:" in line and "depth:" in line for line in head), head


def test_help_says_what_the_times_cover_and_runs_nothing():
    out = _demo("--help")
    assert out.startswith("usage:")
    assert "box_box:" not in out
    assert "ns per call" in out and "built beforehand" in out
