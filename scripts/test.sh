#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. The tests of the program's own code run
# built with the address and undefined-behaviour sanitizers (scripts/test-sanitized.sh), where a
# memory fault or undefined behaviour fails them as well as a wrong result; the release build runs
# the rest: what uv and Python make of the studio's packages, the README's commands against the
# released program, the HTTP client under helgrind, which needs an uninstrumented build, and every
# benchmark, built and started once on a small case (label "bench"). The kill-and-restart soak
# runs in both builds: at release speed as well, where a crash under load was seen that the
# sanitized build did not meet. Arguments go to both ctest runs. The tests' uv cache is filled
# while the release build compiles.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
mkdir -p build
bash scripts/warm-uv-cache.sh >build/warm-uv-cache.log 2>&1 &
warm=$!
bash scripts/build.sh -DKESTRIN_NATIVE_TESTS=OFF
wait "$warm" || true
cat build/warm-uv-cache.log
(cd build && ctest --output-on-failure -j "$(nproc)" "$@")
bash scripts/test-sanitized.sh "$@"
