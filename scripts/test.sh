#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. The tests of the program's own code run
# built with the address and undefined-behaviour sanitizers (scripts/test-sanitized.sh), where a
# memory fault or undefined behaviour fails them as well as a wrong result; the release build runs
# the rest: what uv and Python make of the studio's packages, the README's commands against the
# released program, the HTTP client under helgrind, which needs an uninstrumented build, and every
# benchmark, built and started once on a small case (label "bench"). The kill-and-restart soak
# runs in both builds: at release speed as well, where a crash under load was seen that the
# sanitized build did not meet. Arguments go to both ctest runs. The tests' uv cache is filled
# while the release build compiles, and the sanitized build compiles while the release tests run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
bash scripts/install-deps.sh --tests
mkdir -p build
start_job bash scripts/warm-uv-cache.sh >build/warm-uv-cache.log 2>&1
warm=$job
start_job bash scripts/build.sh -DKESTRIN_NATIVE_TESTS=OFF
wait_job "$job"
wait_job "$warm" || true
cat build/warm-uv-cache.log
# The sanitized build at the lowest priority: it takes the time the release tests leave while
# they wait for what they started, and goes on at full speed once they are done. (A job of this
# session: a session of its own would be a scheduling group of its own, which takes its share of
# the cores whatever its priority.)
start_job nice -n 19 bash scripts/test-sanitized.sh --build-only >build/build-sanitized.log 2>&1
sanitized_build=$job
# One test more than there are cores, as in the sanitized run (scripts/test-sanitized.sh).
start_job bash -c 'cd build && exec ctest --output-on-failure -j "$@"' ctest "$(($(nproc) + 1))" "$@"
wait_job "$job"
built=0
wait_job "$sanitized_build" || built=$?
cat build/build-sanitized.log
if [ "$built" -ne 0 ]; then
  echo "the sanitized build failed (exit $built)" >&2
  exit "$built"
fi
start_job bash scripts/test-sanitized.sh "$@"
wait_job "$job"
