#!/usr/bin/env bash
# Line and branch coverage of the geometry sources (sphere.cpp, box_box.cpp,
# box_stable.cpp, capsule.cpp, capsule_triangle.cpp, shape_triangle.cpp,
# capsule_pairs.cpp, geometry.hpp) under the test suite, the differential
# tests included.
#
# Makes a throwaway directory under $TMPDIR (default /tmp) holding a virtual
# environment (build tools, test tools and gcovr, all from PyPI) and the meson
# build directory; builds the package once with gcov instrumentation and no
# optimisation, installs it into that environment, runs pytest from the work
# tree against it and prints the coverage.  Nothing is written inside the
# repository.  The exit status is the test run's.
#
#   tools/coverage.sh                 # the whole suite (tests/)
#   tools/coverage.sh tests/test_differential.py -x
#
# PYTHON picks the interpreter (default python3).  RAVO_COVERAGE_KEEP=1 keeps
# the throwaway directory, with an HTML report in it.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
python="${PYTHON:-python3}"
work="$(mktemp -d "${TMPDIR:-/tmp}/ravo-coverage.XXXXXX")"
cleanup() {
    if [[ "${RAVO_COVERAGE_KEEP:-0}" == 1 ]]; then
        echo "coverage: kept $work (report: $work/html/index.html)"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

start=$SECONDS
echo "coverage: environment in $work"
"$python" -m venv "$work/venv"
bin="$work/venv/bin"
"$bin/python" -m pip install -q numpy pytest hypothesis meson-python meson ninja gcovr

# One instrumented build; its .gcno files, and the .gcda counters written by
# the test run, stay in $work/build.  The counters are updated atomically:
# the thread tests call the functions from several threads at once.
echo "coverage: building with -Db_coverage=true"
"$bin/python" -m pip install -q --no-build-isolation \
    -Cbuild-dir="$work/build" \
    -Csetup-args=-Db_coverage=true \
    -Csetup-args=-Doptimization=0 \
    -Csetup-args=-Ddebug=true \
    -Csetup-args=-Dcpp_args=-fprofile-update=atomic \
    "$repo"

echo "coverage: running the tests"
status=0
(
    cd "$repo"
    PYTHONDONTWRITEBYTECODE=1 HYPOTHESIS_STORAGE_DIRECTORY="$work/hypothesis" \
        "$bin/python" -m pytest -p no:cacheprovider -q "${@:-tests}"
) || status=$?

geometry=(sphere.cpp box_box.cpp box_stable.cpp capsule.cpp capsule_triangle.cpp shape_triangle.cpp
          capsule_pairs.cpp geometry.hpp)
filters=()
for f in "${geometry[@]}"; do
    filters+=(--filter "src/native/geometry/${f//./\\.}\$")
done
(
    cd "$repo"
    "$bin/gcovr" --root "$repo" "${filters[@]}" \
        --exclude-unreachable-branches --exclude-throw-branches \
        --json "$work/coverage.json" "$work/build" >/dev/null
    echo
    echo "== line coverage of the geometry sources =="
    "$bin/gcovr" --add-tracefile "$work/coverage.json" --txt --txt-metric line
    echo "== branch coverage of the geometry sources =="
    "$bin/gcovr" --add-tracefile "$work/coverage.json" --txt --txt-metric branch
    if [[ "${RAVO_COVERAGE_KEEP:-0}" == 1 ]]; then
        mkdir -p "$work/html"
        "$bin/gcovr" --add-tracefile "$work/coverage.json" --html-details "$work/html/index.html"
    fi
)
echo "coverage: done in $((SECONDS - start)) s (tests exit status $status)"
exit "$status"
