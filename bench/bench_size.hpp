// The size of a benchmark's run. The test run starts every benchmark once (label "bench") with
// KESTRIN_BENCH_SMALL set: a benchmark whose cases are long (large fixtures, many iterations,
// repetitions) then runs each of them on a small size, once, so that its code runs in every test
// run without costing a measurement's time. One repetition also keeps an error in sight:
// repetitions reported as their aggregates leave out a repetition that failed.
#pragma once

#include <cstdlib>

namespace kestrin::bench {

inline bool small_run() {
  static const bool small = std::getenv("KESTRIN_BENCH_SMALL") != nullptr;
  return small;
}

// `measured` in a measurement, `small` in the test run.
template <typename T>
T sized(T measured, T small) {
  return small_run() ? small : measured;
}

}  // namespace kestrin::bench
