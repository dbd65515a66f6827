// The start's check of the global database (header, schema, then the integrity check within its
// time limit) on databases of growing size: sessions whose steps hold the text of long analyses.
// Beside it, the same check without a time limit, which is what reading every page costs. The
// files are built once per size, in the system's temporary folder, and stay in the page cache.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "common/logging.hpp"
#include "db/recovery/damage.hpp"
#include "db/paths.hpp"
#include "db/sqlite.hpp"
#include "migrations/startup.hpp"

namespace {

using namespace kestrin;
namespace fs = std::filesystem;

// The files made, removed with their folders when the benchmark ends.
struct Made {
  std::map<int, fs::path> files;
  ~Made() {
    std::error_code ec;
    for (const auto& [mb, file] : files) fs::remove_all(file.parent_path(), ec);
  }
};

// A migrated global database of about `megabytes`: sessions of 20 steps of 16 KiB each.
fs::path database_of(int megabytes) {
  static Made made;
  if (auto it = made.files.find(megabytes); it != made.files.end()) return it->second;
  log::set_min_level(log::Level::Warn);
  std::string templ = (fs::temp_directory_path() / "kestrin-bench-check-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) std::abort();
  const fs::path file = fs::path(templ) / "vexora_studio.db";
  if (!db::run_global_migrations(file)) std::abort();
  auto conn = db::Connection::open(db::db_uri(file));
  if (!conn || !conn->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF;")) std::abort();
  const std::string content =
      "{\"content_type\":\"human\",\"text\":\"" + std::string(16384, 'x') + "\"}";
  const int steps = megabytes * 1024 / 16;
  for (int s = 0; s * 20 < steps; ++s) {
    if (!conn->exec("BEGIN;")) std::abort();
    const std::string session = "s-" + std::to_string(s);
    if (!conn->execute("INSERT INTO research_sessions (id, prompt, status, created_at, updated_at) "
                       "VALUES (?, 'Look', 'done', '2025-06-01 10:00:00', '2025-06-01 10:00:00')",
                       {session})) {
      std::abort();
    }
    for (int n = 0; n < 20; ++n) {
      if (!conn->execute("INSERT INTO research_steps (id, session_id, sequence_number, step_type, "
                         "content_json, created_at) VALUES (?, ?, ?, 'human', ?, "
                         "'2025-06-01 10:00:00')",
                         {session + "-" + std::to_string(n), session, int64_t{n}, content})) {
        std::abort();
      }
    }
    if (!conn->exec("COMMIT;")) std::abort();
  }
  if (!conn->exec("PRAGMA wal_checkpoint(TRUNCATE);")) std::abort();
  made.files[megabytes] = file;
  return file;
}

void run_check(benchmark::State& state, db::recovery::DatabaseCheckSettings settings) {
  const fs::path file = database_of(static_cast<int>(state.range(0)));
  bool complete = true;
  for (auto _ : state) {
    auto check = db::recovery::check_database_file(file, settings);
    if (check.damage) state.SkipWithError("the database reads as damaged");
    complete = check.complete;
  }
  state.counters["file_mb"] = static_cast<double>(fs::file_size(file)) / (1 << 20);
  state.counters["complete"] = complete ? 1 : 0;
}

// What the start runs.
void BM_StartCheck(benchmark::State& state) { run_check(state, {}); }
// Every page read.
void BM_UnlimitedCheck(benchmark::State& state) { run_check(state, {std::chrono::hours(1)}); }

BENCHMARK(BM_StartCheck)
    ->Arg(16)
    ->Arg(256)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_UnlimitedCheck)
    ->Arg(16)
    ->Arg(256)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
