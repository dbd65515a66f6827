// The real backend on an ephemeral port, a connection of the test's own to its global database
// for seeding and checking rows, and a client for the research-session routes.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/backend_fixture.hpp"
#include "db/research_projects.hpp"
#include "db/research_sessions.hpp"
#include "db/research_steps.hpp"
#include "support/db.hpp"
#include "support/http_client.hpp"

namespace kestrin::handlers::research_sessions {

class SessionsTest : public api::BackendTest {
 protected:
  void SetUp() override {
    start();
    db_ = kestrin::test::open_db(app_data() / "databases" / "vexora_studio.db");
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

  db::Connection db_;
};

}  // namespace kestrin::handlers::research_sessions
