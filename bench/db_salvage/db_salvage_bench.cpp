// The salvage of a large damaged global database at the start: about 800 MB of sessions whose
// steps hold the text of long analyses, with one page lost: a leaf of the steps (/0), an interior
// page of the steps above many leaves (/1), or the page of the file's schema that names the
// steps' root (/2). Each run starts as the restart after damage met while running starts: the
// damaged file kept aside, no database at its place. The file is built once, in the system's
// temporary folder (KESTRIN_BENCH_SALVAGE_MB sets its size), and copied for each damage; the
// copies stay in the page cache as far as it holds them.
//  - BM_SalvageAtStart: the salvage in this process; reports what came back, and its time
//    against a VACUUM INTO of the sound file (counter "against_vacuum_into", the sound file's
//    copy taking 1).
//  - BM_BackendSalvage: the backend executable started on the data folder: the time until it
//    serves, its peak resident memory (VmHWM, "peak_rss_mb"), its resident memory once it
//    serves ("rss_after_mb", sampled 2 s after its address was printed), and that of the same
//    backend started again on the salvaged folder, which has nothing to salvage ("idle_rss_mb").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "db/paths.hpp"
#include "db/recovery/damage.hpp"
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
  // In pages of 4 KiB, as the libraries of earlier versions, which have grown that large.
  test::make_file_of_earlier_pages(made.file);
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

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The time SQLite takes to copy the sound file whole, the best of two.
double vacuum_into_seconds() {
  static double best = 0;
  if (best > 0) return best;
  const Damaged& sound = sound_database();
  const fs::path copy = sound.folder / "vacuumed.db";
  for (int run = 0; run < 2; ++run) {
    fs::remove(copy);
    auto conn = db::Connection::open(db::db_uri(sound.file));
    if (!conn) std::abort();
    const auto start = Clock::now();
    if (!conn->execute("VACUUM INTO ?", {copy.string()})) std::abort();
    const double took = seconds_since(start);
    best = best == 0 ? took : std::min(best, took);
  }
  fs::remove(copy);
  return best;
}

// As the damage left the folder: the kept copy asks for its salvage, no database at its place.
void as_damaged(const Damaged& d) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(d.file.string() + suffix);
  std::ofstream(d.kept.string() + std::string(db::recovery::kSalvageMarkSuffix)).close();
}

void BM_SalvageAtStart(benchmark::State& state) {
  const Damaged& d = damaged_database(static_cast<int>(state.range(0)));
  const double vacuum = vacuum_into_seconds();
  db::GlobalDatabaseStart start;
  double took = 0;
  for (auto _ : state) {
    state.PauseTiming();
    as_damaged(d);
    state.ResumeTiming();
    const auto began = Clock::now();
    if (!db::run_global_migrations(d.file, {}, &start) || !start.salvage) {
      state.SkipWithError("the salvage failed");
      return;
    }
    took += seconds_since(began);
  }
  state.counters["file_mb"] = static_cast<double>(fs::file_size(d.kept)) / (1 << 20);
  state.counters["sessions_written"] = static_cast<double>(d.sessions);
  state.counters["sessions_back"] =
      static_cast<double>(start.salvage->carried("research_sessions"));
  state.counters["steps_written"] = static_cast<double>(d.steps);
  state.counters["steps_back"] = static_cast<double>(start.salvage->carried("research_steps"));
  state.counters["vacuum_into_s"] = vacuum;
  state.counters["against_vacuum_into"] = took / static_cast<double>(state.iterations()) / vacuum;
}

BENCHMARK(BM_SalvageAtStart)
    ->ArgName("damage")
    ->Arg(kLeafPage)
    ->Arg(kInteriorPage)
    ->Arg(kSchemaPage)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A line of /proc/PID/status, in kB.
long status_kb(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

struct Backend {
  double serving_after_s = 0;
  long peak_kb = -1;
  long after_kb = -1;
};

// The backend started on the data folder `app`: how long until it serves, and its memory.
std::optional<Backend> run_backend(const fs::path& app) {
  const std::string exe = fs::read_symlink("/proc/self/exe").parent_path() / "kestrind";
  const std::string out = (app / "bench-stdout.txt").string();
  std::vector<std::string> args = {exe, "--app-data", app.string(), "--http-port", "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string log_level = "KESTRIN_LOG=warn";
  char* envp[] = {log_level.data(), nullptr};
  pid_t pid = 0;
  const auto began = Clock::now();
  const int spawned = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return std::nullopt;
  Backend b;
  bool serving = false;
  while (!serving && seconds_since(began) < 600) {
    std::ifstream in(out);
    std::string line;
    if (std::getline(in, line) && line.starts_with("listening on http://127.0.0.1:")) {
      serving = true;
      b.serving_after_s = seconds_since(began);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (serving) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    b.after_kb = status_kb(pid, "VmRSS:");
    b.peak_kb = status_kb(pid, "VmHWM:");
  }
  kill(pid, serving ? SIGTERM : SIGKILL);
  waitpid(pid, nullptr, 0);
  if (!serving) return std::nullopt;
  return b;
}

void BM_BackendSalvage(benchmark::State& state) {
  const Damaged& d = damaged_database(static_cast<int>(state.range(0)));
  std::optional<Backend> salvaging, idle;
  for (auto _ : state) {
    as_damaged(d);
    salvaging = run_backend(d.folder);
    if (!salvaging) return state.SkipWithError("the backend did not serve");
    state.SetIterationTime(salvaging->serving_after_s);
  }
  idle = run_backend(d.folder);
  if (!idle) return state.SkipWithError("the backend did not serve again");
  state.counters["serving_after_s"] = salvaging->serving_after_s;
  state.counters["peak_rss_mb"] = static_cast<double>(salvaging->peak_kb) / 1000.0;
  state.counters["rss_after_mb"] = static_cast<double>(salvaging->after_kb) / 1000.0;
  state.counters["idle_rss_mb"] = static_cast<double>(idle->after_kb) / 1000.0;
}

BENCHMARK(BM_BackendSalvage)
    ->ArgName("damage")
    ->Arg(kLeafPage)
    ->Arg(kInteriorPage)
    ->Arg(kSchemaPage)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
