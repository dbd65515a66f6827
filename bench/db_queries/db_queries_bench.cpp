// Step writes and session loads through the global pool on a WAL database file on disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "db/registry.hpp"
#include "db/research_steps.hpp"
#include "migrations/startup.hpp"

namespace {

using namespace kestrin;

struct BenchDb {
  std::filesystem::path dir;
  db::DbPool pool;

  static BenchDb make() {
    log::set_min_level(log::Level::Warn);
    std::string templ = (std::filesystem::temp_directory_path() / "kestrin-bench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    set_app_data_path(templ);
    if (auto r = db::run_global_migrations(); !r) {
      fmt::print(stderr, "migrations failed: {}\n", r.error().display());
      std::abort();
    }
    auto pools = db::init_global_pool();
    if (!pools) std::abort();
    return BenchDb{templ, pools->first};
  }

  void add_session(const std::string& id) {
    auto conn = pool.get();
    if (!conn) std::abort();
    auto r = (*conn)->execute(
        "INSERT INTO research_sessions (id, prompt, created_at, updated_at) "
        "VALUES (?, 'bench', '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
        {id});
    if (!r) std::abort();
  }
};

// Four writers, each appending to its own session, one pool check-out per step.
void BM_ConcurrentStepAppends(benchmark::State& state) {
  constexpr int kThreads = 4;
  const int per_thread = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    BenchDb db = BenchDb::make();
    for (int t = 0; t < kThreads; ++t) db.add_session("session-" + std::to_string(t));
    std::atomic<int> failures{0};
    state.ResumeTiming();

    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string session = "session-" + std::to_string(t);
        const std::string content = R"({"content_type":"assistant","text":"step"})";
        for (int i = 0; i < per_thread; ++i) {
          auto conn = db.pool.get();
          if (!conn || !db::append_research_step(**conn, session, "assistant", content)) {
            ++failures;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    state.PauseTiming();
    int numbering_faults = 0;
    {
      auto conn = db.pool.get();
      for (int t = 0; t < kThreads; ++t) {
        auto rows = db::load_session_steps(**conn, "session-" + std::to_string(t));
        if (!rows || static_cast<int>(rows->size()) != per_thread) {
          ++numbering_faults;
          continue;
        }
        for (int i = 0; i < per_thread; ++i) {
          if ((*rows)[i].sequence_number != i) ++numbering_faults;
        }
      }
    }
    state.counters["steps_per_s"] = kThreads * per_thread / secs;
    state.counters["failures"] = failures.load();
    state.counters["numbering_faults"] = numbering_faults;
    std::filesystem::remove_all(db.dir);
    state.ResumeTiming();
    if (failures.load() > 0 || numbering_faults > 0) {
      state.SkipWithError("a step was not appended, or not numbered in order");
      break;
    }
  }
}
BENCHMARK(BM_ConcurrentStepAppends)
    ->Arg(2000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Loading a session of 200 steps of 100 KB content each.
void BM_LoadLargeSession(benchmark::State& state) {
  BenchDb db = BenchDb::make();
  db.add_session("big");
  {
    auto conn = db.pool.get();
    std::string content = R"({"content_type":"result_execute_python","output":")" +
                          std::string(100 * 1024 - 60, 'x') + "\"}";
    for (int i = 0; i < 200; ++i) {
      if (!db::append_research_step(**conn, "big", "result", content)) std::abort();
    }
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto conn = db.pool.get();
    auto rows = db::load_session_steps(**conn, "big");
    if (!rows || rows->size() != 200) {
      state.SkipWithError("load failed");
      break;
    }
    bytes = 0;
    for (const auto& r : *rows) bytes += r.content_json.size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["content_bytes"] = static_cast<double>(bytes);
  std::filesystem::remove_all(db.dir);
}
BENCHMARK(BM_LoadLargeSession)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
