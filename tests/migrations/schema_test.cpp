#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/app_data.hpp"
#include "migrations/global_migrations.hpp"
#include "migrations/project_migrations.hpp"
#include "migrations/runner.hpp"
#include "migrations/schema_dump.hpp"
#include "migrations/startup.hpp"
#include "migrations/support.hpp"
#include "support/assert_ok.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {

using test::must;
using test::one;
using test::open_db;
using test::rows;
using test::TempDir;

// The path starts at the source folder fixed at build time, so the test works from any working
// directory and an update writes into the source tree.
std::filesystem::path golden_path(const std::string& name) {
  return std::filesystem::path(KESTRIN_SOURCE_DIR) / "tests/migrations/golden" / name;
}

// Compares with the stored dump; KESTRIN_UPDATE_GOLDEN=1 rewrites it (review the diff by hand).
void expect_golden(const std::string& name, const std::string& actual) {
  auto path = golden_path(name);
  // Only the exact value "1" switches to rewriting, and then nothing is compared, so such a run
  // says nothing about the schema.
  if (const char* u = std::getenv("KESTRIN_UPDATE_GOLDEN"); u != nullptr && std::string(u) == "1") {
    std::ofstream(path) << actual;
    return;
  }
  std::ifstream in(path);
  // ASSERT_TRUE leaves this helper only. The calling test is marked as failed but carries on with
  // its other checks.
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << "schema differs from " << path;
}

TEST(GlobalSchema, FreshDatabaseMatchesGoldenAndSecondRunChangesNothing) {
  TempDir dir;
  auto file = dir / "vexora_studio.db";
  ASSERT_TRUE(db::run_global_migrations(file));
  auto conn = open_db(file);
  std::string first = test::schema_dump(conn);
  expect_golden("global_schema.txt", first);
  // One row per migration in the global list, so this number grows with the list.
  EXPECT_EQ(one(conn, "SELECT COUNT(*) FROM kestrin_schema_migrations"), "28");
  EXPECT_EQ(one(conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(one(conn, "PRAGMA page_size"), "16384");
  // The runner's own bookkeeping table is left out of the count, although the dump above does
  // include it.
  EXPECT_EQ(one(conn,
                "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                "'sqlite_%' AND name <> 'kestrin_schema_migrations'"),
            "25");

  // The rows are kept with their run_on times, so a migration that was recorded afresh could be
  // noticed even if the set of versions stayed the same.
  auto before = rows(conn, "SELECT version, run_on FROM kestrin_schema_migrations ORDER BY 1");
  ASSERT_TRUE(db::run_global_migrations(file));
  // The second run is tried in two ways: through the start-up function on the file, then directly
  // on the open connection. The direct call returns the versions it applied, so an empty list
  // means that nothing ran.
  auto again = migrations::run_embedded_migrations(conn, migrations::global_migrations());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(test::schema_dump(conn), first);
  EXPECT_EQ(rows(conn, "SELECT version, run_on FROM kestrin_schema_migrations ORDER BY 1"), before);
}

TEST(ProjectSchema, FreshDatabaseMatchesGoldenAndSecondRunChangesNothing) {
  TempDir dir;
  // This has to come before the migration call, which takes only the project id. The database then
  // lies under this folder, at databases/projects/p1/project.db.
  set_app_data_path(dir.path().string());
  ASSERT_TRUE(db::run_project_migrations("p1"));
  auto conn = open_db(dir / "databases/projects/p1/project.db");
  std::string first = test::schema_dump(conn);
  expect_golden("project_schema.txt", first);
  EXPECT_EQ(one(conn, "SELECT COUNT(*) FROM kestrin_schema_migrations"), "5");
  EXPECT_EQ(one(conn, "PRAGMA journal_mode"), "wal");
  // Project databases have pages of 4096 bytes, the global one 16384. Both are checked because
  // SQLite cannot change the page size of a database that is already in WAL mode.
  EXPECT_EQ(one(conn, "PRAGMA page_size"), "4096");
  ASSERT_TRUE(db::run_project_migrations("p1"));
  EXPECT_EQ(test::schema_dump(conn), first);
}

TEST(MigrationVersions, AreEighteenDigitsAndUnique) {
  // One set serves both lists, so a version that occurs in the global and in the project list
  // fails too.
  std::set<std::string> seen;
  for (auto list : {migrations::global_migrations(), migrations::project_migrations()}) {
    for (const auto& m : list) {
      std::string v = migrations::migration_version(m.identifier);
      EXPECT_EQ(v.size(), 18u) << m.identifier;
      EXPECT_EQ(v.find_first_not_of("0123456789"), std::string::npos) << m.identifier;
      EXPECT_TRUE(seen.insert(v).second) << m.identifier;
      EXPECT_TRUE(m.run_in_transaction);
    }
  }
  EXPECT_EQ(migrations::global_migrations().size(), 28u);
  EXPECT_EQ(migrations::project_migrations().size(), 5u);
  // The version is made of the digits before the underscore: 2026, 01, 22, 200536 and 0000 give 4
  // + 2 + 2 + 6 + 4 = 18 digits.
  EXPECT_EQ(migrations::migration_version("2026-01-22-200536-0000_create_project_table"),
            "202601222005360000");
}

// What the dump cannot show: CHECK constraints, partial-index behaviour, defaults on insert,
// cascades, and foreign keys being enforced.
TEST(GlobalSchema, ConstraintsHoldOnAMigratedDatabase) {
  TempDir dir;
  auto file = dir / "g.db";
  ASSERT_TRUE(db::run_global_migrations(file));
  auto conn = open_db(file);
  // Parents are inserted before the rows that refer to them, because foreign keys are enforced on
  // this connection. The cases below clash with these rows or delete them, so the ids must match.
  must(conn,
       "INSERT INTO research_sessions (id, prompt, created_at, updated_at) VALUES "
       "('s1', 'p', 't', 't');"
       "INSERT INTO research_steps VALUES ('st1', 's1', 1, 'human', '{}', 't');"
       "INSERT INTO research_projects (id, name, created_at, updated_at) VALUES ('rp', 'n', 't', "
       "'t');"
       "INSERT INTO project_artifacts (id, project_id, path, created_at) VALUES "
       "('a1', 'rp', 'x.py', 't');"
       "INSERT INTO project_artifact_versions (id, artifact_id, session_id, created_at) VALUES "
       "('v1', 'a1', 's1', 't');"
       "INSERT INTO artifact_deployment (id, artifact_id, app_id, platform) VALUES "
       "('d1', 'a1', 'app1', 'any');"
       "INSERT INTO team (id, external_id) VALUES ('t1', 'e1');"
       "INSERT INTO \"user\" (id, external_id, auth_method) VALUES ('u1', 'e1', 'm');"
       "INSERT INTO user_team (user_id, team_id, role) VALUES ('u1', 't1', 'r');"
       "INSERT INTO project (id) VALUES ('cp');"
       "INSERT INTO dataviews (id, \"key\", conversation_id, name, created_at, updated_at, spec, "
       "code, working_code) VALUES ('dv', 'k', 'c', 'n', 't', 't', '', '', '');"
       "INSERT INTO project_data_views VALUES ('pdv', 'cp', 'dv', 't');");

  struct Case {
    const char* what;
    const char* sql;
    // A part of SQLite's message, such as "UNIQUE" in "UNIQUE constraint failed: ...".
    const char* error;  // nullptr: must succeed
  };
  // The cases share one database and run in this order. Path x.py is refused while a1 is active,
  // a1 is then archived, and the same insert succeeds. The deletions come last because earlier
  // cases need their rows. Deployment d3 names artifact a9 so that it shares only app1 with d1,
  // and not the artifact as d2 does.
  const Case cases[] = {
      {"duplicate step number",
       "INSERT INTO research_steps VALUES ('st2', 's1', 1, 'human', '{}', 't')", "UNIQUE"},
      {"unknown step type", "INSERT INTO research_steps VALUES ('st3', 's1', 2, 'tool', '{}', 't')",
       "CHECK"},
      {"step of a missing session",
       "INSERT INTO research_steps VALUES ('st4', 'nope', 1, 'human', '{}', 't')", "FOREIGN KEY"},
      {"second active artifact on a path",
       "INSERT INTO project_artifacts (id, project_id, path, created_at) VALUES ('a2', 'rp', "
       "'x.py', 't')",
       "UNIQUE"},
      {"archive frees the path", "UPDATE project_artifacts SET archived_at = 't' WHERE id = 'a1'",
       nullptr},
      {"path reused after archive",
       "INSERT INTO project_artifacts (id, project_id, path, created_at) VALUES ('a2', 'rp', "
       "'x.py', 't')",
       nullptr},
      {"output status",
       "INSERT INTO project_artifact_outputs (id, artifact_version_id, status, created_at) "
       "VALUES ('o1', 'v1', 'done', 't')",
       "CHECK"},
      {"second deployment of an artifact",
       "INSERT INTO artifact_deployment (id, artifact_id, app_id, platform) VALUES ('d2', 'a1', "
       "'app2', 'p')",
       "UNIQUE"},
      {"second deployment of an app id",
       "INSERT INTO artifact_deployment (id, artifact_id, app_id, platform) VALUES ('d3', 'a9', "
       "'app1', 'p')",
       "UNIQUE"},
      {"duplicate team membership",
       "INSERT INTO user_team (user_id, team_id, role) VALUES ('u1', 't1', 'r')", "UNIQUE"},
      {"duplicate project data view",
       "INSERT INTO project_data_views VALUES ('pdv2', 'cp', 'dv', 't')", "UNIQUE"},
      {"data view of a missing project",
       "INSERT INTO project_data_views VALUES ('pdv3', 'zz', 'dv', 't')", "FOREIGN KEY"},
      {"project with data views cannot go", "DELETE FROM project WHERE id = 'cp'", "FOREIGN KEY"},
      {"settings default", "INSERT INTO settings (id) VALUES ('x')", nullptr},
      {"deleting a user removes memberships", "DELETE FROM \"user\" WHERE id = 'u1'", nullptr},
      {"deleting a session", "DELETE FROM research_sessions WHERE id = 's1'", nullptr},
  };
  for (const auto& c : cases) {
    auto r = conn.exec(c.sql);
    if (c.error == nullptr) {
      EXPECT_OK(r) << c.what;
    } else {
      // A statement that wrongly succeeds ends the test, since its row would disturb the cases
      // after it.
      ASSERT_FALSE(r) << c.what;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos)
          << c.what << ": " << r.error().message;
    }
  }
  // These checks read what the successful cases left: a default filled in on insert, and
  // memberships and steps removed along with their user and session.
  EXPECT_EQ(one(conn, "SELECT sample_session_seeded FROM settings WHERE id = 'x'"), "0");
  EXPECT_EQ(one(conn, "SELECT COUNT(*) FROM user_team"), "0");
  EXPECT_EQ(one(conn, "SELECT COUNT(*) FROM research_steps"), "0");
  // The version outlives its session: deleting s1 clears the reference instead of removing the
  // row.
  EXPECT_EQ(one(conn, "SELECT session_id FROM project_artifact_versions WHERE id = 'v1'"), "NULL");
}

}  // namespace
}  // namespace kestrin
