// Merge writes of the environment registry from several processes at once: every write must
// land (no lock time-out, no lost environment) and the whole run should stay well under 10 s.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "metadata/store.hpp"

namespace {

using namespace kestrin::metadata;

constexpr int kProcesses = 4;
constexpr int kWritesEach = 50;

int writer(int worker) {
  try {
    for (int i = 0; i < kWritesEach; ++i) {
      EnvData d = read_env_metadata();
      std::string id = "w" + std::to_string(worker) + "-" + std::to_string(i);
      insert_environment(d.environments, id,
                         EnvDetails{"/envs/" + id, EnvType::ResearchSession, std::vector<Service>{},
                                    std::nullopt});
      if (try_write_env_metadata(d) != WriteOutcome::Written) return 2;
    }
  } catch (...) {
    return 1;
  }
  return 0;
}

void BM_ConcurrentMergeWrites(benchmark::State& state) {
  kestrin::log::set_stderr_enabled(false);
  for (auto _ : state) {
    state.PauseTiming();
    char tmpl[] = "/tmp/kestrin-bench-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(tmpl);
    kestrin::set_app_data_path(dir.string());
    write_env_metadata(EnvData{});
    state.ResumeTiming();

    std::vector<pid_t> children;
    for (int w = 0; w < kProcesses; ++w) {
      pid_t pid = ::fork();
      if (pid == 0) ::_exit(writer(w));
      children.push_back(pid);
    }
    bool failed = false;
    for (pid_t c : children) {
      int status = 0;
      ::waitpid(c, &status, 0);
      failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }

    state.PauseTiming();
    size_t present = read_env_metadata().environments.size();
    std::filesystem::remove_all(dir);
    state.counters["environments"] = static_cast<double>(present);
    state.ResumeTiming();
    if (failed || present != kProcesses * kWritesEach) {
      state.SkipWithError(failed ? "a writer timed out or failed" : "environments were lost");
      break;
    }
  }
}
BENCHMARK(BM_ConcurrentMergeWrites)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
