// The JSON reader at its worst cases: an object of 80,000 keys read in declared order (target:
// under 100 ms) and the metadata file of one very long key above a large array (target: under
// 50 MB at the peak, measured as the resident peak of a child process that only reads it).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "json/json.hpp"
#include "metadata/env_data.hpp"

namespace {

std::string many_keys(int n) {
  std::string text = "{";
  for (int i = 0; i < n; ++i) text += fmt::format("{}\"key-{}\":{}", i ? "," : "", n - i, i);
  return text + "}";
}

void BM_OrderedParseManyKeys(benchmark::State& state) {
  const std::string text = many_keys(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = kestrin::json::parse_strict_ordered(text);
    if (!v) state.SkipWithError(v.error().display().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.counters["keys"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_OrderedParseManyKeys)->Arg(80'000)->Unit(benchmark::kMillisecond);

// The fast reader that keeps key order, on the same object.
void BM_FastOrderedParseManyKeys(benchmark::State& state) {
  const std::string text = many_keys(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = kestrin::json::parse_fast_ordered(text);
    if (!v) state.SkipWithError("refused");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_FastOrderedParseManyKeys)->Arg(80'000)->Unit(benchmark::kMillisecond);

void BM_SortedParseManyKeys(benchmark::State& state) {
  const std::string text = many_keys(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = kestrin::json::parse_strict(text);
    if (!v) state.SkipWithError(v.error().display().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_SortedParseManyKeys)->Arg(80'000)->Unit(benchmark::kMillisecond);

// 144 KB: a 100,000-character environment key above 20,000 services.
std::string worst_metadata() {
  std::string text = R"({"kestrin":{"pid":1,"ssl_strategy":null},"environments":{")";
  text += std::string(100'000, 'k');
  text += R"(":{"path":"/nowhere","env_type":"project","services":[)";
  for (int i = 0; i < 20'000; ++i) text += i == 0 ? "{}" : ",{}";
  text += R"(],"borrow_venv_from":null}}})";
  return text;
}

// The resident peak of this process so far, in kB.
long peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

void BM_MetadataLongKeyOverLargeArray(benchmark::State& state) {
  const std::string text = worst_metadata();
  long before_kb = 0, after_kb = 0;
  for (auto _ : state) {
    // In a child of its own, so that its peak is the read's alone.
    int fds[2];
    if (pipe(fds) != 0) return state.SkipWithError("pipe");
    pid_t pid = fork();
    if (pid < 0) return state.SkipWithError("fork");
    if (pid == 0) {
      long figures[2] = {peak_rss_kb(), 0};
      // The services are not records: the read fails, with the position of the first of them.
      auto data = kestrin::metadata::deserialize_env_data(text);
      benchmark::DoNotOptimize(data);
      figures[1] = peak_rss_kb();
      (void)!write(fds[1], figures, sizeof figures);
      _exit(0);
    }
    close(fds[1]);
    long figures[2] = {0, 0};
    const ssize_t got = read(fds[0], figures, sizeof figures);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != static_cast<ssize_t>(sizeof figures) || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      return state.SkipWithError("the child that reads the file failed");
    }
    before_kb = figures[0];
    after_kb = std::max(after_kb, figures[1]);
  }
  state.counters["file_kb"] = static_cast<double>(text.size()) / 1000.0;
  state.counters["rss_before_mb"] = static_cast<double>(before_kb) / 1000.0;
  state.counters["peak_rss_mb"] = static_cast<double>(after_kb) / 1000.0;
}
BENCHMARK(BM_MetadataLongKeyOverLargeArray)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
