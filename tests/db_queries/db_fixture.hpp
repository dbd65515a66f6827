// A migrated global database in a fresh temporary folder, in WAL mode on disk, with helpers to
// open further connections and to write the rows the query tests build on.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "db/paths.hpp"
#include "db/query.hpp"
#include "db/sqlite.hpp"
#include "migrations/startup.hpp"

namespace kestrin::db::testing {

inline std::filesystem::path make_temp_dir(const char* tag) {
  std::string templ =
      (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
  char* made = mkdtemp(templ.data());
  EXPECT_NE(made, nullptr);
  return std::filesystem::path(templ);
}

// Opens a connection that waits for locks the way pooled connections do.
inline Connection open_db(const std::filesystem::path& file) {
  auto c = Connection::open(db_uri(file));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
  auto r = c->exec("PRAGMA busy_timeout = 5000;");
  EXPECT_TRUE(r.has_value());
  return std::move(*c);
}

inline void must(const SqlResult<int64_t>& r) { ASSERT_TRUE(r.has_value()) << r.error().message; }

class GlobalDb : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("kestrin-dbq");
    file_ = dir_ / "databases" / "vexora_studio.db";
    auto migrated = run_global_migrations(file_);
    ASSERT_TRUE(migrated.has_value()) << migrated.error().display();
    conn_ = open_db(file_);
  }
  void TearDown() override {
    conn_ = Connection();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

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
         project_id.empty() ? Value(Null{}) : Value(project_id)}));
  }
  // The stored text of one column of one row, as SQLite holds it.
  std::string stored_text(const std::string& sql, const std::vector<Value>& binds) {
    auto st = conn_.prepare(sql);
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(st->bind_all(binds).has_value());
    auto more = st->step();
    EXPECT_TRUE(more.has_value() && *more);
    return st->is_null(0) ? std::string("<NULL>") : st->get_text(0);
  }

  std::filesystem::path dir_;
  std::filesystem::path file_;
  Connection conn_;
};

}  // namespace kestrin::db::testing
