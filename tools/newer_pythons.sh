#!/usr/bin/env bash
# The README's test command under every CPython from 3.14 on that Debian
# unstable packages, in a chroot of Debian unstable.
#
#   tools/newer_pythons.sh
#
# The chroot is made with debootstrap on first use and reused afterwards; it
# lives outside the source tree, in $RAVO_CHROOT (default
# /var/cache/ravo-chroot/unstable). The mirror is the host's own, read from
# its apt sources at run time. Each interpreter tests a fresh copy of the
# source tree, with a clean environment (so the default test profile). The
# last line names the versions that passed and the ones that failed; the
# script fails when any failed or none was found. Needs root (debootstrap,
# chroot, mounts).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
chroot_dir=${RAVO_CHROOT:-/var/cache/ravo-chroot/unstable}
apt_opts=(-o DPkg::Lock::Timeout=900 -qq)

say() { echo "newer_pythons: $*"; }

if [ "$(id -u)" != 0 ]; then
    echo "newer_pythons: needs root (debootstrap, chroot, mounts)" >&2
    exit 2
fi

# One run at a time uses the chroot.
mkdir -p "$(dirname "$chroot_dir")"
exec 9>"$chroot_dir.lock"
flock 9

# The first Debian archive among the host's apt sources (one-line and deb822
# forms), leaving out the security archive.
host_mirror() {
    {
        [ -f /etc/apt/sources.list ] && awk '$1 == "deb" {
            for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) { print $i, $(i + 1); break } }' \
            /etc/apt/sources.list
        for f in /etc/apt/sources.list.d/*.sources; do
            [ -f "$f" ] || continue
            awk 'BEGIN { RS = ""; FS = "\n" } {
                uri = ""; suites = ""
                for (i = 1; i <= NF; i++) {
                    if ($i ~ /^URIs:/) { split($i, a, /[ \t]+/); uri = a[2] }
                    if ($i ~ /^Suites:/) { sub(/^Suites:[ \t]*/, "", $i); suites = $i }
                }
                if (uri != "") print uri, suites }' "$f"
        done
    } | awk '$0 !~ /security/ { print $1; exit }'
}

# The host's CA bundle, for pip inside the chroot.
ca_bundle=""
for candidate in "${PIP_CERT:-}" "${SSL_CERT_FILE:-}" /etc/ssl/certs/ca-certificates.crt; do
    if [ -n "$candidate" ] && [ -f "$candidate" ]; then
        ca_bundle=$candidate
        break
    fi
done

# Mounts left in the chroot by a run that was killed.
unmount_leftovers() {
    local point
    awk -v dir="$chroot_dir/" 'index($2, dir) == 1 { print $2 }' /proc/mounts | sort -r |
        while read -r point; do umount -l "$point" || true; done
}

mounted=()
cleanup() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount -l "${mounted[$i]}" 2>/dev/null || true
    done
    [ -z "${copy_root:-}" ] || rm -rf --one-file-system "$copy_root"
}
trap cleanup EXIT

if [ ! -f "$chroot_dir/.ravo-ready" ]; then
    mirror=$(host_mirror)
    [ -n "$mirror" ] || { echo "newer_pythons: no Debian mirror in the host's apt sources" >&2; exit 2; }
    if ! command -v debootstrap >/dev/null; then
        say "installing debootstrap"
        apt-get "${apt_opts[@]}" update
        DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" install -y --no-install-recommends \
            debootstrap >/dev/null
    fi
    say "making a Debian unstable chroot in $chroot_dir"
    unmount_leftovers
    rm -rf --one-file-system "$chroot_dir"
    mkdir -p "$chroot_dir"
    start=$SECONDS
    debootstrap --variant=minbase unstable "$chroot_dir" "$mirror" >"$chroot_dir.debootstrap.log" 2>&1 || {
        tail -n 20 "$chroot_dir.debootstrap.log" >&2
        exit 1
    }
    # The mirror may serve index files past their Valid-Until date.
    echo 'Acquire::Check-Valid-Until "false";' >"$chroot_dir/etc/apt/apt.conf.d/99ravo-valid-until"
    touch "$chroot_dir/.ravo-ready"
    say "debootstrap took $((SECONDS - start)) s"
fi

mount_into() {
    mount "$@"
    mounted+=("${!#}")
}
unmount_leftovers
mount_into -t proc proc "$chroot_dir/proc"
mount_into --rbind /dev "$chroot_dir/dev"
cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf" 2>/dev/null || true
if [ -n "$ca_bundle" ]; then
    cp "$ca_bundle" "$chroot_dir/etc/ravo-host-ca.crt"
fi

# Runs a command in the chroot with a clean environment; the host's proxy
# settings, if any, go along.
in_chroot() {
    local pass=()
    local name
    for name in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
        [ -z "${!name:-}" ] || pass+=("$name=${!name}")
    done
    [ -z "$ca_bundle" ] || pass+=(PIP_CERT=/etc/ravo-host-ca.crt)
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive PIP_DISABLE_PIP_VERSION_CHECK=1 \
        "${pass[@]}" chroot "$chroot_dir" "$@"
}

start=$SECONDS
in_chroot apt-get "${apt_opts[@]}" update
versions=$(in_chroot apt-cache pkgnames python3. | grep -E '^python3\.[0-9]+$' | sed 's/^python//' |
    awk -F. '$1 == 3 && $2 >= 14' | sort -t. -k2,2n)
[ -n "$versions" ] || { echo "newer_pythons: Debian unstable packages no CPython 3.14 or newer" >&2; exit 1; }
packages=(g++)
for v in $versions; do
    packages+=("python$v" "python$v-dev" "python$v-venv")
done
say "installing ${packages[*]}"
in_chroot apt-get "${apt_opts[@]}" install -y --no-install-recommends "${packages[@]}" >/dev/null
say "apt in the chroot took $((SECONDS - start)) s"

# The README's test command, with the interpreter named by its version.
readme_command=$(grep -m 1 -E '^python3 -m venv .*pip install "\.\[test\]"' "$root/README.md" || true)
[ -n "$readme_command" ] || { echo "newer_pythons: no test command found in README.md" >&2; exit 2; }

copy_root=$(mktemp -d "$chroot_dir/tmp/ravo-src.XXXXXX")
passed=()
failed=()
for v in $versions; do
    full=$(in_chroot "python$v" -c 'import platform; print(platform.python_version())')
    say "tests on CPython $full"
    copy="$copy_root/$v"
    mkdir -p "$copy"
    tar -C "$root" --exclude=.git --exclude=.venv --exclude=build --exclude=__pycache__ \
        --exclude=.pytest_cache --exclude=.hypothesis -cf - . | tar -C "$copy" -xf -
    command="cd ${copy#"$chroot_dir"} && ${readme_command/#python3 /python$v }"
    start=$SECONDS
    if in_chroot bash -c "$command"; then
        passed+=("$full")
    else
        failed+=("$full")
    fi
    say "CPython $full took $((SECONDS - start)) s"
done

echo "newer_pythons: passed: ${passed[*]:-none}; failed: ${failed[*]:-none}"
[ "${#failed[@]}" -eq 0 ]
