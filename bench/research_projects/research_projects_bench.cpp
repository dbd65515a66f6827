// The research project listing (1,000 projects with their session counts and thumbnails, the
// answer written as JSON) and the deletion of a project with 500 sessions and 5,000 steps, on a
// migrated WAL database on disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "db/registry.hpp"
#include "handlers/research_projects/delete.hpp"
#include "handlers/research_projects/listing.hpp"
#include "handlers/server_state.hpp"
#include "json/json.hpp"
#include "metadata/init.hpp"
#include "migrations/startup.hpp"

namespace {

using namespace kestrin;
namespace rp = handlers::research_projects;

struct BenchDb {
  std::filesystem::path dir;
  handlers::ServerState state;

  BenchDb(std::filesystem::path d, handlers::ServerState s)
      : dir(std::move(d)), state(std::move(s)) {}
  BenchDb(const BenchDb&) = delete;

  static std::unique_ptr<BenchDb> make() {
    log::set_min_level(log::Level::Error);
    std::string templ = (std::filesystem::temp_directory_path() / "kestrin-bench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    set_app_data_path(templ);
    if (!metadata::initialize_metadata(templ)) std::abort();
    if (auto r = db::run_global_migrations(); !r) std::abort();
    auto pools = db::init_global_pool();
    if (!pools) std::abort();
    return std::make_unique<BenchDb>(templ, handlers::ServerState{pools->first, pools->second});
  }
  ~BenchDb() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // Statements on one connection held from the first to end(), in one transaction.
  void exec(const std::string& sql, const std::vector<db::Value>& binds = {}) {
    if (!conn) {
      auto c = state.global_pool.get();
      if (!c || !(*c)->execute("BEGIN")) std::abort();
      conn.emplace(std::move(*c));
    }
    if (!(*conn)->execute(sql, binds)) std::abort();
  }
  void end() {
    if (!conn || !(*conn)->execute("COMMIT")) std::abort();
    conn.reset();
  }
  std::optional<db::PooledConnection> conn;
};

std::string thumbnails_of(size_t image_bytes) {
  return R"([{"type":"figure","dark":")" + std::string(image_bytes, 'D') + R"(","light":")" +
         std::string(image_bytes, 'L') + R"("}])";
}

// 1,000 projects of one team scope, three sessions each: the newest without thumbnails, the
// two older ones with a figure thumbnail of the given image size (range(0), bytes per theme).
void BM_ListProjects(benchmark::State& st) {
  auto db = BenchDb::make();
  const std::string thumbs = thumbnails_of(static_cast<size_t>(st.range(0)));
  for (int p = 0; p < 1000; ++p) {
    std::string id = "project-" + std::to_string(p);
    db->exec(
        "INSERT INTO research_projects (id, name, created_at, updated_at) VALUES (?, ?, "
        "'2026-01-01 00:00:00', ?)",
        {id, "Project " + std::to_string(p),
         fmt::format("2026-01-01 {:02}:{:02}:00", p / 60, p % 60)});
    for (int s = 0; s < 3; ++s) {
      db->exec(
          "INSERT INTO research_sessions (id, prompt, created_at, updated_at, project_id, "
          "thumbnails_json) VALUES (?, 'p', ?, ?, ?, ?)",
          {id + "-s" + std::to_string(s), "2026-01-0" + std::to_string(s + 1) + " 00:00:00",
           std::string("2026-01-01 00:00:00"), id,
           s == 2 ? db::Value(db::Null{}) : db::Value(thumbs)});
    }
  }
  db->end();
  size_t bytes = 0;
  for (auto _ : st) {
    auto projects = rp::list_projects(db->state.global_pool, {}, {});
    if (!projects || projects->size() != 1000) std::abort();
    auto body = nlohmann::ordered_json::array();
    for (const auto& p : *projects) body.push_back(rp::to_json(p));
    std::string text = json::dump_ordered(body);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  st.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListProjects)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);

// One project with 500 sessions of 10 steps and 50 artifacts (two versions with outputs and
// events naming the sessions' steps each), beside a neighbour of the same size that stays.
void BM_DeleteProject(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    auto db = BenchDb::make();
    for (std::string p : {"doomed", "neighbour"}) {
      db->exec(
          "INSERT INTO research_projects (id, name, created_at, updated_at) VALUES (?, 'P', "
          "'2026-01-01 00:00:00', '2026-01-01 00:00:00')",
          {p});
      for (int s = 0; s < 500; ++s) {
        std::string sid = p + "-s" + std::to_string(s);
        db->exec(
            "INSERT INTO research_sessions (id, prompt, created_at, updated_at, project_id) "
            "VALUES (?, 'p', '2026-01-01 00:00:00', '2026-01-01 00:00:00', ?)",
            {sid, p});
        for (int k = 0; k < 10; ++k) {
          db->exec(
              "INSERT INTO research_steps (id, session_id, sequence_number, step_type, "
              "content_json, created_at) VALUES (?, ?, ?, 'assistant', ?, "
              "'2026-01-01 00:00:00')",
              {sid + "-" + std::to_string(k), sid, int64_t{k}, std::string(400, 'x')});
        }
      }
      for (int a = 0; a < 50; ++a) {
        std::string aid = p + "-a" + std::to_string(a);
        db->exec(
            "INSERT INTO project_artifacts (id, project_id, path, created_at) VALUES (?, ?, ?, "
            "'2026-01-01 00:00:00')",
            {aid, p, aid + ".py"});
        for (int v = 1; v <= 2; ++v) {
          std::string vid = aid + "-v" + std::to_string(v);
          std::string sid = p + "-s" + std::to_string(a * 10 + v);
          db->exec(
              "INSERT INTO project_artifact_versions (id, artifact_id, session_id, code, "
              "created_at) VALUES (?, ?, ?, 'print(1)', '2026-01-01 00:00:00')",
              {vid, aid, sid});
          db->exec(
              "INSERT INTO project_artifact_outputs (id, artifact_version_id, status, "
              "created_at) VALUES (?, ?, 'success', '2026-01-01 00:00:00')",
              {vid + "-o", vid});
          db->exec(
              "INSERT INTO artifact_version_events (id, artifact_id, version_number, version_id, "
              "session_id, step_id, change_type, created_at) VALUES (?, ?, ?, ?, ?, ?, "
              "'agent_generated', '2026-01-01 00:00:00')",
              {vid + "-e", aid, int64_t{v}, vid, sid, sid + "-0"});
        }
      }
    }
    db->end();
    std::filesystem::create_directories(db->dir / "projects" / "doomed" / "uploads");
    st.ResumeTiming();

    auto removed = rp::delete_research_project_data(db->state, db->dir, "doomed", {});
    if (!removed || *removed != 1) std::abort();

    st.PauseTiming();
    db.reset();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_DeleteProject)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
