#!/usr/bin/env bash
# Builds everything with the dev preset (build/dev: RelWithDebInfo, tests,
# tools, the PHP extension) and runs every test (C++, C and PHP) through
# ctest: `cmake --workflow --preset dev`, on all processors.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install_deps.sh
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
cmake --workflow --preset dev
