"""Capsule-triangle cases by category, for the exact contact's tests and for
benchmarks/accuracy.py (which imports this file).

Every case is (p0, p1, radius, tri) in float64: the capsule's axis end points,
its radius and the triangle (3, 3), vertex by axis. Sizes are about 1 unless
`scale` says otherwise.
"""

from __future__ import annotations

import math
from typing import List, Tuple

import numpy as np

Case = Tuple[np.ndarray, np.ndarray, float, np.ndarray]

CATEGORIES = ("upright", "lying", "sunk end", "piercing, feet outside", "edges and vertices",
              "slivers", "random")


def _unit(rng: np.random.Generator) -> np.ndarray:
    u = rng.normal(size=3)
    return u / math.sqrt(float(u @ u))


def _frame(tri: np.ndarray) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Unit normal and two unit in-plane directions of a triangle."""
    n = np.cross(tri[1] - tri[0], tri[2] - tri[0])
    n = n / np.linalg.norm(n)
    a = tri[1] - tri[0]
    a = a / np.linalg.norm(a)
    return n, a, np.cross(n, a)


def _triangle(rng: np.random.Generator) -> np.ndarray:
    while True:
        tri = rng.uniform(-1.0, 1.0, size=(3, 3))
        n = np.cross(tri[1] - tri[0], tri[2] - tri[0])
        if np.linalg.norm(n) > 0.3:
            return tri


def _interior(rng: np.random.Generator, tri: np.ndarray) -> np.ndarray:
    w = rng.dirichlet((1.0, 1.0, 1.0))
    return w @ tri


def _tilted(rng: np.random.Generator, n: np.ndarray, t: np.ndarray, angle: float) -> np.ndarray:
    """A unit direction at `angle` from n, towards a random in-plane direction."""
    b = np.cross(n, t)
    phi = rng.uniform(0, 2 * math.pi)
    side = math.cos(phi) * t + math.sin(phi) * b
    return math.cos(angle) * n + math.sin(angle) * side


def one(rng: np.random.Generator, kind: str) -> Case:
    """One case of the category `kind`."""
    r = float(rng.uniform(0.05, 0.5))
    if kind == "slivers":
        a = rng.uniform(-1, 1, size=3)
        b = rng.uniform(-1, 1, size=3)
        width = 10.0 ** rng.uniform(-7, -2)
        off = _unit(rng) * width
        tri = np.array([a, b, 0.5 * (a + b) + off * rng.uniform(-1, 1)])
        if rng.random() < 0.3:  # a needle: one short edge
            tri = np.array([a, b, b + off])
        x = _interior(rng, tri)
        d = _unit(rng)
        h = rng.uniform(-0.5, 1.5) * r
        p0 = x + _unit(rng) * h
        return p0, p0 + d * rng.uniform(0.0, 2.0), r, tri
    tri = _triangle(rng)
    if rng.random() < 0.5:
        tri = tri[::-1].copy()
    n, t, _ = _frame(tri)
    if kind == "upright":
        x = _interior(rng, tri)
        d = _tilted(rng, n, t, rng.uniform(0, 0.3))
        p0 = x + n * rng.uniform(-0.2, 1.5) * r
        return p0, p0 + d * rng.uniform(0.5, 2.0), r, tri
    if kind == "lying":
        x = _interior(rng, tri)
        d = _tilted(rng, n, t, rng.uniform(math.pi / 4, math.pi / 2))
        length = rng.uniform(0.5, 3.0)
        mid = x + n * rng.uniform(-0.3, 1.5) * r
        return mid - 0.5 * length * d, mid + 0.5 * length * d, r, tri
    if kind == "sunk end":
        x = _interior(rng, tri)
        d = _tilted(rng, n, t, rng.uniform(0, 1.2))
        p0 = x - n * rng.uniform(1.0, 4.0) * r
        return p0, p0 + d * rng.uniform(4.0, 8.0) * r, r, tri
    if kind == "piercing, feet outside":
        x = _interior(rng, tri)
        d = _tilted(rng, n, t, rng.uniform(math.radians(30), math.radians(80)))
        half = rng.uniform(2.0, 4.0)
        return x - half * d, x + half * d, float(rng.uniform(0.01, 0.2)), tri
    if kind == "edges and vertices":
        k = int(rng.integers(3))
        a, b = tri[k], tri[(k + 1) % 3]
        on = a if rng.random() < 0.4 else a + rng.uniform(0, 1) * (b - a)
        out = np.cross(b - a, n)
        out = out / np.linalg.norm(out)
        c = tri[(k + 2) % 3]
        if (c - a) @ out > 0:
            out = -out
        away = out * math.cos(rng.uniform(0, 1.5)) + n * rng.choice((-1, 1)) * rng.uniform(0, 1)
        away = away / np.linalg.norm(away)
        p0 = on + away * rng.uniform(0.2, 1.3) * r
        d = _unit(rng)
        if d @ away < 0:
            d = -d
        return p0, p0 + d * rng.uniform(0, 2.0), r, tri
    # random
    p0 = rng.uniform(-1.5, 1.5, size=3)
    return p0, p0 + _unit(rng) * rng.uniform(0, 2.0), float(rng.uniform(0.05, 1.0)), tri


def cases(rng: np.random.Generator, n: int, kind: str, scale: float = 1.0) -> List[Case]:
    out = []
    for _ in range(n):
        p0, p1, r, tri = one(rng, kind)
        out.append((np.ascontiguousarray(p0 * scale), np.ascontiguousarray(p1 * scale),
                    r * scale, np.ascontiguousarray(tri * scale)))
    return out
