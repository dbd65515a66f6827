#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: in the release build, and built
# with the address and undefined-behaviour sanitizers (scripts/test-sanitized.sh), where a fault
# that happens to pass in the release build fails. Arguments go to both ctest runs. The soak test
# runs for a fixed time whatever the build, so it runs once, in the sanitized build, where a
# memory fault of a race shows.
#
# Much of the release tests' time is spent waiting on child processes and the package index, so
# the sanitized build compiles meanwhile at the lowest priority, taking only the cores the tests
# leave idle. The tests' uv cache is filled while the release build compiles.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
mkdir -p build
bash scripts/warm-uv-cache.sh >build/warm-uv-cache.log 2>&1 &
warm=$!
bash scripts/build.sh
wait "$warm" || true
cat build/warm-uv-cache.log
SANITIZED_LOG=$(mktemp)
trap 'rm -f "$SANITIZED_LOG"' EXIT
nice -n 19 env KESTRIN_SANITIZED_STEP=build bash scripts/test-sanitized.sh >"$SANITIZED_LOG" 2>&1 &
sanitized_build=$!
release_status=0
(cd build && ctest --output-on-failure -j "$(nproc)" -E "^soak$" "$@") || release_status=$?
build_status=0
wait "$sanitized_build" || build_status=$?
tail -n 20 "$SANITIZED_LOG"
if [ "$build_status" -ne 0 ]; then
  cat "$SANITIZED_LOG"
  echo "The sanitized build failed (status $build_status)." >&2
  exit "$build_status"
fi
[ "$release_status" -eq 0 ] || exit "$release_status"
KESTRIN_SANITIZED_STEP=test bash scripts/test-sanitized.sh "$@"
