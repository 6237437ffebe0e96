"""Demonstration: a few small scenes, the contacts each test reports, and its cost.

Run with ``python -m ravo_physics`` (``--help`` says what it prints).
"""

from __future__ import annotations

import argparse
import math
import time
from typing import Any, Callable, Sequence

import numpy as np

import ravo_physics
from ravo_physics import TriangleMesh, box_box, capsule_triangles, sphere_box, sphere_sphere

WIDTH = 80
SAMPLES = 5

ABOUT = """\
Shows the contacts that box_box, sphere_sphere, sphere_box and
capsule_triangles report for a few small scenes, and what one call costs.

Times are ns per call from Python: argument binding, array views, the
geometry and the result objects. The inputs are built beforehand and the cost
of the timing loop itself is taken off; each figure is the median of a few
timed batches, so it moves with the load on the machine. capsule_triangles
is given per triangle of its grid; the same grid built once as a TriangleMesh
answers the same capsule per call, visiting only the triangles near it."""


def _rot(axis: str, degrees: float) -> np.ndarray:
    """Rotation about a world axis; its columns are the box axes."""
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    if axis == "x":
        m = [[1, 0, 0], [0, c, -s], [0, s, c]]
    elif axis == "y":
        m = [[c, 0, s], [0, 1, 0], [-s, 0, c]]
    else:
        m = [[c, -s, 0], [s, c, 0], [0, 0, 1]]
    return np.array(m, dtype=np.float64)


def _vec(*xs: float) -> np.ndarray:
    return np.array(xs, dtype=np.float64)


def _batch(fn: Callable[..., object], args: Sequence[Any], loops: int) -> float:
    start = time.perf_counter()
    for _ in range(loops):
        fn(*args)
    return time.perf_counter() - start


def _nothing(*_args: Any) -> None:
    return None


def _per_call(fn: Callable[..., object], args: Sequence[Any], budget: float = 0.05) -> float:
    """Median seconds of one call fn(*args), less the cost of the loop around it."""
    fn(*args)
    loops = 1
    while _batch(fn, args, loops) < budget / SAMPLES and loops < 1 << 20:
        loops *= 2
    calls = sorted(_batch(fn, args, loops) for _ in range(SAMPLES))
    empty = sorted(_batch(_nothing, args, loops) for _ in range(SAMPLES))
    return max(0.0, calls[SAMPLES // 2] - empty[SAMPLES // 2]) / loops


def _num(v: float, places: int = 6) -> str:
    """Fixed-point with a sign column; a value that rounds to zero shows as 0."""
    if abs(v) < 0.5 * 10.0 ** -places:
        v = 0.0
    return f"{v:{places + 3}.{places}f}"


def _vec_text(v: Sequence[float], places: int = 6) -> str:
    return "(" + ", ".join(_num(float(x), places) for x in v) + ")"


def _cost(seconds: float, unit: str = "call") -> str:
    ns = seconds * 1e9
    return f"{ns:.0f} ns per {unit}" if ns >= 100 else f"{ns:.1f} ns per {unit}"


def _line(left: str, right: str = "") -> None:
    """left, with right flush against column 80."""
    gap = max(2, WIDTH - len(left) - len(right))
    print(left + " " * gap + right if right else left)


def _show(title: str, fn: Callable[..., tuple], args: Sequence[Any]) -> None:
    count, normal, points, depths = fn(*args)
    _line(f"  {title}", _cost(_per_call(fn, args)))
    print(f"    count {count}  normal {_vec_text(normal)}")
    for p, d in zip(points, depths):
        print(f"      point {_vec_text(p)}  depth {_num(d)}")


def _boxes() -> None:
    print("box_box: oriented box against oriented box")
    eye = np.eye(3)
    cube = _vec(0.5, 0.5, 0.5)
    slab = _vec(2.0, 2.0, 0.5)
    origin = _vec(0.0, 0.0, 0.0)
    scenes = [
        ("resting cube: unit cube 0.1 deep in a slab",
         (_vec(0, 0, 0.9), eye, cube, origin, eye, slab)),
        ("tilted cube: turned 10 deg about x, two corners in the slab",
         (_vec(0, 0, 0.95), _rot("x", 10), cube, origin, eye, slab)),
        ("cube turned 45 deg on a cube: octagon reduced to four",
         (origin, eye, cube, _vec(0, 0, 0.95), _rot("z", 45), cube)),
        ("edge on edge: one contact halfway between the centres",
         (origin, _rot("z", 45), cube, _vec(1.4, 0, 0), _rot("y", 45), cube)),
        ("separated pair", (origin, eye, cube, _vec(1.5, 0, 0), eye, cube)),
    ]
    for title, args in scenes:
        _show(title, box_box, args)


def _spheres() -> None:
    print("sphere_sphere: sphere against sphere")
    a = _vec(0, 0, 0)
    _show("radii 1 and 1.5, centres 2 apart", sphere_sphere, (a, 1.0, _vec(2, 0, 0), 1.5))
    _show("radii 1 and 1.5, centres 3 apart", sphere_sphere, (a, 1.0, _vec(3, 0, 0), 1.5))
    print("sphere_box: sphere against oriented box")
    eye, half = np.eye(3), _vec(1, 1, 1)
    _show("sphere near an edge", sphere_box, (_vec(2, 2, 0), 1.5, a, eye, half))
    _show("sphere centre inside the box", sphere_box, (_vec(0.5, 0.2, 0), 0.1, a, eye, half))


def _grid(n: int, spacing: float) -> np.ndarray:
    """A gently rolling n x n height field, two triangles per cell."""
    xs = np.arange(n + 1) * spacing - n * spacing / 2
    gx, gy = np.meshgrid(xs, xs, indexing="ij")
    gz = 0.05 * np.sin(gx) * np.cos(gy)
    p = np.stack([gx, gy, gz], axis=-1)
    a, b, c, d = p[:-1, :-1], p[1:, :-1], p[1:, 1:], p[:-1, 1:]
    tris = np.concatenate([np.stack([a, b, c], axis=-2), np.stack([a, c, d], axis=-2)])
    return np.ascontiguousarray(tris.reshape(-1, 3, 3))


def _capsule(shown: int = 6) -> None:
    print("capsule_triangles: a standing capsule on a triangle grid")
    verts = _grid(40, 0.25)
    n = len(verts)
    hit = np.zeros(n, dtype=np.uint8)
    points = np.zeros((n, 3))
    normals = np.zeros((n, 3))
    depths = np.zeros(n)
    args = (_vec(0.1, 0.1, 0.25), _vec(0.1, 0.1, 1.25), 0.3, verts, hit, points, normals,
            depths)
    seconds = _per_call(capsule_triangles, args)
    hits = np.flatnonzero(hit)
    _line(f"  {n} triangles of 0.25 m cells, {len(hits)} hits", _cost(seconds / n, "triangle"))
    print(f"    {'triangle':>8}  {'point':<27}  {'normal':<27}  depth")
    for i in hits[:shown]:
        print(f"    {i:8d}  {_vec_text(points[i], 4)}  {_vec_text(normals[i], 4)}  "
              f"{_num(depths[i], 4)}")
    if len(hits) > shown:
        print(f"    ... and {len(hits) - shown} more")
    mesh = TriangleMesh(verts)
    cap = 64
    found = (np.zeros(cap, np.int64), np.zeros((cap, 3)), np.zeros((cap, 3)), np.zeros(cap))
    margs = args[:3] + found
    count = min(mesh.capsule_contacts(*margs), cap)
    same = (found[0][:count].tolist() == hits.tolist() and
            all(np.array_equal(a[:count], b[hits]) for a, b in zip(found[1:], args[5:])))
    _line(f"  as a TriangleMesh: {count} contacts, "
          f"{'the same' if same else 'NOT the same'} triangles and rows",
          _cost(_per_call(mesh.capsule_contacts, margs)))


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(
        prog="python -m ravo_physics", description=ABOUT,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.parse_args(argv)
    print(f"ravo_physics {ravo_physics.__version__}: contacts of small scenes, and their cost")
    print("normal: A to B, sphere to box, triangle to capsule; depth: overlap along it")
    print("ns per call: one call from Python, inputs built beforehand (see --help)")
    print()
    _boxes()
    _spheres()
    _capsule()


if __name__ == "__main__":
    main()
