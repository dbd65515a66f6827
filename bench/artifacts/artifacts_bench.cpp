// The artifact store on a WAL database file on disk: appending versions to one artifact, the
// import graph of a large project, and materialising a version snapshot next to a large data
// folder (linked, not copied).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "artifacts/import_graph.hpp"
#include "artifacts/snapshot_materializer.hpp"
#include "artifacts/version_writer.hpp"
#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "db/artifacts.hpp"
#include "db/paths.hpp"
#include "migrations/startup.hpp"

namespace {

using namespace kestrin;
namespace fs = std::filesystem;
namespace vw = artifacts::version_writer;

struct BenchProject {
  fs::path dir;
  db::Connection conn;

  BenchProject(fs::path d, db::Connection c) : dir(std::move(d)), conn(std::move(c)) {}
  BenchProject(BenchProject&& o) noexcept : dir(std::move(o.dir)), conn(std::move(o.conn)) {
    o.dir.clear();
  }

  static BenchProject make() {
    log::set_min_level(log::Level::Error);
    std::string templ = (fs::temp_directory_path() / "kestrin-bench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    set_app_data_path(templ);
    if (auto r = db::run_global_migrations(); !r) std::abort();
    auto conn = db::Connection::open(db::db_uri(*db::global_db_path()));
    if (!conn || !conn->exec("PRAGMA busy_timeout = 5000;") || !db::set_normal_synchronous(*conn)) {
      std::abort();
    }
    auto r = conn->execute(
        "INSERT INTO research_projects (id, name, created_at, updated_at) VALUES "
        "('p1', 'bench', '2026-01-01 00:00:00', '2026-01-01 00:00:00')");
    if (!r) std::abort();
    return BenchProject(templ, std::move(*conn));
  }
  ~BenchProject() {
    conn = db::Connection();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

std::string module_text(int i, int modules) {
  std::string text =
      "\"\"\"Module " + std::to_string(i) + ".\"\"\"\nimport os\nimport pandas as pd\n";
  for (int k = 1; k <= 3; ++k) {
    int target = (i * 7 + k * 13) % modules;
    text += "from pkg" + std::to_string(target % 10) + ".mod" + std::to_string(target) +
            " import helper_" + std::to_string(target) + "\n";
  }
  for (int f = 0; f < 10; ++f) {
    text += "\ndef helper_" + std::to_string(i) + "_" + std::to_string(f) +
            "(df, n: int = 5):\n    \"\"\"Helper.\"\"\"\n    return df.head(n)\n";
  }
  return text;
}

// 1,000 versions of one artifact, each a transaction with its event and snapshot members,
// followed by the file write.
void BM_AppendThousandVersions(benchmark::State& state) {
  BenchProject p = BenchProject::make();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto first = vw::create_or_append_artifact_version(p.conn, "p1",
                                                       "analysis" + std::to_string(round++) + ".py",
                                                       "print(0)", std::nullopt, "agent_generated");
    if (!first) std::abort();
    state.ResumeTiming();
    for (int i = 1; i <= 1000; ++i) {
      auto w = vw::write_artifact_version(p.conn, "p1", first->artifact.id,
                                          "print(" + std::to_string(i) + ")\n" + module_text(i, 1),
                                          std::nullopt, "agent_generated");
      if (!w) std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_AppendThousandVersions)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The reachable set of a module that reaches the whole of a 500-module project.
void BM_ImportGraphFiveHundredModules(benchmark::State& state) {
  constexpr int kModules = 500;
  artifacts::import_graph::SourceMap sources;
  for (int i = 0; i < kModules; ++i) {
    sources["pkg" + std::to_string(i % 10) + "/mod" + std::to_string(i) + ".py"] =
        module_text(i, kModules);
  }
  for (int d = 0; d < 10; ++d) sources["pkg" + std::to_string(d) + "/__init__.py"] = "";
  std::string root;
  for (int i = 0; i < kModules; ++i) {
    root += "import pkg" + std::to_string(i % 10) + ".mod" + std::to_string(i) + "\n";
  }
  sources["main.py"] = root;
  size_t reached = 0;
  for (auto _ : state) {
    auto r = artifacts::import_graph::collect_local_imports("main.py", sources);
    reached = r.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["reached"] = static_cast<double>(reached);
}
BENCHMARK(BM_ImportGraphFiveHundredModules)->Unit(benchmark::kMillisecond);

void sparse_file(const fs::path& p, off_t size) {
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, size) != 0) std::abort();
  ::close(fd);
}

// A version with 50 snapshot members, a 1 GB data folder and 20 artifact data files.
void BM_MaterializeFiftyMembers(benchmark::State& state) {
  BenchProject p = BenchProject::make();
  const fs::path project = p.dir / "projects" / "p1";
  std::string last_version;
  std::string main_code;
  for (int i = 0; i < 49; ++i) {
    auto r =
        vw::create_or_append_artifact_version(p.conn, "p1", "lib/mod" + std::to_string(i) + ".py",
                                              module_text(i, 1), std::nullopt, "agent_generated");
    if (!r) std::abort();
    main_code += "import lib.mod" + std::to_string(i) + "\n";
  }
  auto main = vw::create_or_append_artifact_version(p.conn, "p1", "main.py", main_code,
                                                    std::nullopt, "agent_generated");
  if (!main) std::abort();
  for (int i = 0; i < 10; ++i) {
    sparse_file(project / "data" / ("part" + std::to_string(i) + ".bin"), 100LL * 1024 * 1024);
  }
  for (int i = 0; i < 20; ++i) {
    std::ofstream(project / "artifacts" / ("table" + std::to_string(i) + ".csv")) << "a,b\n1,2\n";
  }
  artifacts::snapshot_materializer::MaterializeOptions options;
  options.temp_parent = p.dir;
  for (auto _ : state) {
    auto snap = artifacts::snapshot_materializer::materialize_version_snapshot(
        "p1", main->version.id, "PROJECT_P1", p.conn, options);
    if (!snap) std::abort();
    state.PauseTiming();
    { auto drop = std::move(*snap); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MaterializeFiftyMembers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
