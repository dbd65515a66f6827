/*
 * Builds SQLite databases in layouts an earlier backend left behind, runs the migrations or a
 * single conversion on them, and compares the resulting rows, columns and log messages with fixed
 * texts. Rows are read back as one text with '|' between values, where NULL is spelled out and an
 * empty string leaves nothing between the bars. Global migrations take a file path, while project
 * migrations take an id that is looked up under the app data path, so those tests call
 * set_app_data_path first. A capture sink collects the log, which serves as evidence of which
 * steps ran, and is cleared between runs when only the later one counts.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "alembic_compat/alembic_compat.hpp"
#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "migrations/startup.hpp"
#include "migrations/support.hpp"
#include "support/assert_ok.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {

using test::columns;
using test::must;
using test::one;
using test::open_db;
using test::rows;
using test::TempDir;

// The presence of this table is what makes a file count as an Alembic database; it stays empty in
// these tests. Setups append their own tables to this text.
constexpr const char* kAlembic = "CREATE TABLE alembic_version (version_num VARCHAR(32));";

// Runs the whole global preparation twice; the second run must change nothing.
void prepare_twice(const std::filesystem::path& file, log::CaptureSink& sink) {
  auto first = db::run_global_migrations(file);
  ASSERT_OK(first);
  // Drops the first run's messages, so that the zero counts below speak of the second run alone.
  sink.clear();
  auto second = db::run_global_migrations(file);
  ASSERT_OK(second);
  EXPECT_EQ(sink.count("Added column"), 0u);
  EXPECT_EQ(sink.count("Transforming settings"), 0u);
  EXPECT_EQ(sink.count("Fixing eula_acceptance"), 0u);
}

TEST(GlobalCompat, SettingsLayoutsOfTheEarlierBackend) {
  struct Case {
    const char* what;
    const char* setup;
    // NULL and the empty string differ here: "k|||1|NULL|0" has empty fx and ai values, privacy 1
    // and a NULL context.
    std::vector<std::string> expected;  // id|fx|ai|privacy|context|seeded
  };
  // Key/value rows fold into one row under the first row's id, with '' for an absent URL; an empty
  // table yields one row named default. Opt-in is the reverse of privacy: 'true' gives 0, 'false'
  // gives 1. Only the exact text 'true' turns privacy on, so 'True' gives 0. In the hybrid layout
  // the first of two h1 rows wins (fx1, not fx2) and NULLs stay NULL. In the column layout a
  // stored privacy value beats the opt-in: c3 has opt-in 1 but keeps privacy 1, and c4, with
  // neither, stays NULL.
  const Case cases[] = {
      {"key/value with the inverted opt-in",
       "CREATE TABLE settings (id VARCHAR, key VARCHAR, value TEXT);"
       "INSERT INTO settings VALUES ('a1', 'fx_client_url', 'server-a'), "
       "('a2', 'data_sharing_manual_opt_in', 'true');",
       {"a1|server-a||0|NULL|0"}},
      {"empty key/value",
       "CREATE TABLE settings (id VARCHAR, key VARCHAR, value TEXT);",
       {"default|||NULL|NULL|0"}},
      {"key/value privacy compared exactly",
       "CREATE TABLE settings (id VARCHAR, key VARCHAR, value TEXT);"
       "INSERT INTO settings VALUES ('k', 'privacy_mode_enabled', 'True'), "
       "('k2', 'user_context', '{\"a\":1}'), ('k3', 'custom_ai_provider_url', 'http://ai');",
       {"k||http://ai|0|{\"a\":1}|0"}},
      {"key/value opt-in false means privacy",
       "CREATE TABLE settings (id VARCHAR, key VARCHAR, value TEXT);"
       "INSERT INTO settings VALUES ('k', 'data_sharing_manual_opt_in', 'false');",
       {"k|||1|NULL|0"}},
      {"hybrid without privacy or context",
       "CREATE TABLE settings (id VARCHAR, key VARCHAR, value TEXT, fx_client_url VARCHAR, "
       "custom_ai_provider_url VARCHAR);"
       "INSERT INTO settings VALUES ('h1', 'k', 'v', 'fx1', 'ai1'), ('h1', 'k2', 'v2', 'fx2', "
       "'ai2'), ('h2', NULL, NULL, NULL, NULL);",
       {"h1|fx1|ai1|NULL|NULL|0", "h2|NULL|NULL|NULL|NULL|0"}},
      {"hybrid with privacy and context",
       "CREATE TABLE settings (id VARCHAR, key VARCHAR, value TEXT, fx_client_url VARCHAR, "
       "custom_ai_provider_url VARCHAR, privacy_mode_enabled BOOLEAN, user_context JSON);"
       "INSERT INTO settings VALUES ('h1', 'k', 'v', 'fx1', 'ai1', 1, '{}');",
       {"h1|fx1|ai1|1|{}|0"}},
      {"column layout with the opt-in inversion",
       "CREATE TABLE settings (id VARCHAR PRIMARY KEY, fx_client_url VARCHAR, "
       "data_sharing_manual_opt_in BOOLEAN, privacy_mode_enabled BOOLEAN);"
       "INSERT INTO settings VALUES ('c1', 'x', 1, NULL), ('c2', NULL, 0, NULL), "
       "('c3', NULL, 1, 1), ('c4', NULL, NULL, NULL);",
       {"c1|x|NULL|0|NULL|0", "c2|NULL|NULL|1|NULL|0", "c3|NULL|NULL|1|NULL|0",
        "c4|NULL|NULL|NULL|NULL|0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto file = dir / "g.db";
    {
      // The inner block ends this connection before the migrations open the same file by its path.
      auto conn = open_db(file);
      // The first operand has to be a std::string: two C strings cannot be joined with +.
      must(conn, std::string(kAlembic) + c.setup);
    }
    log::CaptureSink sink;
    prepare_twice(file, sink);
    auto conn = open_db(file);
    // No setup has sample_session_seeded, so the trailing 0 in every expected row also shows that
    // the column was added with its default.
    EXPECT_EQ(rows(conn,
                   "SELECT id, fx_client_url, custom_ai_provider_url, privacy_mode_enabled, "
                   "user_context, sample_session_seeded FROM settings ORDER BY id"),
              c.expected);
    auto cols = columns(conn, "settings");
    // A table that had merely gained the new columns would still have "key"; its absence shows
    // that the table was really replaced.
    EXPECT_EQ(std::count(cols.begin(), cols.end(), "key"), 0);
    // The conversion builds its result under this name and renames it, so a leftover would mean
    // the swap did not finish.
    EXPECT_EQ(one(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'settings_new'"), "0");
  }
}

TEST(GlobalCompat, EarlierTablesGetTheirColumnsAndOldEulaIsReplaced) {
  TempDir dir;
  auto file = dir / "g.db";
  {
    auto conn = open_db(file);
    // The old eula_acceptance has neither user_id nor eula_version, which sets it apart from the
    // current layout kept in CurrentEulaTableIsKept.
    must(conn, std::string(kAlembic) +
                   "CREATE TABLE project (id VARCHAR PRIMARY KEY, name VARCHAR, "
                   "description VARCHAR, created_at TIMESTAMP, updated_at TIMESTAMP);"
                   "INSERT INTO project VALUES ('p1', 'n', 'd', 't', 't');"
                   "CREATE TABLE eula_acceptance (id VARCHAR PRIMARY KEY, accepted_at DATETIME);"
                   "INSERT INTO eula_acceptance VALUES ('e1', 't');"
                   "CREATE TABLE conversation_messages (id VARCHAR PRIMARY KEY, "
                   "conversation_id VARCHAR, role TEXT, content TEXT, created_at DATETIME);"
                   "CREATE TABLE dataviews (id VARCHAR PRIMARY KEY, \"key\" VARCHAR, "
                   "conversation_id VARCHAR, name VARCHAR, created_at DATETIME, "
                   "updated_at DATETIME, spec VARCHAR, code VARCHAR, working_code VARCHAR);");
  }
  log::CaptureSink sink;
  // This run stands apart from prepare_twice, which clears the sink after its own first run and
  // would take the messages checked next with it. The file is thus prepared three times in all.
  ASSERT_TRUE(db::run_global_migrations(file));
  EXPECT_TRUE(sink.contains("Detected Alembic database", "kestrin::alembic_compat"));
  EXPECT_TRUE(sink.contains("  + Added column project.tags"));
  EXPECT_TRUE(sink.contains("✓ eula_acceptance dropped for recreation by"));
  prepare_twice(file, sink);

  auto conn = open_db(file);
  EXPECT_EQ(columns(conn, "project"),
            (std::vector<std::string>{"id", "name", "description", "created_at", "updated_at",
                                      "original_data_filename", "outline_components_created",
                                      "tags", "team_id", "created_by"}));
  // The project row was there before the columns were, so it shows the defaults that existing rows
  // receive: 0 and an empty JSON list.
  EXPECT_EQ(one(conn, "SELECT outline_components_created, tags FROM project"), "0|[]");
  EXPECT_EQ(columns(conn, "eula_acceptance"),
            (std::vector<std::string>{"id", "user_id", "eula_version", "accepted_at"}));
  // The acceptance 'e1' goes with the old table: it names no user and no version that could fill
  // the new columns.
  EXPECT_EQ(one(conn, "SELECT COUNT(*) FROM eula_acceptance"), "0");
  auto dv = columns(conn, "dataviews");
  // The added columns come last and in this order. The setup gives dataviews nine columns, so
  // stepping back three from the end stays inside the vector.
  EXPECT_EQ(std::vector<std::string>(dv.end() - 3, dv.end()),
            (std::vector<std::string>{"use_duckdb", "artifact_id", "data_connection_id"}));
  EXPECT_EQ(columns(conn, "conversation_messages").back(), "message_type");
  EXPECT_EQ(one(conn, "SELECT COUNT(*) FROM alembic_version"), "0");  // kept, never read
}

// A file of an earlier version keeps the pages it was written in, and its rows: a new main
// database gets larger pages, which SQLite would also give an earlier file in a rollback journal
// at its next VACUUM; in the write-ahead log it is given, no VACUUM changes them.
TEST(GlobalCompat, EarlierFileKeepsItsPagesAndRows) {
  TempDir dir;
  // run_project_migrations is given only "old"; the file it opens is
  // databases/projects/old/project.db under this path, which the project variable has to match.
  set_app_data_path(dir.path().string());
  const auto global = dir / "g.db";
  const auto project = dir / "databases/projects/old/project.db";
  std::filesystem::create_directories(project.parent_path());
  for (const auto& file : {global, project}) {
    auto conn = open_db(file);
    // Rollback-journal mode is set explicitly, because it is the mode in which a later VACUUM
    // could still change the page size.
    must(conn,
         "PRAGMA journal_mode = DELETE; CREATE TABLE kept (v TEXT);"
         "INSERT INTO kept VALUES ('a'), ('b');");
    // Checks the premise first: if the file did not start with 4096-byte pages, the comparison
    // after the migrations would prove nothing.
    ASSERT_EQ(one(conn, "PRAGMA page_size"), "4096");
  }
  ASSERT_OK(db::run_global_migrations(global));
  ASSERT_OK(db::run_project_migrations("old"));
  for (const auto& file : {global, project}) {
    auto conn = open_db(file);
    must(conn, "VACUUM;");
    EXPECT_EQ(one(conn, "PRAGMA page_size"), "4096") << file;
    EXPECT_EQ(one(conn, "PRAGMA journal_mode"), "wal") << file;
    EXPECT_EQ(rows(conn, "SELECT v FROM kept ORDER BY v"), (std::vector<std::string>{"a", "b"}));
    // Matching rows alone would not show a damaged page or index elsewhere in the file; SQLite's
    // own check walks the whole of it.
    EXPECT_EQ(one(conn, "PRAGMA integrity_check"), "ok") << file;
  }
}

TEST(GlobalCompat, CurrentEulaTableIsKept) {
  TempDir dir;
  auto file = dir / "g.db";
  {
    auto conn = open_db(file);
    must(conn, std::string(kAlembic) +
                   "CREATE TABLE eula_acceptance (id UUID PRIMARY KEY, user_id VARCHAR NOT NULL, "
                   "eula_version VARCHAR NOT NULL, accepted_at DATETIME NOT NULL);"
                   "INSERT INTO eula_acceptance VALUES ('e1', 'u', 'v1', 't');");
  }
  log::CaptureSink sink;
  // The helper checks the log of its second run only, so it is the surviving row below that shows
  // the first run did not replace the table either.
  prepare_twice(file, sink);
  auto conn = open_db(file);
  EXPECT_EQ(one(conn, "SELECT id, user_id FROM eula_acceptance"), "e1|u");
}

TEST(GlobalCompat, WithoutAlembicOnlyTheDataViewColumnIsEnsured) {
  TempDir dir;
  auto file = dir / "g.db";
  {
    auto conn = open_db(file);
    must(
        conn,
        "CREATE TABLE dataviews (id VARCHAR PRIMARY KEY, \"key\" VARCHAR, conversation_id VARCHAR, "
        "name VARCHAR, created_at DATETIME, updated_at DATETIME, spec VARCHAR, code VARCHAR, "
        "working_code VARCHAR);");
  }
  log::CaptureSink sink;
  ASSERT_TRUE(db::run_global_migrations(file));
  EXPECT_TRUE(sink.contains("  + Added column dataviews.use_duckdb", "kestrin::alembic_compat"));
  // The exact count matters: the check above would still pass if further columns had been added to
  // the table.
  EXPECT_EQ(sink.count("Added column"), 1u);
  EXPECT_FALSE(sink.contains("Detected Alembic"));
}

TEST(GlobalCompat, AddColumnTreatsDuplicateAsPresent) {
  TempDir dir;
  auto conn = open_db(dir / "a.db");
  // The row is needed for the NOT NULL case further down, since SQLite accepts such a column on an
  // empty table.
  must(conn, "CREATE TABLE t (a); INSERT INTO t VALUES (1);");
  log::CaptureSink sink;
  // true means the column was added and false that it was there already; both are successes,
  // unlike the failed result in bad.
  EXPECT_EQ(alembic_compat::add_column_if_missing(conn, "t", "b", "b TEXT"), true);
  EXPECT_EQ(alembic_compat::add_column_if_missing(conn, "t", "b", "b TEXT"), false);
  // A definition naming another, existing column in other case fails with SQLite's
  // "duplicate column name": present after all.
  EXPECT_EQ(alembic_compat::add_column_if_missing(conn, "t", "c", "A TEXT"), false);
  // With no default there is no value the existing row could take for d, so SQLite refuses the
  // statement. Unlike a duplicate name, this must come back as an error and not as "present".
  auto bad = alembic_compat::add_column_if_missing(conn, "t", "d", "d TEXT NOT NULL");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, db::DbError::Kind::MigrationError);
  EXPECT_TRUE(bad.error().message.starts_with("Failed to add column t.d: ")) << bad.error().message;
  // Of the four calls only the first added anything, so neither the duplicates nor the failure may
  // log an addition.
  EXPECT_EQ(sink.count("Added column"), 1u);
  // A table that does not exist simply has no such column: the answer is false, not an error.
  EXPECT_EQ(alembic_compat::table_has_column(conn, "missing", "a"), false);
  EXPECT_EQ(alembic_compat::table_exists(conn, "t"), true);
  // Pasted between quotes in the query, this text would add a condition that is true for every
  // row. The answer false shows that it is compared as a plain value.
  EXPECT_EQ(alembic_compat::table_exists(conn, "t' OR '1'='1"), false);
}

// A conversion is all or nothing: one that fails at its last step (a view the schema check of the
// rename trips over) leaves the user's settings as they were, and a `settings_new` that an earlier,
// interrupted attempt left behind is rebuilt rather than reused with its stale rows.
TEST(GlobalCompat, SettingsConversionsAreAtomicAndRebuildALeftover) {
  using Convert = db::DbResult<void> (*)(db::Connection&);
  struct Case {
    const char* what;
    const char* setup;
    // The conversion is called directly on an open connection, without the surrounding migration,
    // so its error and the state it leaves can be looked at on their own.
    Convert convert;
    std::vector<std::string> before;  // the rows of settings as the earlier backend left them
    std::vector<std::string> after;   // id|fx|ai|privacy|context
  };
  const Case cases[] = {
      {"key/value",
       "CREATE TABLE settings (id VARCHAR, key VARCHAR, value TEXT);"
       "INSERT INTO settings VALUES ('k', 'fx_client_url', 'server-a'), "
       "('k2', 'privacy_mode_enabled', 'true');",
       &alembic_compat::convert_key_value_settings,
       {"k|fx_client_url|server-a", "k2|privacy_mode_enabled|true"},
       {"k|server-a||1|NULL"}},
      {"hybrid",
       "CREATE TABLE settings (id VARCHAR, key VARCHAR, value TEXT, fx_client_url VARCHAR, "
       "custom_ai_provider_url VARCHAR);"
       "INSERT INTO settings VALUES ('h1', 'k', 'v', 'fx1', 'ai1');",
       &alembic_compat::rebuild_hybrid_settings,
       {"h1|k|v|fx1|ai1"},
       {"h1|fx1|ai1|NULL|NULL"}},
  };
  // The rows are chosen to expose reuse: 'h1' and 'k' collide with the ids the two conversions
  // write, and 'stale' matches neither, so it would survive as an extra row.
  constexpr const char* kLeftover =
      "CREATE TABLE settings_new (id VARCHAR NOT NULL PRIMARY KEY, fx_client_url VARCHAR, "
      "custom_ai_provider_url VARCHAR, privacy_mode_enabled BOOLEAN, user_context JSON);"
      "INSERT INTO settings_new VALUES ('stale', 'old-fx', 'old-ai', 0, NULL), "
      "('h1', 'old-fx', 'old-ai', 0, NULL), ('k', 'old-fx', 'old-ai', 0, NULL);";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto conn = open_db(dir / "g.db");
    // SQLite lets a view name a table that does not exist, but renaming a table makes it check the
    // whole schema again, and there the view fails. That puts the failure at the last step, after
    // the rows are copied.
    must(conn, std::string(kAlembic) + c.setup + kLeftover +
                   "CREATE VIEW broken AS SELECT * FROM table_that_is_gone;");
    auto failed = c.convert(conn);
    ASSERT_FALSE(failed);
    // The prefix pins down where it failed. An error at an earlier step would leave less to undo
    // and make the next check weaker.
    EXPECT_TRUE(failed.error().message.starts_with("Failed to rename settings_new"))
        << failed.error().message;
    EXPECT_EQ(rows(conn, "SELECT * FROM settings ORDER BY id"), c.before);
    // The retry uses the same connection, and SQLite accepts no BEGIN inside an open transaction,
    // so the failed attempt has to close its own.
    EXPECT_FALSE(db::in_transaction(conn));

    // Only the obstacle is taken away, so the retry has to succeed from the state the failure left
    // behind.
    must(conn, "DROP VIEW broken;");
    ASSERT_OK(c.convert(conn));
    EXPECT_EQ(rows(conn,
                   "SELECT id, fx_client_url, custom_ai_provider_url, privacy_mode_enabled, "
                   "user_context FROM settings ORDER BY id"),
              c.after);
    EXPECT_EQ(one(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'settings_new'"), "0");
  }
}

TEST(GlobalCompat, NamesFormattedIntoSqlMustBePlain) {
  for (std::string_view ok : {"settings", "_x1", "user_team"}) {
    EXPECT_TRUE(alembic_compat::is_plain_identifier(ok)) << ok;
  }
  // Covers the empty name, a leading digit, a space, both kinds of quote, a semicolon and a letter
  // outside ASCII.
  for (std::string_view bad : {"", "1a", "a b", "a'", "a\"", "a;DROP", "ä"}) {
    EXPECT_FALSE(alembic_compat::is_plain_identifier(bad)) << bad;
  }
  TempDir dir;
  auto conn = open_db(dir / "a.db");
  // The call is expected to end the process, which gtest runs as a child so that the test itself
  // goes on. "fixed" is a pattern that must be found in what the child writes to stderr.
  EXPECT_DEATH((void)alembic_compat::table_has_column(conn, "x') --", "a"), "fixed");
}

// --- project databases ---------------------------------------------------------------------

constexpr const char* kOldProject =
    "CREATE TABLE alembic_version (version_num VARCHAR(32));"
    "CREATE TABLE component (id VARCHAR PRIMARY KEY, \"key\" VARCHAR, type VARCHAR, "
    "code_path VARCHAR, working_code VARCHAR, working_prompt VARCHAR, generation_status VARCHAR, "
    "name VARCHAR, code VARCHAR, prompt VARCHAR, spec VARCHAR, created_at DATETIME, "
    "updated_at DATETIME);"
    "INSERT INTO component VALUES "
    "('c1', 'sales_by_region', 'LAYOUT', NULL, NULL, NULL, NULL, NULL, 'code1', "
    "'say \"hi\"', NULL, 't1', 'u1'),"
    "('c2', 'kpi', 'chart', 'p.py', 'w', 'wp', 'done', 'KPI', NULL, NULL, 's', 't2', 'u2'),"
    "('c3', 'empty_layout', 'layout', NULL, NULL, NULL, NULL, NULL, NULL, '', NULL, 't3', 'u3'),"
    "('c5', NULL, 'chart', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 't5', 'u5'),"
    "('c4', 'done_layout', 'layout', NULL, NULL, NULL, NULL, 'L', NULL, "
    "'{\"editMode\":\"rich\",\"x\":1}', NULL, 't4', 'u4');"
    "CREATE TABLE deployment (id VARCHAR PRIMARY KEY, app_id VARCHAR, platform VARCHAR, "
    "host VARCHAR, slug VARCHAR, created_at DATETIME, updated_at DATETIME, status VARCHAR);"
    "INSERT INTO deployment VALUES ('d1', 'app', 'p', 'h', 's', 't', 'u', 'live'), "
    "('d2', 'app', 'p', NULL, NULL, 't', 'u', 'old'), ('d3', 'other', 'p', NULL, NULL, 't', 'u', "
    "NULL);";

TEST(ProjectCompat, EarlierProjectDatabaseIsConvertedOnceAndKeepsItsData) {
  TempDir dir;
  set_app_data_path(dir.path().string());
  auto file = dir / "databases/projects/old/project.db";
  std::filesystem::create_directories(file.parent_path());
  {
    auto conn = open_db(file);
    must(conn, kOldProject);
  }
  log::CaptureSink sink;
  ASSERT_TRUE(db::run_project_migrations("old"));
  // Two of the three layouts need it: c1 holds plain text and c3 an empty string, while c4 already
  // is JSON with an editMode. The type is compared without regard to case, as c1 has 'LAYOUT'; the
  // charts c2 and c5 do not count.
  EXPECT_TRUE(sink.contains("Project old: Migrating 2 layout prompt(s) to JSON format"));
  EXPECT_TRUE(sink.contains("✓ Project old compatibility transformations complete"));

  auto conn = open_db(file);
  // A NULL path, code or prompt becomes an empty string and a NULL status becomes idle, while c2
  // keeps 'done'.
  EXPECT_EQ(rows(conn,
                 "SELECT id, preview_version_id, \"key\", type, code_path, working_code, "
                 "working_prompt, generation_status FROM component_metadata ORDER BY id"),
            (std::vector<std::string>{
                "c1|NULL|sales_by_region|LAYOUT||||idle", "c2|NULL|kpi|chart|p.py|w|wp|done",
                "c3|NULL|empty_layout|layout||||idle", "c4|NULL|done_layout|layout||||idle"}));
  // An absent name is made from the key with spaces for underscores, so sales_by_region gives
  // "sales by region"; c5 has no key either and gets the fixed title. The project id is the
  // folder's name. Quotes inside c1's prompt are escaped on the way into JSON.
  EXPECT_EQ(rows(conn,
                 "SELECT component_id, order_number, project_id, code, prompt, spec, name, "
                 "edit_type, label, created_at, updated_at, code_updated_at FROM "
                 "component_version ORDER BY component_id"),
            (std::vector<std::string>{
                "c1|0|old|code1|{\"editMode\":\"plaintext\",\"plaintext\":\"say \\\"hi\\\"\"}||"
                "sales by region|generated||t1|u1|NULL",
                "c2|0|old|||s|KPI|generated||t2|u2|NULL",
                "c3|0|old||{\"editMode\":\"plaintext\",\"plaintext\":\"\"}||empty "
                "layout|generated||t3|u3|NULL",
                "c4|0|old||{\"editMode\":\"rich\",\"x\":1}||L|generated||t4|u4|NULL",
                "c5|0|old||||Untitled Component|generated||t5|u5|NULL"}));
  // Without a key c5 gets no metadata row (the key is required there) but keeps its version.
  EXPECT_EQ(one(conn,
                "SELECT COUNT(*) FROM component_version WHERE id GLOB "
                "'[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]-*-4*' "
                "AND id <> edit_id AND length(id) = 36"),
            "5");
  EXPECT_EQ(columns(conn, "deployment"),
            (std::vector<std::string>{"id", "app_id", "platform", "host", "slug", "created_at",
                                      "updated_at"}));
  // The rebuilt table allows one deployment per app. d1 and d2 share 'app' and the live d1 stays;
  // d3 is alone in its app and stays although its status is NULL.
  EXPECT_EQ(rows(conn, "SELECT id, app_id FROM deployment ORDER BY id"),
            (std::vector<std::string>{"d1|app", "d3|other"}));
  EXPECT_EQ(one(conn, "SELECT COUNT(*) FROM component"), "5");  // the old table keeps its rows
  EXPECT_EQ(one(conn, "SELECT COUNT(*) FROM kestrin_schema_migrations"), "5");

  // Whole rows are compared, generated ids included: versions deleted and inserted again would
  // give the same count but other ids.
  auto before = rows(conn, "SELECT * FROM component_version ORDER BY id");
  sink.clear();
  ASSERT_TRUE(db::run_project_migrations("old"));
  EXPECT_EQ(rows(conn, "SELECT * FROM component_version ORDER BY id"), before);
  EXPECT_FALSE(sink.contains("Migrating component"));
  EXPECT_FALSE(sink.contains("layout prompt"));
  EXPECT_FALSE(sink.contains("Rebuilding deployment"));
}

// The deployment rebuild is all or nothing too: cut after the old table is dropped (the rename
// trips over a view), the project keeps its deployments as they were; a deployment_new that an
// earlier, interrupted attempt left is rebuilt rather than reused with its stale rows.
TEST(ProjectCompat, DeploymentRebuildIsAtomicAndRebuildsALeftover) {
  TempDir dir;
  auto conn = open_db(dir / "project.db");
  // The leftover row 'stale' holds the same app_id as d1, so under the UNIQUE constraint a reused
  // table could not take both.
  must(conn,
       "CREATE TABLE alembic_version (version_num VARCHAR(32));"
       "CREATE TABLE deployment (id VARCHAR PRIMARY KEY, app_id VARCHAR, platform VARCHAR, "
       "host VARCHAR, slug VARCHAR, created_at DATETIME, updated_at DATETIME, status VARCHAR);"
       "INSERT INTO deployment VALUES ('d1', 'app', 'p', 'h', 's', 't', 'u', 'live'), "
       "('d3', 'other', 'p', NULL, NULL, 't', 'u', NULL);"
       "CREATE TABLE deployment_new (id VARCHAR NOT NULL PRIMARY KEY, app_id VARCHAR NOT NULL, "
       "platform VARCHAR NOT NULL, host VARCHAR, slug VARCHAR, created_at DATETIME NOT NULL, "
       "updated_at DATETIME NOT NULL, CONSTRAINT uq_deployment_app UNIQUE (app_id));"
       "INSERT INTO deployment_new VALUES ('stale', 'app', 'old', NULL, NULL, 't0', 'u0');"
       "CREATE VIEW broken AS SELECT * FROM table_that_is_gone;");
  // Columns and rows are read before the first attempt, status included, so a rollback is measured
  // against the real starting state.
  const auto layout = columns(conn, "deployment");
  const auto before = rows(conn, "SELECT * FROM deployment ORDER BY id");

  // Runs the compatibility pass alone on this connection; "p" is handed in as the project id, so
  // no app data path is needed.
  auto failed = alembic_compat::run_project_compat_pass(conn, "p");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Failed to rename deployment_new"))
      << failed.error().message;
  EXPECT_EQ(columns(conn, "deployment"), layout);
  EXPECT_EQ(rows(conn, "SELECT * FROM deployment ORDER BY id"), before);
  EXPECT_FALSE(db::in_transaction(conn));

  must(conn, "DROP VIEW broken;");
  ASSERT_OK(alembic_compat::run_project_compat_pass(conn, "p"));
  EXPECT_EQ(rows(conn, "SELECT id, app_id, platform FROM deployment ORDER BY id"),
            (std::vector<std::string>{"d1|app|p", "d3|other|p"}));
  EXPECT_EQ(columns(conn, "deployment"),
            (std::vector<std::string>{"id", "app_id", "platform", "host", "slug", "created_at",
                                      "updated_at"}));
  EXPECT_EQ(one(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'deployment_new'"), "0");
  // The setup has no such index, and dropping a table drops its indexes with it, so the pass has
  // to create this one for the rebuilt table.
  EXPECT_EQ(one(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_deployment_app_id'"),
            "1");
}

TEST(ProjectCompat, WalkMigratesEveryFolderAndSkipsWhatIsNotAProject) {
  TempDir dir;
  set_app_data_path(dir.path().string());
  auto projects = dir / "databases/projects";
  log::CaptureSink sink;
  db::ProjectMigrationReport report;
  // A missing projects folder is a success with nothing to do, told by a flag in the report and a
  // single log record.
  ASSERT_TRUE(db::migrate_all_project_databases(&report));
  EXPECT_TRUE(report.projects_dir_missing);
  EXPECT_TRUE(sink.contains("Projects directory does not exist yet, skipping project migrations"));
  EXPECT_EQ(sink.records().size(), 1u);

  // This folder gets no database file; the walk is expected to create one in it.
  std::filesystem::create_directories(projects / "fresh");
  std::filesystem::create_directories(projects / "broken");
  std::filesystem::create_directories(projects / "old");
  std::ofstream(projects / "notes.txt") << "not a project";
  // These bytes lack the header every SQLite file begins with, so the file cannot be read as a
  // database.
  const std::string garbage(4096, 'x');
  // The temporary stream closes at the end of the statement, so the bytes are on file before the
  // walk opens it.
  std::ofstream(projects / "broken/project.db", std::ios::binary) << garbage;
  {
    auto conn = open_db(projects / "old/project.db");
    must(conn, kOldProject);
  }
  sink.clear();
  auto r = db::migrate_all_project_databases(&report);
  // One bad project makes the whole call fail, but only after the others are done: three folders
  // give two migrated and one error, whatever order the directory is listed in. The plain file
  // notes.txt is in neither count.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), db::DbError::migration("1 project migrations failed"));
  EXPECT_EQ(report.migrated, 2u);
  EXPECT_EQ(report.errors, 1u);
  EXPECT_TRUE(
      sink.contains("Failed to migrate project broken: Connection error: Failed to set "
                    "WAL mode: file is not a database"));
  // The text stops before the number of open file descriptors, which depends on the process.
  EXPECT_TRUE(sink.contains("✓ Migrated 2 project databases (1 errors, open FDs after: "));
  EXPECT_FALSE(sink.contains("notes.txt"));

  // Nothing of the unreadable database is lost or added to.
  std::ifstream in(projects / "broken/project.db", std::ios::binary);
  // The extra parentheses around the first argument keep this from being read as a function
  // declaration.
  std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, garbage);
  EXPECT_FALSE(std::filesystem::exists(projects / "broken/project.db-wal"));

  auto fresh = open_db(projects / "fresh/project.db");
  // Opening the file may itself create an empty one, so it is the seven tables that show the walk
  // prepared this project.
  EXPECT_EQ(one(fresh, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), "7");
  EXPECT_FALSE(std::filesystem::exists(projects / "notes.txt/project.db"));
}

TEST(ProjectCompat, EmptyProjectsFolderMigratesNothing) {
  TempDir dir;
  set_app_data_path(dir.path().string());
  std::filesystem::create_directories(dir / "databases/projects");
  log::CaptureSink sink;
  db::ProjectMigrationReport report;
  ASSERT_TRUE(db::migrate_all_project_databases(&report));
  // Both counts are unsigned, so a sum of zero means that each is zero.
  EXPECT_EQ(report.migrated + report.errors, 0u);
  // An existing but empty folder ends with the usual summary line, where a missing one logs that
  // it is skipped.
  EXPECT_TRUE(sink.contains("✓ Migrated 0 project databases (0 errors"));
}

}  // namespace
}  // namespace kestrin
