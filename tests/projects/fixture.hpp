// A backend started on a fresh application data folder and an ephemeral port, a connection of
// the test's own to its global database, and the rows the project routes read: projects,
// sessions with steps, artifacts with their versions, events, outputs, snapshot members and
// deployments, and users.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/start.hpp"
#include "db/sqlite.hpp"
#include "support/assert_ok.hpp"
#include "support/classic_auto_migration.hpp"
#include "support/db.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::test {

inline const HeaderList kJson = {{"Content-Type", "application/json"}};

// GoogleTest builds a new object of this class for each test, so the folder, the backend and the
// rows written are not shared between tests. SetUp() starts the backend and TearDown() stops it; a
// test that wants a restart calls stop_backend() and then start_backend() itself.
class ProjectsTest : public ::testing::Test {
 protected:
  void SetUp() override { start_backend(); }
  // What a test changes in the backend's configuration before each start.
  virtual void configure(api::KestrinConfig&) {}
  // Starts the backend on the data folder (again, after stop_backend()).
  void start_backend() {
    api::KestrinConfig config;
    config.app_data_path = app_data();
    // Port 0 lets the operating system pick a free port, so call() has to ask the running backend
    // for the real number.
    config.http_port = 0;
    // Credential records in the file store, beside this test's own keyring file.
    config.keyring_path = dir_.path() / "keyring" / "keyring.json";
    // No example sessions: the tests count the rows they wrote.
    config.sample_documents.emplace();
    // Runs after the defaults above, so an override can replace any of them. It also runs again at
    // a restart, on a new config object.
    configure(config);
    // Must exist before the start below, or the log lines that the migration check reads would be
    // missed.
    log::CaptureSink start_logs;
    auto started = api::start_kestrin(config);
    // A failure returns from this function only. Within SetUp() it also keeps the test body from
    // running, but a test that restarts the backend itself carries on with backend_ still null.
    ASSERT_OK(started);
    backend_ = std::move(*started);
    // Classic projects the tests write are theirs, not the start's migration's.
    ASSERT_TRUE(classic_auto_migration_scanned(start_logs));
    // Opened after the scan check, so rows written through it come later than the start's own
    // scan.
    conn_ = open_db(app_data() / "databases" / "vexora_studio.db");
  }
  void TearDown() override { stop_backend(); }
  // Closes the test's connection before the backend goes away. A second call does no harm, as when
  // a test has stopped the backend and TearDown() follows. Until the next start, call() and
  // state() must not be used, since both dereference backend_.
  void stop_backend() {
    conn_ = db::Connection();
    backend_.reset();
  }

  // The same path for the whole life of the test, so a restarted backend finds the earlier data.
  // The folder name holds a blank, which exercises paths with one.
  std::filesystem::path app_data() const { return dir_.path() / "app data"; }
  const handlers::ServerState& state() const { return *backend_->state(); }

  // Sends a JSON content type by default; pass {} as headers to leave it out, as the test for
  // status 415 does.
  HttpReply call(std::string_view method, std::string_view target, std::string_view body = {},
                 const HeaderList& headers = kJson) {
    return request(backend_->http_port(), method, target, headers, body);
  }

  void exec(const std::string& sql, const std::vector<db::Value>& binds = {}) {
    // The assertion leaves this helper only, so a test goes on after a failed statement, with the
    // failure and its SQL recorded.
    ASSERT_OK(conn_.execute(sql, binds)) << sql;
  }
  // Reads the first column of the first row. The query must yield a row, as COUNT(*) does; a
  // statement that can't be prepared gives -1, which no real count equals.
  int64_t count(const std::string& sql, const std::vector<db::Value>& binds = {}) {
    auto st = conn_.prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    if (!st) return -1;
    EXPECT_TRUE(st->bind_all(binds).has_value());
    auto more = st->step();
    EXPECT_TRUE(more.has_value() && *more) << sql;
    return st->get_int64(0);
  }
  std::string text(const std::string& sql, const std::vector<db::Value>& binds = {}) {
    auto st = conn_.prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    if (!st) return {};
    EXPECT_TRUE(st->bind_all(binds).has_value());
    auto more = st->step();
    EXPECT_TRUE(more.has_value() && *more) << sql;
    // A null column comes back as a visible marker, so that it can't be mistaken for an empty
    // string.
    return st->is_null(0) ? "<NULL>" : st->get_text(0);
  }

  static db::Value opt(const std::optional<std::string>& v) {
    return v ? db::Value(*v) : db::Value(db::Null{});
  }

  // Mind the order of the optional times: updated, archived, created. Times are text in one fixed
  // layout, so comparing them as text also orders them by date.
  void add_project(const std::string& id, const std::string& name,
                   const std::optional<std::string>& team = std::nullopt,
                   const std::string& updated = "2026-01-01 00:00:00",
                   const std::optional<std::string>& archived = std::nullopt,
                   const std::string& created = "2026-01-01 00:00:00") {
    exec(
        "INSERT INTO research_projects (id, name, team_id, created_at, updated_at, archived_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {id, name, opt(team), created, updated, opt(archived)});
  }
  // The created time is stored as the update time too. Leaving out thumbnails stores a null, which
  // the routes treat differently from the text "[]".
  void add_session(const std::string& id, const std::optional<std::string>& project,
                   const std::string& created = "2026-01-01 00:00:00",
                   const std::optional<std::string>& thumbnails = std::nullopt) {
    exec(
        "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at, project_id, "
        "thumbnails_json) VALUES (?, 'prompt', 'completed', ?, ?, ?, ?)",
        {id, created, created, opt(project), opt(thumbnails)});
  }
  void add_step(const std::string& id, const std::string& session, int64_t seq) {
    exec(
        "INSERT INTO research_steps (id, session_id, sequence_number, step_type, content_json, "
        "created_at) VALUES (?, ?, ?, 'human', '{}', '2026-01-01 00:00:00')",
        {id, session, seq});
  }
  void add_artifact(const std::string& id, const std::string& project, const std::string& path) {
    exec(
        "INSERT INTO project_artifacts (id, project_id, path, created_at) "
        "VALUES (?, ?, ?, '2026-01-01 00:00:00')",
        {id, project, path});
  }
  void add_version(const std::string& id, const std::string& artifact,
                   const std::optional<std::string>& session = std::nullopt) {
    exec(
        "INSERT INTO project_artifact_versions (id, artifact_id, session_id, code, created_at) "
        "VALUES (?, ?, ?, 'print(1)', '2026-01-01 00:00:00')",
        {id, artifact, opt(session)});
  }
  void add_event(const std::string& id, const std::string& artifact, int64_t number,
                 const std::string& version, const std::optional<std::string>& session,
                 const std::optional<std::string>& step) {
    exec(
        "INSERT INTO artifact_version_events (id, artifact_id, version_number, version_id, "
        "session_id, step_id, change_type, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, 'agent_generated', '2026-01-01 00:00:00')",
        {id, artifact, number, version, opt(session), opt(step)});
  }
  void add_output(const std::string& id, const std::string& version) {
    exec(
        "INSERT INTO project_artifact_outputs (id, artifact_version_id, status, created_at) "
        "VALUES (?, ?, 'success', '2026-01-01 00:00:00')",
        {id, version});
  }
  void add_member(const std::string& id, const std::string& parent_version,
                  const std::string& member_artifact, const std::string& member_version) {
    exec(
        "INSERT INTO artifact_version_snapshot_members (id, parent_version_id, "
        "member_artifact_id, member_version_id) VALUES (?, ?, ?, ?)",
        {id, parent_version, member_artifact, member_version});
  }
  void add_deployment(const std::string& id, const std::string& artifact) {
    // The app id is derived from the row id, so "d1" gives "app-d1" and distinct deployments get
    // distinct apps.
    exec(
        "INSERT INTO artifact_deployment (id, artifact_id, app_id, platform) "
        "VALUES (?, ?, ?, 'vexora_cloud')",
        {id, artifact, "app-" + id});
  }

  // Declared first and therefore destroyed last: the folder outlives the backend and the
  // connection that have files open in it.
  TempDir dir_{"projects"};
  std::unique_ptr<api::Backend> backend_;
  db::Connection conn_;
};

}  // namespace kestrin::test
