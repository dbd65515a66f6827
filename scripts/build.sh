#!/usr/bin/env bash
# Configures and builds everything into build/ (executables in build/bin/). KESTRIN_WERROR=ON
# turns compiler warnings into errors, as CI does.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
# The benchmarks and every test are built unless an argument says otherwise (the test command
# builds here only the tests it does not run in the sanitized build). Each option is given every
# time, so that what an earlier run set (the run command's build leaves tests and benchmarks out)
# does not stay in the build folder's cache.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRIN_BUILD_TESTS=ON \
  -DKESTRIN_BUILD_BENCH=ON -DKESTRIN_NATIVE_TESTS=ON \
  -DKESTRIN_WERROR="${KESTRIN_WERROR:-OFF}" "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
