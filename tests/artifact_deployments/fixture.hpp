// A backend started on a fresh application data folder and an ephemeral port, a connection of
// the test's own to its global database, and the rows the deployment routes read: a project, an
// artifact with its versions, timeline events and run outputs, deployment records, settings.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/start.hpp"
#include "db/settings.hpp"
#include "db/sqlite.hpp"
#include "handlers/runtime.hpp"
#include "support/assert_ok.hpp"
#include "support/db.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::test {

inline const HeaderList kJson = {{"Content-Type", "application/json"}};
inline const std::string kDeployA1 = "/api/research-projects/artifacts/a1/deployments";

class DeploymentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api::KestrinConfig config;
    config.app_data_path = app_data();
    config.http_port = 0;
    config.keyring_path = dir_.path() / "keyring" / "keyring.json";
    std::filesystem::create_directories(config.keyring_path->parent_path());
    config.sample_documents.emplace();
    config.deploy_reservation_grace = std::chrono::seconds(600);
    // A fixture may link the machine's shared uv cache, which other runs install from meanwhile.
    config.prune_uv_cache = false;
    configure(config);
    config_ = config;
    auto started = api::start_kestrin(config);
    ASSERT_OK(started);
    backend_ = std::move(*started);
    conn_ = open_db(app_data() / "databases" / "vexora_studio.db");
  }
  // Stops the backend and starts it again on the same folder and settings.
  void restart() {
    backend_.reset();
    auto started = api::start_kestrin(config_);
    ASSERT_OK(started);
    backend_ = std::move(*started);
  }
  void TearDown() override {
    conn_ = db::Connection();
    backend_.reset();
  }

  // Adjusts the start's settings (a fixture's outside services).
  virtual void configure(api::KestrinConfig&) {}

  api::KestrinConfig config_;
  std::filesystem::path app_data() const { return dir_.path() / "app data"; }
  const handlers::ServerState& state() const { return *backend_->state(); }

  HttpReply call(std::string_view method, std::string_view target, std::string_view body = {},
                 const HeaderList& headers = kJson) {
    return request(backend_->http_port(), method, target, headers, body);
  }

  void exec(const std::string& sql, const std::vector<db::Value>& binds = {}) {
    ASSERT_OK(conn_.execute(sql, binds)) << sql;
  }
  int64_t count(const std::string& sql, const std::vector<db::Value>& binds = {}) {
    auto st = conn_.prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    if (!st) return -1;
    EXPECT_TRUE(st->bind_all(binds).has_value());
    auto more = st->step();
    EXPECT_TRUE(more.has_value() && *more) << sql;
    return st->get_int64(0);
  }
  // The columns of the artifact's record joined by "|", NULL as "<NULL>"; "" without a row.
  std::string record(const std::string& artifact_id) {
    auto st = conn_.prepare(
        "SELECT app_id, platform, host, slug, version_number, created_at FROM artifact_deployment "
        "WHERE artifact_id = ?");
    EXPECT_TRUE(st.has_value());
    if (!st) return {};
    EXPECT_TRUE(st->bind_all({artifact_id}).has_value());
    auto more = st->step();
    if (!more || !*more) return {};
    std::string out;
    for (int i = 0; i < st->column_count(); ++i) {
      if (i) out += "|";
      out += st->is_null(i) ? "<NULL>" : st->get_text(i);
    }
    return out;
  }

  static db::Value opt(const std::optional<std::string>& v) {
    return v ? db::Value(*v) : db::Value(db::Null{});
  }

  // Signed in, with the self-hosted platform's address as the only settings row.
  void sign_in_to_the_fx_platform() {
    ASSERT_TRUE(handlers::runtime()->tokens->store_access_token("fx-token").has_value());
    exec("DELETE FROM settings");
    db::SettingsRow settings;
    settings.id = "s";
    settings.fx_client_url = "https://fx.example.com/";
    ASSERT_OK(db::execute_settings_insert(conn_, settings));
  }

  void add_project(const std::string& id, const std::optional<std::string>& team = std::nullopt) {
    exec(
        "INSERT INTO research_projects (id, name, team_id, created_at, updated_at) "
        "VALUES (?, 'Project', ?, '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
        {id, opt(team)});
  }
  void add_artifact(const std::string& id, const std::string& project, const std::string& path,
                    const std::optional<std::string>& archived = std::nullopt) {
    exec(
        "INSERT INTO project_artifacts (id, project_id, path, created_at, archived_at) "
        "VALUES (?, ?, ?, '2026-01-01 00:00:00', ?)",
        {id, project, path, opt(archived)});
  }
  // A content row and the timeline event `number` pointing at it.
  void add_version(const std::string& artifact, int64_t number, const std::string& content) {
    if (count("SELECT COUNT(*) FROM project_artifact_versions WHERE id = ?", {content}) == 0) {
      exec(
          "INSERT INTO project_artifact_versions (id, artifact_id, code, created_at) "
          "VALUES (?, ?, 'print(1)', '2026-01-01 00:00:00')",
          {content, artifact});
    }
    exec(
        "INSERT INTO artifact_version_events (id, artifact_id, version_number, version_id, "
        "change_type, created_at) VALUES (?, ?, ?, ?, 'agent_generated', '2026-01-01 00:00:00')",
        {artifact + "-e" + std::to_string(number), artifact, number, content});
  }
  void add_output(const std::string& id, const std::string& content, const std::string& status,
                  const std::optional<std::string>& content_type,
                  const std::optional<std::string>& snapshot, const std::string& created_at) {
    exec(
        "INSERT INTO project_artifact_outputs (id, artifact_version_id, status, content_type, "
        "output_snapshot, created_at) VALUES (?, ?, ?, ?, ?, ?)",
        {id, content, status, opt(content_type), opt(snapshot), created_at});
  }
  void add_deployment(const std::string& artifact, const std::string& app_id,
                      const std::string& platform,
                      const std::string& created_at = "2026-01-01 00:00:00",
                      const std::optional<std::string>& host = std::nullopt) {
    exec(
        "INSERT INTO artifact_deployment (id, artifact_id, app_id, platform, host, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {"row-" + artifact, artifact, app_id, platform, opt(host), created_at, created_at});
  }

  TempDir dir_{"deployments"};
  std::unique_ptr<api::Backend> backend_;
  db::Connection conn_;
};

// A research project with a real environment (empty, locked by the real uv with the shipped
// runtime's interpreter) and a generated app whose entry imports one helper module and leaves
// another module alone; the helper reads the credential "DB_URL".
class AppProjectDeploymentsTest : public DeploymentsTest {
 protected:
  void configure(api::KestrinConfig& config) override;
  // The project p1, its session s1, the environment and the app; sets artifact_id_.
  void set_up_app_project();

  // A new version of the artifact at `path` (created when missing); its version id.
  std::string write(const std::string& path, const std::string& code);
  std::string artifact_of(const std::string& version);
  std::string deployments() const {
    return "/api/research-projects/artifacts/" + artifact_id_ + "/deployments";
  }

  std::string artifact_id_;
};

// "YYYY-MM-DD HH:MM:SS" of the current UTC time moved by `seconds`.
std::string utc_text_from_now(int64_t seconds);

}  // namespace kestrin::test
