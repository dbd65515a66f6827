// The real backend on an ephemeral port, a connection of the test's own to its global database
// for seeding and checking rows, a client for the research-session routes with a multipart form
// writer, and a fake LLM gateway: naming calls get a title, the agent's calls the next reply of
// the test's script (the default reply, plain text without actions, when the script is empty),
// or a fixed reply by prompt source.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/backend_fixture.hpp"
#include "db/research_projects.hpp"
#include "db/research_sessions.hpp"
#include "db/research_steps.hpp"
#include "fakes/fake_gateway.hpp"
#include "support/db.hpp"
#include "support/http_client.hpp"

namespace kestrin::handlers::research_sessions {

// One part of a multipart form.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content;
};

inline constexpr std::string_view kBoundary = "----kestrin-test-boundary-7d1c";

inline std::string multipart_body(const std::vector<FormPart>& parts,
                                  std::string_view boundary = kBoundary) {
  std::string body;
  for (const FormPart& p : parts) {
    body += "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name +
            "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"\r\nContent-Type: text/csv";
    body += "\r\n\r\n" + p.content + "\r\n";
  }
  body += "--" + std::string(boundary) + "--\r\n";
  return body;
}

// A streamed reply of one text, as the gateway sends it.
inline fakes::GatewayReply gateway_text(std::string_view text) {
  namespace sse = fakes::sse;
  return fakes::GatewayReply::stream(
      {sse::text(text), sse::finish("stop"), std::string(sse::kDone)});
}

class SessionsTest : public api::BackendTest {
 protected:
  SessionsTest()
      : gateway_([this](const fakes::RecordedRequest& r) -> std::optional<fakes::FakeReply> {
          auto body = nlohmann::json::parse(r.body, nullptr, false);
          std::string source;
          if (body.is_object() && body.contains("additional_properties")) {
            source = body["additional_properties"].value("studio_prompt_source", "");
          }
          if (source == "generate_session_name") return gateway_text(title_);
          if (before_agent_reply_) before_agent_reply_(r);
          std::lock_guard lock(script_mu_);
          if (auto it = by_source_.find(source); it != by_source_.end()) return it->second;
          ++agent_calls_;
          if (script_.empty()) return default_reply_;
          fakes::FakeReply next = std::move(script_.front());
          script_.pop_front();
          return next;
        }) {}

  void SetUp() override {
    config_.hosted_service_base_url = gateway_.base_url() + "/hosted";
    config_.agent_python = agent_python_;
    config_.llm.wexen.rate_limit_wait = std::chrono::milliseconds(10);
    start();
    backend_->runtime().access_tokens->set_source(
        []() -> std::expected<llm::TokenResponse, llm::AuthError> {
          return llm::TokenResponse{"success", std::nullopt, Secret(std::string("tok"))};
        });
    db_ = kestrin::test::open_db(app_data() / "databases" / "vexora_studio.db");
  }

  void TearDown() override {
    gateway_.release_stalls();
    api::BackendTest::TearDown();
  }

  // The agent's next replies.
  void script(fakes::FakeReply reply) {
    std::lock_guard lock(script_mu_);
    script_.push_back(std::move(reply));
  }
  size_t agent_calls() {
    std::lock_guard lock(script_mu_);
    return agent_calls_;
  }

  // Waits until no agent task runs.
  bool agents_idle() {
    return backend_->runtime().session_tasks->wait_for_idle(std::chrono::seconds(60));
  }

  // Waits until `done` holds (checked every 10 ms, for at most 30 s).
  template <class F>
  static bool eventually(F&& done) {
    for (int i = 0; i < 3000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  kestrin::test::HttpReply post_form(std::string_view target, const std::string& body,
                                     kestrin::test::HeaderList headers = {}) {
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary));
    return kestrin::test::request(port(), "POST", target, headers, body);
  }

  std::filesystem::path app_data() const { return config_.app_data_path; }

  static db::Timestamp at(std::string_view text) { return db::parse_timestamp(text).value(); }

  void add_project(const std::string& id, const std::string& name = "Project") {
    db::NewResearchProject p{
        id, name, std::nullopt, at("2024-01-01 00:00:00"), at("2024-01-01 00:00:00"), std::nullopt};
    ASSERT_OK(db::execute_research_project_insert(db_, p));
  }

  // A session of `project` (none: without project); created_at orders the list.
  void add_session(const std::string& id, std::optional<std::string> project,
                   std::string_view created_at = "2024-01-02 03:04:05",
                   std::string status = "done") {
    db::NewResearchSession s;
    s.id = id;
    s.prompt = "prompt of " + id;
    s.status = std::move(status);
    s.created_at = at(created_at);
    s.updated_at = at(created_at);
    s.project_id = std::move(project);
    ASSERT_OK(db::insert_research_session(db_, s));
  }

  void add_step(const std::string& session, int32_t seq, std::string type, std::string content) {
    db::NewResearchStep step{session + "-step-" + std::to_string(seq),
                             session,
                             seq,
                             std::move(type),
                             std::move(content),
                             at("2024-01-02 03:04:05.5")};
    ASSERT_OK(db::execute_step_insert(db_, step));
  }

  kestrin::test::HttpReply send(std::string_view method, std::string_view target,
                                std::string_view body = {},
                                kestrin::test::HeaderList headers = {}) {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return kestrin::test::request(port(), method, target, headers, body);
  }

  std::optional<db::ResearchSessionRow> session_row(std::string_view id) {
    auto row = db::load_session_by_id(db_, id);
    if (!row) return std::nullopt;
    return *row;
  }

  // Every path below the application data folder, relative, sorted.
  std::vector<std::string> app_data_files() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(app_data())) {
      out.push_back(std::filesystem::relative(e.path(), app_data()).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  int64_t count(const std::string& sql) {
    auto st = db_.prepare(sql);
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(st->step().value_or(false));
    return st->get_int64(0);
  }

  std::string title_ = "Sales by region";
  std::mutex script_mu_;
  std::deque<fakes::FakeReply> script_;
  // The agent's reply once the script is used up; set before the backend is called.
  fakes::FakeReply default_reply_ = gateway_text("Here is what I found.");
  // Whether the agent runs code (through the real uv and the shipped runtime); set before SetUp.
  bool agent_python_ = false;
  // Run for each call but the naming before its reply goes out; set before the backend is called.
  std::function<void(const fakes::RecordedRequest&)> before_agent_reply_;
  // Fixed replies by prompt source ("CHART_REVIEW", "agent_notes"), kept out of the script.
  std::map<std::string, fakes::FakeReply> by_source_;
  size_t agent_calls_ = 0;
  fakes::FakeHttpServer gateway_;
  db::Connection db_;
};

}  // namespace kestrin::handlers::research_sessions
