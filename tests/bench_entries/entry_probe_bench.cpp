// A benchmark whose cases end as a broken benchmark does, for the test of the benchmarks' test
// run entries (entries_test.py): one that passes, one whose measured call answers an error, one
// whose set-up aborts. Built for that test alone.
#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

void Passes(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
}
BENCHMARK(Passes)->Iterations(1);

void AnswersAnError(benchmark::State& state) {
  for (auto _ : state) {
    state.SkipWithError("the measured call answered 500");
    break;
  }
}
BENCHMARK(AnswersAnError)->Iterations(1);

void SetUpAborts(benchmark::State& state) {
  std::abort();
  for (auto _ : state) {
  }
}
BENCHMARK(SetUpAborts)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
