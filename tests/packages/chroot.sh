# shellcheck shell=bash
# chroot.sh: fresh Debian chroots for the package tests, made the way
# tools/test_in_chroot.sh makes its own (debootstrap --variant=minbase from
# the Debian mirror this machine's apt uses, no service started by package
# installs) and mounted by the same functions (tools/chroot_lib.sh).
# Sourced, not run.
#
#   chroot_base_tarball RELEASE TARBALL
#       Makes TARBALL (a gzip'd tar of a minbase RELEASE) unless it exists;
#       later runs reuse it. One maker at a time (a lock beside it).
#   chroot_up TARBALL ROOT APT_CACHE
#       Unpacks TARBALL into ROOT (which must not exist) and mounts /proc,
#       /sys, the host's /dev read-only, /dev/pts, a /dev/shm of its own, and
#       APT_CACHE as the chroot's /var/cache/apt/archives, so that packages
#       are downloaded once for all runs. Sets CHROOT_ROOT for chroot_down.
#   chroot_down
#       Stops every process whose root is CHROOT_ROOT, undoes the mounts and
#       removes the folder. Safe to call more than once, and from a trap.
#   in_chroot COMMAND
#       Runs COMMAND with bash in the chroot, with a clean environment.

CHROOT_ROOT=""

# shellcheck source=tools/chroot_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../tools/chroot_lib.sh"

chroot_base_tarball() {
    local release=$1 tarball=$2 tmp
    mkdir -p "$(dirname "$tarball")"
    (
        flock 8
        [ -s "$tarball" ] && exit 0
        command -v debootstrap >/dev/null || {
            apt-get update -qq
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
        }
        tmp=$(mktemp -d "$(dirname "$tarball")/debootstrap.XXXXXX")
        if ! debootstrap --variant=minbase "$release" "$tmp" "${CV_DEBIAN_MIRROR:-$(chroot_debian_mirror)}" \
                >"$tarball.log" 2>&1; then
            tail -n 20 "$tarball.log" >&2
            rm -rf --one-file-system "$tmp"
            echo "debootstrap of $release failed (log: $tarball.log)" >&2
            exit 1
        fi
        chmod 0755 "$tmp"
        printf '#!/bin/sh\nexit 101\n' >"$tmp/usr/sbin/policy-rc.d"
        chmod 755 "$tmp/usr/sbin/policy-rc.d"
        tar -C "$tmp" --numeric-owner -czf "$tarball.tmp" . &&
            mv "$tarball.tmp" "$tarball"
        rm -rf --one-file-system "$tmp"
        [ -s "$tarball" ]
    ) 8>"$tarball.lock"
}

chroot_up() {
    local tarball=$1 root=$2 apt_cache=$3
    [ ! -e "$root" ] || { echo "chroot_up: $root exists" >&2; return 1; }
    mkdir -p "$root" "$apt_cache/partial"
    CHROOT_ROOT=$(realpath "$root")
    tar -C "$root" --numeric-owner -xzf "$tarball"
    # The root folder as on a system: workers that run as other users (nginx,
    # PHP-FPM) must reach what lies below it.
    chmod 0755 "$root"
    chroot_mount "$root"
    mount --bind "$apt_cache" "$root/var/cache/apt/archives"
}

chroot_down() {
    [ -n "$CHROOT_ROOT" ] || return 0
    chroot_unmount "$CHROOT_ROOT" || return 1
    rm -rf --one-file-system "$CHROOT_ROOT"
    CHROOT_ROOT=""
}

in_chroot() {
    chroot "$CHROOT_ROOT" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        DEBIAN_FRONTEND=noninteractive bash -c "$1"
}
