// The Python runner's own cost and the creation of the research environment from a warm cache.
//
// RunnerNoSync runs a script that does nothing through `uv run --no-sync` in a synced
// environment; DirectInterpreter starts the same environment's interpreter on the same script.
// Target: the runner at most 1.5x the direct start (medians of 20). CreateResearchEnvWarm makes
// the research environment (uv venv, uv sync of the 22 packages, registration) in a fresh folder
// after one untimed creation has filled the uv cache. Target: under 20 s on 2 cores. Needs the
// package index the first time the cache is empty.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include "environments/create_env.hpp"
#include "support/python_env.hpp"
#include "uv_commands/python_runner.hpp"
#include "uv_commands/ssl_fallback.hpp"

namespace {

using namespace kestrin;
namespace fs = std::filesystem;

using Workspace = test::PythonWorkspace;

struct SyncedEnv {
  Workspace ws{Workspace::Uv::Real};
  fs::path env = ws.app_ / "projects" / "bench";
  fs::path script = env / "noop.py";
  SyncedEnv() {
    test::write_text(script, "pass\n");
    ws.sync_env(env);
  }
};

SyncedEnv& synced() {
  static SyncedEnv e;
  return e;
}

void RunnerNoSync(benchmark::State& state) {
  SyncedEnv& e = synced();
  uv_commands::PythonRun run;
  run.env_dir = e.env.string();
  run.script_path = e.script;
  run.working_dir = e.env;
  for (auto _ : state) {
    auto out = uv_commands::run_python(run, e.ws.children_, e.ws.python_runs_);
    if (!out || out->exit_code != 0) state.SkipWithError("the run failed");
  }
}
BENCHMARK(RunnerNoSync)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)->UseRealTime();

void DirectInterpreter(benchmark::State& state) {
  SyncedEnv& e = synced();
  platform::ProcessSpec spec;
  spec.argv = {(e.env / ".venv" / "bin" / "python").string(), e.script.string()};
  spec.working_dir = e.env;
  for (auto _ : state) {
    auto out = platform::run_process(spec, e.ws.children_);
    if (!out || !out->succeeded()) state.SkipWithError("the run failed");
  }
}
BENCHMARK(DirectInterpreter)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

void CreateResearchEnvWarm(benchmark::State& state) {
  {
    Workspace warm(Workspace::Uv::Real);
    if (!environments::create_env(warm.ctx(), "warm", metadata::EnvType::ResearchSession, false)) {
      state.SkipWithError("the first creation failed");
      return;
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    Workspace ws(Workspace::Uv::Real);
    state.ResumeTiming();
    auto made =
        environments::create_env(ws.ctx(), "bench", metadata::EnvType::ResearchSession, false);
    if (!made) state.SkipWithError(made.error().message.c_str());
  }
}
BENCHMARK(CreateResearchEnvWarm)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
