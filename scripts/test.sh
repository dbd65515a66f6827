#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: in the release build, and built
# with the address and undefined-behaviour sanitizers (scripts/test-sanitized.sh), where a fault
# that happens to pass in the release build fails. Arguments go to both ctest runs. The soak test
# runs for a fixed time whatever the build, so it runs once, in the sanitized build, where a
# memory fault of a race shows.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
(cd build && ctest --output-on-failure -j "$(nproc)" -E "^soak$" "$@")
bash scripts/test-sanitized.sh "$@"
