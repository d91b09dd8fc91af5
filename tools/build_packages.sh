#!/usr/bin/env bash
# Builds the Debian packages of this release of Debian (12 or 13), without
# the tests:
#
#   bash tools/build_packages.sh
#
# Installs what the build needs (tools/install_deps.sh), configures
# build/deb for /usr, builds, runs cpack and prints where the packages are:
# libcvssl3 (the library), libcvssl-dev (to build against it) and
# php-cvssl (the extension for this release's PHP).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install_deps.sh
cmake -S . -B build/deb -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DCV_BUILD_TESTS=OFF -DCV_BUILD_TOOLS=OFF -DCV_BUILD_BENCH=OFF >/dev/null
cmake --build build/deb -j"$(nproc)"
cpack --config build/deb/CPackConfig.cmake -B build/deb/packages >/dev/null
echo "The packages:"
ls -1 "$PWD"/build/deb/packages/*.deb
