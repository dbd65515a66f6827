/*
 * Checks that migrations carry existing rows over correctly, including rows with malformed JSON or
 * dangling references. A test brings a temporary database to an older state, either through
 * migrate_before or with hand-written tables, and inserts rows in that older layout. It then runs
 * migrate_rest and compares query results as text, with columns joined by a pipe and SQL nulls
 * shown as NULL. The rows have to go in before the migration under test runs, because a data
 * migration only converts what it finds.
 */
#include <gtest/gtest.h>

#include "migrations/global_migrations.hpp"
#include "migrations/runner.hpp"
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

// Brings a database to the state just before migration `number` (1-based).
void migrate_before(db::Connection& conn, size_t number) {
  // Migration 18, for example, takes the first 17 entries. Passing 1 gives an empty list, while 0
  // would wrap around because size_t is unsigned, so numbers start at 1.
  auto r = run_embedded_migrations(conn, global_migrations().first(number - 1));
  ASSERT_OK(r);
}

// Passes the whole list rather than the tail, so after migrate_before it relies on the runner
// continuing past the migrations already applied.
void migrate_rest(db::Connection& conn) {
  auto r = run_embedded_migrations(conn, global_migrations());
  ASSERT_OK(r);
}

// Rows written by the earlier backend or without foreign keys: crafted with enforcement off on a
// connection of their own, so the migrations meet them as they exist in the field.
void craft(const std::filesystem::path& file, const std::string& sql) {
  auto conn = open_db(file);
  must(conn, "PRAGMA foreign_keys = OFF;" + sql);
}

// The tables exist before any migration has run, so the full list has to accept them. The team row
// has one null and one set timestamp, which shows that only the gap is filled and the existing
// value survives.
TEST(DataMigrations, BackfillTeamUserTimestamps) {
  TempDir dir;
  auto file = dir / "g.db";
  // The earlier backend's tables allowed NULL timestamps; migration 4 keeps them as they are.
  craft(file,
        "CREATE TABLE team (id VARCHAR PRIMARY KEY, external_id VARCHAR, name VARCHAR, "
        "description VARCHAR, created_at TIMESTAMP, updated_at TIMESTAMP);"
        "CREATE TABLE \"user\" (id VARCHAR PRIMARY KEY, external_id VARCHAR, auth_method VARCHAR, "
        "selected_team_id VARCHAR, created_at TIMESTAMP, updated_at TIMESTAMP);"
        "INSERT INTO team VALUES ('t1', 'e', 'n', NULL, NULL, '2020-01-01 00:00:00');"
        "INSERT INTO \"user\" VALUES ('u1', 'e', 'm', NULL, NULL, NULL);");
  auto conn = open_db(file);
  migrate_rest(conn);
  // The backfilled value itself is not pinned, only that it is no longer null.
  EXPECT_EQ(one(conn, "SELECT created_at IS NOT NULL, updated_at FROM team"),
            "1|2020-01-01 00:00:00");
  EXPECT_EQ(one(conn, "SELECT created_at IS NOT NULL, updated_at IS NOT NULL FROM \"user\""),
            "1|1");
}

// The default row gives way when a real row exists, but a set seeded flag moves to the survivor:
// default 1 with u1 0 leaves u1 with 1.
TEST(DataMigrations, DeduplicateSettingsRows) {
  struct Case {
    const char* what;
    const char* rows;
    std::vector<std::string> expected;  // id|sample_session_seeded
  };
  const Case cases[] = {
      {"seeded default beside a real row", "('default', 1), ('u1', 0)", {"u1|1"}},
      {"unseeded default beside a real row", "('default', 0), ('u1', 0)", {"u1|0"}},
      {"default alone stays", "('default', 1)", {"default|1"}},
  };
  for (const auto& c : cases) {
    // A fresh database per case is needed because migration 18 must still be pending when the rows
    // are inserted.
    TempDir dir;
    auto conn = open_db(dir / "g.db");
    migrate_before(conn, 18);
    must(conn, std::string("INSERT INTO settings (id, sample_session_seeded) VALUES ") + c.rows);
    migrate_rest(conn);
    EXPECT_EQ(rows(conn, "SELECT id, sample_session_seeded FROM settings ORDER BY id"), c.expected)
        << c.what;
  }
}

// Of the five outputs, o1 and o5 hold accepted types. The others cover broken JSON, valid JSON
// with an unaccepted type, and a null snapshot; they must end up null without aborting the
// migration.
TEST(DataMigrations, ContentTypeFilledFromValidSnapshotsOnly) {
  TempDir dir;
  auto file = dir / "g.db";
  {
    auto conn = open_db(file);
    migrate_before(conn, 22);
    must(conn,
         "INSERT INTO research_projects (id, name, created_at, updated_at) VALUES "
         "('rp','n','t','t');"
         "INSERT INTO project_artifacts (id, project_id, path, created_at) VALUES "
         "('a1','rp','x','t');"
         "INSERT INTO project_artifact_versions (id, artifact_id, version, created_at) "
         "VALUES ('v1','a1',1,'t');"
         "INSERT INTO project_artifact_outputs (id, artifact_version_id, output_snapshot, status, "
         "created_at) VALUES "
         "('o1','v1','{\"content_type\":\"result_writeup\"}','success','t'),"
         "('o2','v1','{not json','success','t'),"
         "('o3','v1','{\"content_type\":\"result_other\"}','success','t'),"
         "('o4','v1',NULL,'error','t'),"
         "('o5','v1','{\"content_type\":\"result_execute_python\"}','success','t');");
    migrate_rest(conn);
  }
  // Reading through a new connection checks what was stored in the file, not state held by the
  // migrating connection.
  auto conn = open_db(file);
  EXPECT_EQ(rows(conn, "SELECT id, content_type FROM project_artifact_outputs ORDER BY id"),
            (std::vector<std::string>{"o1|result_writeup", "o2|NULL", "o3|NULL", "o4|NULL",
                                      "o5|result_execute_python"}));
}

// A deployment finds its artifact through the filename in its step's content: d1 leads to st1,
// then app.py, then a1. The steps of d2 and d3 yield no filename, so those deployments produce no
// row.
TEST(DataMigrations, SessionDeploymentsBecomeOneArtifactDeploymentEach) {
  TempDir dir;
  auto conn = open_db(dir / "g.db");
  migrate_before(conn, 24);
  // The inserts without column lists depend on the column count and order as they stand just
  // before migration 24.
  must(conn,
       "INSERT INTO research_sessions (id, prompt, created_at, updated_at) VALUES "
       "('s1','p','t','t');"
       "INSERT INTO research_steps VALUES "
       "('st1','s1',1,'result','{\"filename\":\"app.py\"}','t'),"
       "('st2','s1',2,'result','not json at all','t'),"
       "('st3','s1',3,'result','{\"other\":1}','t');"
       "INSERT INTO research_projects (id, name, created_at, updated_at) VALUES ('rp','n','t','t');"
       "INSERT INTO project_artifacts (id, project_id, path, created_at) VALUES "
       "('a1','rp','app.py','t');"
       // Two versions in the same session: still one deployment row.
       "INSERT INTO project_artifact_versions (id, artifact_id, version, session_id, created_at) "
       "VALUES ('v1','a1',1,'s1','t'), ('v2','a1',2,'s1','t');"
       "INSERT INTO session_deployment VALUES "
       "('d1','s1','st1','app-1','vexora_cloud','h','slug','c1','u1'),"
       "('d2','s1','st2','app-2','vexora_cloud',NULL,NULL,'c2','u2'),"
       "('d3','s1','st3','app-3','flarn_enterprise',NULL,NULL,'c3','u3');");
  migrate_rest(conn);
  // The new id is generated, so only its shape is checked: 32 characters, and a GLOB result of 0
  // means none falls outside lowercase hex.
  auto got = rows(conn,
                  "SELECT length(id), id GLOB '*[^0-9a-f]*', artifact_id, app_id, platform, host, "
                  "slug, created_at, updated_at, version_number FROM artifact_deployment");
  EXPECT_EQ(got, (std::vector<std::string>{"32|0|a1|app-1|vexora_cloud|h|slug|c1|u1|NULL"}));
}

// Covers three kinds of orphan: v2 names a missing session and keeps its row with a null session,
// v3 names a missing artifact and is dropped, and o4 names a missing version.
TEST(DataMigrations, VersionEventsBackfillSurvivesOrphans) {
  TempDir dir;
  auto file = dir / "g.db";
  {
    // The inner scope ends this connection before craft opens its own on the same file.
    auto conn = open_db(file);
    migrate_before(conn, 26);
  }
  craft(
      file,
      "INSERT INTO research_sessions (id, prompt, created_at, updated_at) VALUES "
      "('s1','p','t','t');"
      "INSERT INTO research_projects (id, name, created_at, updated_at) VALUES ('rp','n','t','t');"
      "INSERT INTO project_artifacts (id, project_id, path, created_at) VALUES "
      "('a1','rp','x.py','t');"
      "INSERT INTO project_artifact_versions (id, artifact_id, version, session_id, created_at, "
      "code, change_type) VALUES "
      "('v1','a1',1,'s1','t1','code 1','agent_generated'),"
      "('v2','a1',2,'gone-session','t2','code 2','user_edit'),"
      "('v3','gone-artifact',1,'s1','t3','code 3','agent_generated');"
      "INSERT INTO project_artifact_outputs (id, artifact_version_id, output_snapshot, "
      "thumbnails_json, status, summary, notes_json, created_at, content_type) VALUES "
      "('o1','v1','{}','[]','success','sum','[]','t','result_writeup'),"
      "('o3','v3','{}',NULL,'success',NULL,NULL,'t',NULL),"
      "('o4','gone-version','{}',NULL,'error',NULL,NULL,'t',NULL);");
  auto conn = open_db(file);
  migrate_rest(conn);

  // The version number no longer lives in this table; the events checked below hold it as
  // version_number.
  EXPECT_EQ(columns(conn, "project_artifact_versions"),
            (std::vector<std::string>{"id", "artifact_id", "session_id", "code", "created_at",
                                      "change_type"}));
  EXPECT_EQ(rows(conn,
                 "SELECT id, artifact_id, session_id, code, created_at, change_type FROM "
                 "project_artifact_versions ORDER BY id"),
            (std::vector<std::string>{"v1|a1|s1|code 1|t1|agent_generated",
                                      "v2|a1|NULL|code 2|t2|user_edit"}));
  EXPECT_EQ(rows(conn,
                 "SELECT length(id), artifact_id, version_number, version_id, session_id, "
                 "step_id, change_type, created_at FROM artifact_version_events "
                 "ORDER BY version_number"),
            (std::vector<std::string>{"32|a1|1|v1|s1|NULL|agent_generated|t1",
                                      "32|a1|2|v2|NULL|NULL|user_edit|t2"}));
  // o1 comes back whole; o3 went with its version; o4, whose version never existed, is kept.
  EXPECT_EQ(rows(conn, "SELECT * FROM project_artifact_outputs ORDER BY id"),
            (std::vector<std::string>{"o1|v1|{}|[]|success|sum|[]|t|result_writeup",
                                      "o4|gone-version|{}|NULL|error|NULL|NULL|t|NULL"}));
  // Temporary objects belong to one connection, so this must query the connection that ran the
  // migrations to show that none were left behind.
  EXPECT_EQ(one(conn, "SELECT COUNT(*) FROM sqlite_temp_master"), "0");
  // The rebuilt table keeps its delete actions.
  must(conn, "DELETE FROM project_artifacts WHERE id = 'a1'");
  // Both events belonged to a1, so deleting the artifact has to empty the table.
  EXPECT_EQ(one(conn, "SELECT COUNT(*) FROM artifact_version_events"), "0");
  // The delete reaches o1 through v1, two levels down. The one row left is o4, whose version was
  // never tied to a1.
  EXPECT_EQ(one(conn, "SELECT COUNT(*) FROM project_artifact_outputs"), "1");
}

}  // namespace
}  // namespace kestrin::migrations
