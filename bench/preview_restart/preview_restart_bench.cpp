// A restart request to a healthy app preview through the backend's restart route, until its
// answer: the old process is stopped, the reconciler's pause, the new start through uv and the
// app framework's import, then the health and layout checks, all with the backend's own settings
// (500 ms status ticks, 1 s pauses between health checks). Target: under 1.5 s (medians of 10).
// The environment is warm: made once with the app framework installed.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "preview_routes/preview_env.hpp"

namespace {

using namespace kestrin;

class Workspace : public test::PreviewRoutesTest {
 public:
  Workspace() {
    SetUp();
    const auto first = config_.previews.first_port;
    config_.previews = {};
    config_.previews.first_port = first;
    config_.previews.last_port = static_cast<uint16_t>(first + 19);
    start();
    test::write_text(project_dir() / "artifacts" / "app.py", std::string(test::kServingApp));
  }
  ~Workspace() override {
    TearDown();
    TearDownTestSuite();
  }
  void TestBody() override {}
  using PreviewRoutesTest::restart;
};

void RestartHealthyPreview(benchmark::State& state) {
  static Workspace w;
  auto warm = nlohmann::json::parse(w.restart().body);
  if (!warm["port"].is_number()) {
    state.SkipWithError(warm.dump().c_str());
    return;
  }
  for (auto _ : state) {
    auto answer = nlohmann::json::parse(w.restart().body);
    if (!answer["port"].is_number()) {
      state.SkipWithError(answer.dump().c_str());
      break;
    }
  }
}
BENCHMARK(RestartHealthyPreview)
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
