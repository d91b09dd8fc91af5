#!/usr/bin/env bash
# Builds everything in ./build and runs every test (C++ and PHP) through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install_deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCV_BUILD_TESTS=ON -DCV_BUILD_TOOLS=ON -DCV_BUILD_PHP=ON -DCV_SANITIZE=OFF
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
