#!/bin/sh
# Runs a test program in a private network and mount namespace, or skips it
# (exit 77, ctest's SKIP_RETURN_CODE) with the reason where this machine
# cannot make one: a user without the privilege, a container that forbids
# it, a chroot without /proc.
#   in_namespaces.sh PROGRAM [ARGS...]
if ! unshare --net --mount true 2>/dev/null; then
    echo "skipped: no private network and mount namespace can be made here" \
         "(unshare --net --mount needs root, and a system that allows it)"
    exit 77
fi
exec unshare --net --mount env CV_PRIVATE_NAMESPACES=1 "$@"
