// A migrated global database inside a fresh application data folder that the process-wide
// setting points at, with a project p1, a session s1 of it and a session s0 without project.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/app_data.hpp"
#include "db/paths.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "migrations/startup.hpp"
#include "support/assert_ok.hpp"
#include "support/db.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::test {

// The data path is a setting of the whole process, so two of these fixtures must not be live at
// the same time in one process.
class ArtifactsFixture : public ::testing::Test {
 protected:
  // The order matters: the path is set first, the migrations create the tables, and the connection
  // then inserts rows into them.
  void SetUp() override {
    set_app_data_path(app_.string());
    ASSERT_OK(db::run_global_migrations(db_file_));
    conn_ = open_db(db_file_);
    add_project("p1");
    add_session("s1", "p1");
    add_session("s0", "");
  }
  // The connection is closed while the folder still exists, and the path is emptied so that later
  // tests in the process do not inherit it.
  void TearDown() override {
    conn_ = db::Connection();
    set_app_data_path("");
  }

  void exec(const std::string& sql, const std::vector<db::Value>& binds = {}) {
    ASSERT_OK(conn_.execute(sql, binds)) << sql;
  }
  void add_project(const std::string& id) {
    exec(
        "INSERT INTO research_projects (id, name, created_at, updated_at) VALUES "
        "(?, 'P', '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
        {id});
  }
  void add_session(const std::string& id, const std::string& project_id) {
    // An empty project_id is stored as NULL, which is what a session without project means here;
    // an empty string would be a project id that matches nothing.
    exec(
        "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at, project_id) "
        "VALUES (?, 'q', 'done', '2026-01-01 00:00:00', '2026-01-01 00:00:00', ?)",
        {id, project_id.empty() ? db::Value(db::Null{}) : db::Value(project_id)});
  }
  // The step belongs to session s1, whichever test adds it.
  void add_step(const std::string& id, int seq) {
    exec(
        "INSERT INTO research_steps (id, session_id, sequence_number, step_type, content_json, "
        "created_at) VALUES (?, 's1', ?, 'result', '{}', '2026-01-01 00:00:00')",
        {id, int64_t{seq}});
  }
  // One value of the first row, "<NULL>" for NULL, "<none>" without a row.
  std::string text(const std::string& sql, const std::vector<db::Value>& binds = {}) {
    auto st = conn_.prepare(sql);
    EXPECT_OK(st);
    EXPECT_OK(st->bind_all(binds));
    auto more = st->step();
    if (!more || !*more) return "<none>";
    return st->is_null(0) ? "<NULL>" : st->get_text(0);
  }
  int64_t count(const std::string& table, const std::string& where = "1 = 1",
                const std::vector<db::Value>& binds = {}) {
    // Table and condition are pasted into the SQL, while binds fill the question marks of the
    // condition.
    return std::stoll(text("SELECT COUNT(*) FROM " + table + " WHERE " + where, binds));
  }
  // The pool opens the same file as conn_, so a test can check through conn_ what a method has
  // written through the pool.
  db::DbPool pool() {
    auto p = db::DbPool::build(db::db_uri(db_file_), db::PoolSettings::global());
    EXPECT_OK(p);
    return *p;
  }

  std::filesystem::path artifacts_dir(const std::string& project = "p1") const {
    return app_ / "projects" / project / "artifacts";
  }
  static std::string read_file(const std::filesystem::path& p) {
    // A missing file reads as an empty string, just like an empty one.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    // The unnamed stream is flushed and closed at the end of this statement, so the text can be
    // read back straight away.
    std::ofstream(p, std::ios::binary) << text;
  }

  // Members are set up in the order they are declared: app_ is made from dir_ and db_file_ from
  // app_, so this order must stay.
  TempDir dir_{"artifacts"};
  const std::filesystem::path app_ = dir_.path() / "app";
  const std::filesystem::path db_file_ = app_ / "databases" / "vexora_studio.db";
  db::Connection conn_;
};

}  // namespace kestrin::test
