"""Prints the golden digest of the contact functions' results.

Run it after a change that is meant to move result bits, and paste the digest
into DIGEST in tests/test_golden_digest.py:

    python tools/golden_digest.py

It prints the digest of the native module and of the reference; the two must
be the same (if they are not, the implementations disagree and the tests say
on which case).
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))

from ravo_physics import _collide_native, collide  # noqa: E402

import golden  # noqa: E402


def main() -> int:
    native = golden.digest(_collide_native)
    reference = golden.digest(collide)
    print(f"native    {native}")
    print(f"reference {reference}")
    if native != reference:
        print("the implementations disagree: run python -m pytest tests/test_golden_digest.py")
        return 1
    print(f'DIGEST = "{native}"')
    return 0


if __name__ == "__main__":
    sys.exit(main())
