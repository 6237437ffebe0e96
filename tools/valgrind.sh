#!/usr/bin/env bash
# Runs tools/valgrind_exercise.py (every function, success and error paths)
# under valgrind's memcheck and fails on any error in the extension module.
#
#   tools/valgrind.sh
#
# The interpreter runs with PYTHONMALLOC=malloc, so every object is a malloc
# block that memcheck tracks. Errors are read from memcheck's XML output and
# counted as ours when any frame of any of their stacks (the access, or where
# the memory or the uninitialised value came from) lies in _collide_native,
# _mesh_native, _batch_native, _frame_native, _manifold_native or
# _threads_native (the thread pool) or _capsule_native;
# errors of the interpreter and NumPy alone are listed by count and ignored,
# which is the suppression approach here: no hand-kept suppression file.
# A definite leak whose allocation stack passes through the module is an error.
#
# Environment: PYTHON (default python3), KEEP=1 keeps the work directory.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
python=${PYTHON:-python3}
command -v valgrind >/dev/null || { echo "valgrind: not installed (apt-get install valgrind)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ravo-valgrind.XXXXXX")
if [ "${KEEP:-0}" != 1 ]; then
    trap 'rm -rf "$work"' EXIT
fi
echo "valgrind: work directory $work"

"$python" -m venv "$work/venv"
venv_py="$work/venv/bin/python"
"$venv_py" -m pip install -q --disable-pip-version-check --upgrade pip
"$venv_py" -m pip install -q --disable-pip-version-check numpy meson-python meson ninja
# Symbols and line numbers for the module's frames; the usual optimisation.
"$venv_py" -m pip install -q --disable-pip-version-check --no-build-isolation \
    "-Csetup-args=-Dcpp_args=-g -fno-omit-frame-pointer" \
    -Cbuild-dir="$work/build" "$root"

# A native run first: memcheck's run must print the same checksum.
native_line=$(cd "$work" && OPENBLAS_NUM_THREADS=1 "$venv_py" "$root/tools/valgrind_exercise.py" | tail -n 1)
echo "valgrind: native run: $native_line"

xml="$work/memcheck.xml"
status=0
(cd "$work" && PYTHONMALLOC=malloc OPENBLAS_NUM_THREADS=1 valgrind --tool=memcheck \
    --track-origins=yes --leak-check=full --show-leak-kinds=definite \
    --num-callers=50 --xml=yes --xml-file="$xml" \
    "$venv_py" "$root/tools/valgrind_exercise.py" >"$work/exercise.out") || status=$?
cat "$work/exercise.out"
if [ "$status" -ne 0 ]; then
    echo "valgrind: the exercise script failed (status $status)" >&2
    exit "$status"
fi
if [ "$(tail -n 1 "$work/exercise.out")" != "$native_line" ]; then
    echo "valgrind: results under memcheck differ from the native run" >&2
    exit 1
fi

"$venv_py" - "$xml" <<'EOF'
import collections
import sys
import xml.etree.ElementTree as ET

root = ET.parse(sys.argv[1]).getroot()
if root.findtext("status/state") != "FINISHED" and not any(
        s.findtext("state") == "FINISHED" for s in root.iter("status")):
    sys.exit("valgrind: memcheck did not finish")
ours, others = [], collections.Counter()
for err in root.iter("error"):
    kind = err.findtext("kind")
    stacks = [[(f.findtext("obj") or "", f.findtext("fn") or "?", f.findtext("file") or "",
                f.findtext("line") or "") for f in st.iter("frame")]
              for st in err.findall("stack")]
    if any(mod in fr[0] for mod in ("_collide_native", "_mesh_native", "_batch_native",
                                       "_frame_native", "_manifold_native", "_threads_native",
                                       "_capsule_native")
           for st in stacks for fr in st):
        what = err.findtext("what") or err.findtext("xwhat/text") or ""
        ours.append((kind, what, [a.text for a in err.findall("auxwhat")], stacks))
    else:
        others[kind] += 1
for kind, count in sorted(others.items()):
    print(f"valgrind: outside the module (ignored): {count} x {kind}")
for kind, what, aux, stacks in ours:
    print(f"valgrind: ERROR in the module: {kind}: {what}")
    for i, st in enumerate(stacks):
        if i:
            print(f"  {aux[i - 1] if i - 1 < len(aux) else ''}")
        for obj, fn, file, line in st[:12]:
            print(f"    {fn}  {file}:{line}  ({obj.rsplit('/', 1)[-1]})")
if ours:
    sys.exit(f"valgrind: {len(ours)} error(s) in the module")
print("valgrind: no error in the module")
EOF
