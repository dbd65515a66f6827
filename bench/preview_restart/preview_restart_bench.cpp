// A restart request to a healthy app preview through the backend's restart route, until its
// answer: the old process is stopped, the reconciler's pause, the new start through uv and the
// app framework's import, then the health and layout checks, all with the backend's own settings
// (500 ms status ticks, 1 s pauses between health checks). Target: under 1.5 s (medians of 10).
// SettingsWhileUnhealthyRestarts (below) times a short route while restarts wait.
// The environment is warm: made once with the app framework installed, synced as the product
// syncs (its libraries compiled to bytecode). In the test run (bench_size.hpp) each case runs once,
// the second with two restarts waiting and twenty answers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "bench_size.hpp"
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
  // As a user's environment is: synced by the product's arguments, its libraries compiled.
  void make_framework_env(const std::filesystem::path& env) override {
    if (!make_env_as_product(env, "flarn-env", "\"flarn\", \"flarn-embedded\"")) std::abort();
  }
  using PreviewRoutesTest::backend_;
  using PreviewRoutesTest::project_dir;
  using PreviewRoutesTest::restart;
  using PreviewRoutesTest::send;
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

void RestartHealthyPreview(benchmark::State& state) {
  Workspace& w = workspace();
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
    ->Repetitions(bench::sized(10, 1))
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// An app whose module serves 503 while it is imported: its preview never passes a health check.
constexpr std::string_view kUnhealthyApp = R"py(import http.server, os
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(503)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(os.environ["PORT"])), Handler).serve_forever()
)py";

// GET /api/settings, one request after another, while 16 restarts of an app that answers 503 to
// its health checks wait out their checks (a minute with the backend's settings). Counters: the
// median, p99 and slowest of 200 answers in ms; target: p99 under 50 ms. Runs last: it ends the
// backend to end the restarts.
void SettingsWhileUnhealthyRestarts(benchmark::State& state) {
  Workspace& w = workspace();
  kestrin::test::write_text(w.project_dir() / "artifacts" / "sick.py", std::string(kUnhealthyApp));
  std::vector<std::jthread> restarts;
  for (int i = 0; i < bench::sized(16, 2); ++i) {
    restarts.emplace_back([&w] {
      try {
        (void)w.restart(R"({"filename":"sick.py"})");
      } catch (const std::exception&) {
      }
    });
  }
  // The restarts have reached the app's health checks.
  std::this_thread::sleep_for(std::chrono::seconds(bench::sized(5, 1)));
  std::vector<double> ms;
  for (auto _ : state) {
    ms.clear();
    for (int i = 0; i < bench::sized(200, 20); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto reply = w.send("GET", "/api/settings");
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (reply.status != 200) {
        state.SkipWithError("the settings route failed");
        break;
      }
    }
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["max_ms"] = ms.back();
  }
  w.backend_.reset();
  restarts.clear();
}
BENCHMARK(SettingsWhileUnhealthyRestarts)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
