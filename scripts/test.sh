#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: in the release build, and built
# with the address and undefined-behaviour sanitizers (scripts/test-sanitized.sh), where a fault
# that happens to pass in the release build fails. Arguments go to both ctest runs. The soak test
# runs for a fixed time whatever the build, so it runs once, in the sanitized build, where a
# memory fault of a race shows. The benchmarks are left out of this build (scripts/build.sh
# builds them); the tests' uv cache is filled while the release build compiles.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
mkdir -p build
bash scripts/warm-uv-cache.sh >build/warm-uv-cache.log 2>&1 &
warm=$!
bash scripts/build.sh -DKESTRIN_BUILD_BENCH=OFF
wait "$warm" || true
cat build/warm-uv-cache.log
(cd build && ctest --output-on-failure -j "$(nproc)" -E "^soak$" "$@")
bash scripts/test-sanitized.sh "$@"
