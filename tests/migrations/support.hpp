// Small helpers for migration tests: open a file, run SQL that must succeed, read rows as text.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/paths.hpp"
#include "db/sqlite.hpp"

namespace kestrin::testing {

inline db::Connection open_db(const std::filesystem::path& file) {
  auto conn = db::Connection::open(db::db_uri(file));
  EXPECT_TRUE(conn) << conn.error().message;
  return std::move(*conn);
}

inline void must(db::Connection& conn, const std::string& sql) {
  auto r = conn.exec(sql);
  ASSERT_TRUE(r) << r.error().message << "\n" << sql;
}

// Every row as "a|b|c", NULL written as NULL.
inline std::vector<std::string> rows(db::Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st) << (st ? "" : st.error().message) << "\n" << sql;
  if (!st) return out;
  while (true) {
    auto more = st->step();
    EXPECT_TRUE(more) << (more ? "" : more.error().message);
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

}  // namespace kestrin::testing
