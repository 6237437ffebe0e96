"""Every result bit of a fixed, seeded set of exact capsule-triangle contacts,
as one digest (the same scheme as tests/test_golden_digest.py, with a digest
of its own). Each case is first compared between the native module and the
twin, so a disagreement names its case."""

from __future__ import annotations

import hashlib
from typing import Any, Iterator, List, Tuple

import numpy as np
import pytest

from helpers import bits, by_profile
from ravo_physics import _mesh_native as native
from ravo_physics import collide

import golden

DIGEST = "f7ec51a2b66453469d23f10dd2830d9bfeb9c06907f0dc1d715138baae5f5fe6"
SEED = 20261219

Case = Tuple[list, list, float, list]


def _near_touching(rng: golden._Draws) -> Case:
    """An end point over the unit triangle at a height just off the radius, or
    beside an edge or a vertex at a distance just off it."""
    tri = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]
    e = rng.choice([0.0, 1e-15, -1e-15, 1e-9, -1e-9, 2.0 ** -52]) + 0.5
    kind = rng.randrange(3)
    if kind == 0:
        p0 = [rng.uniform(0.0, 0.5), rng.uniform(0.0, 0.4), e]
    elif kind == 1:
        p0 = [rng.uniform(0.0, 1.0), -e, rng.uniform(-0.01, 0.01)]
    else:
        p0 = [-e, 0.0, 0.0]
    p1 = [p0[0] + rng.uniform(-1.0, 1.0), p0[1] - rng.uniform(0.0, 1.0), p0[2] + 1.0]
    return p0, p1, 0.5, tri


def cases(scale: int = 1) -> Iterator[Case]:
    rng = golden._Draws(SEED)
    for i in range(400 * scale):
        grid = i % 2 == 1
        cp0 = golden._vec(rng, 1.0, grid)
        cp1 = list(cp0) if i % 9 == 0 else golden._vec(rng, 1.0, grid)
        radius = rng.randint(0, 6) / 4.0 if grid else rng.uniform(-0.1, 1.2)
        tri = golden._triangle(rng, grid)
        args: List[Any] = [cp0, cp1, radius, [tri]]
        if i % 10 == 0:
            args = golden._spoil(rng, args, golden.SPECIALS)
        yield args[0], args[1], args[2], args[3][0]
    for _ in range(200 * scale):
        yield _near_touching(rng)


def run(module: Any, case: Case) -> Any:
    p0, p1, r, tri = case
    return bits(module.capsule_triangle_exact(np.array(p0, dtype=np.float64),
                                              np.array(p1, dtype=np.float64), r,
                                              np.array(tri, dtype=np.float64)))


def digest(module: Any, scale: int = 1, check: bool = False) -> str:
    h = hashlib.sha256()
    for case in cases(scale):
        result = run(module, case)
        if check:
            assert run(collide, case) == result, case
        h.update(f"{result!r}\n".encode())
    return h.hexdigest()


def test_native_and_twin_agree_on_every_case():
    digest(native, by_profile(1, 10), check=True)


@pytest.mark.parametrize("module", [native, collide], ids=["native", "twin"])
def test_results_hash_to_the_committed_digest(module):
    assert digest(module) == DIGEST, (
        "the exact capsule digest moved: some result bit changed. If intended, put "
        "the digest printed by `python tests/test_golden_capsule_mesh.py` into DIGEST")


if __name__ == "__main__":
    print(digest(native))
