// The list route's cost in statements: its own server over a pool whose connections record every
// statement they run, on the backend's database.
#include <gtest/gtest.h>

#include <mutex>

#include "api/routes.hpp"
#include "db/paths.hpp"
#include "http_server/server.hpp"
#include "sessions_fixture.hpp"

namespace kestrin::handlers::research_sessions {
namespace {

// Counts the SQL behind a list request. A log object goes into a connection pool as its
// customizer, hooks the connections passed to it and collects the text of each statement they
// start. The test runs a server over that pool, sends list requests and drains the log after each,
// so a count covers only what ran since the previous drain. Rows written through the fixture are
// visible to this server because both use the same database file.
class StatementLog final : public db::ConnectionCustomizer {
 public:
  db::SqlResult<void> on_acquire(db::Connection& conn) override {
    if (auto r = pragmas_.on_acquire(conn); !r) return r;
    // SQLite keeps the bare pointer to this object, so the log has to outlive the connections it
    // traces.
    sqlite3_trace_v2(conn.raw(), SQLITE_TRACE_STMT, &StatementLog::traced, this);
    return {};
  }
  std::string debug() const override { return "StatementLog"; }

  // The statements that read a research table since the last call.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (std::string& s : statements_) {
      if (s.find("research_") != std::string::npos) out.push_back(std::move(s));
    }
    statements_.clear();
    return out;
  }

 private:
  static int traced(unsigned, void* self, void*, void* sql) {
    auto* log = static_cast<StatementLog*>(self);
    std::lock_guard lock(log->mu_);
    // For this trace event the last argument is the statement's SQL text, copied because the
    // pointer belongs to SQLite.
    log->statements_.emplace_back(static_cast<const char*>(sql));
    return 0;
  }
  db::SqlitePragmas pragmas_;
  std::mutex mu_;
  std::vector<std::string> statements_;
};

TEST_F(SessionsTest, ListRunsTwoStatementsWhateverTheNumberOfSessions) {
  auto log = std::make_shared<StatementLog>();
  auto pool = db::DbPool::build(db::db_uri(app_data() / "databases" / "vexora_studio.db"),
                                db::PoolSettings::global(), log);
  ASSERT_OK(pool);
  auto state = std::make_shared<handlers::ServerState>(
      handlers::ServerState{*pool, db::ProjectPoolRegistry()});
  http_server::ServerSettings settings;
  // Port 0 lets the system choose a free port, which the request helper below reads back from the
  // server.
  settings.port = 0;
  auto server = http_server::HttpServer::start(settings, api::build_router(state));
  ASSERT_OK(server);
  auto list = [&](std::string_view query = "") {
    return kestrin::test::request((*server)->port(), "GET",
                                  "/api/research-sessions" + std::string(query));
  };

  EXPECT_EQ(list().body, "[]");
  // An empty table costs one statement, not two; this drain also empties the log for the counts
  // below.
  EXPECT_EQ(log->take().size(), 1u);

  add_project("p1");
  // More sessions than SQLite binds in one statement.
  constexpr int kSessions = 33'000;
  // The sessions s00000.. are written by one statement; every thousandth gets a step.
  ASSERT_OK(db_.exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {}) "
      "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at, project_id) "
      "SELECT printf('s%05d', i), printf('prompt of s%05d', i), 'done', "
      "printf('2024-01-01 00:00:%02d', i % 60), printf('2024-01-01 00:00:%02d', i % 60), 'p1' "
      "FROM n",
      kSessions)));
  // i takes 0, 1000, ... 32000, which gives 33 steps with one file each, hence the 33 filenames
  // expected below.
  for (int i = 0; i < kSessions; i += 1000) {
    add_step(fmt::format("s{:05}", i), 0, "human",
             R"({"content_type":"human","text":"x","uploaded_files":["f.csv"]})");
  }

  for (std::string_view query : {"", "?project_id=p1"}) {
    auto reply = list(query);
    ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 200);
    auto sessions = nlohmann::json::parse(reply.body);
    EXPECT_EQ(sessions.size(), size_t{kSessions});
    size_t with_files = 0;
    for (const auto& s : sessions) with_files += s["uploaded_filenames"].size();
    EXPECT_EQ(with_files, 33u);
    // Looking files up per session, or in batches of bound ids, would push this count past two.
    EXPECT_EQ(log->take().size(), 2u) << query;
  }
  (*server)->stop();
}

}  // namespace
}  // namespace kestrin::handlers::research_sessions
