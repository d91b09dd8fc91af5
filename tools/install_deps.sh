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
# The tests of keys in tokens use softhsm2 (a token in a folder), opensc
# (pkcs11-tool) and pkcs11-provider, which Debian 13 has in main and Debian
# 12 only in bookworm-backports: on Debian 12 that one package comes from
# backports through an apt source list of this script's own, in a folder
# removed afterwards; the system's sources stay as they are. When backports
# cannot be reached, the script says so and goes on: those tests then skip.
set -euo pipefail

packages=(g++ cmake make pkg-config openssl libssl-dev libgtest-dev libbenchmark-dev iproute2 util-linux
          php-cli php-dev dpkg-dev softhsm2 opensc)
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ "$codename" = bookworm ] || packages+=(pkcs11-provider)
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

# Debian 12: pkcs11-provider from bookworm-backports. Its dependencies (libc6,
# libssl3) are installed by now, so a view of backports alone is enough.
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
if [ "$codename" = bookworm ] && ! installed pkcs11-provider; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  apt_dir=$(mktemp -d /tmp/cvssl-backports.XXXXXX)
  trap '$sudo rm -rf "$apt_dir"' EXIT
  chmod 755 "$apt_dir"   # apt downloads as its own user
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  cat > "$apt_dir/backports.sources" <<'SOURCES'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  apt_private=(-o "Dir::Etc::sourcelist=$apt_dir/backports.sources" -o Dir::Etc::sourceparts=-
               -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
               -o APT::Get::List-Cleanup=0)
  echo "Installing: pkcs11-provider (bookworm-backports)"
  if $sudo apt-get "${apt_private[@]}" update -qq &&
     DEBIAN_FRONTEND=noninteractive $sudo apt-get "${apt_private[@]}" install -y -qq \
       --no-install-recommends -t bookworm-backports pkcs11-provider; then
    :
  else
    echo "install_deps.sh: pkcs11-provider could not be installed from bookworm-backports" \
         "(not reachable?); the tests of keys in tokens will skip" >&2
  fi
fi
