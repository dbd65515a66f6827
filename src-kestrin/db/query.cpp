#include "db/query.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace kestrin::db {

std::string_view storage_class(const Value& v) {
  switch (v.index()) {
    case 0:
      return "NULL";
    case 1:
      return "INTEGER";
    case 2:
      return "REAL";
    case 3:
      return "TEXT";
    default:
      return "BLOB";
  }
}

std::vector<std::string_view> Query::bind_types() const {
  std::vector<std::string_view> out;
  out.reserve(binds.size());
  for (const auto& v : binds) out.push_back(storage_class(v));
  return out;
}

namespace {

std::string debug_value(const Value& v) {
  if (std::holds_alternative<Null>(v)) return "NULL";
  if (const auto* i = std::get_if<int64_t>(&v)) return fmt::format("{}", *i);
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  if (const auto* t = std::get_if<std::string>(&v)) {
    std::string out = "'";
    for (char c : *t) {
      if (c == '\'') out += '\'';
      out += c;
    }
    return out + "'";
  }
  return fmt::format("<blob of {} bytes>", std::get<std::vector<uint8_t>>(v).size());
}

}  // namespace

std::string Query::debug_string() const {
  std::string out = sql + " -- binds: [";
  for (size_t i = 0; i < binds.size(); ++i) {
    if (i) out += ", ";
    out += debug_value(binds[i]);
  }
  return out + "]";
}

Query values_query(InsertValues values) {
  std::string sql = values.sql();
  return Query{std::move(sql), values.take_binds()};
}

InsertValues& write_updated_at_column(InsertValues& values, const Timestamp& updated_at) {
  return values.add("updated_at", timestamp_value(updated_at));
}

void append(Query& into, Query part) {
  into.sql += part.sql;
  into.cacheable = into.cacheable && part.cacheable;
  for (auto& v : part.binds) into.binds.push_back(std::move(v));
}

std::string quote_ident(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

std::string qualified(std::string_view table, std::string_view column) {
  return quote_ident(table) + "." + quote_ident(column);
}

std::string qualified_eq(std::string_view table, std::string_view column) {
  return "(" + qualified(table, column) + " = ?)";
}

std::string qualified_list(std::string_view table, std::initializer_list<std::string_view> cols) {
  std::string out;
  for (std::string_view c : cols) {
    if (!out.empty()) out += ", ";
    out += qualified(table, c);
  }
  return out;
}

InsertValues& InsertValues::add(std::string_view column, Value v) {
  columns_.emplace_back(column);
  binds_.push_back(std::move(v));
  return *this;
}

InsertValues& InsertValues::add_opt(std::string_view column, const std::optional<std::string>& v) {
  if (v) add(column, *v);
  return *this;
}

InsertValues& InsertValues::add_opt(std::string_view column, const std::optional<Timestamp>& v) {
  if (v) add(column, timestamp_value(*v));
  return *this;
}

std::string InsertValues::sql() const {
  if (columns_.empty()) return "DEFAULT VALUES";
  std::string names, marks;
  for (const auto& c : columns_) {
    if (!names.empty()) {
      names += ", ";
      marks += ", ";
    }
    names += quote_ident(c);
    marks += "?";
  }
  return "(" + names + ") VALUES (" + marks + ")";
}

Query insert_query(InsertMode mode, std::string_view table, InsertValues values) {
  Query q;
  q.sql = mode == InsertMode::Plain ? "INSERT INTO " : "INSERT OR IGNORE INTO ";
  q.sql += quote_ident(table);
  q.sql += " ";
  q.sql += values.sql();
  q.binds = values.take_binds();
  return q;
}

SqlResult<Statement> prepare(Connection& conn, const Query& q) {
  auto st = conn.prepare(q.sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(q.binds); !b) return std::unexpected(b.error());
  return st;
}

SqlResult<int64_t> execute(Connection& conn, const Query& q) {
  return conn.execute(q.sql, q.binds);
}

SqlError not_found_error() {
  return SqlError{SQLITE_NOTFOUND,
                  "no rows returned by a query that expected to return at least one row"};
}

bool is_not_found(const SqlError& e) { return e.code == SQLITE_NOTFOUND; }

bool is_unique_violation(const SqlError& e) {
  return e.code == SQLITE_CONSTRAINT_UNIQUE || e.code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

SqlError column_decode_error(std::string_view name, std::string_view message) {
  return SqlError{SQLITE_MISMATCH,
                  fmt::format("error occurred while decoding column \"{}\": {}", name, message)};
}

SqlResult<int32_t> int32_col(const Statement& st, std::string_view name) {
  auto v = st.int64_col(name);
  if (!v) return std::unexpected(v.error());
  if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return std::unexpected(
        column_decode_error(name, fmt::format("value {} out of range for a 32-bit integer", *v)));
  }
  return static_cast<int32_t>(*v);
}

SqlResult<int64_t> first_int64(const Statement& st) {
  if (st.column_count() < 1 || st.is_null(0) || !std::holds_alternative<int64_t>(st.get_value(0))) {
    return std::unexpected(column_decode_error(
        st.column_count() > 0 ? st.column_name(0) : std::string(), "expected INTEGER"));
  }
  return st.get_int64(0);
}

std::string in_bound_list(std::string_view qualified_column) {
  return "(" + std::string(qualified_column) + " IN (SELECT value FROM json_each(?)))";
}

Value bound_text_list(const std::vector<std::string>& items) {
  return json::dump_sorted(nlohmann::json(items));
}

}  // namespace kestrin::db
