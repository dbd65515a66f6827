// A preview's start until its first healthy answer, with the small HTTP app of the preview tests
// in a synced environment with a warm uv cache.
//
// StartUvToFirstAnswer launches it as the backend does, through `uv run --no-sync` in the
// environment; StartDirectToFirstAnswer starts the runtime's interpreter on the same app, so the
// difference is uv's share and the rest the interpreter and the app's import. The counter
// start_ms is the part until the start returned (files, port, spawn, log, record). Target: the uv
// start under 2 s (medians of 10). The stop after each start is not timed.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bench_size.hpp"
#include "previews/preview_process/preview_process.hpp"
#include "previews/start_preview/start_preview.hpp"
#include "previews/stop_preview/stop_preview.hpp"
#include "support/http_client.hpp"
#include "support/python_env.hpp"
#include "uv_commands/ssl_fallback.hpp"

namespace {

using namespace kestrin;
namespace fs = std::filesystem;
namespace pp = previews::preview_process;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kApp = R"py(import http.server, os
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(os.environ["PORT"])), Handler).serve_forever()
)py";

struct PreviewEnv {
  test::PythonWorkspace ws{test::PythonWorkspace::Uv::Real};
  fs::path env = ws.app_ / "projects" / "bench";
  PreviewEnv() {
    test::write_text(env / "app.py", std::string(kApp));
    ws.sync_env(env);
    metadata::EnvDetails d;
    d.path = env.string();
    d.env_type = metadata::EnvType::Project;
    metadata::add_environment_to_metadata("bench", d);
  }
  std::shared_ptr<platform::ChildRegistry> children() {
    return std::shared_ptr<platform::ChildRegistry>(std::shared_ptr<void>{}, &ws.children_);
  }
};

PreviewEnv& preview_env() {
  static PreviewEnv e;
  return e;
}

bool answers(uint16_t port) {
  try {
    return test::request(port, "GET", "/").status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

void run(benchmark::State& state, pp::LaunchCommand launch) {
  PreviewEnv& e = preview_env();
  pp::PreviewProcesses processes(e.children(), {}, std::move(launch));
  double start_ms = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto port = previews::start_preview::start_preview_internal(processes, "bench", {});
    if (!port) {
      state.SkipWithError(port.error().c_str());
      break;
    }
    start_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const auto limit = Clock::now() + std::chrono::seconds(60);
    bool answered = false;
    while (!(answered = answers(*port)) && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!answered) {
      state.SkipWithError("the preview did not answer within 60 s");
      break;
    }
    state.PauseTiming();
    (void)previews::stop_preview::stop_preview_internal(processes, "bench");
    state.ResumeTiming();
  }
  state.counters["start_ms"] = benchmark::Counter(start_ms, benchmark::Counter::kAvgIterations);
}

void StartUvToFirstAnswer(benchmark::State& state) { run(state, pp::uv_launch_command); }
BENCHMARK(StartUvToFirstAnswer)
    ->Iterations(1)
    ->Repetitions(bench::sized(10, 1))
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void StartDirectToFirstAnswer(benchmark::State& state) {
  run(state, [](const pp::LaunchPaths& paths) {
    uv_commands::UvCommand c;
    c.program = (paths.venv_dir / ".venv" / "bin" / "python").string();
    c.args = {paths.app_file.string()};
    return c;
  });
}
BENCHMARK(StartDirectToFirstAnswer)
    ->Iterations(1)
    ->Repetitions(bench::sized(10, 1))
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
