// An app block's preview run until the app's first healthy answer (its "/_resources" and then its
// layout), with a small app of the real app framework in an environment synced as the product
// syncs (the studio wheels and their index dependencies, compiled to bytecode) and a warm uv
// cache.
//
// AppRunUvToHealthy runs the preview as the backend does, through `uv run --no-sync`;
// AppRunDirectToHealthy starts the environment's interpreter on the same shim, so the difference
// is uv's share. AppImportOnly is the interpreter importing what the shim imports (the app and the
// embedding package) and exiting: the app's import share. Target: the uv run under
// 2 s (medians of 10). The stop after each run is not timed.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "agent/code_steps/step_utils/step_utils.hpp"
#include "bench_size.hpp"
#include "previews/flarn_app_preview/flarn_app_preview.hpp"
#include "previews/preview_process/preview_process.hpp"
#include "previews/preview_state/preview_state.hpp"
#include "previews/texts.hpp"
#include "support/python_env.hpp"
#include "uv_commands/ssl_fallback.hpp"

namespace {

using namespace kestrin;
namespace fs = std::filesystem;
namespace pp = previews::preview_process;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kApp = R"py(import flarn
from flarn import html

app = flarn.Flarn(__name__)
app.layout = html.Div([html.H1("Board"), html.P("Ready")])
)py";

struct AppEnv {
  test::PythonWorkspace ws{test::PythonWorkspace::Uv::Real};
  fs::path env = ws.app_ / "projects" / "bench";
  AppEnv() {
    test::write_text(env / "artifacts" / "board.py", std::string(kApp));
    ws.sync_env(env,
                "\"flarn\", \"flarn-embedded\", \"flarn-design-kit\", \"flarn-ag-grid\", "
                "\"pandas\", \"requests\", \"psutil\"");
    metadata::EnvDetails d;
    d.path = env.string();
    d.env_type = metadata::EnvType::Project;
    metadata::add_environment_to_metadata("bench", d);
  }
  std::shared_ptr<platform::ChildRegistry> children() {
    return std::shared_ptr<platform::ChildRegistry>(std::shared_ptr<void>{}, &ws.children_);
  }
  fs::path python() const { return env / ".venv" / "bin" / "python"; }
};

AppEnv& app_env() {
  static AppEnv e;
  return e;
}

void run(benchmark::State& state, pp::LaunchCommand launch) {
  AppEnv& e = app_env();
  pp::PreviewSettings ps;
  ps.busy_poll = std::chrono::milliseconds(5);
  ps.run_tick = std::chrono::milliseconds(10);
  ps.health_pause = std::chrono::milliseconds(10);
  ps.health_attempts = 1000;
  previews::preview_state::PreviewStateRegistry registry(std::make_shared<pp::PreviewProcesses>(
      e.children(), ps, std::move(launch), previews::injected_preview_files()));
  const previews::flarn_app_preview::FlarnAppRun restart{
      "bench", e.env / "artifacts", e.env, "project_bench", "board.py", {}};
  for (auto _ : state) {
    auto port = previews::flarn_app_preview::run_flarn_app_restart(
        registry, restart, &agent::code_steps::step_utils::write_utils_package, {});
    if (!port) {
      state.SkipWithError(port.error().c_str());
      break;
    }
    state.PauseTiming();
    registry.set_desired_state("bench", previews::preview_state::PreviewDesiredState::Stopped);
    while (registry.get_preview_state("bench").kind !=
           previews::preview_state::PreviewStatus::Kind::Stopped) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    state.ResumeTiming();
  }
  registry.stop(std::chrono::seconds(30));
}

void AppRunUvToHealthy(benchmark::State& state) { run(state, pp::uv_launch_command); }
BENCHMARK(AppRunUvToHealthy)
    ->Iterations(1)
    ->Repetitions(bench::sized(10, 1))
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void AppRunDirectToHealthy(benchmark::State& state) {
  run(state, [](const pp::LaunchPaths& paths) {
    uv_commands::UvCommand c;
    c.program = (paths.venv_dir / ".venv" / "bin" / "python").string();
    c.args = {paths.app_file.string()};
    return c;
  });
}
BENCHMARK(AppRunDirectToHealthy)
    ->Iterations(1)
    ->Repetitions(bench::sized(10, 1))
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void AppImportOnly(benchmark::State& state) {
  AppEnv& e = app_env();
  // The imports of the shim, from the preview's folder.
  const std::string cmd = "cd '" + e.env.string() + "' && '" + e.python().string() +
                          "' -c 'import sys; sys.path.insert(0, \"artifacts\"); import board, "
                          "flarn_embedded'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("the import failed");
      break;
    }
  }
}
BENCHMARK(AppImportOnly)
    ->Iterations(1)
    ->Repetitions(bench::sized(10, 1))
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
