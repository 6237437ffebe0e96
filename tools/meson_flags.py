"""The compile flags meson gives the geometry sources, read from a build.

    python tools/meson_flags.py [--build DIR] [SOURCE]
    python tools/meson_flags.py [--build DIR] --sources

Sets up a meson build of this tree (release, as pip builds it) in DIR, or in a
temporary folder, and prints the flags of SOURCE's compile command (default
src/native/geometry/sphere.cpp) on one line, shell-quoted: the compiler, the
include folders, the dependency-file and output options and diagnostics
colours left out. With --sources it prints the sources of the geometry
library (meson.build's ravo_geometry), one absolute path a line. meson.build is the only place the flags are written; the
cross-build check (tools/crossbits.sh) compiles the geometry with the flags
printed here, and tests/test_crossbits.py checks them.

Needs meson and ninja (the `meson`/`ninja` PyPI packages do).
"""

from __future__ import annotations

import argparse
import json
import os
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
DEFAULT_SOURCE = "src/native/geometry/sphere.cpp"
# The options meson passes with an argument that is no compile flag.
WITH_ARGUMENT = ("-o", "-c", "-MQ", "-MF")


def meson_env() -> dict[str, str]:
    """The environment for meson: the ninja of the PyPI wheel when installed,
    whose binary need not be on PATH."""
    env = dict(os.environ)
    try:
        import ninja

        env.setdefault("NINJA", str(Path(ninja.BIN_DIR) / "ninja"))
    except ImportError:
        pass
    return env


def meson(*args: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    """Runs meson (of this interpreter) with the arguments."""
    return subprocess.run([sys.executable, "-m", "mesonbuild.mesonmain", *args], capture_output=True,
                          text=True, env={**meson_env(), **(env or {})}, timeout=600)


def setup(build: Path, env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    """meson setup of this tree in `build`, release as pip builds it; `env`
    adds to the environment (CXX=... picks the compiler)."""
    return meson("setup", str(build), str(ROOT), "-Dbuildtype=release", "-Db_ndebug=if-release", env=env)


def flags_of(command: str) -> list[str]:
    """The compile flags of one compile command."""
    out, skip_next = [], False
    for w in shlex.split(command)[1:]:
        if skip_next:
            skip_next = False
        elif w in WITH_ARGUMENT:
            skip_next = True
        elif not (w.startswith("-I") or w == "-MD" or w.startswith("-fdiagnostics-color")
                  or w.endswith((".cpp", ".cc", ".cxx"))):
            out.append(w)
    return out


def source_flags(build: Path, source: str = DEFAULT_SOURCE) -> list[list[str]]:
    """The flags of every compile command for `source` (a path relative to the
    tree, or a file name) in the build's compile_commands.json."""
    commands = json.loads((build / "compile_commands.json").read_text())
    return [flags_of(e["command"]) for e in commands
            if Path(e["file"]).as_posix().endswith("/" + source) or Path(e["file"]).name == source]


def library_sources(build: Path, library: str = "ravo_geometry") -> list[str]:
    """The sources compiled into a static library of the build, in order."""
    commands = json.loads((build / "compile_commands.json").read_text())
    return [str((Path(e["directory"]) / e["file"]).resolve()) for e in commands
            if e.get("output", "").startswith(f"lib{library}.a.p/")]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("source", nargs="?", default=DEFAULT_SOURCE)
    ap.add_argument("--build", type=Path, help="an existing or new build folder (default: a temporary one)")
    ap.add_argument("--sources", action="store_true", help="print the geometry library's sources")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="ravo-flags.") as tmp:
        build = args.build or Path(tmp) / "build"
        if not (build / "compile_commands.json").exists():
            proc = setup(build)
            if proc.returncode != 0:
                print(proc.stdout[-2000:] + proc.stderr[-2000:], file=sys.stderr)
                return 1
        if args.sources:
            sources = library_sources(build)
            print("\n".join(sources))
            return 0 if sources else 1
        every = source_flags(build, args.source)
    if not every:
        print(f"meson compiles no {args.source}", file=sys.stderr)
        return 1
    if any(f != every[0] for f in every):
        print(f"{args.source} is compiled with different flags: {every}", file=sys.stderr)
        return 1
    print(shlex.join(every[0]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
