"""Every result bit of a fixed, seeded set of sphere-triangle and box-triangle
inputs, as one digest of its own (beside the main one in test_golden_digest.py).

Each case is first compared between the native module and the reference, so
a disagreement names its case; then the digest of the results must be the
committed one. The inputs come from golden.py's draws (``random()`` only,
arithmetic only), so they are the same doubles everywhere.
"""

from __future__ import annotations

import hashlib
from typing import Iterator, List

import numpy as np
import pytest

from ravo_physics import _mesh_native as native
from ravo_physics import collide

import golden
from helpers import bits, by_profile

DIGEST = "791d78f379ad408ad47292ab238ce82b91e48db54e4e2d9faa1d9571c4f410a1"

SHAPE_SPECIALS = [float("nan"), float("inf"), float("-inf"), 0.0, -0.0]


def _sliver(rng: golden._Draws, grid: bool) -> List[List[float]]:
    """Nearly degenerate: the third vertex a hair off the first edge's line."""
    a = golden._vec(rng, 1.0, grid)
    d = golden._vec(rng, 1.0, grid)
    t = rng.uniform(-0.5, 1.5)
    off = rng.choice([0.0, 1e-14, 1e-11, 1e-9, 1e-6])
    return [a, [a[k] + d[k] for k in range(3)],
            [a[0] + t * d[0] + off, a[1] + t * d[1], a[2] + t * d[2] - off]]


def _tri(rng: golden._Draws, i: int) -> List[List[float]]:
    grid = i % 2 == 1
    return _sliver(rng, grid) if i % 6 == 5 else golden._triangle(rng, grid)


def cases(scale: int = 1) -> Iterator[golden.Case]:
    rng = golden._Draws(golden.SEED + 23)
    for i in range(300 * scale):
        grid = i % 2 == 1
        tri = _tri(rng, i)
        c = golden._vec(rng, 1.5, grid)
        r = rng.randint(0, 8) / 4.0 if grid else rng.uniform(-0.1, 1.5)
        args = [c, r, tri]
        if i % 10 == 0:
            args = golden._spoil(rng, args, SHAPE_SPECIALS)
        yield "sphere_triangle", tuple(args)
    for i in range(300 * scale):
        grid = i % 2 == 1
        tri = _tri(rng, i)
        R = golden._rotation(rng)
        h = [rng.randint(0, 8) / 4.0 if grid else rng.uniform(0.05, 1.0) for _ in range(3)]
        c = golden._vec(rng, 1.2, grid)
        args = [c, R, h, tri]
        if i % 10 == 0:
            args = golden._spoil(rng, args, SHAPE_SPECIALS)
        yield "box_triangle", tuple(args)


def run(module, name: str, args: tuple):
    return bits(getattr(module, name)(*(np.array(a, dtype=np.float64) if isinstance(a, list)
                                        else a for a in args)))


def digest(module, scale: int = 1, on_case=None) -> str:
    h = hashlib.sha256()
    for name, args in cases(scale):
        result = run(module, name, args)
        if on_case is not None:
            on_case(name, args, result)
        h.update(repr((name, result)).encode())
    return h.hexdigest()


def test_native_and_reference_agree_on_every_case():
    scale = by_profile(1, 10)

    def compare(name, args, result):
        assert run(collide, name, args) == result, (name, args)

    digest(native, scale, on_case=compare)


@pytest.mark.parametrize("module", [native, collide], ids=["native", "reference"])
def test_results_hash_to_the_committed_digest(module):
    assert digest(module) == DIGEST, (
        "the sphere/box-triangle digest moved: some result bit changed; if intended, "
        "put the digest this test prints into DIGEST in tests/test_golden_mesh_shapes.py: "
        + digest(module))
