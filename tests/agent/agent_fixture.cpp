/*
 * Sets up a complete agent in one process for each test and provides helpers to seed its database
 * and read it back. The constructor migrates a database file, opens a pool on it, points the model
 * client at a fake gateway, and hands the services and a task registry to the agent. Tests insert
 * sessions and steps through the pool, then either call agent code directly or use run_session,
 * which starts the task and waits for the registry to drop it. The results are read from the
 * stored steps, the requests the gateway recorded and the broadcasts collected under a mutex.
 */
#include "agent_fixture.hpp"

#include <thread>

#include "db/paths.hpp"
#include "db/query.hpp"
#include "db/research_sessions.hpp"
#include "handlers/llm_team_id.hpp"
#include "json/json.hpp"
#include "migrations/startup.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::agent::test {

// The finish reason must follow the last text piece and the done marker must close the stream, as
// in a real streamed reply.
GatewayReply reply(std::vector<std::string> texts, std::string_view finish) {
  std::vector<std::string> pieces;
  for (auto& t : texts) pieces.push_back(sse::text(t));
  pieces.push_back(sse::finish(finish));
  pieces.emplace_back(sse::kDone);
  return GatewayReply::stream(std::move(pieces));
}

// The vector type is spelled out so that the call selects the overload above, with its default
// finish of "stop".
GatewayReply reply(std::string text) { return reply(std::vector<std::string>{std::move(text)}); }

AgentTest::AgentTest()
    : gateway_([this](const fakes::RecordedRequest& r) -> std::optional<fakes::FakeReply> {
        // The lock is held while respond_ runs, so answers are produced one at a time and respond_
        // must not lock respond_mu_ itself. Returning nullopt leaves the request to the replies
        // queued in gateway_.
        std::lock_guard lock(respond_mu_);
        if (respond_) return respond_(r);
        return std::nullopt;
      }) {
  const auto file = dir_.path() / "databases" / "vexora_studio.db";
  // The schema has to exist before the pool hands out connections. The checks are EXPECT ones
  // because GoogleTest's ASSERT macros cannot be used in a constructor.
  EXPECT_OK(db::run_global_migrations(file));
  db::PoolSettings ps;
  ps.connection_timeout = std::chrono::milliseconds(5000);
  auto pool = db::DbPool::build(db::db_uri(file), ps);
  EXPECT_TRUE(pool.has_value());
  pool_.emplace(std::move(*pool));
  std::filesystem::create_directories(app_data());

  // A fixed token replaces the sign-in, so no test depends on real credentials.
  auto tokens = std::make_shared<llm::AccessTokenCache>(
      []() -> std::expected<llm::TokenResponse, llm::AuthError> {
        return llm::TokenResponse{"success", std::nullopt, Secret(std::string("tok"))};
      });
  llm::LlmClientSettings settings;
  settings.http =
      http_client::HttpClientSettings{std::chrono::seconds(5), std::chrono::seconds(60)};
  settings.wexen.hosted_base_url = gateway_.base_url() + "/hosted";
  settings.wexen.rate_limit_wait = std::chrono::milliseconds(10);

  services_ = std::make_shared<run::services::AgentServices>();
  services_->app_data_path = app_data();
  services_->llm = std::make_shared<const llm::LlmClient>(settings, tokens);
  services_->resolve_team_id = &handlers::llm_team_id::resolve_cloud_team_id;
  services_->settings.step_writes.retry_wait = std::chrono::milliseconds(1);
  // The string views are copied because they need not outlive the call. The lock is needed since
  // session tasks may broadcast while the test thread reads the list.
  services_->broadcast = [this](std::string_view id, std::string_view text, bool done) {
    std::lock_guard lock(broadcasts_mu_);
    broadcasts_.push_back({std::string(id), std::string(text), done});
  };
  // The agent and the fixture share this registry, which is how run_session and the destructor can
  // see the tasks the agent starts.
  registry_ = std::make_shared<run::task_registry::SessionTaskRegistry>();
  agent_ = std::make_shared<run::session_agent::SessionAgent>(services_, registry_);
}

AgentTest::~AgentTest() {
  // Tasks are stopped before the gateway they talk to. They must also end before the members go,
  // because the broadcast callback uses broadcasts_, which is destroyed before services_.
  registry_->stop_all(std::chrono::seconds(60));
  gateway_.stop();
}

// A failed ASSERT leaves only this helper. The test is marked as failed, but its caller carries
// on.
void AgentTest::exec(const std::string& sql, std::vector<db::Value> params) {
  auto conn = pool_->get();
  ASSERT_OK(conn);
  ASSERT_OK(conn->get().execute(sql, params)) << sql;
}

std::string AgentTest::create_session(std::string prompt, bool project) {
  // The counter is shared by all tests in the process, so ids do not repeat. The first one ends in
  // 000000000001.
  static int counter = 0;
  const std::string id = fmt::format("00000000-0000-4000-8000-{:012}", ++counter);
  const std::string now = "2025-06-01 10:00:00";
  std::optional<std::string> project_id;
  if (project) {
    // The last 12 digits start at offset 24, so session and project ids end alike and can be
    // matched by eye.
    project_id = "11111111-0000-4000-8000-" + id.substr(24);
    exec("INSERT INTO research_projects (id, name, created_at, updated_at) VALUES (?, ?, ?, ?)",
         {*project_id, std::string("Project"), now, now});
  }
  exec(
      "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at, project_id) "
      "VALUES (?, ?, 'running', ?, ?, ?)",
      {id, prompt, now, now, project_id ? db::Value(*project_id) : db::Value(db::Null{})});
  add_step(id, "human", human(prompt));
  return id;
}

void AgentTest::add_step(const std::string& session_id, std::string_view step_type,
                         const nlohmann::json& content) {
  auto conn = pool_->get();
  ASSERT_OK(conn);
  ASSERT_OK(
      db::append_research_step(conn->get(), session_id, step_type, json::dump_sorted(content)));
}

nlohmann::json AgentTest::human(std::string_view text, bool hidden) {
  return {{"content_type", "human"}, {"text", text},
          {"hidden", hidden},        {"uploaded_files", nlohmann::json::array()},
          {"source", "typed"},       {"skill_expansions", nlohmann::json::array()}};
}

nlohmann::json AgentTest::assistant(std::string_view text, bool premature_done) {
  return {{"content_type", "assistant"},
          {"text", text},
          {"premature_done", premature_done},
          {"parsed", nlohmann::json::array()},
          {"hidden", false}};
}

void AgentTest::run_session(const std::string& id) {
  agent_->start_session_task(id, *pool_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The end of a session is seen by polling: the task has finished once the registry no longer
  // knows the id. The deadline turns a hanging task into a test failure.
  while (registry_->lookup(id)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the session's task never ended";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::vector<db::ResearchStepRow> AgentTest::steps(const std::string& id) {
  auto conn = pool_->get();
  EXPECT_OK(conn);
  auto rows = db::load_session_steps(conn->get(), id);
  EXPECT_OK(rows);
  return rows ? *rows : std::vector<db::ResearchStepRow>{};
}

std::vector<std::pair<std::string, nlohmann::json>> AgentTest::contents(const std::string& id) {
  std::vector<std::pair<std::string, nlohmann::json>> out;
  for (const auto& s : steps(id)) {
    out.emplace_back(s.step_type, nlohmann::json::parse(s.content_json));
  }
  return out;
}

// The names come from content_type and not from the step_type column. System steps also get their
// event, for example "system:info".
std::vector<std::string> AgentTest::step_types(const std::string& id) {
  std::vector<std::string> out;
  for (const auto& [type, c] : contents(id)) {
    std::string kind = c.value("content_type", "");
    if (type == "system") kind += ":" + c.value("event", "");
    out.push_back(kind);
  }
  return out;
}

std::string AgentTest::status(const std::string& id) {
  auto conn = pool_->get();
  EXPECT_OK(conn);
  auto row = db::load_session_by_id(conn->get(), id);
  EXPECT_OK(row);
  return row ? row->status : "";
}

// The result is nullopt both for a session without a project and for a failed load, and neither is
// reported as a test failure.
std::optional<std::string> AgentTest::project_of(const std::string& id) {
  auto conn = pool_->get();
  auto row = db::load_session_by_id(conn->get(), id);
  return row ? row->project_id : std::nullopt;
}

std::vector<nlohmann::json> AgentTest::request_bodies(std::string_view prompt_source) {
  std::vector<nlohmann::json> out;
  for (const auto& r : gateway_.requests()) {
    // With exceptions turned off, a body that is not JSON comes back as discarded and is skipped,
    // so the list can be shorter than the gateway's own.
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_discarded()) continue;
    if (!prompt_source.empty() &&
        body["additional_properties"].value("studio_prompt_source", "") != prompt_source) {
      continue;
    }
    out.push_back(std::move(body));
  }
  return out;
}

std::vector<Broadcast> AgentTest::broadcasts() {
  std::lock_guard lock(broadcasts_mu_);
  return broadcasts_;
}

std::vector<std::string> message_texts(const nlohmann::json& body) {
  std::vector<std::string> out;
  for (const auto& m : body["messages"]) {
    std::string text;
    // Content may be a plain string or an array of parts, whose texts are joined without a
    // separator. Content of another type gives an empty text but keeps its entry, so positions
    // still match the messages.
    if (m["content"].is_string()) {
      text = m["content"].get<std::string>();
    } else if (m["content"].is_array()) {
      for (const auto& p : m["content"]) text += p.value("text", "");
    }
    out.push_back(m.value("role", "") + ": " + text);
  }
  return out;
}

}  // namespace kestrin::agent::test
