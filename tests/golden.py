"""A fixed, seeded set of inputs for every contact function, and the digest of
their results as exact bits.

The inputs come from Python's own seeded generator (its ``random()`` only)
and are built with arithmetic and square roots only, so they are the same
doubles on every platform and Python version. Results are taken through ``helpers.bits`` (every NaN is one token),
so the digest moves exactly when a result bit moves. Used by
``tests/test_golden_digest.py`` and ``tools/golden_digest.py``.
"""

from __future__ import annotations

import hashlib
import random
from typing import Any, Callable, Iterator, List, Sequence, Tuple

import numpy as np

from helpers import bits, from_quaternion

SEED = 20261218
SPECIALS = [float("nan"), float("inf"), float("-inf"), 1e300, -1e-300, 0.0, -0.0]
# Sphere inputs avoid the finite magnitudes whose squares leave the range in
# which the length is a plain square root: there it comes from the C
# library's hypot, which platforms may round differently.
SPHERE_SPECIALS = [float("nan"), float("inf"), float("-inf"), 0.0, -0.0]

Case = Tuple[str, tuple]


class _Draws:
    """Draws made from ``random.Random.random`` alone: the one method whose
    sequence for a given seed Python promises to keep across versions."""

    def __init__(self, seed: int) -> None:
        self._r = random.Random(seed)

    def uniform(self, a: float, b: float) -> float:
        return a + (b - a) * self._r.random()

    def randrange(self, n: int) -> int:
        return min(int(self._r.random() * n), n - 1)

    def randint(self, a: int, b: int) -> int:
        return a + self.randrange(b - a + 1)

    def choice(self, seq: Sequence[Any]) -> Any:
        return seq[self.randrange(len(seq))]

    def shuffle(self, x: List[Any]) -> None:
        for i in range(len(x) - 1, 0, -1):
            j = self.randrange(i + 1)
            x[i], x[j] = x[j], x[i]


def _signed_permutation(rng: _Draws) -> List[List[float]]:
    perm = list(range(3))
    rng.shuffle(perm)
    return [[rng.choice((1.0, -1.0)) if perm[r] == k else 0.0 for k in range(3)]
            for r in range(3)]


def _matmul(A: List[List[float]], B: List[List[float]]) -> List[List[float]]:
    return [[(A[i][0] * B[0][j] + A[i][1] * B[1][j]) + A[i][2] * B[2][j] for j in range(3)]
            for i in range(3)]


# A 45-degree turn about z with its columns scaled by sqrt(2)/2: exact, and
# full of ties against the quarter turns.
_TURN = [[0.5, -0.5, 0.0], [0.5, 0.5, 0.0], [0.0, 0.0, 1.0]]


def _rotation(rng: _Draws) -> List[List[float]]:
    kind = rng.randrange(4)
    if kind == 0:
        return from_quaternion([rng.uniform(-1.0, 1.0) for _ in range(4)])
    P = _signed_permutation(rng)
    if kind == 1:
        return P
    if kind == 2:
        PT = [[P[j][i] for j in range(3)] for i in range(3)]
        return _matmul(_matmul(P, _TURN), PT)
    # Within a hair of a quarter turn: nearly parallel edges.
    t = rng.choice([1e-12, 5e-10, 6e-10, 1e-9, 1e-7, 1e-5])
    return _matmul(P, from_quaternion([1.0, 0.0, 0.0, t]))


def _vec(rng: _Draws, scale: float, grid: bool) -> List[float]:
    if grid:
        return [rng.randint(-12, 12) / 8.0 for _ in range(3)]
    return [rng.uniform(-scale, scale) for _ in range(3)]


def _spoil(rng: _Draws, args: list, specials: List[float]) -> list:
    """Replaces one element of one array argument by a special value."""
    arrays = [i for i, a in enumerate(args) if isinstance(a, list)]
    i = rng.choice(arrays)
    a = args[i]
    while isinstance(a[0], list):
        a = a[rng.randrange(len(a))]
    a[rng.randrange(len(a))] = rng.choice(specials)
    return args


def box_box_cases(rng: _Draws, n: int) -> Iterator[Case]:
    for i in range(n):
        grid = i % 2 == 1
        Ra = _rotation(rng)
        if i % 5 == 0:  # shared rotation: faces stacked flat
            Rb = Ra
        elif i % 5 == 1:  # turned about A's third axis: edges of the faces cross
            Rb = _matmul(Ra, from_quaternion([rng.uniform(-1.0, 1.0), 0.0, 0.0,
                                              rng.uniform(-1.0, 1.0)]))
        else:
            Rb = _rotation(rng)
        ha = [rng.randint(1, 8) / 4.0 if grid else rng.uniform(0.05, 1.5) for _ in range(3)]
        hb = [rng.randint(1, 8) / 4.0 if grid else rng.uniform(0.05, 1.5) for _ in range(3)]
        ca = _vec(rng, 1.0, grid)
        offset = _vec(rng, 2.0, grid)
        cb = [ca[k] + offset[k] for k in range(3)]
        args = [ca, Ra, ha, cb, Rb, hb]
        if i % 10 == 0:
            args = _spoil(rng, args, SPECIALS)
        yield "box_box", tuple(args)


def sphere_sphere_cases(rng: _Draws, n: int) -> Iterator[Case]:
    for i in range(n):
        grid = i % 2 == 1
        ca = _vec(rng, 2.0, grid)
        cb = list(ca) if i % 7 == 0 else _vec(rng, 2.0, grid)
        ra = rng.randint(0, 8) / 4.0 if grid else rng.uniform(-0.1, 2.0)
        rb = rng.randint(0, 8) / 4.0 if grid else rng.uniform(-0.1, 2.0)
        args = [ca, ra, cb, rb]
        if i % 10 == 0:
            args = _spoil(rng, args, SPHERE_SPECIALS)
        yield "sphere_sphere", tuple(args)


def sphere_box_cases(rng: _Draws, n: int) -> Iterator[Case]:
    for i in range(n):
        grid = i % 2 == 1
        Rb = _rotation(rng)
        hb = [rng.randint(0, 8) / 4.0 if grid else rng.uniform(0.05, 1.5) for _ in range(3)]
        cb = _vec(rng, 1.0, grid)
        cs = [cb[k] + x for k, x in enumerate(_vec(rng, 2.5, grid))]
        rs = rng.randint(0, 8) / 4.0 if grid else rng.uniform(0.0, 1.5)
        args = [cs, rs, cb, Rb, hb]
        if i % 10 == 0:
            args = _spoil(rng, args, SPHERE_SPECIALS)
        yield "sphere_box", tuple(args)


def _triangle(rng: _Draws, grid: bool) -> List[List[float]]:
    kind = rng.randrange(5)
    if kind == 0:  # degenerate: collinear or coincident vertices
        a = _vec(rng, 1.0, grid)
        d = _vec(rng, 1.0, grid)
        t = rng.choice([0.0, 0.5, 2.0])
        return [a, [a[k] + d[k] for k in range(3)], [a[k] + t * d[k] for k in range(3)]]
    if kind == 1:  # flat in z = h, on the grid: end points exactly on planes and edges
        h = rng.randint(-4, 4) / 4.0
        return [[rng.randint(-8, 8) / 4.0, rng.randint(-8, 8) / 4.0, h] for _ in range(3)]
    return [_vec(rng, 1.5, grid) for _ in range(3)]


def capsule_cases(rng: _Draws, n: int, per_call: int = 6) -> Iterator[Case]:
    for i in range(n):
        grid = i % 2 == 1
        cp0 = _vec(rng, 1.0, grid)
        cp1 = list(cp0) if i % 9 == 0 else _vec(rng, 1.0, grid)
        radius = rng.randint(0, 6) / 4.0 if grid else rng.uniform(-0.1, 1.2)
        verts = [_triangle(rng, grid) for _ in range(per_call)]
        args = [cp0, cp1, radius, verts]
        if i % 10 == 0:
            args = _spoil(rng, args, SPECIALS)
        yield "capsule_triangles", tuple(args)


# Small lengths on both sides of every tolerance, so that a changed tolerance
# moves some result.
_NEAR = [1e-10, 3e-10, 9e-10, 1.1e-9, 3e-9, 1e-8, 5e-7, 9e-7, 1.1e-6, 2e-6, 3e-5, 4e-5]


def _unit(rng: _Draws) -> List[float]:
    R = from_quaternion([rng.uniform(-1.0, 1.0) for _ in range(4)])
    return [R[0][0], R[1][0], R[2][0]]


def threshold_cases(rng: _Draws, n: int) -> Iterator[Case]:
    eye = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
    half = [0.5, 0.5, 0.5]
    big = [[-4.0, -4.0, 0.0], [4.0, -4.0, 0.0], [0.0, 4.0, 0.0]]
    for _ in range(n):
        e = rng.choice(_NEAR) * rng.choice((1.0, -1.0))
        u = _unit(rng)
        ca = _vec(rng, 1.0, False)
        # Centres e apart: the direction threshold of the sphere tests.
        yield "sphere_sphere", (ca, 0.5, [ca[k] + e * u[k] for k in range(3)], 0.5)
        # A sphere centre e off a face of the box, inside or out.
        cs = [0.5 + e, rng.uniform(-0.4, 0.4), rng.uniform(-0.4, 0.4)]
        yield "sphere_box", (cs, 0.25, [0.0, 0.0, 0.0], eye, half)
        # B tilted about x on A's top face, its higher bottom corners e above
        # the contact plane: the height up to which a clipped point still counts.
        t = rng.choice([1e-5, 1e-4, 1e-3])
        Rb = from_quaternion([1.0, t, 0.0, 0.0])
        cz = ((0.5 + abs(e)) + 0.5 * Rb[2][2]) - 0.5 * abs(Rb[2][1])
        yield "box_box", ([0.0, 0.0, 0.0], eye, half, [0.0, 0.0, cz], Rb, half)
        # Capsules over a large triangle: an end point whose foot lies e outside
        # an edge, an axis e long, a triangle e from collinear.
        z = rng.uniform(0.05, 0.3)
        edge = [rng.uniform(-3.0, 3.0), -4.0 - abs(e), z]
        yield "capsule_triangles", (edge, [edge[0], edge[1] - 1.0, z + 1.0], 0.5, [big])
        p0 = [rng.uniform(-1.0, 1.0), rng.uniform(-1.0, 1.0), rng.uniform(0.1, 0.4)]
        p1 = [p0[0] + abs(e), p0[1], p0[2]]
        thin = [[0.0, 0.0, -0.2], [1.0, 0.0, -0.2], [0.5, abs(e), -0.2]]
        yield "capsule_triangles", (p0, p1, 0.5, [big, thin])
        # Beside a triangle's edge, off its face: an axis e long crossing the
        # edge's direction (its middle nearest the edge), then a long axis at
        # an angle of about e to the edge, its ends beyond the triangle.
        tri = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.5, 1.0, 0.0]]
        x = rng.uniform(0.1, 0.9)
        a = abs(e) * 0.5
        q0 = [x, -0.3 - 0.3162 * a, 0.1 - 0.9487 * a]
        q1 = [x, -0.3 + 0.3162 * a, 0.1 + 0.9487 * a]
        yield "capsule_triangles", (q0, q1, 0.5, [tri])
        h = rng.uniform(0.05, 0.3)
        yield "capsule_triangles", ([-0.5, -0.5 * e, h], [1.5, 0.5 * e, h], 0.5, [tri])


def cases(scale: int = 1) -> Iterator[Case]:
    """Every case, in a fixed order."""
    rng = _Draws(SEED)
    yield from box_box_cases(rng, 2000 * scale)
    yield from sphere_sphere_cases(rng, 600 * scale)
    yield from sphere_box_cases(rng, 600 * scale)
    yield from capsule_cases(rng, 250 * scale)
    yield from threshold_cases(rng, 300 * scale)


def _array(x: Any) -> Any:
    return np.array(x, dtype=np.float64) if isinstance(x, list) else x


# Outputs start as sentinels, so rows a call must leave alone are compared too.
_UNWRITTEN = -7.0


def run(module: Any, name: str, args: tuple) -> Any:
    """The result of one case, as exact bits."""
    arrays = [_array(a) for a in args]
    if name != "capsule_triangles":
        return bits(getattr(module, name)(*arrays))
    n = len(args[3])
    hit = np.full(n, 7, dtype=np.uint8)
    points = np.full((n, 3), _UNWRITTEN)
    normals = np.full((n, 3), _UNWRITTEN)
    depths = np.full(n, _UNWRITTEN)
    module.capsule_triangles(*arrays, hit, points, normals, depths)
    return bits([hit, points, normals, depths])


def digest(module: Any, scale: int = 1,
           on_case: Callable[[str, tuple, Any], None] | None = None) -> str:
    """SHA-256 over the exact results of every case."""
    h = hashlib.sha256()
    for name, args in cases(scale):
        result = run(module, name, args)
        if on_case is not None:
            on_case(name, args, result)
        h.update(f"{name}{result!r}\n".encode())
    return h.hexdigest()
