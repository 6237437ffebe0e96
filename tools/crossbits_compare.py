"""Compares the outputs of tools/crossbits_driver.cpp between builds.

    python3 tools/crossbits_compare.py REFERENCE ROLE:NAME=FILE ...

ROLE is "same" for a build with the project's flags, which must give the
reference's bits in every value; "canary" for a build that leaves a required
flag out and must be caught (some value differs); "canary-or-skip" for a
canary that this processor may be unable to show (its failure to differ is
reported as a skip). Cases whose result goes through the C library's hypot,
and NaN outputs whose sign or payload differ, are counted apart and never
decide the outcome. Prints a table and exits 1 when a build fails.
"""

from __future__ import annotations

import itertools
import sys
from dataclasses import dataclass, field
from typing import Iterable

ROLES = ("same", "canary", "canary-or-skip")
KINDS = {"l": "_length3", "ss": "sphere_sphere", "sb": "sphere_box", "bb": "box_box",
         "ct": "capsule_triangles", "cs": "capsule_sphere", "cc": "capsule_capsule",
         "cb": "capsule_box", "st": "sphere_triangle", "bt": "box_triangle"}


def is_nan_bits(token: str) -> bool:
    """A 16-digit hex token whose double is a NaN (any sign, any payload)."""
    if len(token) != 16:
        return False
    bits = int(token, 16)
    return (bits >> 52) & 0x7FF == 0x7FF and bits & ((1 << 52) - 1) != 0


@dataclass
class Tally:
    cases: int = 0
    hypot_cases: int = 0  # cases of the reference whose result goes through hypot
    differ: int = 0  # a value differs in a case that does not go through hypot
    counts_differ: int = 0  # of those, cases whose contact count or hit flag differs
    via_hypot: int = 0  # differs, but the case goes through hypot
    nan_bits: int = 0  # only NaN sign or payload bits differ
    inputs_differ: bool = False
    examples: list[tuple[str, str]] = field(default_factory=list)
    by_kind: dict[str, int] = field(default_factory=dict)
    hypot_by_kind: dict[str, int] = field(default_factory=dict)


def compare_lines(ref: Iterable[str], other: Iterable[str]) -> Tally:
    tally = Tally()
    for a, b in itertools.zip_longest(ref, other):
        if a is None or b is None:
            tally.inputs_differ = True
            return tally
        a, b = a.rstrip("\n"), b.rstrip("\n")
        if a.startswith("inputs "):
            tally.inputs_differ |= a != b
            continue
        tally.cases += 1
        tally.hypot_cases += a.split(" ", 3)[2:3] == ["h"]
        if a == b:
            continue
        ta, tb = a.split(), b.split()
        if ta[:2] != tb[:2]:
            tally.inputs_differ = True
            return tally
        if len(ta) == len(tb) and all(
                x == y or (is_nan_bits(x) and is_nan_bits(y)) for x, y in zip(ta[3:], tb[3:])):
            tally.nan_bits += 1
            continue
        if "h" in (ta[2], tb[2]):
            tally.via_hypot += 1
            tally.hypot_by_kind[ta[0]] = tally.hypot_by_kind.get(ta[0], 0) + 1
            continue
        tally.differ += 1
        tally.counts_differ += [t for t in ta if t[0] == "#"] != [t for t in tb if t[0] == "#"]
        tally.by_kind[ta[0]] = tally.by_kind.get(ta[0], 0) + 1
        if len(tally.examples) < 3:
            tally.examples.append((a, b))
    return tally


def verdict(role: str, tally: Tally) -> tuple[str, bool]:
    """The table's word for a build, and whether it passes."""
    if tally.inputs_differ:
        return "INPUTS DIFFER", False
    if role == "same":
        return ("same bits", True) if tally.differ == 0 else ("DIFFERS", False)
    if tally.differ > 0:
        return "caught", True
    if role == "canary-or-skip":
        return "skip (no FMA here)", True
    return "NOT CAUGHT", False


def main(argv: list[str]) -> int:
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    reference = argv[0]
    rows = []
    ok = True
    for spec in argv[1:]:
        role, _, rest = spec.partition(":")
        name, _, path = rest.rpartition("=")
        if role not in ROLES or not name or not path:
            print(f"crossbits_compare: bad build argument {spec!r}", file=sys.stderr)
            return 2
        with open(reference) as ref, open(path) as other:
            tally = compare_lines(ref, other)
        word, passed = verdict(role, tally)
        ok &= passed
        rows.append((name, role, tally, word))

    header = (f"{'build':<22} {'role':<15} {'cases':>7} {'differ':>7} {'(counts)':>8} "
              f"{'via hypot':>9} {'NaN bits':>8}  result")
    print(header)
    print("-" * len(header))
    if rows:
        first = rows[0][2]
        print(f"{'reference':<22} {'-':<15} {first.cases:>7} {'-':>7} {'-':>8} {first.hypot_cases:>9} "
              f"{'-':>8}  ({first.hypot_cases} of the cases go through hypot)")
    for name, role, tally, word in rows:
        print(f"{name:<22} {role:<15} {tally.cases:>7} {tally.differ:>7} {tally.counts_differ:>8} "
              f"{tally.via_hypot:>9} "
              f"{tally.nan_bits:>8}  {word}")
    print("(differ: cases with a changed value, not through hypot; (counts): of those, a changed"
          " contact count or hit flag; NaN bits: only a NaN's sign or payload changed)")
    for name, role, tally, word in rows:
        for what, counts in (("differing", tally.by_kind), ("via hypot", tally.hypot_by_kind)):
            if counts:
                kinds = ", ".join(f"{KINDS.get(k, k)} {n}" for k, n in sorted(counts.items()))
                print(f"{name}: {what} by computation: {kinds}")
        if role == "same":
            for a, b in tally.examples:
                print(f"  reference: {a}\n  {name}: {b}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
