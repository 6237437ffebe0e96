"""Every result bit of the seeded capsule-pair cases, as one digest of their own.

Each case is first compared between the native module and the reference, so
a disagreement names its case; then the digest must be the committed one.
Refresh it with ``python tests/test_golden_capsule_pairs.py`` after a change
meant to move result bits.
"""

from __future__ import annotations

import hashlib
import os
import sys

import pytest

from ravo_physics import _capsule_native as native
from ravo_physics import collide

import capsule_pair_cases
import golden
from helpers import THOROUGH

DIGEST = "23689eed6c46b3370c6c44ebeb70682b58006fd232b3d45c425d39a3e380e6f0"


def digest(module, scale: int = 1, on_case=None) -> str:
    h = hashlib.sha256()
    for name, args in capsule_pair_cases.cases(scale):
        result = golden.run(module, name, args)
        if on_case is not None:
            on_case(name, args, result)
        h.update(f"{name}{result!r}\n".encode())
    return h.hexdigest()


def test_native_and_reference_agree_on_every_case():
    scale = 10 if THOROUGH else 1

    def compare(name: str, args: tuple, result: object) -> None:
        assert golden.run(collide, name, args) == result, (name, args)

    digest(native, scale, on_case=compare)


@pytest.mark.parametrize("module", [native, collide], ids=["native", "reference"])
def test_results_hash_to_the_committed_digest(module):
    assert digest(module) == DIGEST, (
        "the capsule-pair digest moved: if intended, run "
        "`python tests/test_golden_capsule_pairs.py` and paste the digest into DIGEST")


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    a, b = digest(native), digest(collide)
    print(f"native    {a}\nreference {b}")
    sys.exit(0 if a == b else 1)
