// A migrated global database in a fresh temporary folder, in WAL mode on disk, with helpers to
// open further connections and to write the rows the query tests build on.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/query.hpp"
#include "db/sqlite.hpp"
#include "migrations/startup.hpp"
#include "support/assert_ok.hpp"
#include "support/db.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::test {

inline void must(const db::SqlResult<int64_t>& r) { ASSERT_OK(r); }

class GlobalDb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(db::run_global_migrations(file_));
    conn_ = open_db(file_);
  }
  void TearDown() override { conn_ = db::Connection(); }

  // A project and a session of it (or without project when `project_id` is empty).
  void add_project(const std::string& id) {
    must(conn_.execute(
        "INSERT INTO research_projects (id, name, created_at, updated_at) VALUES (?, ?, ?, ?)",
        {id, "Project " + id, std::string("2026-01-01 00:00:00"),
         std::string("2026-01-01 00:00:00")}));
  }
  void add_session(const std::string& id, const std::string& status = "running",
                   const std::string& project_id = "") {
    must(conn_.execute(
        "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at, project_id) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {id, "prompt of " + id, status, std::string("2026-01-01 00:00:00"),
         std::string("2026-01-01 00:00:00"),
         project_id.empty() ? db::Value(db::Null{}) : db::Value(project_id)}));
  }
  // The stored text of one column of one row, as SQLite holds it.
  std::string stored_text(const std::string& sql, const std::vector<db::Value>& binds) {
    auto st = conn_.prepare(sql);
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(st->bind_all(binds).has_value());
    auto more = st->step();
    EXPECT_TRUE(more.has_value() && *more);
    return st->is_null(0) ? std::string("<NULL>") : st->get_text(0);
  }

  TempDir dir_{"dbq"};
  const std::filesystem::path file_ = dir_ / "databases" / "vexora_studio.db";
  db::Connection conn_;
};

}  // namespace kestrin::test
