#include "db/recovery/schema.hpp"

#include <fmt/format.h>

#include <cctype>
#include <variant>

#include "common/utf8.hpp"
#include "db/timestamp.hpp"

namespace kestrin::db::recovery {

std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

SqlResult<std::vector<std::string>> texts(Connection& conn, std::string_view sql,
                                          const std::vector<Value>& params) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(params); !b) return std::unexpected(b.error());
  std::vector<std::string> out;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back(st->get_text(0));
  }
  return out;
}

DbResult<std::vector<TableShape>> new_tables(Connection& into) {
  auto fail = [](const SqlError& e) {
    return std::unexpected(DbError::connection(
        fmt::format("Failed to read the schema of the new database: {}", e.display())));
  };
  auto st = into.prepare(
      "SELECT name, sql FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "ORDER BY rowid");
  if (!st) return fail(st.error());
  std::vector<TableShape> out;
  while (true) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    TableShape t;
    t.name = st->get_text(0);
    if (t.name == kBookkeeping) continue;
    t.has_rowid = upper(st->get_text(1)).find("WITHOUT ROWID") == std::string::npos;
    out.push_back(std::move(t));
  }
  for (TableShape& t : out) {
    auto info = into.prepare("SELECT name, type, pk FROM pragma_table_info(?)");
    if (!info) return fail(info.error());
    if (auto b = info->bind_all({t.name}); !b) return fail(b.error());
    int pk_columns = 0;
    bool integer_pk = false;
    while (true) {
      auto row = info->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      t.columns.push_back(info->get_text(0));
      if (info->get_int64(2) > 0) {
        ++pk_columns;
        integer_pk = upper(info->get_text(1)) == "INTEGER";
      }
    }
    t.rowid_is_column = t.has_rowid && pk_columns == 1 && integer_pk;
    auto parents =
        texts(into, "SELECT DISTINCT \"table\" FROM pragma_foreign_key_list(?)", {t.name});
    if (!parents) return fail(parents.error());
    for (auto& p : *parents) {
      if (p != t.name) t.parents.push_back(std::move(p));
    }
  }
  return out;
}

std::vector<TableShape> in_key_order(std::vector<TableShape> tables) {
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < tables.size(); ++i) index[tables[i].name] = i;
  std::vector<TableShape> out;
  std::vector<int> state(tables.size(), 0);  // 0 new, 1 on the way, 2 placed
  auto visit = [&](auto&& self, size_t i) -> void {
    if (state[i] != 0) return;
    state[i] = 1;
    for (const auto& p : tables[i].parents) {
      if (auto it = index.find(p); it != index.end()) self(self, it->second);
    }
    state[i] = 2;
    out.push_back(tables[i]);
  };
  for (size_t i = 0; i < tables.size(); ++i) visit(visit, i);
  return out;
}

SqlResult<std::vector<ColumnInfo>> column_infos(Connection& conn, const std::string& table) {
  auto st =
      conn.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all({table}); !b) return std::unexpected(b.error());
  std::vector<ColumnInfo> out;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    ColumnInfo c;
    c.name = st->get_text(0);
    c.type = upper(st->get_text(1));
    c.not_null = st->get_int64(2) != 0;
    if (!st->is_null(3)) c.default_sql = st->get_text(3);
    c.pk = static_cast<int>(st->get_int64(4));
    out.push_back(std::move(c));
  }
  return out;
}

SqlResult<std::map<int64_t, ForeignKey>> foreign_keys(Connection& conn, const std::string& table) {
  auto st = conn.prepare(
      "SELECT id, \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list(?) "
      "ORDER BY id, seq");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all({table}); !b) return std::unexpected(b.error());
  std::map<int64_t, ForeignKey> out;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    ForeignKey& fk = out[st->get_int64(0)];
    fk.parent = st->get_text(1);
    fk.from.push_back(st->get_text(2));
    if (!st->is_null(3)) fk.to.push_back(st->get_text(3));
    fk.on_delete = upper(st->get_text(4));
  }
  return out;
}

ReadKind read_kind(std::string_view type) {
  auto has = [&](std::string_view part) { return type.find(part) != std::string_view::npos; };
  if (has("DATETIME") || has("TIMESTAMP")) return ReadKind::Time;
  if (has("INT") || has("BOOL")) return ReadKind::Integer;
  if (has("CHAR") || has("TEXT") || has("CLOB") || has("JSON") || has("UUID"))
    return ReadKind::Text;
  return ReadKind::Other;
}

bool reads_back(const Statement& st, int i, ReadKind kind) { return reads_back(st.get_value(i), kind); }

bool reads_back(const Value& v, ReadKind kind) {
  if (std::holds_alternative<Null>(v)) return true;  // a NOT NULL column holds none
  const auto* text = std::get_if<std::string>(&v);
  switch (kind) {
    case ReadKind::Integer:
      return std::holds_alternative<int64_t>(v);
    case ReadKind::Text:
      return text != nullptr && utf8::is_valid(*text);
    case ReadKind::Time:
      return std::holds_alternative<int64_t>(v) || std::holds_alternative<double>(v) ||
             (text != nullptr && parse_timestamp(*text).has_value());
    case ReadKind::Other:
      return true;
  }
  return true;
}
SqlResult<void> in_one_transaction(Connection& conn, const std::function<SqlResult<void>()>& work) {
  if (auto r = conn.exec("BEGIN;"); !r) return r;
  auto done = work();
  if (!done) {
    (void)conn.exec("ROLLBACK;");
    return done;
  }
  return conn.exec("COMMIT;");
}

}  // namespace kestrin::db::recovery
