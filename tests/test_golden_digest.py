"""Every result bit of a fixed, seeded set of inputs, as one digest.

The differential tests catch the two implementations drifting apart; this
catches a change made to both alike. Each case is first compared between the
native module and the reference, so a disagreement names its case; then the
digest of the results must be the committed one.
"""

from __future__ import annotations

import pytest

from ravo_physics import _collide_native as native
from ravo_physics import collide

import golden
from helpers import by_profile

DIGEST = "7961e275f7715427a3e09b03e9021d8775fff5375c2d8519b4127636266bc64b"

REFRESH = (
    "the golden digest moved: some result bit changed. If the change is intended, "
    "run `python tools/golden_digest.py` and put the digest it prints into DIGEST "
    "in tests/test_golden_digest.py"
)


def test_native_and_reference_agree_on_every_case():
    scale = by_profile(1, 10)

    def compare(name: str, args: tuple, result: object) -> None:
        assert golden.run(collide, name, args) == result, (name, args)

    golden.digest(native, scale, on_case=compare)


@pytest.mark.parametrize("module", [native, collide], ids=["native", "reference"])
def test_results_hash_to_the_committed_digest(module):
    assert golden.digest(module) == DIGEST, REFRESH
