#include "migrations/runner.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "migrations/global_migrations.hpp"
#include "migrations/support.hpp"
#include "support/assert_ok.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::migrations {
namespace {

using test::columns;
using test::must;
using test::one;
using test::open_db;
using test::rows;
using test::TempDir;

const EmbeddedMigration kList[] = {
    // Out of order on purpose: the runner orders by version, not by position.
    {"2026-01-03-000000-0000_third", "CREATE TABLE c (x); INSERT INTO a VALUES ('semi;colon');",
     std::nullopt, true},
    {"2026-01-01-000000-0000_first", "-- a comment; with a semicolon\nCREATE TABLE a (x);",
     std::nullopt, true},
    {"2026-01-02-000000-0000_second", "CREATE TABLE b (x);", std::nullopt, true},
    {"2026-01-04-000000-0000_fourth", "ALTER TABLE a ADD COLUMN y TEXT;", std::nullopt, true},
    {"2026-01-05-000000-0000_fifth_fails",
     "CREATE TABLE e (x); INSERT INTO e VALUES (1); INSERT INTO nowhere VALUES (1);", std::nullopt,
     true},
};

std::vector<std::string> recorded(db::Connection& conn) {
  return rows(conn, "SELECT version FROM kestrin_schema_migrations ORDER BY version");
}

TEST(MigrationRunner, FailingMigrationRollsBackAndIsNamed) {
  TempDir dir;
  auto conn = open_db(dir / "a.db");
  auto r = run_embedded_migrations(conn, kList);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Failed to run 2026-01-05-000000-0000_fifth_fails with: no such table: nowhere");
  EXPECT_EQ(recorded(conn), (std::vector<std::string>{"202601010000000000", "202601020000000000",
                                                      "202601030000000000", "202601040000000000"}));
  EXPECT_EQ(one(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'e'"), "0");
  EXPECT_EQ(one(conn, "SELECT x FROM a"), "semi;colon");
  EXPECT_EQ(global_migration_error(r.error()).display(),
            "Migration error: Failed to run global migrations: Failed to run "
            "2026-01-05-000000-0000_fifth_fails with: no such table: nowhere");
  EXPECT_EQ(project_migration_error("p1", MigrationRunError{"boom"}).display(),
            "Migration error: Failed to run project migrations for p1: boom");

  // The next run retries only the failing one.
  auto again = run_embedded_migrations(conn, std::span(kList).first(4));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST(MigrationRunner, AppliesOnlyWhatIsMissingAndLeavesUnknownVersions) {
  TempDir dir;
  auto conn = open_db(dir / "a.db");
  auto list = std::span(kList).first(4);
  // Recorded: first and third (a gap), plus a version a newer release wrote.
  must(conn,
       "CREATE TABLE kestrin_schema_migrations (version VARCHAR(50) PRIMARY KEY NOT NULL, "
       "run_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP);"
       "INSERT INTO kestrin_schema_migrations (version) VALUES ('202601010000000000'), "
       "('202601030000000000'), ('209901010000000000');"
       "CREATE TABLE a (x);");
  auto r = run_embedded_migrations(conn, list);
  ASSERT_OK(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"202601020000000000", "202601040000000000"}));
  EXPECT_EQ(recorded(conn).size(), 5u);
  EXPECT_EQ(one(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'c'"), "0");
  EXPECT_EQ(columns(conn, "a"), (std::vector<std::string>{"x", "y"}));
}

// A project's database can be migrated from two connections at once (the start-up walk and an
// activation). A migration that the other one recorded after this run read the versions must not
// run again: here the first migration plays the other connection and records the second.
TEST(MigrationRunner, MigrationRecordedMeanwhileIsNotRunAgain) {
  const EmbeddedMigration list[] = {
      {"2026-01-01-000000-0000_first",
       "CREATE TABLE a (x); INSERT INTO kestrin_schema_migrations (version) VALUES "
       "('202601020000000000');",
       std::nullopt, true},
      {"2026-01-02-000000-0000_second", "INSERT INTO a VALUES (2);", std::nullopt, true},
      {"2026-01-03-000000-0000_third", "INSERT INTO a VALUES (3);", std::nullopt, true},
  };
  TempDir dir;
  auto conn = open_db(dir / "a.db");
  auto r = run_embedded_migrations(conn, list);
  ASSERT_OK(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"202601010000000000", "202601030000000000"}));
  EXPECT_EQ(rows(conn, "SELECT x FROM a"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(recorded(conn).size(), 3u);
}

// A database of the earlier backend can already hold a column a migration adds; adding it again
// would fail every start with "duplicate column name".
TEST(MigrationRunner, AddColumnOfExistingColumnIsSkipped) {
  TempDir dir;
  auto conn = open_db(dir / "a.db");
  // SQLite compares column names without regard to case, and so does its duplicate check.
  must(conn, "CREATE TABLE a (x, Y TEXT)");
  auto r = run_embedded_migrations(conn, std::span(kList).subspan(3, 1));
  ASSERT_OK(r);
  EXPECT_EQ(columns(conn, "a"), (std::vector<std::string>{"x", "Y"}));

  // The same through the real list: research_sessions of an earlier install already has columns
  // that migrations 11, 12 and 17 add.
  TempDir dir2;
  auto g = open_db(dir2 / "g.db");
  must(
      g,
      "CREATE TABLE research_sessions (id VARCHAR NOT NULL PRIMARY KEY, prompt TEXT NOT NULL, "
      "status VARCHAR NOT NULL DEFAULT 'running', created_at DATETIME NOT NULL, "
      "updated_at DATETIME NOT NULL, thumbnails_json TEXT, team_id VARCHAR, "
      "is_example BOOLEAN NOT NULL DEFAULT FALSE);"
      "CREATE TABLE conversation_artifacts (id VARCHAR PRIMARY KEY, conversation_id VARCHAR, "
      "message_id VARCHAR, code TEXT, name TEXT, spec TEXT, credentials TEXT, created_at DATETIME, "
      "superseded_by VARCHAR, execution_status VARCHAR NOT NULL DEFAULT 'pending');");
  auto all = run_embedded_migrations(g, global_migrations());
  ASSERT_OK(all);
  EXPECT_EQ(all->size(), 28u);
  EXPECT_EQ(
      columns(g, "research_sessions"),
      (std::vector<std::string>{"id", "prompt", "status", "created_at", "updated_at",
                                "thumbnails_json", "team_id", "is_example", "name", "project_id"}));
}

}  // namespace
}  // namespace kestrin::migrations
