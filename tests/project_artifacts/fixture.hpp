// A running backend over a fixture project with several artifacts, versions, outputs and
// thumbnails, written straight into its global database:
//
//   project p1 (sessions s1, s2), newest artifact first:
//     A analysis.py   v1 cA1 (s1) "print(1)\n", v2 cA2 (s2) "print(2)\n", v3 cA3 (no session)
//                     "print(3)\n"; cA2 ran once (success, bare row); cA3 ran twice: error with
//                     one figure, then success with six figures, a summary and two notes
//     B lib/abc.py    archived; v1 cB1 (s1); never ran
//     C empty.py      no versions at all
//     D old_runs.py   v1 cD1 (s2) "x = 1  # needle" ran with a table thumbnail; v2 cD2 (s2)
//                     never ran
//     F nullcode.py   v1 cF1 with a NULL code
//   project p2: E analysis.py (newer than all of p1's), v1 cE1 "print('p2')\n"
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/start.hpp"
#include "db/sqlite.hpp"
#include "support/assert_ok.hpp"
#include "support/db.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::test {

class ProjectArtifactsTest : public ::testing::Test {
 protected:
  // Tests adjust config_ before calling start().
  void start() {
    config_.app_data_path = app_;
    config_.http_port = 0;
    // No example sessions unless a test asks for them: the tests count the rows they wrote.
    if (!config_.sample_documents) config_.sample_documents.emplace();
    auto started = api::start_kestrin(config_);
    ASSERT_OK(started);
    backend_ = std::move(*started);
    conn_ = open_db(app_ / "databases" / "vexora_studio.db");
    seed();
  }
  void TearDown() override {
    conn_ = db::Connection();
    backend_.reset();
  }

  void exec(const std::string& sql, const std::vector<db::Value>& binds = {}) {
    ASSERT_OK(conn_.execute(sql, binds)) << sql;
  }
  static db::Value opt(const char* v) { return v ? db::Value(std::string(v)) : db::Value(); }

  void add_project(const std::string& id) {
    exec(
        "INSERT INTO research_projects (id, name, created_at, updated_at) VALUES "
        "(?, 'P', '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
        {id});
  }
  void add_session(const std::string& id, const std::string& project_id) {
    exec(
        "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at, project_id) "
        "VALUES (?, 'q', 'done', '2026-01-01 00:00:00', '2026-01-01 00:00:00', ?)",
        {id, project_id});
  }
  void add_artifact(const std::string& id, const std::string& project_id, const std::string& path,
                    const std::string& created_at, const char* archived_at = nullptr) {
    exec(
        "INSERT INTO project_artifacts (id, project_id, path, created_at, archived_at) VALUES "
        "(?, ?, ?, ?, ?)",
        {id, project_id, path, created_at, opt(archived_at)});
  }
  void add_content(const std::string& id, const std::string& artifact_id, const char* session,
                   const char* code) {
    exec(
        "INSERT INTO project_artifact_versions (id, artifact_id, session_id, code, created_at) "
        "VALUES (?, ?, ?, ?, '2026-01-01 00:00:00')",
        {id, artifact_id, opt(session), opt(code)});
  }
  void add_event(const std::string& id, const std::string& artifact_id, int number,
                 const std::string& content_id, const char* session, const std::string& created_at,
                 const std::string& change_type = "agent_generated") {
    exec(
        "INSERT INTO artifact_version_events (id, artifact_id, version_number, version_id, "
        "session_id, change_type, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {id, artifact_id, int64_t{number}, content_id, opt(session), change_type, created_at});
  }
  struct Output {
    std::string id;
    std::string content_id;
    std::string status;
    std::string created_at;
    const char* snapshot = nullptr;
    const char* thumbnails = nullptr;
    const char* summary = nullptr;
    const char* notes = nullptr;
    const char* content_type = nullptr;
  };
  void add_output(const Output& o) {
    exec(
        "INSERT INTO project_artifact_outputs (id, artifact_version_id, output_snapshot, "
        "thumbnails_json, status, summary, notes_json, content_type, created_at) VALUES "
        "(?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {o.id, o.content_id, opt(o.snapshot), opt(o.thumbnails), o.status, opt(o.summary),
         opt(o.notes), opt(o.content_type), o.created_at});
  }

  static std::string figures(int n) {
    std::string out = "[";
    for (int i = 1; i <= n; ++i) {
      out += (i > 1 ? "," : "") + std::string(R"({"type":"figure","dark":"d)") + std::to_string(i) +
             R"(","light":null})";
    }
    return out + "]";
  }

  void seed() {
    add_project("p1");
    add_project("p2");
    add_session("s1", "p1");
    add_session("s2", "p1");

    add_artifact("A", "p1", "analysis.py", "2026-03-01 12:34:56.789");
    add_content("cA1", "A", "s1", "print(1)\n");
    add_content("cA2", "A", "s2", "print(2)\n");
    add_content("cA3", "A", nullptr, "print(3)\n");
    add_event("eA1", "A", 1, "cA1", "s1", "2026-03-01 12:35:00");
    add_event("eA2", "A", 2, "cA2", "s2", "2026-03-01 12:40:00.123456");
    add_event("eA3", "A", 3, "cA3", nullptr, "2026-03-01 12:50:00");
    add_output({"oA2", "cA2", "success", "2026-03-01 13:00:00"});
    std::string one = figures(1), six = figures(6);
    add_output({"oA3a", "cA3", "error", "2026-03-02 10:00:00", R"({"type":"error"})", one.c_str()});
    add_output({"oA3b", "cA3", "success", "2026-03-02 11:00:00.5", R"({"type":"text"})",
                six.c_str(), "Six charts",
                R"([{"type":"finding","text":"Up"},{"text":"OLS","type":"methodology","x":1}])",
                "result_execute_python"});

    add_artifact("B", "p1", "lib/abc.py", "2026-02-01 00:00:00", "2026-02-15 08:00:00.25");
    add_content("cB1", "B", "s1", "def helper():\n    return 2\n");
    add_event("eB1", "B", 1, "cB1", "s1", "2026-02-01 00:00:00");

    add_artifact("C", "p1", "empty.py", "2026-01-15 00:00:00");

    add_artifact("D", "p1", "old_runs.py", "2026-01-10 00:00:00");
    add_content("cD1", "D", "s2", "x = 1  # needle");
    add_content("cD2", "D", "s2", "x = 2");
    add_event("eD1", "D", 1, "cD1", "s2", "2026-01-10 00:00:00");
    add_event("eD2", "D", 2, "cD2", "s2", "2026-01-11 00:00:00");
    add_output({"oD1", "cD1", "success", "2026-01-10 01:00:00", nullptr,
                R"([{"type":"table","columns":["x"],"data":[{"x":1}]}])"});

    add_artifact("F", "p1", "nullcode.py", "2025-12-01 00:00:00");
    add_content("cF1", "F", nullptr, nullptr);
    add_event("eF1", "F", 1, "cF1", nullptr, "2025-12-01 00:00:00");

    add_artifact("E", "p2", "analysis.py", "2026-03-05 00:00:00");
    add_content("cE1", "E", nullptr, "print('p2')\n");
    add_event("eE1", "E", 1, "cE1", nullptr, "2026-03-05 00:00:00");
  }

  HttpReply get(const std::string& target) { return request(port(), "GET", target); }
  HttpReply post(const std::string& target) { return request(port(), "POST", target); }

  struct Answer {
    std::string target;
    int status;
    std::string body;
  };
  // Each request answers exactly the status and body given.
  void expect_answers(const std::string& method, const std::vector<Answer>& cases) {
    for (const Answer& c : cases) {
      SCOPED_TRACE(method + " " + c.target);
      auto reply = request(port(), method, c.target);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.body, c.body);
    }
  }
  uint16_t port() const { return backend_->http_port(); }

  // One value of the first row, "<NULL>" for NULL, "<none>" without a row.
  std::string text(const std::string& sql, const std::vector<db::Value>& binds = {}) {
    auto st = conn_.prepare(sql);
    EXPECT_OK(st);
    EXPECT_OK(st->bind_all(binds));
    auto more = st->step();
    if (!more || !*more) return "<none>";
    return st->is_null(0) ? "<NULL>" : st->get_text(0);
  }
  int64_t count(const std::string& table) {
    return std::stoll(text("SELECT COUNT(*) FROM " + table));
  }

  std::filesystem::path artifact_file(const std::string& project, const std::string& path) const {
    return app_ / "projects" / project / "artifacts" / path;
  }
  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  TempDir dir_{"project-artifacts"};
  const std::filesystem::path app_ = dir_.path() / "app data";
  api::KestrinConfig config_;
  std::unique_ptr<api::Backend> backend_;
  db::Connection conn_;
};

// Prefix for the routes of project p1.
inline const std::string kP1 = "/api/research-projects/p1/artifacts";

}  // namespace kestrin::test
