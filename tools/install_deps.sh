#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, and only the
# ones that are missing. Run as root (or with sudo available).
#
#   bash tools/install_deps.sh         # build and test
#   bash tools/install_deps.sh fuzz    # the same, and clang with its libFuzzer
set -euo pipefail

packages=(g++ cmake make pkg-config openssl libssl-dev libgtest-dev libbenchmark-dev iproute2 util-linux
          php8.2-cli php8.2-dev)
case ${1:-} in
  "") ;;
  fuzz) packages+=(clang libclang-rt-14-dev) ;;
  *) echo "usage: $0 [fuzz]" >&2; exit 2 ;;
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
