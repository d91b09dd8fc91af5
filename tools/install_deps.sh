#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, and only the
# ones that are missing. Run as root (or with sudo available).
#
#   bash tools/install_deps.sh         # build and test
#   bash tools/install_deps.sh fuzz    # the same, and clang with its libFuzzer
#   bash tools/install_deps.sh zts     # the same, and what building PHP needs
#   bash tools/install_deps.sh packages  # the same, and lintian for the package test
#
# The names are those of Debian 12 and 13 alike: php-cli and php-dev are the
# release's default PHP (8.2 on 12, 8.4 on 13), clang and libclang-rt-dev its
# default LLVM. The tests use openssl (test keys, s_server), ip and unshare
# (network namespaces), php with its run-tests.php, and pkg-config; the
# Debian packages need dpkg-dev (dpkg-shlibdeps finds their dependencies).
set -euo pipefail

packages=(g++ cmake make pkg-config openssl libssl-dev libgtest-dev libbenchmark-dev iproute2 util-linux
          php-cli php-dev dpkg-dev)
case ${1:-} in
  "") ;;
  fuzz) packages+=(clang libclang-rt-dev) ;;
  zts) packages+=(autoconf xz-utils) ;;
  packages) packages+=(lintian) ;;
  *) echo "usage: $0 [fuzz|zts|packages]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
