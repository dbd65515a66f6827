// A text dump of a database's schema as SQLite reports it: every table and index of
// sqlite_master with its columns, indexes and foreign keys. Comparing dumps catches a wrong type,
// default, nullability, key, index or delete action without depending on how SQL was spelled.
#pragma once

#include <fmt/format.h>

#include <string>

#include "db/sqlite.hpp"

namespace kestrin::test {

inline std::string cell(const db::Statement& st, int i) {
  if (st.is_null(i)) return "NULL";
  return st.get_text(i);
}

// Each row becomes one line: the indent, then name=value pairs joined by " | ", as in "  fk id=0 |
// seq=0 | table=team". A query that does not prepare adds its error as a line starting with "!",
// so it shows up as a difference between dumps instead of vanishing.
inline std::string query_lines(db::Connection& conn, const std::string& sql,
                               const std::string& indent) {
  std::string out;
  auto st = conn.prepare(sql);
  if (!st) return "!" + st.error().message + "\n";
  while (st->step().value_or(false)) {
    out += indent;
    for (int i = 0; i < st->column_count(); ++i) {
      if (i > 0) out += " | ";
      out += st->column_name(i) + "=" + cell(*st, i);
    }
    out += "\n";
  }
  return out;
}

inline std::string schema_dump(db::Connection& conn) {
  std::string out;
  std::vector<std::pair<std::string, std::string>> objects;
  {
    // The names are gathered first and this statement ends with its block, before the queries per
    // table start. Sorting by name keeps the dump independent of the order in which tables were
    // created, and SQLite's own sqlite_ tables are left out.
    auto st = conn.prepare(
        "SELECT type, name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "ORDER BY name");
    while (st->step().value_or(false)) objects.emplace_back(st->get_text(0), st->get_text(1));
  }
  for (const auto& [type, name] : objects) {
    if (type == "table") {
      out += fmt::format("table {}\n", name);
      out += query_lines(conn,
                         fmt::format("SELECT cid, name, type, \"notnull\", dflt_value, pk "
                                     "FROM pragma_table_info('{}')",
                                     name),
                         "  column ");
      out += query_lines(
          conn,
          fmt::format(
              "SELECT il.name, il.\"unique\", il.origin, il.partial, "
              "(SELECT group_concat(x.name || CASE WHEN x.\"desc\" THEN ' DESC' ELSE '' END, ',') "
              "FROM pragma_index_xinfo(il.name) AS x WHERE x.key = 1) AS keys, "
              "(SELECT substr(m.sql, instr(upper(m.sql), ' WHERE ') + 1) FROM sqlite_master m "
              "WHERE m.name = il.name AND il.partial = 1) AS \"where\" "
              "FROM pragma_index_list('{}') AS il ORDER BY il.name",
              name),
          "  index ");
      // A foreign key over several columns gives several rows with the same id, and seq puts its
      // columns in order.
      out +=
          query_lines(conn,
                      fmt::format("SELECT id, seq, \"table\", \"from\", \"to\", on_update, "
                                  "on_delete FROM pragma_foreign_key_list('{}') ORDER BY id, seq",
                                  name),
                      "  fk ");
    }
  }
  return out;
}

}  // namespace kestrin::test
