/*
 * Prepares a migrated database file and turns query results into rows of text that tests can
 * compare directly. The constructor migrates the file first and then opens the one connection that
 * rows() and exec() share.
 */
#include "db_fixture.hpp"

#include <gtest/gtest.h>

#include "migrations/startup.hpp"
#include "support/assert_ok.hpp"
#include "support/db.hpp"

namespace kestrin::account::test {

Rows read_rows(db::Connection& conn, const std::string& sql) {
  Rows out;
  auto st = conn.prepare(sql);
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; hence the
  // explicit return below.
  EXPECT_OK(st) << sql;
  if (!st) return out;
  while (true) {
    auto more = st->step();
    EXPECT_OK(more) << sql;
    // A failed step and the end of the result both leave the loop, so the rows read before an
    // error are still returned.
    if (!more || !*more) break;
    std::vector<std::string> row;
    for (int i = 0; i < st->column_count(); ++i) {
      // A column that holds the text NULL reads the same as a real NULL here.
      row.push_back(st->is_null(i) ? "NULL" : st->get_text(i));
    }
    out.push_back(std::move(row));
  }
  return out;
}

// The folder is declared before the path, so it exists when the path is formed from it.
MigratedDb::MigratedDb() : file_(dir_.path() / "databases" / "vexora_studio.db") {
  EXPECT_OK(db::run_global_migrations(file_));
  conn_ = kestrin::test::open_db(file_);
}

Rows MigratedDb::rows(const std::string& sql) { return read_rows(conn_, sql); }

void MigratedDb::exec(const std::string& sql) { ASSERT_OK(conn_.exec(sql)) << sql; }

}  // namespace kestrin::account::test
