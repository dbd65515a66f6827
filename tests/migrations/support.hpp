// Small helpers for migration tests: run SQL that must succeed, read rows as text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/sqlite.hpp"
#include "support/assert_ok.hpp"
#include "support/db.hpp"

namespace kestrin::test {

inline void must(db::Connection& conn, const std::string& sql) { ASSERT_OK(conn.exec(sql)) << sql; }

// Every row as "a|b|c", NULL written as NULL.
inline std::vector<std::string> rows(db::Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto st = conn.prepare(sql);
  EXPECT_OK(st) << sql;
  if (!st) return out;
  while (true) {
    auto more = st->step();
    EXPECT_OK(more);
    if (!more || !*more) break;
    std::string line;
    for (int i = 0; i < st->column_count(); ++i) {
      if (i > 0) line += "|";
      line += st->is_null(i) ? "NULL" : st->get_text(i);
    }
    out.push_back(line);
  }
  return out;
}

inline std::string one(db::Connection& conn, const std::string& sql) {
  auto r = rows(conn, sql);
  return r.empty() ? "<no row>" : r.front();
}

inline std::vector<std::string> columns(db::Connection& conn, const std::string& table) {
  return rows(conn, "SELECT name FROM pragma_table_info('" + table + "')");
}

}  // namespace kestrin::test
