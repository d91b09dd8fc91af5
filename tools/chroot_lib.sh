# shellcheck shell=bash
# chroot_lib.sh: what every chroot of the project's tests needs, sourced by
# tools/test_in_chroot.sh and tests/packages/chroot.sh. Not run by itself.
#
#   chroot_debian_mirror
#       The mirror of the Debian archive itself (label "Debian", not the
#       security archive or another vendor's repository) among this
#       machine's apt sources.
#   chroot_mount ROOT
#       Mounts ROOT onto itself, private (so that nothing mounted under it
#       reaches the host's mounts, `umount -R` takes all, and `unshare
#       --mount` inside can make the chroot's root private as it does by
#       default), then /proc, /sys, the host's /dev read-only (so that nothing
#       done inside, nor an `rm -r` of a chroot left mounted, can remove the
#       host's device nodes), /dev/pts, a /dev/shm of its own; and copies the
#       host's /etc/hosts and /etc/resolv.conf in.
#   chroot_unmount ROOT
#       Stops every process whose root is ROOT (a test server of an
#       interrupted run): TERM, then KILL a second later; undoes the mounts.
#       Returns 1 when they cannot be undone.

chroot_debian_mirror() {
    local uri
    uri=$(apt-get indextargets --format '$(LABEL) $(REPO_URI)' 2>/dev/null |
          awk '$1 == "Debian" { print $2; exit }')
    echo "${uri:-http://deb.debian.org/debian/}"
}

chroot_processes() {
    local root=$1 p
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && echo "${p#/proc/}"
    done
    return 0
}

chroot_mount() {
    local root=$1
    mount --bind "$root" "$root"
    mount --make-private "$root"
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --bind /dev "$root/dev"
    mount --make-private "$root/dev"
    mount -o remount,bind,ro "$root/dev"
    mount --bind /dev/pts "$root/dev/pts"
    mount --make-private "$root/dev/pts"
    mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
    cp -L /etc/hosts /etc/resolv.conf "$root/etc/"
}

chroot_unmount() {
    local root=$1 pids
    pids=$(chroot_processes "$root")
    if [ -n "$pids" ]; then
        # shellcheck disable=SC2086
        kill -TERM $pids 2>/dev/null || true
        sleep 1
        pids=$(chroot_processes "$root")
        # shellcheck disable=SC2086
        [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
    fi
    if mountpoint -q "$root"; then
        umount -R "$root" 2>/dev/null || umount -R -l "$root" || {
            echo "could not unmount $root" >&2
            return 1
        }
    fi
    return 0
}
