// The salvage of a large damaged global database at the start: about 800 MB of sessions whose
// steps hold the text of long analyses, with one page lost: a leaf of the steps (/0), an interior
// page of the steps above many leaves (/1), or the page of the file's schema that names the
// steps' root (/2). Each run starts as the restart after damage met while running starts: the
// damaged file kept aside, no database at its place. Reports what came back. The file is built
// once, in the system's temporary folder (KESTRIN_BENCH_SALVAGE_MB sets its size), and copied for
// each damage; the copies stay in the page cache as far as it holds them.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "common/logging.hpp"
#include "db/recovery/damage.hpp"
#include "db/paths.hpp"
#include "db/sqlite.hpp"
#include "migrations/startup.hpp"
#include "support/damaged_db.hpp"

namespace {

using namespace kestrin;
namespace fs = std::filesystem;

struct Damaged {
  fs::path folder;
  fs::path file;  // where the database belongs
  fs::path kept;  // the damaged copy, kept aside
  int64_t sessions = 0;
  int64_t steps = 0;
  ~Damaged() {
    std::error_code ec;
    if (!folder.empty()) fs::remove_all(folder, ec);
  }
};

fs::path temporary_folder() {
  std::string templ = (fs::temp_directory_path() / "kestrin-bench-salvage-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) std::abort();
  return templ;
}

// Sessions of a thousand steps of 4 KiB each, written in large transactions without waiting
// for the disk: what matters is the file, not how it was made.
const Damaged& sound_database() {
  static Damaged made;
  if (!made.folder.empty()) return made;
  log::set_min_level(log::Level::Warn);
  const char* size = std::getenv("KESTRIN_BENCH_SALVAGE_MB");
  const int64_t megabytes = size != nullptr ? std::atoll(size) : 800;
  made.folder = temporary_folder();
  made.file = made.folder / "databases" / "vexora_studio.db";
  if (!db::run_global_migrations(made.file)) std::abort();
  auto conn = db::Connection::open(db::db_uri(made.file));
  if (!conn || !conn->exec("PRAGMA synchronous = OFF; PRAGMA cache_size = -65536;")) std::abort();
  const std::string content =
      "{\"content_type\":\"assistant\",\"text\":\"" + std::string(4096, 'x') + "\"}";
  // A step takes about 4.5 KiB of the file.
  made.steps = megabytes * 1024 * 2 / 9;
  auto session = conn->prepare(
      "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at) VALUES (?, "
      "'Look', 'completed', '2025-06-01 10:00:00', '2025-06-01 10:00:00')");
  auto step = conn->prepare(
      "INSERT INTO research_steps (id, session_id, sequence_number, step_type, content_json, "
      "created_at) VALUES (?, ?, ?, 'assistant', ?, '2025-06-01 10:00:00')");
  if (!session || !step || !conn->exec("BEGIN;")) std::abort();
  std::string id;
  for (int64_t n = 0; n < made.steps; ++n) {
    if (n % 1000 == 0) {
      id = "session-" + std::to_string(n / 1000);
      ++made.sessions;
      if (!session->reset() || !session->bind_all({id}) || !session->step()) std::abort();
    }
    if (!step->reset() ||
        !step->bind_all({id + "-" + std::to_string(n), id, int64_t{n % 1000}, content}) ||
        !step->step()) {
      std::abort();
    }
    if (n % 20000 == 19999 && !conn->exec("COMMIT; BEGIN;")) std::abort();
  }
  if (!conn->exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);")) std::abort();
  return made;
}

enum Damage { kLeafPage = 0, kInteriorPage = 1, kSchemaPage = 2 };

// A copy of the sound file with one page lost, kept aside as the damage left it.
const Damaged& damaged_database(int damage) {
  static std::map<int, Damaged> made;
  if (auto it = made.find(damage); it != made.end()) return it->second;
  const Damaged& sound = sound_database();
  Damaged& d = made[damage];
  d.folder = temporary_folder();
  d.file = d.folder / "databases" / "vexora_studio.db";
  d.sessions = sound.sessions;
  d.steps = sound.steps;
  fs::create_directories(d.file.parent_path());
  fs::copy_file(sound.file, d.file);
  switch (damage) {
    case kLeafPage:
      test::damage_leaf_page(d.file, "research_steps");
      break;
    case kInteriorPage:
      test::damage_interior_page(d.file, "research_steps");
      break;
    default:
      test::damage_schema_page_holding(d.file, "CREATE TABLE research_steps");
      break;
  }
  auto kept = db::recovery::keep_damaged_file_aside(d.file);
  if (!kept) std::abort();
  d.kept = *kept;
  return d;
}

void BM_SalvageAtStart(benchmark::State& state) {
  const Damaged& d = damaged_database(static_cast<int>(state.range(0)));
  db::GlobalDatabaseStart start;
  for (auto _ : state) {
    state.PauseTiming();
    // As the damage left it: the kept copy asks for its salvage, no database at its place.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(d.file.string() + suffix);
    std::ofstream(d.kept.string() + std::string(db::recovery::kSalvageMarkSuffix)).close();
    state.ResumeTiming();
    if (!db::run_global_migrations(d.file, {}, &start) || !start.salvage) {
      state.SkipWithError("the salvage failed");
      return;
    }
  }
  state.counters["file_mb"] = static_cast<double>(fs::file_size(d.kept)) / (1 << 20);
  state.counters["sessions_written"] = static_cast<double>(d.sessions);
  state.counters["sessions_back"] =
      static_cast<double>(start.salvage->carried("research_sessions"));
  state.counters["steps_written"] = static_cast<double>(d.steps);
  state.counters["steps_back"] = static_cast<double>(start.salvage->carried("research_steps"));
}

BENCHMARK(BM_SalvageAtStart)
    ->ArgName("damage")
    ->Arg(kLeafPage)
    ->Arg(kInteriorPage)
    ->Arg(kSchemaPage)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
