// GET /api/settings while 50 runs on demand of an artifact that sleeps 5 s are in flight, through
// a running backend (its default bound of Python runs) and a client on the loopback interface.
// The reader asks every 10 ms from the moment every run has been sent until the last one has
// answered. Target: settings_p99_ms under 50. SettingsIdle is the same reader with nothing
// running, for comparison.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "api/start.hpp"
#include "artifacts/version_writer.hpp"
#include "support/http_client.hpp"
#include "support/python_env.hpp"
#include "uv_commands/ssl_fallback.hpp"

namespace {

using namespace kestrin;
namespace fs = std::filesystem;

constexpr int kRuns = 50;

struct Setup {
  test::PythonWorkspace ws{test::PythonWorkspace::Uv::Real};
  fs::path env = ws.app_ / "projects" / "bench";
  std::unique_ptr<api::Backend> backend;
  std::vector<std::string> artifacts;

  Setup() {
    test::write_text(env / "pyproject.toml",
                     "[project]\nname = \"bench\"\nversion = \"0.1.0\"\nrequires-python = "
                     "\">=3.11\"\ndependencies = []\n");
    auto made = uv_commands::run_uv_command_with_ssl_fallback(
        ws.ctx(), "venv", {"--directory", env.string()}, "bench");
    if (!made || !made->succeeded()) std::abort();
    api::KestrinConfig config;
    config.app_data_path = ws.app_;
    config.http_port = 0;
    config.install_kind = api::InstallKind::Repeat;
    config.keyring_path = ws.root_ / "keyring.json";
    config.sidecar_path = ws.sidecar_;
    config.resources_path = test::test_resources();
    // Nothing listens there: the notes after a run fail at once, on the loopback interface.
    config.hosted_service_base_url = "http://127.0.0.1:1";
    auto started = api::start_kestrin(config);
    if (!started) std::abort();
    backend = std::move(*started);
    metadata::EnvDetails d;
    d.path = env.string();
    d.env_type = metadata::EnvType::ResearchProject;
    metadata::add_environment_to_metadata("bench", d);
    auto conn = backend->state()->global_pool.get();
    if (!conn) std::abort();
    (void)conn->get().exec(
        "INSERT INTO research_projects (id, name, created_at, updated_at) VALUES "
        "('bench', 'B', '2026-01-01 00:00:00', '2026-01-01 00:00:00')");
    for (int i = 0; i < kRuns; ++i) {
      auto a = artifacts::version_writer::create_or_append_artifact_version(
          conn->get(), "bench", "sleep_" + std::to_string(i) + ".py",
          "import time\ntime.sleep(5)\ndef display():\n    return 1\n", std::nullopt,
          "agent_generated");
      if (!a) std::abort();
      artifacts.push_back(a->artifact.id);
    }
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

double settings_ms(uint16_t port) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = test::request(port, "GET", "/api/settings");
  if (r.status != 200) std::abort();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void report(benchmark::State& state, std::vector<double> reads) {
  std::sort(reads.begin(), reads.end());
  if (reads.empty()) return;
  state.counters["reads"] = static_cast<double>(reads.size());
  state.counters["settings_p50_ms"] = reads[reads.size() / 2];
  state.counters["settings_p99_ms"] = reads[std::min(reads.size() - 1, reads.size() * 99 / 100)];
  state.counters["settings_max_ms"] = reads.back();
}

void SettingsWhileRunsInFlight(benchmark::State& state) {
  Setup& s = setup();
  const uint16_t port = s.backend->http_port();
  for (auto _ : state) {
    std::atomic<int> answered{0}, ok{0};
    std::vector<std::thread> runs;
    for (const auto& a : s.artifacts) {
      runs.emplace_back([&, a] {
        auto r =
            test::request(port, "POST", "/api/research-projects/bench/artifacts/" + a + "/run");
        if (r.status == 200) ++ok;
        ++answered;
      });
    }
    std::vector<double> reads;
    while (answered.load() < kRuns) {
      reads.push_back(settings_ms(port));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& t : runs) t.join();
    if (ok.load() != kRuns) state.SkipWithError("a run failed");
    state.counters["runs"] = kRuns;
    state.counters["bound"] = static_cast<double>(s.backend->runtime().python_runs->limit());
    report(state, std::move(reads));
  }
}
BENCHMARK(SettingsWhileRunsInFlight)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void SettingsIdle(benchmark::State& state) {
  Setup& s = setup();
  std::vector<double> reads;
  for (auto _ : state) reads.push_back(settings_ms(s.backend->http_port()));
  report(state, std::move(reads));
}
BENCHMARK(SettingsIdle)->Iterations(500)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
