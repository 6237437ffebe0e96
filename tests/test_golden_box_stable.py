"""Every result bit of a fixed, seeded set of stable box-box inputs, as one digest.

The differential tests catch the native module and the reference drifting
apart; this catches a change made to both alike. The cases reuse the seeded
box pairs of ``golden.py`` (with a seed of their own), each at several
margins, and add resting stacks near every tolerance of the axis choice and
of the reduction. Refresh: ``python tests/test_golden_box_stable.py`` prints
the digest.
"""

from __future__ import annotations

import hashlib
import os
import sys
from typing import Iterator, Tuple

import pytest

from ravo_physics import _manifold_native as native
from ravo_physics import collide

import golden
from helpers import bits, by_profile, from_quaternion

DIGEST = "51a21c9a069db95248485fa53a1425185e7abf31080b62a5f4f5ed944ff44d16"
SEED = 20261220
MARGINS = [0.0, 1e-3, 0.25]

REFRESH = (
    "the stable box-box digest moved: some result bit changed. If the change is "
    "intended, run `python tests/test_golden_box_stable.py` and put the digest it "
    "prints into DIGEST in tests/test_golden_box_stable.py"
)


def _rests(rng: golden._Draws, n: int) -> Iterator[tuple]:
    """B resting on A's top face, turned about z, tilted by amounts around the
    tolerances, at penetrations around them. Rotations come from quaternions
    (arithmetic and square roots only), as everywhere in golden.py."""
    eye = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
    for _ in range(n):
        h = rng.choice([0.5, 0.25, 1.0])
        ha = [h, h, rng.choice([h, 0.5 * h])]
        hb = [h * rng.uniform(0.6, 1.2) for _ in range(3)]
        # Turn: tan of half the yaw; 0.41421356 is about an eighth turn.
        turn = rng.choice([0.0, 0.15, 0.41421356237309503, rng.uniform(-3.0, 3.0)])
        tilt = rng.choice([0.0, 1e-9, 1e-6, 1e-4, 1e-3, 0.02, rng.uniform(-0.05, 0.05)])
        R = from_quaternion([1.0, 0.0, 0.0, turn])
        T = from_quaternion([1.0, 0.5 * tilt, 0.5 * tilt * rng.uniform(-1.0, 1.0), 0.0])
        Rb = [[(R[i][0] * T[0][j] + R[i][1] * T[1][j]) + R[i][2] * T[2][j] for j in range(3)]
              for i in range(3)]
        pen = rng.choice([0.0, 1e-7, 1e-4, 1e-3, 0.01, -1e-3])
        cb = [rng.uniform(-0.2, 0.2) * h, rng.uniform(-0.2, 0.2) * h, (ha[2] + hb[2]) - pen]
        yield ([0.0, 0.0, 0.0], eye, ha, cb, Rb, hb)


def cases(scale: int = 1) -> Iterator[Tuple[tuple, float]]:
    rng = golden._Draws(SEED)
    for _, args in golden.box_box_cases(rng, 600 * scale):
        for m in MARGINS:
            yield args, m
    for args in _rests(rng, 400 * scale):
        for m in MARGINS[:2]:
            yield args, m


def run(module, args: tuple, margin: float):
    arrays = [golden._array(a) for a in args]
    return bits(module.box_box_stable(*arrays, margin=margin))


def digest(module, scale: int = 1, on_case=None) -> str:
    h = hashlib.sha256()
    for args, m in cases(scale):
        result = run(module, args, m)
        if on_case is not None:
            on_case(args, m, result)
        h.update(f"{m!r}{result!r}\n".encode())
    return h.hexdigest()


def test_native_and_reference_agree_on_every_case():
    scale = by_profile(1, 5)

    def compare(args: tuple, margin: float, result: object) -> None:
        assert run(collide, args, margin) == result, (args, margin)

    digest(native, scale, on_case=compare)


@pytest.mark.parametrize("module", [native, collide], ids=["native", "reference"])
def test_results_hash_to_the_committed_digest(module):
    assert digest(module) == DIGEST, REFRESH


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    print(digest(native))
