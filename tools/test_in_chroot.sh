#!/usr/bin/env bash
# Builds and tests the project on another Debian release, in a chroot made
# with debootstrap: the release's own compiler, CMake, OpenSSL and PHP.
#
#   sudo bash tools/test_in_chroot.sh [--head] RELEASE      # e.g. trixie
#
# The chroot is a minbase system in $CV_CHROOT_DIR (default
# /var/tmp/cvssl-chroot/RELEASE); a complete one is reused, so later runs
# skip debootstrap and install only packages that are missing. Packages come
# from the Debian mirror this machine's apt uses ($CV_DEBIAN_MIRROR to
# override).
#
# What is tested is a fresh copy of the repository's files: the working tree
# as git sees it (tracked files and untracked ones that are not ignored), or
# with --head the commit HEAD alone. On a clean clone the two are the same.
# Inside, tools/install_deps.sh installs the build's packages and the dev
# workflow's three steps (configure, build, test) run one after the other, so
# that each is timed; every ctest test runs, the PHP extension's included.
#
# /proc, /sys, /dev and /dev/pts are mounted for the run and unmounted on
# every way out. The last lines are ctest's summary, and the exit status is
# non-zero when anything failed. Runs as root (debootstrap, mount, chroot, and
# the tests in network namespaces need it).
set -euo pipefail

usage() {
    echo "usage: $0 [--head] RELEASE" >&2
    exit 2
}
source_from=worktree
if [ "${1:-}" = "--head" ]; then
    source_from=head
    shift
fi
[ $# -eq 1 ] || usage
release=$1
case $release in
    ""|*/*|.*) usage ;;
esac
[ "$(id -u)" -eq 0 ] || { echo "$0: needs root" >&2; exit 2; }

repo=$(cd "$(dirname "$0")/.." && pwd)
root=${CV_CHROOT_DIR:-/var/tmp/cvssl-chroot/$release}
root=$(realpath -m "$root")
[ "$root" != / ] || { echo "$0: the chroot cannot be /" >&2; exit 2; }
complete_mark=$root/.cvssl-chroot-complete
src=/src/cvssl
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
test_jobs=${CTEST_PARALLEL_LEVEL:-$(nproc)}

# shellcheck source=tools/chroot_lib.sh source-path=SCRIPTDIR/..
. "$repo/tools/chroot_lib.sh"

# Mounts are undone, and processes left running inside the chroot are
# stopped, before the script ends, however it ends.
cleanup() {
    local status=$?
    trap - EXIT INT TERM
    chroot_unmount "$root" || status=1
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$(dirname "$root")"
# One run at a time per chroot.
exec 9>"$root.lock"
flock -n 9 || { echo "$0: $root is in use by another run" >&2; exit 1; }
# Left mounted by a run that was killed outright.
if mountpoint -q "$root"; then umount -R "$root"; fi

started=$SECONDS
elapsed() { echo "$((SECONDS - $1)) s"; }

t=$SECONDS
if [ -f "$complete_mark" ]; then
    debootstrap_time="reused"
else
    command -v debootstrap >/dev/null || {
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
    }
    mirror=${CV_DEBIAN_MIRROR:-$(chroot_debian_mirror)}
    echo "== debootstrap --variant=minbase $release $root $mirror"
    rm -rf --one-file-system "$root"
    debootstrap --variant=minbase "$release" "$root" "$mirror" >"$root.debootstrap.log" 2>&1 || {
        tail -n 30 "$root.debootstrap.log" >&2
        echo "$0: debootstrap failed (log: $root.debootstrap.log)" >&2
        exit 1
    }
    # No service starts inside the chroot when a package is installed.
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod 755 "$root/usr/sbin/policy-rc.d"
    touch "$complete_mark"
    debootstrap_time=$(elapsed "$t")
fi

chroot_mount "$root"

echo "== copying the $source_from of $repo to $root$src"
rm -rf --one-file-system "$root$src"
mkdir -p "$root$src"
if [ "$source_from" = head ]; then
    git -C "$repo" archive --format=tar HEAD | tar -C "$root$src" -xf -
else
    # Files in the index or untracked and not ignored, as they are now;
    # files deleted from the working tree are left out.
    (cd "$repo" && git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
        tar --null -T - -cf -) | tar -C "$root$src" -xf -
fi

# Runs a command in the chroot, with a clean environment. In the background,
# waited for: a signal to this script then ends it at once, and cleanup stops
# what runs inside.
in_chroot() {
    chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        CMAKE_BUILD_PARALLEL_LEVEL="$jobs" CTEST_PARALLEL_LEVEL="$test_jobs" \
        bash -c "cd $src && $1" &
    wait $!
}

t=$SECONDS
echo "== tools/install_deps.sh in $release"
in_chroot "bash tools/install_deps.sh"
packages_time=$(elapsed "$t")
versions=$(in_chroot '. /etc/os-release && echo "$PRETTY_NAME, $(g++ --version | head -n1),
    $(cmake --version | head -n1), $(openssl version), PHP $(php -r "echo PHP_VERSION;")"' | tr -s ' \n' ' ')

t=$SECONDS
echo "== configure and build (dev preset) in $release"
in_chroot "cmake --preset dev && cmake --build --preset dev"
build_time=$(elapsed "$t")

echo "== $versions"
echo "== debootstrap: $debootstrap_time; packages: $packages_time; configure and build: $build_time;" \
     "testing after $(elapsed "$started")"
in_chroot "ctest --preset dev"
