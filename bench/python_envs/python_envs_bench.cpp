// The Python runner's own cost and the creation of the research environment from a warm cache.
//
// RunnerNoSync runs a script that does nothing through `uv run --no-sync` in a synced
// environment; DirectInterpreter starts the same environment's interpreter on the same script.
// Target: the runner at most 1.5x the direct start (medians of 20). CreateResearchEnvWarm makes
// the research environment (uv venv, uv sync of the 22 packages, registration) in a fresh folder
// after one untimed creation has filled the uv cache. Target: under 20 s on 2 cores. Needs the
// package index the first time the cache is empty.
//
// SharedEnvPlainSync is the start's sync of a made shared environment (as after an upgrade: the
// file written afresh, uv sync with nothing to change); SharedEnvRedoCutSync is the start's redo
// of a sync that a kill cut short, left as such a kill leaves it: the mark, and every second file
// of sqlalchemy, numpy, pandas and scikit-learn gone. Both from a warm cache; the redo's time is
// reported next to the plain sync's (medians of 5).
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <fstream>

#include "bench_size.hpp"
#include "environments/create_env.hpp"
#include "environments/interrupted_sync.hpp"
#include "environments/shared_session_venv.hpp"
#include "platform/programs.hpp"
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
BENCHMARK(RunnerNoSync)
    ->Iterations(1)
    ->Repetitions(bench::sized(20, 1))
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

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
    ->Repetitions(bench::sized(20, 1))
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

struct SharedEnv {
  Workspace ws{Workspace::Uv::Real};
  fs::path folder = ws.app_ / "sessions" / std::string(environments::kSharedSessionEnvName);
  SharedEnv() {
    if (!environments::ensure_shared_session_venv(ws.ctx(), false)) std::abort();
  }
  // What a kill in the middle of uv's install leaves: the mark, and every second file that the
  // RECORD of each package lists below its import folder.
  void cut() {
    test::write_text(folder / environments::kPendingUvStepMark, "sync\n");
    for (const auto& site : platform::venv_site_packages(folder)) {
      for (std::string_view package : {"sqlalchemy", "numpy", "pandas", "sklearn"}) {
        const std::string prefix =
            package == "sklearn" ? "scikit_learn-" : std::string(package) + "-";
        for (const auto& entry : fs::directory_iterator(site)) {
          const std::string name = entry.path().filename().string();
          if (!name.starts_with(prefix) || !name.ends_with(".dist-info")) continue;
          std::ifstream record(entry.path() / "RECORD");
          bool second = false;
          for (std::string line; std::getline(record, line);) {
            const std::string path = line.substr(0, line.find(','));
            if (!path.starts_with(std::string(package) + "/")) continue;
            if ((second = !second)) fs::remove(site / path);
          }
        }
      }
    }
  }
};

SharedEnv& shared_env() {
  static SharedEnv e;
  return e;
}

void SharedEnvPlainSync(benchmark::State& state) {
  SharedEnv& e = shared_env();
  for (auto _ : state) {
    if (!environments::ensure_shared_session_venv(e.ws.ctx(), true,
                                                  environments::SharedEnvEnsure::Start)) {
      state.SkipWithError("the sync failed");
    }
  }
}
BENCHMARK(SharedEnvPlainSync)
    ->Iterations(1)
    ->Repetitions(bench::sized(5, 1))
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void SharedEnvRedoCutSync(benchmark::State& state) {
  SharedEnv& e = shared_env();
  for (auto _ : state) {
    state.PauseTiming();
    e.cut();
    state.ResumeTiming();
    if (!environments::ensure_shared_session_venv(e.ws.ctx(), false,
                                                  environments::SharedEnvEnsure::Start) ||
        !environments::incomplete_packages(e.folder).empty()) {
      state.SkipWithError("the redo left the environment incomplete");
    }
  }
}
BENCHMARK(SharedEnvRedoCutSync)
    ->Iterations(1)
    ->Repetitions(bench::sized(5, 1))
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
