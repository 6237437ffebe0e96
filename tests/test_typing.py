"""The shipped type stubs describe the functions well enough for a type checker."""

import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy")

USAGE = textwrap.dedent(
    """
    import numpy as np
    from ravo_physics import box_box, capsule_triangles, sphere_box, sphere_sphere

    c = np.zeros(3)
    R = np.eye(3)
    count, normal, points, depths = box_box(c, R, c, c, R, c)
    total: int = count + len(points)
    x: float = normal[0] + depths[0] if depths else 0.0
    n2 = sphere_sphere(ca=c, ra=1, cb=c, rb=0.5)[0]
    n3 = sphere_box(c, 1.0, c, R, c)[2]
    verts = np.zeros((1, 3, 3))
    capsule_triangles(c, c, 0.5, verts, np.zeros(1, np.uint8),
                      np.zeros((1, 3)), np.zeros((1, 3)), np.zeros(1))
    capsule_triangles(c, c, 0.5, None, np.zeros(0, np.uint8),
                      np.zeros((0, 3)), np.zeros((0, 3)), np.zeros(0))
    """
)

MISUSE = textwrap.dedent(
    """
    import numpy as np
    from ravo_physics import sphere_sphere

    count: str = sphere_sphere(np.zeros(3), 1.0, np.zeros(3), 1.0)[0]
    sphere_sphere(np.zeros(3), "1.0", np.zeros(3), 1.0)
    """
)


def _mypy(tmp_path, source):
    path = tmp_path / "usage.py"
    path.write_text(source)
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental",
         "--cache-dir", str(tmp_path / "cache"), str(path)],
        capture_output=True, text=True, cwd=tmp_path,
    )


def test_stubs_accept_correct_usage(tmp_path):
    result = _mypy(tmp_path, USAGE)
    assert result.returncode == 0, result.stdout + result.stderr


def test_stubs_reject_misuse(tmp_path):
    result = _mypy(tmp_path, MISUSE)
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stdout.count("error:") == 2, result.stdout
