// The agent's own costs: building the messages of a long session, one turn of the loop against
// a gateway that answers at once, and the memory that finished sessions leave behind.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/run/messages/messages.hpp"
#include "agent/run/session_agent/session_agent.hpp"
#include "common/logging.hpp"
#include "db/paths.hpp"
#include "db/research_steps.hpp"
#include "fakes/fake_gateway.hpp"
#include "json/json.hpp"
#include "migrations/startup.hpp"

namespace {

using namespace kestrin;
using Clock = std::chrono::steady_clock;

struct BenchDb {
  std::filesystem::path dir;
  std::optional<db::DbPool> pool;

  BenchDb() {
    log::set_min_level(log::Level::Error);
    std::string templ = (std::filesystem::temp_directory_path() / "kestrin-bench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    dir = templ;
    auto file = dir / "databases" / "vexora_studio.db";
    if (!db::run_global_migrations(file)) std::abort();
    auto p = db::DbPool::build(db::db_uri(file), db::PoolSettings{});
    if (!p) std::abort();
    pool.emplace(std::move(*p));
  }
  ~BenchDb() {
    pool.reset();
    std::filesystem::remove_all(dir);
  }

  void exec(const std::string& sql, std::vector<db::Value> params) {
    auto conn = pool->get();
    if (!conn || !conn->get().execute(sql, params)) std::abort();
  }
  void session(const std::string& id) {
    exec(
        "INSERT INTO research_sessions (id, prompt, created_at, updated_at) VALUES (?, 'p', "
        "'2026-01-01 00:00:00', '2026-01-01 00:00:00')",
        {id});
  }
  void step(const std::string& id, std::string_view type, const nlohmann::json& content) {
    auto conn = pool->get();
    if (!conn || !db::append_research_step(conn->get(), id, type, json::dump_sorted(content))) {
      std::abort();
    }
  }
};

nlohmann::json human(std::string text) {
  return {{"content_type", "human"}, {"text", std::move(text)},
          {"hidden", false},         {"uploaded_files", nlohmann::json::array()},
          {"source", "typed"},       {"skill_expansions", nlohmann::json::array()}};
}

// A session of `steps` steps of about 10 KB each (2,000 steps hold about 20 MB): a prompt every
// tenth step, otherwise a reply (its text and its parsed block) or its result.
void fill_session(BenchDb& db, const std::string& id, int steps) {
  const std::string text(6000, 'r');
  const std::string output(10000, 'o');
  for (int i = 0; i < steps; ++i) {
    if (i % 10 == 0) {
      db.step(id, "human", human("question " + std::to_string(i)));
    } else if (i % 2 == 1) {
      db.step(id, "assistant",
              {{"content_type", "assistant"},
               {"text", text},
               {"premature_done", false},
               {"parsed", {{{"type", "unwrapped"}, {"text", text}}}},
               {"hidden", false}});
    } else {
      db.step(id, "result",
              {{"content_type", "result_execute_python"},
               {"status", "success"},
               {"title", "Step"},
               {"code", ""},
               {"filename", "a.py"},
               {"output", output},
               {"summary", "The run produced a table."},
               {"elapsed_ms", 100},
               {"notes", nlohmann::json::array()},
               {"chart_review", nullptr},
               {"exit_code", 0}});
    }
  }
}

void BM_BuildMessages(benchmark::State& state) {
  BenchDb db;
  const std::string id = "s1";
  db.session(id);
  fill_session(db, id, static_cast<int>(state.range(0)));
  auto conn = db.pool->get();
  auto steps = db::load_session_steps(conn->get(), id);
  size_t bytes = 0;
  for (const auto& s : *steps) bytes += s.content_json.size();
  for (auto _ : state) {
    auto m = agent::run::messages::build_messages(conn->get(), id, std::nullopt, *steps,
                                                  db.dir.string());
    if (!m) std::abort();
    benchmark::DoNotOptimize(m->size());
  }
  state.counters["content_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_BuildMessages)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

std::shared_ptr<agent::run::services::AgentServices> services_for(const fakes::FakeHttpServer& gw,
                                                                  const std::string& app_data) {
  auto tokens = std::make_shared<llm::AccessTokenCache>(
      []() -> std::expected<llm::TokenResponse, llm::AuthError> {
        return llm::TokenResponse{"success", std::nullopt, Secret(std::string("tok"))};
      });
  llm::LlmClientSettings settings;
  settings.wexen.hosted_base_url = gw.base_url() + "/hosted";
  auto s = std::make_shared<agent::run::services::AgentServices>();
  s->app_data_path = app_data;
  s->llm = std::make_shared<const llm::LlmClient>(settings, tokens);
  s->broadcast = [](std::string_view, std::string_view, bool) {};
  return s;
}

fakes::FakeReply quick(std::string text) {
  return fakes::GatewayReply::stream(
      {fakes::sse::text(text), fakes::sse::finish("stop"), std::string(fakes::sse::kDone)});
}

// From one request to the next while every reply is a plan (the loop stores it, nudges itself
// and asks again): the loop's own work per turn plus one loopback exchange.
void BM_LoopTurn(benchmark::State& state) {
  constexpr int kTurns = 40;
  std::vector<double> intervals_ms;
  for (auto _ : state) {
    BenchDb db;
    std::mutex mu;
    std::vector<Clock::time_point> arrivals;
    fakes::FakeHttpServer gateway(
        [&](const fakes::RecordedRequest&) -> std::optional<fakes::FakeReply> {
          std::lock_guard lock(mu);
          arrivals.push_back(Clock::now());
          if (arrivals.size() < kTurns) return quick("<todos>\n- one\n- two\n</todos>");
          return quick("Finished.");
        });
    auto services = services_for(gateway, db.dir.string());
    auto registry = std::make_shared<agent::run::task_registry::SessionTaskRegistry>();
    agent::run::session_agent::SessionAgent agent(services, registry);
    db.session("s1");
    db.step("s1", "human", human("Plan it"));
    agent.start_session_task("s1", *db.pool);
    if (!registry->wait_for_idle(std::chrono::minutes(5))) std::abort();
    std::lock_guard lock(mu);
    if (arrivals.size() < kTurns) {
      state.SkipWithError("the loop ended before its turns");
      return;
    }
    for (size_t i = 1; i < arrivals.size(); ++i) {
      intervals_ms.push_back(
          std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
    }
  }
  std::sort(intervals_ms.begin(), intervals_ms.end());
  state.counters["median_turn_ms"] = intervals_ms[intervals_ms.size() / 2];
  state.counters["p90_turn_ms"] = intervals_ms[intervals_ms.size() * 9 / 10];
}
BENCHMARK(BM_LoopTurn)->Iterations(3)->Unit(benchmark::kMillisecond);

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Twenty sessions, each run to its end once, against an idle agent whose pool, client and
// registry already exist.
void BM_IdleFinishedSessions(benchmark::State& state) {
  for (auto _ : state) {
    BenchDb db;
    fakes::FakeHttpServer gateway(
        [](const fakes::RecordedRequest&) -> std::optional<fakes::FakeReply> {
          return quick("<thinking>Done.</thinking>\nThe data has 3 rows.");
        });
    auto services = services_for(gateway, db.dir.string());
    auto registry = std::make_shared<agent::run::task_registry::SessionTaskRegistry>();
    agent::run::session_agent::SessionAgent agent(services, registry);
    // One warm-up session, so that first-use work (patterns, prompt texts, connections) is part
    // of the idle backend.
    db.session("warm");
    db.step("warm", "human", human("Look"));
    agent.start_session_task("warm", *db.pool);
    if (!registry->wait_for_idle(std::chrono::minutes(1))) std::abort();
    const size_t idle = resident_bytes();
    for (int i = 0; i < 20; ++i) {
      const std::string id = "s" + std::to_string(i);
      db.session(id);
      db.step(id, "human", human("Look at the data"));
      agent.start_session_task(id, *db.pool);
      if (!registry->wait_for_idle(std::chrono::minutes(1))) std::abort();
    }
    const size_t after = resident_bytes();
    state.counters["rss_growth_MB"] =
        (static_cast<double>(after) - static_cast<double>(idle)) / (1024.0 * 1024.0);
  }
}
BENCHMARK(BM_IdleFinishedSessions)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
