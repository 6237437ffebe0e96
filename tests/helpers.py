"""What the tests and the tools share: the test profile, exact comparison,
vectors, rotations and the functions' signatures.

The tools import this file too (``tools/fuzz_boundary.py``,
``tools/valgrind_exercise.py``), so it needs nothing beyond NumPy and the
standard library, and it imports quickly.
"""

from __future__ import annotations

import ast
import contextlib
import math
import os
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, Sequence, Tuple

import numpy as np

Mat = List[List[float]]

# ---- test profiles -----------------------------------------------------------------

# RAVO_TEST_PROFILE picks how long the generated sweeps run; tests/conftest.py
# refuses any other name and loads the Hypothesis profile of the same name.
PROFILES: Dict[str, str] = {
    "default": "the short sweeps of every run (seconds per file)",
    "thorough": "longer sweeps: more random cases, rounds and calls per test (CI runs it once)",
}
PROFILE: str = os.environ.get("RAVO_TEST_PROFILE") or "default"
THOROUGH: bool = PROFILE == "thorough"


def by_profile(default: Any, thorough: Any) -> Any:
    """The value for the profile in force: `thorough` under the thorough
    profile, `default` otherwise."""
    return thorough if THOROUGH else default


# ---- exact comparison --------------------------------------------------------


@contextlib.contextmanager
def switched(switch: Callable[[Any], bool], on: bool) -> Iterator[None]:
    """With a module's vector-lanes switch (`_box_lanes`, `_capsule_lanes`)
    set to `on`, restored afterwards."""
    before = switch(on)
    try:
        yield
    finally:
        switch(before)


# A NaN with a payload: the outputs of a pair batch start filled with it, so
# that the slots a call leaves alone are compared too.
LANES_MARK = np.frombuffer(bytes.fromhex("7ff4deadbeef0002"), np.float64)[0]


def batch_bytes(batch: Callable[..., int], switch: Callable[[Any], bool], on: bool,
                arrays: Sequence[np.ndarray], most: int = 2, pairs: Any = None,
                threads: int = 1) -> tuple:
    """A capsule pair batch with the lanes switch at `on`: (total, counts, and
    the bytes of normals, points and depths), the outputs filled with
    LANES_MARK beforehand."""
    k = len(arrays[0]) if pairs is None else len(pairs)
    counts = np.full(k, -7, np.int32)
    normals = np.full((k, 3), LANES_MARK)
    points = np.full((k, most, 3), LANES_MARK)
    depths = np.full((k, most), LANES_MARK)
    with switched(switch, on):
        total = batch(*arrays, counts, normals, points, depths, pairs=pairs, threads=threads)
    return total, counts, normals.tobytes(), points.tobytes(), depths.tobytes()


def bits(x: Any) -> Any:
    """The exact image of a result, nesting kept.

    Every float becomes its hex form, so -0.0 differs from 0.0; every NaN
    becomes the one token "nan", since the sign and payload of a NaN are not
    reproducible from one build to another. NumPy arrays and scalars count as
    the nested lists and numbers they hold.
    """
    if isinstance(x, np.ndarray):
        return bits(x.tolist())
    if isinstance(x, np.floating):
        x = float(x)
    if isinstance(x, float):
        return "nan" if math.isnan(x) else x.hex()
    if isinstance(x, (tuple, list)):
        return type(x)(bits(e) for e in x)
    return x


# ---- vectors and rotations -------------------------------------------------------


def v(*xs: float) -> np.ndarray:
    """A float64 array of the given numbers."""
    return np.array(xs, dtype=np.float64)


def readonly(a: np.ndarray) -> np.ndarray:
    """A copy of a whose buffer cannot be written (the module refuses it)."""
    a = a.copy()
    a.flags.writeable = False
    return a


def about(axis: int, angle: float) -> Mat:
    """Right-handed rotation by angle about world axis 0, 1 or 2, as nested lists."""
    c, s = math.cos(angle), math.sin(angle)
    i, j = [(1, 2), (0, 2), (0, 1)][axis]
    if axis == 1:  # about y, z turns towards x
        s = -s
    R = [[1.0 if r == k else 0.0 for k in range(3)] for r in range(3)]
    R[i][i], R[i][j], R[j][i], R[j][j] = c, -s, s, c
    return R


def rot_x(t: float) -> np.ndarray:
    return np.array(about(0, t))


def rot_y(t: float) -> np.ndarray:
    return np.array(about(1, t))


def rot_z(t: float) -> np.ndarray:
    return np.array(about(2, t))


def from_quaternion(q: Sequence[float]) -> Mat:
    """The rotation of the quaternion (w, x, y, z), normalised first.

    Only +, *, / and sqrt: every platform computes the same doubles. The
    squares are added one by one, left to right: sum() of floats rounds
    differently from Python 3.12 on (compensated summation).
    """
    w, x, y, z = (float(c) for c in q)
    n = math.sqrt(((w * w + x * x) + y * y) + z * z)
    w, x, y, z = w / n, x / n, y / n, z / n
    return [
        [1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
        [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
        [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)],
    ]


def random_rotation(rng: np.random.Generator) -> np.ndarray:
    """A rotation from a normally drawn quaternion: uniform over all rotations."""
    return np.array(from_quaternion(rng.normal(size=4)))


# ---- a small scene and the capsule outputs ----------------------------------------
# Shared by the harnesses that call every function many times over
# (tests/test_leaks.py, tools/valgrind_exercise.py, tests/test_fuzz_regressions.py).

EYE = np.eye(3)
ZERO = v(0.0, 0.0, 0.0)
HALF = v(0.5, 0.5, 0.5)      # half-extents of a unit cube
NEAR = v(0.9, 0.1, 0.0)      # a centre overlapping a unit cube or sphere at ZERO
FAR = v(5.0, 0.0, 0.0)       # a centre well apart from it
TURN = rot_z(0.7)


def capsule_outputs(n: int, hit_dtype: Any = np.uint8, fill: float = 0.0,
                    hit_fill: int = 0) -> List[np.ndarray]:
    """The four outputs of capsule_triangles over n triangles, as a list:
    hit (n,), points (n, 3), normals (n, 3), depths (n,), filled with `fill`
    (the flags with `hit_fill`)."""
    return [np.full(n, hit_fill, hit_dtype), np.full((n, 3), fill), np.full((n, 3), fill),
            np.full(n, fill)]


# ---- signatures --------------------------------------------------------------------

# What each parameter is, by name (a name means the same thing in every function):
# "vec" a (3,) float64 array, "rot" a (3, 3) float64 array, "float" a number,
# "verts" the (N, 3, 3) triangles, "hit" the (N,) uint8 flags, "rows" an (N, 3)
# float64 output, "depths" the (N,) float64 output.
PARAMETER_KINDS: Dict[str, str] = {
    "ca": "vec", "cb": "vec", "cs": "vec", "ha": "vec", "hb": "vec",
    "cp0": "vec", "cp1": "vec",
    "Ra": "rot", "Rb": "rot",
    "ra": "float", "rb": "float", "rs": "float", "radius": "float",
    "verts": "verts", "hit": "hit", "points": "rows", "normals": "rows",
    "depths": "depths",
}


def stub_path() -> Path:
    """The type stub of the extension, beside the module that is imported."""
    import ravo_physics

    return Path(ravo_physics.__file__).with_name("_collide_native.pyi")


def stub_signatures(path: Path | None = None) -> Dict[str, List[str]]:
    """Parameter names of every function the stub declares, in order."""
    tree = ast.parse((path or stub_path()).read_text(encoding="utf-8"))
    return {
        node.name: [a.arg for a in node.args.posonlyargs + node.args.args]
        for node in tree.body
        if isinstance(node, ast.FunctionDef)
    }


def _signatures() -> Dict[str, List[Tuple[str, str]]]:
    return {
        fname: [(p, PARAMETER_KINDS[p]) for p in params]
        for fname, params in stub_signatures().items()
    }


# Function name -> [(parameter, kind), ...] in positional order.
SIGNATURES: Dict[str, List[Tuple[str, str]]] = _signatures()
FUNCTIONS: List[str] = list(SIGNATURES)


def names(fname: str) -> List[str]:
    """The parameter names of one function, in order."""
    return [p for p, _ in SIGNATURES[fname]]


def assert_names(exc: BaseException, pattern: str) -> None:
    """The refusal names what it refused (the pattern), in its message or in a
    note. Notes exist from Python 3.11 on; before that only the exception's own
    message is there, and a name the binding layer adds as a note is absent."""
    import re
    import sys

    text = "\n".join([str(exc), *getattr(exc, "__notes__", [])])
    assert re.search(pattern, text) or sys.version_info < (3, 11), (pattern, text)
