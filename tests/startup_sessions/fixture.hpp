// A backend started on a data folder that a test lays out first, with helpers that read the
// global database and the HTTP API afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "api/start.hpp"
#include "db/sqlite.hpp"
#include "migrations/startup.hpp"
#include "support/assert_ok.hpp"
#include "support/db.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::test {

class StartupSessionsTest : public ::testing::Test {
 protected:
  std::filesystem::path app() const { return dir_.path() / "app data"; }
  std::filesystem::path db_file() const { return app() / "databases" / "vexora_studio.db"; }
  std::filesystem::path keyring() const { return dir_.path() / "keyring.json"; }

  // Tests adjust config_ before calling start().
  void start() {
    config_.app_data_path = app();
    config_.http_port = 0;
    config_.keyring_path = keyring();
    config_.agent_python = false;
    // No example sessions unless a test asks for them: the tests count the rows they wrote.
    if (!config_.sample_documents) config_.sample_documents.emplace();
    auto started = api::start_kestrin(config_);
    ASSERT_OK(started);
    backend_ = std::move(*started);
  }
  void restart() {
    backend_.reset();
    start();
  }
  void TearDown() override { backend_.reset(); }
  uint16_t port() const { return backend_->http_port(); }

  // A global database in its final shape, before any start.
  void migrate_database() { ASSERT_OK(db::run_global_migrations(db_file())); }
  void exec(const std::string& sql, const std::vector<db::Value>& binds = {}) {
    auto conn = open_db(db_file());
    ASSERT_OK(conn.execute(sql, binds)) << sql;
  }
  // Every row of a query, each column as text (NULL as "<null>").
  std::vector<std::vector<std::string>> rows(const std::string& sql,
                                             const std::vector<db::Value>& binds = {}) {
    auto conn = open_db(db_file());
    auto st = conn.prepare(sql);
    EXPECT_TRUE(st) << sql;
    std::vector<std::vector<std::string>> out;
    if (!st) return out;
    EXPECT_TRUE(st->bind_all(binds));
    while (st->step().value_or(false)) {
      std::vector<std::string> row;
      for (int i = 0; i < st->column_count(); ++i) {
        row.push_back(st->is_null(i) ? "<null>" : st->get_text(i));
      }
      out.push_back(std::move(row));
    }
    return out;
  }
  std::string value(const std::string& sql, const std::vector<db::Value>& binds = {}) {
    auto r = rows(sql, binds);
    EXPECT_EQ(r.size(), 1u) << sql;
    return r.empty() || r[0].empty() ? std::string() : r[0][0];
  }
  int64_t count(const std::string& sql, const std::vector<db::Value>& binds = {}) {
    return std::stoll(value(sql, binds));
  }

  HttpReply get(const std::string& target) { return request(port(), "GET", target); }
  nlohmann::json get_json(const std::string& target) {
    auto reply = get(target);
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body.substr(0, 300);
    return reply.status == 200 ? nlohmann::json::parse(reply.body) : nlohmann::json();
  }

  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  nlohmann::json metadata_environments() const {
    return nlohmann::json::parse(read_file(app() / ".kestrin-metadata"))["environments"];
  }

  TempDir dir_{"startup-sessions"};
  api::KestrinConfig config_;
  std::unique_ptr<api::Backend> backend_;
};

}  // namespace kestrin::test
