// Migrating a classic project of 20 files and 10 components (an app, four charts, four data
// tables and a filter): the plan, the research project and its seed session, the patched files
// as artifacts, the snapshot groups, the context message and the carry-overs. The classic
// project has no dependency file, so no environment is made and nothing runs in one: the
// environment's creation and the smoke test are left out, as the target says.
// Target: under 500 ms per migration.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "classic_migration/migrate.hpp"
#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "credentials/credentials.hpp"
#include "db/paths.hpp"
#include "db/registry.hpp"
#include "metadata/init.hpp"
#include "migrations/startup.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrin;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void exec(const fs::path& db_file, const std::string& sql, const std::vector<db::Value>& binds) {
  auto conn = db::Connection::open(db::db_uri(db_file));
  if (!conn || !conn->execute(sql, binds)) std::abort();
}

const std::string kComponent = R"py(import pandas as pd
from helpers_1 import label


def component():
    return {"test_inputs": {"region": {"default": "all"}}}


def update(region):
    return pd.read_csv("data/sales_1.csv")
)py";

// One classic project, laid out as the backend finds one.
void make_classic_project(const fs::path& app, const std::string& id) {
  exec(app / "databases" / "vexora_studio.db",
       "INSERT INTO project (id, name, description) VALUES (?, 'Bench', 'A benchmark project')",
       {id});
  if (!db::run_project_migrations(id)) std::abort();
  const fs::path uploads = app / "uploads" / id;
  const fs::path project_db = app / "databases" / "projects" / id / "project.db";
  auto component = [&](const std::string& cid, const std::string& type, const std::string& rel) {
    write(uploads / rel, type == "APP"      ? "import flarn\napp = flarn.Flarn(__name__)\n"
                         : type == "FILTER" ? "def component():\n    return {\"test_inputs\": {}}\n"
                                            : kComponent);
    exec(project_db,
         "INSERT INTO component_metadata (id, \"key\", type, code_path) VALUES (?, ?, ?, ?)",
         {cid, "key-" + cid, type, "uploads/" + id + "/" + rel});
    exec(project_db,
         "INSERT INTO component_version (id, edit_id, order_number, component_id, project_id, "
         "code, prompt, spec, name, edit_type, created_at, updated_at) VALUES (?, ?, 1, ?, ?, '', "
         "'Make it', '', ?, 'generate', '2024-01-01 00:00:00', '2024-01-01 00:00:00')",
         {cid + "-v1", cid + "-e1", cid, id, "Component " + cid});
  };
  component("app", "APP", "app.py");
  for (int i = 1; i <= 4; ++i) {
    component("chart" + std::to_string(i), "CHART", "charts/chart_" + std::to_string(i) + ".py");
    component("table" + std::to_string(i), "DATA_TABLE",
              "tables/table_" + std::to_string(i) + ".py");
  }
  component("filter", "FILTER", "filters.py");
  for (int i = 1; i <= 6; ++i) {
    write(uploads / ("helpers_" + std::to_string(i) + ".py"),
          "def label(x):\n    return 'label ' + str(x)\n");
  }
  for (int i = 1; i <= 3; ++i) {
    write(uploads / "data" / ("sales_" + std::to_string(i) + ".csv"),
          "month,total\njan,1\nfeb,2\n");
  }
  write(uploads / "pkg" / "__init__.py", "");
}

void BM_MigrateClassicProject(benchmark::State& state) {
  log::set_min_level(log::Level::Error);
  log::set_stderr_enabled(false);
  char tmpl[] = "/tmp/kestrin-bench-classic-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  const fs::path root = tmpl;
  const fs::path app = root / "app data";
  fs::create_directories(app);
  set_app_data_path(app.string());
  if (!metadata::initialize_metadata(app)) std::abort();
  if (!db::run_global_migrations()) std::abort();
  auto pools = db::init_global_pool();
  if (!pools) std::abort();
  classic_migration::MigrationServices services{
      .global_pool = pools->first,
      .project_pools = pools->second,
      .app_data_path = app,
      .children = std::make_shared<platform::ChildRegistry>(),
      .python_runs = std::make_shared<CountingGate>(1),
      .credentials = std::make_shared<const credentials::CredentialStore>(
          credentials::EntryStore(root / "keyring.json")),
      .delete_research_project = nullptr,
      .insert_deployment = nullptr,
      .settings = {}};
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = "bench-" + std::to_string(++n);
    make_classic_project(app, id);
    state.ResumeTiming();
    auto migrated = classic_migration::migrate_classic(services, id, false);
    if (!migrated || migrated->migrated_files != 20) {
      state.SkipWithError(migrated ? "unexpected count" : migrated.error().display().c_str());
      break;
    }
  }
  set_app_data_path("");
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_MigrateClassicProject)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
