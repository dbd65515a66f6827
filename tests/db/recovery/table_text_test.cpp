#include "db/recovery/table_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/recovery/schema.hpp"
#include "db/sqlite.hpp"

namespace kestrin::db::recovery {
namespace {

// The texts are the test's own, so SQLite may make them to say what they declare: the columns
// read from each text are those SQLite's table has, name, type, NOT NULL and key alike.
TEST(TableText, ReadsTheColumnsSqliteMakesOfTheText) {
  const std::vector<std::string> cases = {
      "CREATE TABLE research_steps (\n  id VARCHAR(36) NOT NULL, session_id VARCHAR(36) NOT "
      "NULL,\n  sequence_number INTEGER NOT NULL, step_type VARCHAR(50) NOT NULL, content_json "
      "TEXT, created_at DATETIME DEFAULT (CURRENT_TIMESTAMP), PRIMARY KEY (id),\n  FOREIGN "
      "KEY(session_id) REFERENCES research_sessions (id) ON DELETE CASCADE, CHECK (step_type IN "
      "('a', 'b'))\n)",
      "CREATE TABLE IF NOT EXISTS main.\"odd \"\"name\"\" \" ([k] INTEGER PRIMARY KEY "
      "AUTOINCREMENT, `v` text COLLATE NOCASE DEFAULT 'NOT NULL, (x' CHECK (v <> 'PRIMARY KEY'),"
      " n NUMERIC(10, 2) CONSTRAINT nn NOT NULL ON CONFLICT ABORT, -- a comment, with a comma\n"
      " free, /* PRIMARY KEY */ r REAL REFERENCES x(y) ON DELETE SET NULL NOT DEFERRABLE)",
      "create table t (a unsigned big int, b double precision not null, c, "
      "constraint pk primary key (B, a desc))",
      "CREATE TABLE s (a INTEGER PRIMARY KEY, b TEXT, c ANY) STRICT, WITHOUT ROWID",
      "CREATE TABLE w (id TEXT PRIMARY KEY, body BLOB NULL) WITHOUT ROWID;",
      "CREATE TABLE d (id INTEGER PRIMARY KEY DESC, value TEXT DEFAULT -1.5e3 UNIQUE)",
  };
  auto squeezed = [](std::string t) {
    std::erase(t, ' ');
    return upper(t);
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto declared = parse_create_table(text);
    ASSERT_TRUE(declared.has_value());
    auto conn = Connection::open(":memory:");
    ASSERT_TRUE(conn && conn->exec(text));
    auto names = texts(
        *conn, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    ASSERT_TRUE(names && names->size() == 1u);
    EXPECT_EQ(declared->name, (*names)[0]);
    auto columns = column_infos(*conn, (*names)[0]);
    ASSERT_TRUE(columns.has_value());
    ASSERT_EQ(declared->columns.size(), columns->size());
    for (size_t i = 0; i < columns->size(); ++i) {
      const ColumnInfo& c = (*columns)[i];
      EXPECT_EQ(declared->columns[i].name, c.name);
      EXPECT_EQ(squeezed(declared->columns[i].type), squeezed(c.type));
      EXPECT_EQ(declared->columns[i].not_null, c.not_null) << c.name;
      EXPECT_EQ(declared->columns[i].primary_key, c.pk > 0) << c.name;
    }
    EXPECT_EQ(declared->without_rowid, text.find("WITHOUT ROWID") != std::string::npos);
  }
}

// What is not one CREATE TABLE with its columns listed is refused, whatever it would do if run.
TEST(TableText, RefusesWhatIsNotATableOfColumns) {
  const std::string endless =
      "CREATE TABLE t AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT "
      "x, randomblob(1000) FROM c";
  const std::vector<std::string> cases = {
      endless,
      "CREATE TABLE t AS SELECT 1 AS a",
      "CREATE TABLE t (a INTEGER); DROP TABLE u",
      "CREATE VIEW v AS SELECT 1",
      "CREATE VIRTUAL TABLE f USING fts5(a)",
      "CREATE TABLE t (a TEXT DEFAULT 'never closed)",
      "CREATE TABLE t (a TEXT /* never closed)",
      "CREATE TABLE t (a TEXT",
      "CREATE TABLE t ()",
      "CREATE TABLE t (a TEXT) garbage",
      "CREATE TABLE t (" + std::string(1u << 20, '(') + ")",
      "",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_FALSE(parse_create_table(text).has_value());
  }
  auto generated = parse_create_table("CREATE TABLE g (a INTEGER, b INTEGER AS (a * 2) STORED)");
  ASSERT_TRUE(generated.has_value());
  EXPECT_TRUE(generated->has_generated);
}

}  // namespace
}  // namespace kestrin::db::recovery
