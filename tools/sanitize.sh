#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer in
# a throwaway virtual environment and runs the test suite against it.
#
#   tools/sanitize.sh [--fuzz SECONDS] [pytest arguments...]
#
# Without pytest arguments the whole of tests/ runs. --fuzz also runs the
# boundary fuzzer (tools/fuzz_boundary.py) on the sanitized build for that many
# seconds. Any sanitizer report, in pytest or in any child process it starts,
# fails the script. Needs only the machine's gcc and PyPI.
#
# Environment: PYTHON (default python3), KEEP=1 keeps the work directory.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
python=${PYTHON:-python3}
fuzz_seconds=0
if [ "${1:-}" = "--fuzz" ]; then
    fuzz_seconds=$2
    shift 2
fi
if [ "$#" -eq 0 ]; then
    set -- tests
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ravo-sanitize.XXXXXX")
if [ "${KEEP:-0}" != 1 ]; then
    trap 'rm -rf "$work"' EXIT
fi
echo "sanitize: work directory $work"

# The runtimes must be the ones of the compiler that builds the module.
export CC=gcc CXX=g++
asan=$("$CXX" -print-file-name=libasan.so)
ubsan=$("$CXX" -print-file-name=libubsan.so)
for lib in "$asan" "$ubsan"; do
    [ -f "$lib" ] || { echo "sanitize: $lib not found (gcc without sanitizer runtimes?)" >&2; exit 2; }
done

"$python" -m venv "$work/venv"
venv_py="$work/venv/bin/python"
"$venv_py" -m pip install -q --disable-pip-version-check --upgrade pip
"$venv_py" -m pip install -q --disable-pip-version-check \
    numpy pytest hypothesis meson-python meson ninja
if [ "$fuzz_seconds" != 0 ]; then
    "$venv_py" -m pip install -q --disable-pip-version-check atheris
fi

# float-cast-overflow is undefined behaviour that -fsanitize=undefined leaves
# out in gcc; a NaN or huge double converted to an integer would be one.
"$venv_py" -m pip install -q --disable-pip-version-check --no-build-isolation \
    -Csetup-args=-Db_sanitize=address,undefined \
    -Csetup-args=-Db_lundef=false \
    "-Csetup-args=-Dcpp_args=-fno-omit-frame-pointer -g -fsanitize=float-cast-overflow" \
    -Cbuild-dir="$work/build" "$root"

# (Importing it needs the runtime preloaded; look for the file instead.)
ext=$(find "$work/venv" -name '_collide_native*.so' | head -n 1)
if [ -z "$ext" ] || ! ldd "$ext" | grep libasan >/dev/null; then
    echo "sanitize: the installed extension ($ext) is not linked with AddressSanitizer" >&2
    exit 2
fi
echo "sanitize: built $ext"

reports="$work/reports"
mkdir "$reports"
# The interpreter itself is not leak-clean at exit: leak detection stays off.
# PYTHONMALLOC=malloc puts every interpreter object on the sanitizer's heap, so
# an overrun of a tuple or list that the module builds is seen as well.
export LD_PRELOAD="$asan:$ubsan"
export ASAN_OPTIONS="detect_leaks=0:log_path=$reports/asan:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
# (libubsan does not honour log_path here: its reports go to stderr, which is
# kept out of pytest's capture and searched afterwards.)
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export PYTHONMALLOC=malloc
export OPENBLAS_NUM_THREADS=1

status=0
# --capture=sys leaves file descriptor 2 alone, so that a report written just
# before the sanitizer ends the process is not lost in pytest's capture.
(cd "$root" && "$venv_py" -m pytest -p no:cacheprovider --capture=sys -q "$@") \
    2> >(tee "$work/stderr.log" >&2) || status=$?

if [ "$fuzz_seconds" != 0 ]; then
    # libFuzzer's coverage hooks are taken over by the sanitizer runtime, so
    # the fuzzer runs on random inputs here.
    (cd "$work" && "$venv_py" "$root/tools/fuzz_boundary.py" --random --time "$fuzz_seconds" \
        --artifacts "$work/fuzz-") 2> >(tee -a "$work/stderr.log" >&2) || status=$?
fi
wait

unset LD_PRELOAD
if grep -qE "runtime error:|ERROR: AddressSanitizer|SUMMARY: (Address|UndefinedBehavior)Sanitizer" \
        "$work/stderr.log"; then
    echo "sanitize: sanitizer report on stderr (above)" >&2
    status=1
fi
if compgen -G "$reports/*" >/dev/null; then
    echo "sanitize: sanitizer reports:" >&2
    for f in "$reports"/*; do
        echo "---- $f" >&2
        cat "$f" >&2
    done
    status=1
fi
if [ "$status" -ne 0 ]; then
    echo "sanitize: FAILED (status $status)" >&2
    exit "$status"
fi
echo "sanitize: no sanitizer report"
