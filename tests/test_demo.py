"""The demonstration runs and shows every function's scenes."""

import re
import subprocess
import sys


def test_demonstration_prints_each_scene():
    out = subprocess.run([sys.executable, "-m", "ravo_physics"], capture_output=True,
                         text=True, timeout=120, check=True).stdout
    for header in ("box_box:", "sphere_sphere:", "sphere_box:", "capsule_triangles:"):
        assert header in out
    counts = [int(c) for c in re.findall(r"count (\d)", out)]
    # resting, tilted, turned, edge on edge, separated; two sphere pairs; two sphere-box
    assert counts == [4, 2, 4, 1, 0, 1, 0, 1, 1]
    hits = re.search(r"(\d+) triangles, (\d+) hits", out)
    assert hits and 0 < int(hits.group(2)) < int(hits.group(1))
    assert "ns per call" in out and "ns per triangle" in out
