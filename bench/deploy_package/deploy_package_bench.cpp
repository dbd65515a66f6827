// Building the app package of a project of 50 modules (the entry imports the other 49) and
// 20 MB of data (twenty 1 MB table files in its data folder), for the hosted service: the version
// snapshot, the copies of the live folders, the import trace and the credential scan (two runs of
// the scan script in the project's environment), the shim, the environment files and the wheels.
// BuildAppPackage times the build; BuildAndZip adds the in-memory ZIP archive the hosted publish
// sends. Target: under 1 s (median of 10). UvExport times the self-hosted platform's
// requirements export by uv on a built package, given apart as it is uv's own work.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

#include "artifacts/version_writer.hpp"
#include "bench_size.hpp"
#include "db/paths.hpp"
#include "db/pool.hpp"
#include "deploy/deployment_utils.hpp"
#include "deploy/package_builder.hpp"
#include "metadata/store.hpp"
#include "migrations/startup.hpp"
#include "support/python_env.hpp"

namespace {

using namespace kestrin;
namespace fs = std::filesystem;

constexpr int kModules = 50;
constexpr int kDataFiles = 20;
constexpr size_t kDataFileBytes = 1024 * 1024;

struct Project {
  test::PythonWorkspace ws{test::PythonWorkspace::Uv::Real};
  std::optional<db::DbPool> pool;
  std::string version_id;

  Project() {
    const fs::path env = ws.root_ / "envs" / "p1";
    ws.sync_env(env);
    metadata::EnvDetails details;
    details.path = env.string();
    details.env_type = metadata::EnvType::ResearchProject;
    details.services = std::vector<metadata::Service>{metadata::Service{}};
    metadata::add_environment_to_metadata("p1", details);

    const fs::path file = ws.app_ / "databases" / "vexora_studio.db";
    if (!db::run_global_migrations(file)) std::abort();
    auto built = db::DbPool::build(db::db_uri(file), db::PoolSettings::global());
    if (!built) std::abort();
    pool.emplace(*built);
    auto conn = pool->get();
    if (!conn) std::abort();
    for (const char* sql :
         {"INSERT INTO research_projects (id, name, created_at, updated_at) VALUES "
          "('p1', 'P', '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
          "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at, "
          "project_id) VALUES ('s1', 'q', 'done', '2026-01-01 00:00:00', "
          "'2026-01-01 00:00:00', 'p1')"}) {
      if (!conn->get().execute(sql, {})) std::abort();
    }
    std::string main = "from utils import get_credential\nKEY = get_credential('DB_URL')\n";
    for (int i = 1; i < kModules; ++i) {
      const std::string name = fmt::format("mod_{:02}", i);
      main += fmt::format("from artifacts.lib import {}\n", name);
      std::string code = fmt::format("\"\"\"Module {}.\"\"\"\nimport json\n\n", i);
      for (int f = 0; f < 20; ++f) code += fmt::format("def f{}(x):\n    return x + {}\n\n", f, f);
      write(conn->get(), fmt::format("lib/{}.py", name), code);
    }
    write(conn->get(), "lib/__init__.py", "");
    version_id = write(conn->get(), "main.py", main + "app = object()\n");
    // Table-like text of varying numbers, so that the archive's compression has real work.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < kDataFiles; ++i) {
      std::string csv = "id,amount,ratio\n";
      while (csv.size() < kDataFileBytes) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        csv += fmt::format("{},{},{:.6f}\n", state >> 44, (state >> 20) % 100000,
                           static_cast<double>(state % 1000003) / 1000003.0);
      }
      csv.resize(kDataFileBytes);
      test::write_text(ws.app_ / "projects" / "p1" / "data" / fmt::format("part_{:02}.csv", i),
                       csv);
    }
  }

  static std::string write(db::Connection& conn, const std::string& path, const std::string& code) {
    auto r = artifacts::version_writer::create_or_append_artifact_version(conn, "p1", path, code,
                                                                          "s1", "agent_generated");
    if (!r) std::abort();
    return r->version.id;
  }

  deploy::PackageServices services() {
    deploy::PackageServices s{*pool, ws.children_, ws.python_runs_, {}, deploy::kScanTimeLimit, {}};
    s.write_utils_package = [](const fs::path& folder, std::string_view) {
      test::write_text(folder / "utils" / "__init__.py", "def get_credential(k): return k\n");
      test::write_text(folder / "artifacts" / "__init__.py", "");
    };
    return s;
  }

  fs::path build() {
    auto built = deploy::build_deployment_package(services(), "p1",
                                                  {"main.py", std::nullopt, version_id}, false);
    if (!built || built->referenced_credentials.size() != 1 ||
        deploy::count_package_files(built->dir) < kModules + kDataFiles) {
      std::abort();
    }
    return built->dir;
  }
};

Project& project() {
  static Project p;
  return p;
}

void BuildAppPackage(benchmark::State& state) {
  Project& p = project();
  for (auto _ : state) {
    const fs::path dir = p.build();
    state.PauseTiming();
    deploy::cleanup_deployment_package(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BuildAppPackage)
    ->Iterations(1)
    ->Repetitions(bench::sized(10, 1))
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BuildAndZip(benchmark::State& state) {
  Project& p = project();
  for (auto _ : state) {
    const fs::path dir = p.build();
    auto zipped = deploy::zip_package_dir(dir);
    if (!zipped) state.SkipWithError("the archive failed");
    state.PauseTiming();
    deploy::cleanup_deployment_package(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BuildAndZip)
    ->Iterations(1)
    ->Repetitions(bench::sized(10, 1))
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void UvExport(benchmark::State& state) {
  Project& p = project();
  const fs::path dir = p.build();
  for (auto _ : state) {
    if (!deploy::write_fx_deploy_files(dir, p.ws.ctx())) state.SkipWithError("uv export failed");
  }
  deploy::cleanup_deployment_package(dir);
}
BENCHMARK(UvExport)
    ->Iterations(1)
    ->Repetitions(bench::sized(10, 1))
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
