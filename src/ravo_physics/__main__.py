"""Demonstration: a few small scenes, the contacts each test reports, and its cost.

Run with ``python -m ravo_physics``.
"""

from __future__ import annotations

import math
import time
from typing import Callable

import numpy as np

from ravo_physics import box_box, capsule_triangles, sphere_box, sphere_sphere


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


def _per_call(fn: Callable[[], object], budget: float = 0.05) -> float:
    """Median seconds per call over a few timed batches."""
    fn()
    loops = 1
    while True:
        start = time.perf_counter()
        for _ in range(loops):
            fn()
        if time.perf_counter() - start > budget / 5 or loops > 1 << 20:
            break
        loops *= 2
    samples = []
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(loops):
            fn()
        samples.append((time.perf_counter() - start) / loops)
    return sorted(samples)[len(samples) // 2]


def _fmt(v: object) -> str:
    if isinstance(v, float):
        return f"{v:+.6f}"
    if isinstance(v, (tuple, list)):
        return "(" + ", ".join(_fmt(x) for x in v) + ")"
    return str(v)


def _show(title: str, call: Callable[[], tuple]) -> None:
    count, normal, points, depths = call()
    seconds = _per_call(call)
    print(f"  {title}")
    print(f"    count {count}  normal {_fmt(normal)}  [{seconds * 1e9:.0f} ns per call]")
    for p, d in zip(points, depths):
        print(f"      point {_fmt(p)}  depth {d:.6f}")


def _boxes() -> None:
    print("box_box: oriented box against oriented box")
    eye = np.eye(3)
    cube = _vec(0.5, 0.5, 0.5)
    slab = _vec(2.0, 2.0, 0.5)
    origin = _vec(0.0, 0.0, 0.0)
    scenes = [
        ("resting cube: unit cube 0.1 deep in a slab", _vec(0, 0, 0.9), eye, cube, origin, eye, slab),
        ("tilted cube: turned 10 deg about x, two corners in the slab", _vec(0, 0, 0.95), _rot("x", 10), cube, origin, eye, slab),
        ("45-deg turned cube on a cube: octagon reduced to four", origin, eye, cube, _vec(0, 0, 0.95), _rot("z", 45), cube),
        ("edge on edge: one contact halfway between the centres", origin, _rot("z", 45), cube, _vec(1.4, 0, 0), _rot("y", 45), cube),
        ("separated pair", origin, eye, cube, _vec(1.5, 0, 0), eye, cube),
    ]
    for title, ca, Ra, ha, cb, Rb, hb in scenes:
        _show(title, lambda: box_box(ca, Ra, ha, cb, Rb, hb))


def _spheres() -> None:
    print("sphere_sphere: normal from A to B")
    a = _vec(0, 0, 0)
    _show("radii 1 and 1.5, centres 2 apart", lambda: sphere_sphere(a, 1.0, _vec(2, 0, 0), 1.5))
    _show("radii 1 and 1.5, centres 3 apart", lambda: sphere_sphere(a, 1.0, _vec(3, 0, 0), 1.5))
    print("sphere_box: normal from the sphere to the box")
    eye, half = np.eye(3), _vec(1, 1, 1)
    _show("sphere near an edge", lambda: sphere_box(_vec(2, 2, 0), 1.5, a, eye, half))
    _show("sphere centre inside the box", lambda: sphere_box(_vec(0.5, 0.2, 0), 0.1, a, eye, half))


def _grid(n: int, spacing: float) -> np.ndarray:
    """A gently rolling n x n height field, two triangles per cell."""
    xs = np.arange(n + 1) * spacing - n * spacing / 2
    gx, gy = np.meshgrid(xs, xs, indexing="ij")
    gz = 0.05 * np.sin(gx) * np.cos(gy)
    p = np.stack([gx, gy, gz], axis=-1)
    a, b, c, d = p[:-1, :-1], p[1:, :-1], p[1:, 1:], p[:-1, 1:]
    tris = np.concatenate([np.stack([a, b, c], axis=-2), np.stack([a, c, d], axis=-2)])
    return np.ascontiguousarray(tris.reshape(-1, 3, 3))


def _capsule() -> None:
    print("capsule_triangles: a standing capsule on a triangle grid")
    verts = _grid(40, 0.25)
    n = len(verts)
    hit = np.zeros(n, dtype=np.uint8)
    points = np.zeros((n, 3))
    normals = np.zeros((n, 3))
    depths = np.zeros(n)
    cp0, cp1, radius = _vec(0.1, 0.1, 0.25), _vec(0.1, 0.1, 1.25), 0.3

    def call() -> None:
        capsule_triangles(cp0, cp1, radius, verts, hit, points, normals, depths)

    seconds = _per_call(call)
    hits = np.flatnonzero(hit)
    print(f"  {n} triangles, {len(hits)} hits  [{seconds / n * 1e9:.1f} ns per triangle]")
    for i in hits[:6]:
        print(f"    triangle {i}: point {_fmt(tuple(points[i]))}  normal {_fmt(tuple(normals[i]))}  depth {depths[i]:.6f}")
    if len(hits) > 6:
        print(f"    ... and {len(hits) - 6} more")


def main() -> None:
    _boxes()
    _spheres()
    _capsule()


if __name__ == "__main__":
    main()
