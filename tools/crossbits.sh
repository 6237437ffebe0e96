#!/usr/bin/env bash
# Same bits on every compiler and architecture within reach: builds
# tools/crossbits_driver.cpp with the geometry sources several ways, runs each
# build over the same seeded cases and compares every output bit with the
# reference build (g++ with the project's flags on this machine).
#
#   tools/crossbits.sh [CASES]      (cases per computation, default 100000)
#   tools/crossbits.sh --print-flags  (the sources and flags it would use, then stop)
#
# Builds with the project's flags must give the reference's bits in every
# value: clang, g++ -march=native, aarch64 g++ (run under qemu-user). Two
# canaries leave -ffp-contract=off out of the geometry sources (aarch64, and
# x86-64 with -march=native) and must be caught differing; on a processor
# without FMA the x86-64 canary cannot differ and is reported as a skip.
# Cases whose result goes through the C library's hypot, and NaN outputs that
# differ only in sign or payload, are counted apart and decide nothing.
#
# Installs what is missing with apt-get (clang, g++-aarch64-linux-gnu,
# qemu-user): run as root, or with those installed. KEEP=1 keeps the work
# directory. PYTHON names an interpreter with meson and ninja (default python3).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
print_flags=0
if [ "${1:-}" = --print-flags ]; then
    print_flags=1
    shift
fi
cases=${1:-100000}

work=$(mktemp -d "${TMPDIR:-/tmp}/ravo-crossbits.XXXXXX")
if [ "${KEEP:-0}" != 1 ]; then
    trap 'rm -rf "$work"' EXIT
fi

src="$root/src/native/geometry"
# The geometry sources and the flags meson compiles them with, read from a
# meson build of this tree (tools/meson_flags.py): meson.build is the only
# place they are written. $PYTHON (default python3) needs meson and ninja.
python=${PYTHON:-python3}
"$python" "$root/tools/meson_flags.py" --build "$work/meson" --sources >"$work/sources.txt"
mapfile -t geometry <"$work/sources.txt"
flags_line=$("$python" "$root/tools/meson_flags.py" --build "$work/meson")
read -r -a project_flags <<<"$flags_line"
case " $flags_line " in
    *" -ffp-contract=off "*) ;;
    *) echo "crossbits: meson compiles the geometry without -ffp-contract=off: $flags_line" >&2; exit 1 ;;
esac
# The same without the flag the canaries leave out.
canary_flags=()
for flag in "${project_flags[@]}"; do
    [ "$flag" = -ffp-contract=off ] || canary_flags+=("$flag")
done
if [ "$print_flags" = 1 ]; then
    printf 'sources:'; printf ' %s' "${geometry[@]}"; echo
    printf 'project:'; printf ' %s' "${project_flags[@]}"; echo
    printf 'canary:'; printf ' %s' "${canary_flags[@]}"; echo
    exit 0
fi
echo "crossbits: geometry sources: ${geometry[*]#"$root/"}"

missing=()
command -v g++ >/dev/null || missing+=(g++)
command -v clang++ >/dev/null || missing+=(clang)
command -v aarch64-linux-gnu-g++ >/dev/null || missing+=(g++-aarch64-linux-gnu)
command -v qemu-aarch64 >/dev/null || missing+=(qemu-user)
if [ "${#missing[@]}" -gt 0 ]; then
    echo "crossbits: installing ${missing[*]}"
    # Other jobs on the machine may hold the package lock for a while.
    apt_opts=(-o DPkg::Lock::Timeout=900 -qq)
    apt-get "${apt_opts[@]}" update
    DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" install -y --no-install-recommends \
        "${missing[@]}" >/dev/null
fi


# build NAME COMPILER "GEOMETRY FLAGS" "EXTRA FLAGS": the driver itself always
# gets the project's flags (its cases must not change with the canary's
# flags), the geometry sources get the flags given; EXTRA goes to both.
build() {
    local name=$1 cxx=$2 geometry_flags=$3 extra=$4
    local dir="$work/$name" objects=()
    mkdir -p "$dir"
    # shellcheck disable=SC2086
    for file in "${geometry[@]}"; do
        local object
        object="$dir/$(basename "$file" .cpp).o"
        $cxx $geometry_flags $extra -Werror -c "$file" -o "$object"
        objects+=("$object")
    done
    # shellcheck disable=SC2086
    $cxx "${project_flags[@]}" $extra -Werror -I"$src" -c "$root/tools/crossbits_driver.cpp" \
        -o "$dir/driver.o"
    # shellcheck disable=SC2086
    $cxx $extra "$dir/driver.o" "${objects[@]}" -o "$dir/driver"
}

# run NAME [RUNNER...]: the build's outputs into $work/NAME.txt
run() {
    local name=$1
    shift
    local start=$SECONDS
    "$@" "$work/$name/driver" "$cases" >"$work/$name.txt"
    echo "crossbits: ran $name in $((SECONDS - start)) s"
}

project="${project_flags[*]}"
canary="${canary_flags[*]}"
qemu=(qemu-aarch64)

build reference g++ "$project" ""
build clang clang++ "$project" ""
build native g++ "$project" "-march=native"
build aarch64 aarch64-linux-gnu-g++ "$project" "-static"
build canary-aarch64 aarch64-linux-gnu-g++ "$canary" "-static"
build canary-native g++ "$canary" "-march=native"

run reference
run clang
run native
run aarch64 "${qemu[@]}"
run canary-aarch64 "${qemu[@]}"
run canary-native

# Without FMA on this processor a missing flag cannot change an x86-64 result.
native_canary_role=canary
if ! g++ -march=native -dM -E -x c++ /dev/null | grep -q '__FMA__'; then
    echo "crossbits: this processor has no FMA: the x86-64 canary cannot differ here"
    native_canary_role=canary-or-skip
fi

echo
echo "crossbits: $cases cases per computation; reference: $(g++ -dumpfullversion) $(uname -m), $project"
echo "crossbits: clang $(clang++ -dumpversion); aarch64 g++ $(aarch64-linux-gnu-g++ -dumpfullversion) under $("${qemu[0]}" --version | head -n 1)"
python3 "$root/tools/crossbits_compare.py" "$work/reference.txt" \
    "same:clang=$work/clang.txt" \
    "same:g++ -march=native=$work/native.txt" \
    "same:aarch64=$work/aarch64.txt" \
    "canary:aarch64 contracted=$work/canary-aarch64.txt" \
    "$native_canary_role:native contracted=$work/canary-native.txt"
