"""Lists a source distribution and fails on an entry it should not hold or on
a size above the limit.

    python tools/check_sdist.py dist/ravo_physics-0.1.0.tar.gz [--max-bytes N]

Every entry must sit under the one top folder NAME-VERSION/, in one of the
ALLOWED top-level paths below, and be no build output, cache or archive
(FORBIDDEN_*). The sdist comes from `git archive` (meson dist), so a file is
kept out by `export-ignore` in .gitattributes or by not being tracked.
Prints every entry with its size, then the archive's size; exits 1 with the
reasons on a failure.
"""

from __future__ import annotations

import argparse
import sys
import tarfile
from pathlib import Path, PurePosixPath

MAX_BYTES = 1_000_000
# Top-level files and folders of the sdist. Tests, benchmarks and tools travel
# with the sources: the sdist's own test run needs them (tests/test_accuracy.py
# imports benchmarks/extended.py, tests/test_crossbits.py reads tools/).
ALLOWED_FILES = {"PKG-INFO", "pyproject.toml", "meson.build", "LICENSE", "README.md",
                 "CHANGELOG.md", "ARCHITECTURE.md"}
ALLOWED_DIRS = {"src", "tests", "benchmarks", "tools", "docs", "examples"}
REQUIRED = {"PKG-INFO", "pyproject.toml", "meson.build", "LICENSE", "README.md"}
FORBIDDEN_SUFFIXES = (".whl", ".so", ".pyd", ".o", ".a", ".pyc", ".tar.gz", ".zip", ".egg")
FORBIDDEN_PARTS = {"__pycache__", ".git", ".mesonpy", "build", "builddir", "results",
                   ".hypothesis", ".pytest_cache", ".mypy_cache"}


def problems(names: list[str], size: int, max_bytes: int = MAX_BYTES) -> list[str]:
    """Why an sdist with these entry names and this size (bytes) is refused;
    empty when it is fine."""
    out = []
    if size > max_bytes:
        out.append(f"the sdist is {size:,} bytes, above the limit of {max_bytes:,}")
    tops = {PurePosixPath(n).parts[0] for n in names if PurePosixPath(n).parts}
    if len(tops) != 1:
        return out + [f"entries under {len(tops)} top folders, not one: {sorted(tops)}"]
    top = tops.pop()
    present = set()
    for name in names:
        parts = PurePosixPath(name).parts[1:]
        if not parts:
            continue
        present.add(parts[0])
        if len(parts) == 1 and parts[0] not in ALLOWED_FILES | ALLOWED_DIRS:
            out.append(f"unexpected top-level entry: {name}")
        elif len(parts) > 1 and parts[0] not in ALLOWED_DIRS:
            out.append(f"unexpected top-level folder: {top}/{parts[0]}/ ({name})")
        bad = [p for p in parts[:-1] if p in FORBIDDEN_PARTS or p.startswith(".mesonpy")]
        if bad or name.endswith(FORBIDDEN_SUFFIXES):
            out.append(f"build output, cache or archive: {name}")
    out += [f"missing: {top}/{f}" for f in sorted(REQUIRED - present)]
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("sdist", type=Path)
    ap.add_argument("--max-bytes", type=int, default=MAX_BYTES)
    args = ap.parse_args()
    with tarfile.open(args.sdist) as tar:
        members = tar.getmembers()
    for m in members:
        print(f"{m.size:>9,}  {m.name}{'/' if m.isdir() else ''}")
    size = args.sdist.stat().st_size
    unpacked = sum(m.size for m in members)
    print(f"{args.sdist.name}: {len(members)} entries, {size:,} bytes ({unpacked:,} unpacked)")
    found = problems([m.name for m in members], size, args.max_bytes)
    for p in found:
        print(f"check_sdist: {p}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
