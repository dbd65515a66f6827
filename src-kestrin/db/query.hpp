// Statements as text plus their bound values, and the few helpers every query module shares:
// identifier quoting, the column/VALUES writer of inserts with optional values, running a
// statement, and reading rows into lists. Values are always bound, never written into the text.
// A query module runs its statements through db::execute(conn, query) or prepare(conn, query);
// the raw forms of db/sqlite.hpp and db/raw_rows.hpp are for schema work only.
//
// Thread-safety: Query and InsertValues are plain values; the functions taking a connection are
// used by that connection's one thread at a time.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "db/timestamp.hpp"

namespace kestrin::db {

struct Query {
  std::string sql;
  std::vector<Value> binds;
  // Whether the prepared form may be kept in the connection's statement cache. Statements whose
  // text is built per call (variable IN lists, for instance) turn this off.
  bool cacheable = true;

  // The SQLite storage class of each bind, in order: "NULL", "INTEGER", "REAL", "TEXT", "BLOB".
  std::vector<std::string_view> bind_types() const;
  // The text followed by the binds, for logs and test failures:
  //   SELECT ... WHERE (`t`.`id` = ?) -- binds: ['abc', 42]
  // Texts are quoted with single quotes (a quote inside doubled), blobs show their length.
  std::string debug_string() const;
};

// The SQLite storage class name of one value.
std::string_view storage_class(const Value& v);

// Appends the text and the binds of `part`.
void append(Query& into, Query part);

// Reads one field of a row: assigns the value of `expr` (an SqlResult) to `dst`, or returns its
// error from the enclosing row reader.
#define KESTRIN_DB_READ(dst, expr)                                 \
  do {                                                             \
    auto kestrin_db_read_ = (expr);                                \
    if (!kestrin_db_read_) {                                       \
      return std::unexpected(std::move(kestrin_db_read_).error()); \
    }                                                              \
    (dst) = std::move(*kestrin_db_read_);                          \
  } while (0)

// `name` in backticks, a backtick inside doubled.
std::string quote_ident(std::string_view name);
// `table`.`column`
std::string qualified(std::string_view table, std::string_view column);
// "(`table`.`column` = ?)"
std::string qualified_eq(std::string_view table, std::string_view column);
// The select list `table`.`c1`, `table`.`c2`, ... of the given columns.
std::string qualified_list(std::string_view table, std::initializer_list<std::string_view> cols);

// Collects the columns of one insert in table order; an unset optional value leaves its column
// out of both lists so that the column default applies.
class InsertValues {
 public:
  InsertValues& add(std::string_view column, Value v);
  InsertValues& add_opt(std::string_view column, const std::optional<std::string>& v);
  InsertValues& add_opt(std::string_view column, const std::optional<Timestamp>& v);

  // "(`a`, `b`) VALUES (?, ?)", or "DEFAULT VALUES" when nothing was added.
  std::string sql() const;
  const std::vector<Value>& binds() const { return binds_; }
  std::vector<Value> take_binds() { return std::move(binds_); }

 private:
  std::vector<std::string> columns_;
  std::vector<Value> binds_;
};

// Adds the `updated_at` column of an insert of the global database with its stored text form.
InsertValues& write_updated_at_column(InsertValues& values, const Timestamp& updated_at);

// The values part alone ("(`a`, `b`) VALUES (?, ?)") as a statement fragment.
Query values_query(InsertValues values);

enum class InsertMode { Plain, OrIgnore };

// "INSERT INTO `table` " or "INSERT OR IGNORE INTO `table` " followed by the values part.
Query insert_query(InsertMode mode, std::string_view table, InsertValues values);

// A list of any length as one bound value: "(column IN (SELECT value FROM json_each(?)))" takes
// the list as a JSON array text (bound_text_list), so that the statement keeps one text whatever
// the list's length and never meets SQLite's limit on bound parameters. An empty list matches
// nothing.
std::string in_bound_list(std::string_view qualified_column);
Value bound_text_list(const std::vector<std::string>& items);

// Prepares the text and binds the values in order.
SqlResult<Statement> prepare(Connection& conn, const Query& q);
// Runs to completion; returns the number of rows the statement changed.
SqlResult<int64_t> execute(Connection& conn, const Query& q);

// The error a single-row read gives when the statement yields no row.
SqlError not_found_error();
bool is_not_found(const SqlError& e);
// A UNIQUE or PRIMARY KEY constraint refused the write.
bool is_unique_violation(const SqlError& e);

// A decoding error of the column `name`, in the form the column readers use.
SqlError column_decode_error(std::string_view name, std::string_view message);
// A signed 32-bit integer column; a value outside that range is a decoding error.
SqlResult<int32_t> int32_col(const Statement& st, std::string_view name);
// The first column of the current row as a 64-bit integer (aggregates such as COUNT(*)).
SqlResult<int64_t> first_int64(const Statement& st);

// Reads every row with `read` (a function of `const Statement&` giving SqlResult<T>) in the
// order SQLite returns them; the first failure ends the reading and drops the rows read so far.
template <class T, class F>
SqlResult<std::vector<T>> collect_rows(Statement& st, F read) {
  std::vector<T> out;
  while (true) {
    auto more = st.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    auto row = read(static_cast<const Statement&>(st));
    if (!row) return std::unexpected(row.error());
    out.push_back(std::move(*row));
  }
}

// The first row, or none when the statement yields no row.
template <class T, class F>
SqlResult<std::optional<T>> fetch_optional(Statement& st, F read) {
  auto more = st.step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<T>();
  auto row = read(static_cast<const Statement&>(st));
  if (!row) return std::unexpected(row.error());
  return std::optional<T>(std::move(*row));
}

// The first row, or the not-found error.
template <class T, class F>
SqlResult<T> fetch_one(Statement& st, F read) {
  auto row = fetch_optional<T>(st, read);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(not_found_error());
  return std::move(**row);
}

}  // namespace kestrin::db
