// What the salvage knows of a database's tables: their columns, keys and order, read from the
// schema of a database the migrations made, and the few SQL helpers the salvage's modules share.
// Names that go into SQL text are quoted by sql_name; every value is bound.
//
// Thread-safety: the functions hold no state; a connection passed in is the caller's for the call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace kestrin::db::recovery {

inline constexpr std::string_view kSalvageTarget = "kestrin::db";
// The migrations' own record of what they applied: the new database has its own.
inline constexpr std::string_view kBookkeeping = "kestrin_schema_migrations";
// The earlier backend's record of its migrations: a database that names it was made by that
// backend, and the compatibility pass added columns to its tables.
inline constexpr std::string_view kEarlierBookkeeping = "alembic_version";

// The columns of the program's tables that were added after the table was made, by table: a row
// written before holds fewer values. `added` are the migrations' own; `added_to_earlier` those
// that the compatibility pass adds to a database of the earlier backend only.
struct ColumnHistory {
  std::map<std::string, std::set<std::string>, std::less<>> added;
  std::map<std::string, std::set<std::string>, std::less<>> added_to_earlier;
};

// `name` as an SQL identifier, quoted.
std::string sql_name(std::string_view name);
std::string upper(std::string_view s);
// The first column of every row `sql` answers, as text.
SqlResult<std::vector<std::string>> texts(Connection& conn, std::string_view sql,
                                          const std::vector<Value>& params = {});

struct TableShape {
  std::string name;
  std::vector<std::string> columns;  // those both databases have, in the new one's order
  bool rowid_is_column = false;      // an INTEGER PRIMARY KEY: the rowid travels as that column
  bool has_rowid = true;
  std::vector<std::string> parents;
};

// The tables of the new database, but for the migrations' bookkeeping.
DbResult<std::vector<TableShape>> new_tables(Connection& into);
// Parents before their children; a cycle is broken where it is met.
std::vector<TableShape> in_key_order(std::vector<TableShape> tables);

struct ColumnInfo {
  std::string name;
  std::string type;  // upper case
  bool not_null = false;
  std::optional<std::string> default_sql;  // the default's SQL text, as the schema has it
  int pk = 0;                              // position in the primary key, 0 when not in it
};

SqlResult<std::vector<ColumnInfo>> column_infos(Connection& conn, const std::string& table);

struct ForeignKey {
  std::string parent;
  std::vector<std::string> from;
  std::vector<std::string> to;  // empty: the parent's primary key
  std::string on_delete;        // upper case
};

// The foreign keys of `table`, by their id.
SqlResult<std::map<int64_t, ForeignKey>> foreign_keys(Connection& conn, const std::string& table);

enum class ReadKind { Other, Integer, Text, Time };

// What the program's readers take from a column of this declared type.
ReadKind read_kind(std::string_view type);
// Whether the value reads back as the program's readers read its kind.
bool reads_back(const Value& v, ReadKind kind);
// The same for the value in column `i` of the row `st` is on.
bool reads_back(const Statement& st, int i, ReadKind kind);

// Runs `work` in one transaction of `conn`, rolled back when it fails.
SqlResult<void> in_one_transaction(Connection& conn, const std::function<SqlResult<void>()>& work);

}  // namespace kestrin::db::recovery
