"""Seeded inputs for the capsule pairs (capsule_sphere, capsule_capsule,
capsule_box): random poses plus the shapes the two-point rules are about
(parallel axes, a capsule lying on a face, zero-length axes, axes through the
other body). Built from ``golden``'s draws, so they are the same doubles on
every platform; used by the capsule digest and the differential tests."""

from __future__ import annotations

from typing import Iterator, List

from golden import SPHERE_SPECIALS, Case, _Draws, _rotation, _spoil, _vec

SEED = 20261221


def _apply(R: List[List[float]], v: List[float]) -> List[float]:
    return [(R[i][0] * v[0] + R[i][1] * v[1]) + R[i][2] * v[2] for i in range(3)]


def _add(a: List[float], b: List[float]) -> List[float]:
    return [a[k] + b[k] for k in range(3)]


def _scale(s: float, a: List[float]) -> List[float]:
    return [s * x for x in a]


def _radius(rng: _Draws, grid: bool) -> float:
    return rng.randint(0, 6) / 8.0 if grid else rng.uniform(0.0, 1.0)


def capsule_sphere_cases(rng: _Draws, n: int) -> Iterator[Case]:
    for i in range(n):
        grid = i % 2 == 1
        p0 = _vec(rng, 1.5, grid)
        p1 = list(p0) if i % 6 == 0 else _vec(rng, 1.5, grid)
        cs = _vec(rng, 2.0, grid)
        if i % 9 == 0:  # centre on the axis
            cs = _add(p0, _scale(0.5, [p1[k] - p0[k] for k in range(3)]))
        args = [p0, p1, _radius(rng, grid), cs, _radius(rng, grid)]
        if i % 10 == 3:
            args = _spoil(rng, args, SPHERE_SPECIALS)
        yield "capsule_sphere", tuple(args)


def capsule_capsule_cases(rng: _Draws, n: int) -> Iterator[Case]:
    for i in range(n):
        grid = i % 2 == 1
        a0 = _vec(rng, 1.5, grid)
        a1 = _vec(rng, 1.5, grid)
        kind = i % 6
        if kind == 0:
            b0, b1 = _vec(rng, 1.5, grid), _vec(rng, 1.5, grid)
        elif kind in (1, 2):  # parallel, overlapping or not, either direction
            d = [a1[k] - a0[k] for k in range(3)]
            b0 = _add(a0, _vec(rng, 0.5, grid))
            s = rng.choice([1.0, -1.0, 0.5, -2.0, 0.25])
            b1 = _add(b0, _scale(s, d))
            if kind == 2:  # turned by a hair: near the parallel tolerance
                b1 = _add(b1, _scale(rng.choice([1e-13, 1e-7, 9e-7, 1.1e-6, 1e-5]),
                                     _vec(rng, 1.0, False)))
        elif kind == 3:  # crossing through one another's axis
            m = _add(a0, _scale(rng.uniform(0.0, 1.0), [a1[k] - a0[k] for k in range(3)]))
            e = _vec(rng, 1.0, grid)
            b0, b1 = _add(m, e), [m[k] - e[k] for k in range(3)]
        elif kind == 4:  # a zero-length axis on either side
            b0 = _vec(rng, 1.5, grid)
            b1 = list(b0)
            if rng.randrange(2):
                a1 = list(a0)
        else:  # collinear
            b0 = _add(a0, _scale(rng.uniform(-1.0, 2.0), [a1[k] - a0[k] for k in range(3)]))
            b1 = _add(a0, _scale(rng.uniform(-1.0, 2.0), [a1[k] - a0[k] for k in range(3)]))
        args = [a0, a1, _radius(rng, grid), b0, b1, _radius(rng, grid)]
        if i % 10 == 7:
            args = _spoil(rng, args, SPHERE_SPECIALS)
        yield "capsule_capsule", tuple(args)


def capsule_box_cases(rng: _Draws, n: int) -> Iterator[Case]:
    for i in range(n):
        grid = i % 2 == 1
        Rb = _rotation(rng)
        hb = [rng.randint(1, 8) / 4.0 if grid else rng.uniform(0.05, 1.5) for _ in range(3)]
        cb = _vec(rng, 1.0, grid)
        rc = _radius(rng, grid)
        kind = i % 5
        if kind == 0:  # anywhere
            l0 = _vec(rng, 2.5, grid)
            l1 = _vec(rng, 2.5, grid)
        elif kind == 1:  # lying on a face, maybe tilted by a hair, maybe past its edge
            axis = rng.randrange(3)
            sg = rng.choice([1.0, -1.0])
            height = hb[axis] + rc - rng.choice([0.0, 1e-12, 0.01, 0.1, 0.3]) * max(rc, 0.1)
            l0 = _vec(rng, 1.5, grid)
            l1 = _vec(rng, 1.5, grid)
            tilt = rng.choice([0.0, 0.0, 1e-9, 1e-6, 0.05])
            l0[axis] = sg * height
            l1[axis] = sg * (height + tilt)
        elif kind == 2:  # standing on a face
            axis = rng.randrange(3)
            l0 = _vec(rng, 1.0, grid)
            l0[axis] = hb[axis] + rng.uniform(-0.2, 0.3)
            l1 = list(l0)
            l1[axis] = l0[axis] + rng.uniform(0.0, 1.5)
        elif kind == 3:  # through the box
            l0 = _vec(rng, 0.5, grid)
            l1 = _vec(rng, 2.5, grid)
        else:  # zero-length
            l0 = _vec(rng, 2.0, grid)
            l1 = list(l0)
        p0 = _add(cb, _apply(Rb, l0))
        p1 = list(p0) if kind == 4 else _add(cb, _apply(Rb, l1))
        args = [p0, p1, rc, cb, Rb, hb]
        if i % 10 == 9:
            args = _spoil(rng, args, SPHERE_SPECIALS)
        yield "capsule_box", tuple(args)


def cases(scale: int = 1) -> Iterator[Case]:
    """Every case, in a fixed order."""
    rng = _Draws(SEED)
    yield from capsule_sphere_cases(rng, 400 * scale)
    yield from capsule_capsule_cases(rng, 600 * scale)
    yield from capsule_box_cases(rng, 800 * scale)
