// The artifact list of a research project with 2,000 artifacts and 20,000 versions (ten per
// artifact, each with a run, the latest with two), on a WAL database file on disk: the handler on
// its own, with the statements it runs counted, and the whole route through a running backend and
// a client on the loopback interface. Project "plain" stores no thumbnails; in project "thumbs"
// every run has six figure thumbnails of 400 bytes each, so the list carries four of them per
// artifact (3.9 MB in all). In the test run (bench_size.hpp) each project has 20 artifacts and each
// case runs briefly.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "api/start.hpp"
#include "bench_size.hpp"
#include "common/logging.hpp"
#include "db/paths.hpp"
#include "db/pool.hpp"
#include "db/registry.hpp"
#include "handlers/project_artifacts.hpp"
#include "support/http_client.hpp"

namespace {

using namespace kestrin;
namespace fs = std::filesystem;

const int kArtifacts = bench::sized(2'000, 20);
constexpr int kVersionsEach = 10;

// The pool's own pragmas, and a count of the statements the connection starts (the check-out's
// "SELECT 1" left out).
class CountingPragmas final : public db::ConnectionCustomizer {
 public:
  explicit CountingPragmas(std::atomic<int64_t>* counter) : counter_(counter) {}
  db::SqlResult<void> on_acquire(db::Connection& conn) override {
    if (auto r = db::SqlitePragmas().on_acquire(conn); !r) return r;
    sqlite3_trace_v2(conn.raw(), SQLITE_TRACE_STMT, &CountingPragmas::on_statement, counter_);
    return {};
  }
  std::string debug() const override { return "CountingPragmas"; }

 private:
  static int on_statement(unsigned, void* ctx, void* stmt, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql != nullptr && std::string_view(sql) != "SELECT 1") {
      static_cast<std::atomic<int64_t>*>(ctx)->fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
  }
  std::atomic<int64_t>* counter_;
};

std::string figures() {
  std::string stub(400, 'A');
  std::string out = "[";
  for (int i = 0; i < 6; ++i) {
    out +=
        (i ? "," : "") + std::string(R"({"type":"figure","dark":")") + stub + R"(","light":null})";
  }
  return out + "]";
}

struct Fixture {
  fs::path dir;
  std::unique_ptr<api::Backend> backend;
  std::atomic<int64_t> statements{0};
  handlers::ServerStatePtr counted_state;

  Fixture() {
    log::set_min_level(log::Level::Error);
    std::string templ = (fs::temp_directory_path() / "kestrin-bench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    dir = templ;
    api::KestrinConfig config;
    config.app_data_path = dir / "app";
    config.http_port = 0;
    auto started = api::start_kestrin(config);
    if (!started) std::abort();
    backend = std::move(*started);
    seed();
    auto pool = db::DbPool::build(db::db_uri(*db::global_db_path()), db::PoolSettings::global(),
                                  std::make_shared<CountingPragmas>(&statements));
    if (!pool) std::abort();
    counted_state = std::make_shared<const handlers::ServerState>(
        handlers::ServerState{*pool, db::ProjectPoolRegistry()});
  }
  ~Fixture() {
    backend.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void seed() {
    seed_project("plain", db::Value());
    seed_project("thumbs", figures());
  }

  void seed_project(const std::string& project, const db::Value& thumbs) {
    auto conn = db::Connection::open(db::db_uri(*db::global_db_path()));
    if (!conn || !conn->exec("PRAGMA busy_timeout = 5000; BEGIN;")) std::abort();
    auto run = [&](const std::string& sql, const std::vector<db::Value>& binds) {
      if (!conn->execute(sql, binds)) std::abort();
    };
    run("INSERT INTO research_projects (id, name, created_at, updated_at) VALUES "
        "(?, 'bench', '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
        {project});
    for (int a = 0; a < kArtifacts; ++a) {
      std::string id = project + "-a" + std::to_string(a);
      char when[32];
      std::snprintf(when, sizeof when, "2026-01-%02d %02d:%02d:%02d.%03d", 1 + a / 1440 % 28,
                    a / 60 % 24, a % 60, a % 60, a % 1000);
      run("INSERT INTO project_artifacts (id, project_id, path, created_at) VALUES (?, ?, ?, ?)",
          {id, project, "pkg/module_" + std::to_string(a) + ".py", std::string(when)});
      for (int v = 1; v <= kVersionsEach; ++v) {
        std::string vid = id + "v" + std::to_string(v);
        run("INSERT INTO project_artifact_versions (id, artifact_id, code, created_at) VALUES "
            "(?, ?, ?, '2026-01-01 00:00:00')",
            {vid, id,
             "import pandas as pd\n" + std::string(200, '#') + "\nprint(" + std::to_string(v) +
                 ")\n"});
        run("INSERT INTO artifact_version_events (id, artifact_id, version_number, version_id, "
            "change_type, created_at) VALUES (?, ?, ?, ?, 'agent_generated', "
            "'2026-01-02 00:00:00.123456')",
            {"e" + vid, id, int64_t{v}, vid});
        run("INSERT INTO project_artifact_outputs (id, artifact_version_id, status, "
            "thumbnails_json, created_at) VALUES (?, ?, 'error', ?, '2026-01-03 00:00:00')",
            {"o" + vid, vid, thumbs});
        if (v == kVersionsEach) {
          run("INSERT INTO project_artifact_outputs (id, artifact_version_id, status, "
              "thumbnails_json, created_at) VALUES (?, ?, 'success', ?, '2026-01-04 00:00:00')",
              {"o2" + vid, vid, thumbs});
        }
      }
    }
    if (!conn->exec("COMMIT;")) std::abort();
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// state.range(0): 0 lists "plain", 1 lists "thumbs"; range(1): 1 adds a search.
void BM_ListHandler(benchmark::State& state) {
  Fixture& f = fixture();
  std::string project = state.range(0) ? "thumbs" : "plain";
  size_t bytes = 0;
  int64_t before = f.statements.load();
  for (auto _ : state) {
    http_server::Request req;
    req.path_params = {{"project_id", project}};
    if (state.range(1)) req.query = {{"search", "module_1"}};
    auto r = handlers::project_artifacts::list_project_artifacts(req, f.counted_state);
    if (r.status != 200) state.SkipWithError("list failed");
    bytes = r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["statements_per_request"] =
      static_cast<double>(f.statements.load() - before) / static_cast<double>(state.iterations());
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListHandler)
    ->ArgNames({"thumbs", "search"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(bench::sized(2.0, 0.01));

void BM_ListOverHttp(benchmark::State& state) {
  Fixture& f = fixture();
  std::string target =
      std::string("/api/research-projects/") + (state.range(0) ? "thumbs" : "plain") + "/artifacts";
  for (auto _ : state) {
    auto reply = test::request(f.backend->http_port(), "GET", target);
    if (reply.status != 200) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ListOverHttp)
    ->ArgName("thumbs")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(bench::sized(2.0, 0.01));

}  // namespace

BENCHMARK_MAIN();
