"""Where a native call spends its instructions: geometry against boundary.

    python benchmarks/instructions.py                      # every pair scenario
    python benchmarks/instructions.py box_box/face_4pt     # one or more by name

Runs each scenario's native call --reps times in a child interpreter under
valgrind's callgrind, collecting only inside the module's entry function, and
splits the instructions per call into: the geometry (the ravo:: routines),
buffer acquisition and release (the exporter's getbuffer, numpy here),
building the result objects (ints, floats, tuples, lists), and the rest
(argument binding, view checks, reference counting in the entry). Instruction
counts are exact and do not depend on the machine's load; they are not
nanoseconds.
"""

from __future__ import annotations

import argparse
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent

CHILD = r"""
import sys
sys.dont_write_bytecode = True
import scenarios as S  # the child runs in benchmarks/, which python -c puts first
from ravo_physics import _collide_native as N
group, case = {name!r}.split("/", 1)
if group == "box_box":
    b = {{c.name: c for c in S.box_box_cases()}}[case]
    f, args = N.box_box, (b.ca, b.Ra, b.ha, b.cb, b.Rb, b.hb)
elif group == "sphere_sphere":
    s = {{c.name: c for c in S.sphere_sphere_cases()}}[case]
    f, args = N.sphere_sphere, (s.ca, s.ra, s.cb, s.rb)
elif group == "sphere_box":
    s = {{c.name: c for c in S.sphere_box_cases()}}[case]
    f, args = N.sphere_box, (s.cs, s.rs, s.cb, s.Rb, s.hb)
else:
    c = S.capsule_case(int(case.split("=")[1].replace(",", "")))
    f, args = N.capsule_triangles, (c.cp0, c.cp1, c.radius, c.grid.verts, *c.outputs())
for _ in range({reps}):
    f(*args)
"""

ENTRY = {"box_box": "box_box", "sphere_sphere": "sphere_sphere", "sphere_box": "sphere_box",
         "capsule_triangles": "capsule_triangles"}
GEOMETRY = {"box_box": "ravo::_box_box", "sphere_sphere": "ravo::_sphere_sphere",
            "sphere_box": "ravo::_sphere_box", "capsule_triangles": "ravo::_capsule_triangles"}
BUFFERS = ("PyObject_GetBuffer", "PyBuffer_Release")
RESULTS = ("PyFloat_FromDouble", "PyTuple_New", "PyTuple_Pack", "PyList_New", "PyList_Append",
           "PyLong_FromLong", "PyLong_FromSsize_t", "Py_BuildValue", "_Py_BuildValue_SizeT")
LINE = re.compile(r"^\s*([\d,]+)\s+\([^)]*\)\s+(.*?):(.*?)(?:\s+\[(.*)\])?\s*$")

ALL = ["box_box/separated", "box_box/face_4pt", "box_box/turned_45", "box_box/edge_edge",
       "sphere_sphere/contact", "sphere_sphere/no_contact", "sphere_box/contact",
       "sphere_box/no_contact"]


def inclusive(path: Path) -> tuple[int, dict[str, int]]:
    out = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", str(path)],
                         capture_output=True, text=True, check=True).stdout
    total = 0
    funcs: dict[str, int] = {}
    for line in out.splitlines():
        if "PROGRAM TOTALS" in line:
            total = int(line.split()[0].replace(",", ""))
            continue
        m = LINE.match(line)
        if not m:
            continue
        n = int(m.group(1).replace(",", ""))
        fn = m.group(3)
        base = fn.split("(")[0].strip()
        # the same function may be listed under several files (inlining): keep the largest
        funcs[base] = max(funcs.get(base, 0), n)
    return total, funcs


def profile(name: str, reps: int, python: str) -> dict[str, float]:
    group = name.split("/", 1)[0]
    with tempfile.TemporaryDirectory(prefix="ravo_prof_") as tmp:
        out = Path(tmp) / "cg.out"
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                        f"--toggle-collect=(anonymous namespace)::{ENTRY[group]}(*",
                        python, "-c", CHILD.format(name=name, reps=reps)],
                       capture_output=True, text=True, check=True, cwd=HERE)
        total, funcs = inclusive(out)
    geo = funcs.get(GEOMETRY[group], 0)
    buf = sum(funcs.get(f, 0) for f in BUFFERS)
    res = sum(funcs.get(f, 0) for f in RESULTS)
    per = 1.0 / reps
    return {"total": total * per, "geometry": geo * per, "buffers": buf * per,
            "results": res * per, "rest": (total - geo - buf - res) * per}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("scenarios", nargs="*", default=ALL)
    ap.add_argument("--reps", type=int, default=5000)
    ap.add_argument("--python", default=sys.executable)
    args = ap.parse_args()
    if not shutil.which("valgrind") or not shutil.which("callgrind_annotate"):
        print("valgrind (callgrind) is not installed", file=sys.stderr)
        return 2
    print("instructions per call inside the entry function (callgrind)")
    print(f"{'scenario':<26} {'total':>7} {'geometry':>15} {'buffers':>15} {'results':>15} {'rest':>15}")
    for name in args.scenarios:
        r = profile(name, args.reps, args.python)
        t = r["total"] or 1.0
        cells = " ".join(f"{r[k]:>7.0f} ({100 * r[k] / t:>3.0f}%)" for k in ("geometry", "buffers",
                                                                             "results", "rest"))
        print(f"{name:<26} {r['total']:>7.0f} {cells}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
