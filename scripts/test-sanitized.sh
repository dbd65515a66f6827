#!/usr/bin/env bash
# Builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/ and runs
# them there: a memory fault, a leak of our own or undefined behaviour fails the test that meets
# it. Arguments go to ctest; --build-only, given first, builds and runs nothing (scripts/test.sh
# builds so while the release build's tests run, then runs this).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
BUILD_DIR=${BUILD_DIR_SANITIZED:-build-asan}
# Unoptimised with line tables only: the fastest build whose reports still name files and lines
# (optimising the sanitizers' checks costs more build time than the tests win back). The
# libraries are shared, so each instrumented one is on disk once, not in every test executable.
start_job env BUILD_DIR="$BUILD_DIR" bash scripts/build.sh -DKESTRIN_SANITIZE=ON \
  -DKESTRIN_SHARED_LIBS=ON -DKESTRIN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1"
wait_job "$job"
if [ "${1:-}" = --build-only ]; then exit 0; fi
# detect_stack_use_after_return catches a thread that writes into the frame of a function that
# has returned, such as a test body's locals after the test. The runtime's tracking of the
# thread-local blocks of libraries opened at run time stays off: it misreads this C library's
# blocks and crashes the leak check of every program that opened the window's libraries.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
cd "$BUILD_DIR"
# One test more than there are cores: many of them spend part of their time waiting for the
# programs they start, the network or a time-out, and on two cores a fifth of the run was idle.
start_job ctest --output-on-failure -j "$(($(nproc) + 1))" "$@"
wait_job "$job"
