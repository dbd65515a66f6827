#include "db/salvage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <variant>

#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "db/page_reader.hpp"
#include "db/paths.hpp"
#include "db/timestamp.hpp"
#include "json/json.hpp"
#include "platform/file.hpp"

namespace kestrin::db {
namespace {

constexpr std::string_view kSalvageTarget = "kestrin::db";
// The migrations' own record of what they applied: the new database has its own.
constexpr std::string_view kBookkeeping = "kestrin_schema_migrations";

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
                                          const std::vector<Value>& params = {}) {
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

struct TableShape {
  std::string name;
  std::vector<std::string> columns;  // those both databases have, in the new one's order
  bool rowid_is_column = false;      // an INTEGER PRIMARY KEY: the rowid travels as that column
  bool has_rowid = true;
  std::vector<std::string> parents;
};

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

// Parents before their children; a cycle is broken where it is met.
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

enum class Probe { Fails, Row, End };

class TableCopy {
 public:
  TableCopy(Connection& from, Connection& into, const TableShape& shape,
            const SalvageSettings& settings)
      : from_(from), into_(into), shape_(shape), settings_(settings) {}

  DbResult<TableSalvage> run(const std::vector<std::string>& old_columns) {
    TableSalvage out;
    out.table = shape_.name;
    std::vector<std::string> columns;
    for (const auto& c : shape_.columns) {
      if (std::find(old_columns.begin(), old_columns.end(), c) != old_columns.end()) {
        columns.push_back(c);
      }
    }
    if (columns.empty()) return out;
    std::string list;
    for (const auto& c : columns) list += (list.empty() ? "" : ", ") + sql_name(c);
    const bool carry_rowid = shape_.has_rowid && !shape_.rowid_is_column;
    std::string marks;
    for (size_t i = 0; i < columns.size() + (carry_rowid ? 1 : 0); ++i) {
      marks += i == 0 ? "?" : ", ?";
    }
    auto insert = into_.prepare(fmt::format("INSERT OR REPLACE INTO {} ({}{}) VALUES ({})",
                                            sql_name(shape_.name), carry_rowid ? "rowid, " : "",
                                            list, marks));
    if (!insert) return write_failure(insert.error());
    insert_ = std::move(*insert);
    value_count_ = static_cast<int>(columns.size()) + (carry_rowid ? 1 : 0);
    columns_ = columns;
    const std::string from = sql_name(shape_.name);
    if (!shape_.has_rowid) {
      // No rowid to seek by: what reads up to the first unreadable row comes.
      auto st = from_.prepare(fmt::format("SELECT {} FROM {}", list, from));
      if (!st) {
        out.whole = false;
        return out;
      }
      auto copied = copy_rows(*st, /*first_is_rowid=*/false, out);
      if (!copied) return std::unexpected(copied.error());
      return out;
    }
    auto select = from_.prepare(
        fmt::format("SELECT rowid, {} FROM {} WHERE rowid >= ?1 ORDER BY rowid", list, from));
    if (!select) {
      out.whole = false;
      out.unreadable = 1;
      return out;
    }
    select_ = std::move(*select);
    carry_rowid_ = carry_rowid;
    int64_t start = std::numeric_limits<int64_t>::min();
    while (true) {
      (void)select_.reset();
      if (!select_.bind(1, start)) break;
      last_.reset();
      auto copied = copy_rows(select_, /*first_is_rowid=*/true, out);
      if (!copied) return std::unexpected(copied.error());
      if (*copied) break;  // read to the end
      out.whole = false;
      ++out.unreadable;
      if (last_ == std::numeric_limits<int64_t>::max()) break;  // nothing can stand behind it
      // The first rowid known not to read; the next that reads is sought behind it.
      const int64_t failing = last_ ? *last_ + 1 : start;
      auto next = next_readable(failing);
      if (!next) break;  // nothing behind it reads
      start = *next;
    }
    (void)select_.reset();
    return out;
  }

  // Carries the rows of the table that the damaged file's pages still hold and that are not in yet
  // (the pages SQLite could not reach: db/page_reader.hpp), through copy_rows. `held` names the
  // columns in the order the rows hold them. The rows are staged in a private database whose
  // columns have the new table's defaults, which a row written before a column was added takes.
  DbResult<void> carry_found(const FoundRows& found, const std::vector<std::string>& held,
                             TableSalvage& out) {
    if (columns_.empty() || !shape_.has_rowid) return {};
    auto fail = [](const SqlError& e) {
      return std::unexpected(DbError::connection(
          fmt::format("Failed to stage the rows read from the pages: {}", e.display())));
    };
    auto staging = Connection::open(":memory:");
    if (!staging) return fail(staging.error());
    auto defaults = into_.prepare("SELECT name, dflt_value FROM pragma_table_info(?)");
    if (!defaults) return fail(defaults.error());
    if (auto b = defaults->bind_all({shape_.name}); !b) return fail(b.error());
    std::map<std::string, std::string> default_of;
    while (true) {
      auto row = defaults->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      if (!defaults->is_null(1)) default_of[defaults->get_text(0)] = defaults->get_text(1);
    }
    // The new database's own schema: its defaults are the program's, not the damaged file's.
    // The rowid's own column is named as no column of the program's is.
    std::string table = "CREATE TABLE staged (\"rowid on its page\" INTEGER PRIMARY KEY";
    std::string list;
    for (const auto& c : columns_) {
      table += ", " + sql_name(c);
      if (auto it = default_of.find(c); it != default_of.end()) {
        table += " DEFAULT (" + it->second + ")";
      }
      list += (list.empty() ? "" : ", ") + sql_name(c);
    }
    if (auto r = staging->exec(table + ");"); !r) return fail(r.error());
    auto present =
        into_.prepare(fmt::format("SELECT 1 FROM {} WHERE rowid = ?", sql_name(shape_.name)));
    if (!present) return fail(present.error());
    std::vector<bool> carried(held.size(), false);
    for (size_t i = 0; i < held.size(); ++i) {
      carried[i] = std::find(columns_.begin(), columns_.end(), held[i]) != columns_.end();
    }
    // By the number of values: a shorter row leaves the columns added after it to their defaults.
    std::map<size_t, Statement> stage_by_length;
    carry_rowid_ = !shape_.rowid_is_column;
    if (found.whole(shape_.name)) {
      // SQLite could not read the table only because the file's schema does not read. Set before
      // the rows go in, so that a row the copy refuses still counts against it.
      out.whole = true;
      out.unreadable = 0;
    }
    std::optional<DbError> failed;
    int64_t staged = 0;
    auto flush = [&]() -> DbResult<void> {
      auto st = staging->prepare(
          fmt::format("SELECT \"rowid on its page\", {} FROM staged ORDER BY 1", list));
      if (!st) return fail(st.error());
      auto copied = copy_rows(*st, /*first_is_rowid=*/true, out);
      if (!copied) return std::unexpected(copied.error());
      st = {};
      if (auto r = staging->exec("DELETE FROM staged;"); !r) return fail(r.error());
      staged = 0;
      return {};
    };
    auto stage = [&](PageRow&& row) -> DbResult<void> {
      auto it = stage_by_length.find(row.values.size());
      if (it == stage_by_length.end()) {
        std::string names = "\"rowid on its page\"", marks = "?";
        for (size_t i = 0; i < row.values.size(); ++i) {
          if (!carried[i]) continue;
          names += ", " + sql_name(held[i]);
          marks += ", ?";
        }
        auto st = staging->prepare(
            fmt::format("INSERT OR IGNORE INTO staged ({}) VALUES ({})", names, marks));
        if (!st) return fail(st.error());
        it = stage_by_length.emplace(row.values.size(), std::move(*st)).first;
      }
      Statement& st = it->second;
      (void)st.reset();
      int at = 1;
      if (auto b = st.bind(at++, row.rowid); !b) return fail(b.error());
      for (size_t i = 0; i < row.values.size(); ++i) {
        if (!carried[i]) continue;
        if (auto b = st.bind(at++, row.values[i]); !b) return fail(b.error());
      }
      if (auto r = st.step(); !r) return fail(r.error());
      if (++staged >= settings_.rows_per_transaction) return flush();
      return {};
    };
    const int64_t bad = found.each_row(
        shape_.name,
        [&](int64_t rowid) {
          if (failed) return false;
          (void)present->reset();
          if (!present->bind(1, rowid)) return false;
          auto row = present->step();
          (void)present->reset();
          return row && !*row;
        },
        [&](PageRow&& row) {
          if (failed || row.values.size() > held.size()) return;
          if (auto r = stage(std::move(row)); !r) failed = r.error();
        });
    if (failed) return std::unexpected(*failed);
    if (staged > 0) {
      if (auto r = flush(); !r) return r;
    }
    if (bad > 0) {
      out.whole = false;
      out.unreadable += bad;
    }
    return {};
  }

 private:
  // Copies the rows `st` steps through; true when it read to the end, false when a row did not
  // read. A row the new database refuses by a constraint stays behind; any other write failure
  // ends the salvage.
  DbResult<bool> copy_rows(Statement& st, bool first_is_rowid, TableSalvage& out) {
    while (true) {
      auto row = st.step();
      if (!row) return false;
      if (!*row) return true;
      const int offset = first_is_rowid && !carry_rowid_ ? 1 : 0;
      if (first_is_rowid) last_ = st.get_int64(0);
      (void)insert_.reset();
      for (int i = 0; i < value_count_; ++i) {
        if (auto b = insert_.bind(i + 1, st.get_value(i + offset)); !b) {
          return write_failure(b.error());
        }
      }
      if (auto begun = begin(); !begun) return write_failure(begun.error());
      auto done = insert_.step();
      if (!done) {
        if ((done.error().code & 0xff) == SQLITE_CONSTRAINT) {
          log::warn(kSalvageTarget, "A row of {} was not carried: {}", shape_.name,
                    done.error().display());
          ++out.refused;
          out.whole = false;
          continue;
        }
        return write_failure(done.error());
      }
      ++out.carried;
      if (++in_transaction_ >= settings_.rows_per_transaction) {
        if (auto c = commit(); !c) return write_failure(c.error());
      }
    }
  }

  // Where reading can go on behind `failing`: the smallest start at which the first row reads
  // (or the end is met), found by steps that double until one reads, then halved back. None
  // when nothing behind it reads.
  std::optional<int64_t> next_readable(int64_t failing) {
    int64_t bad = failing;
    int64_t good = 0;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    for (int64_t step = 1;; step = step > kMax / 2 ? step : step * 2) {
      if (bad > kMax - step) return std::nullopt;
      const int64_t at = bad + step;
      if (probe(at) != Probe::Fails) {
        good = at;
        break;
      }
      bad = at;
    }
    while (good - bad > 1) {
      const int64_t mid = bad + (good - bad) / 2;
      (probe(mid) == Probe::Fails ? bad : good) = mid;
    }
    return good;
  }

  Probe probe(int64_t at) {
    (void)select_.reset();
    if (!select_.bind(1, at)) return Probe::Fails;
    auto row = select_.step();
    Probe p = !row ? Probe::Fails : *row ? Probe::Row : Probe::End;
    (void)select_.reset();
    return p;
  }

  SqlResult<void> begin() {
    if (in_transaction_ > 0 || open_) return {};
    if (auto r = into_.exec("BEGIN;"); !r) return r;
    open_ = true;
    return {};
  }

 public:
  SqlResult<void> commit() {
    in_transaction_ = 0;
    if (!open_) return {};
    open_ = false;
    return into_.exec("COMMIT;");
  }

 private:
  std::unexpected<DbError> write_failure(const SqlError& e) {
    return std::unexpected(DbError::connection(fmt::format(
        "Failed to write the rows of {} into the new database: {}", shape_.name, e.display())));
  }

  Connection& from_;
  Connection& into_;
  const TableShape& shape_;
  const SalvageSettings& settings_;
  Statement select_;
  Statement insert_;
  int value_count_ = 0;
  std::vector<std::string> columns_;  // carried, in the new table's order
  bool carry_rowid_ = false;
  std::optional<int64_t> last_;
  int64_t in_transaction_ = 0;
  bool open_ = false;
};

struct ColumnInfo {
  std::string name;
  std::string type;  // upper case
  bool not_null = false;
  std::optional<std::string> default_sql;  // the default's SQL text, as the schema has it
  int pk = 0;                              // position in the primary key, 0 when not in it
};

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

struct ForeignKey {
  std::string parent;
  std::vector<std::string> from;
  std::vector<std::string> to;  // empty: the parent's primary key
  std::string on_delete;        // upper case
};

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

enum class ReadKind { Other, Integer, Text, Time };

// What the program's readers take from a column of this declared type.
ReadKind read_kind(std::string_view type) {
  auto has = [&](std::string_view part) { return type.find(part) != std::string_view::npos; };
  if (has("DATETIME") || has("TIMESTAMP")) return ReadKind::Time;
  if (has("INT") || has("BOOL")) return ReadKind::Integer;
  if (has("CHAR") || has("TEXT") || has("CLOB") || has("JSON") || has("UUID"))
    return ReadKind::Text;
  return ReadKind::Other;
}

// Whether the value in column `i` reads back as the program's readers read its kind.
bool reads_back(const Statement& st, int i, ReadKind kind) {
  const Value v = st.get_value(i);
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

// A value that a damaged page gave and that the program's readers refuse (a time that does not
// parse, text where a number belongs, bytes that are not UTF-8) would make every read of its row
// fail, and with it the listing that holds the row. It takes its column's default, or NULL where
// the column allows it; a row with no such way out is dropped.
SqlResult<void> mend_values_that_do_not_read(Connection& into, TableSalvage& table) {
  auto columns = column_infos(into, table.table);
  if (!columns) return std::unexpected(columns.error());
  std::vector<const ColumnInfo*> checked;
  std::vector<ReadKind> kinds;
  std::string list;
  for (const auto& c : *columns) {
    if (ReadKind k = read_kind(c.type); k != ReadKind::Other) {
      checked.push_back(&c);
      kinds.push_back(k);
      list += ", " + sql_name(c.name);
    }
  }
  if (checked.empty()) return {};
  // Found first, mended after: the statement that finds them does not see its own changes.
  std::vector<std::pair<int64_t, std::vector<const ColumnInfo*>>> bad;
  {
    auto st = into.prepare(fmt::format("SELECT rowid{} FROM {}", list, sql_name(table.table)));
    if (!st) return {};  // WITHOUT ROWID: none in this schema
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      std::vector<const ColumnInfo*> refused;
      for (size_t i = 0; i < checked.size(); ++i) {
        if (!reads_back(*st, static_cast<int>(i) + 1, kinds[i])) refused.push_back(checked[i]);
      }
      if (!refused.empty()) bad.emplace_back(st->get_int64(0), std::move(refused));
    }
  }
  if (bad.empty()) return {};
  return in_one_transaction(into, [&]() -> SqlResult<void> {
    for (const auto& [rowid, refused] : bad) {
      std::string sets;
      bool droppable = false;
      for (const ColumnInfo* c : refused) {
        if (c->pk > 0 || (c->not_null && !c->default_sql)) {
          droppable = true;
          break;
        }
        sets += fmt::format("{}{} = {}", sets.empty() ? "" : ", ", sql_name(c->name),
                            c->default_sql ? "(" + *c->default_sql + ")" : "NULL");
      }
      if (droppable) {
        auto gone = into.execute(
            fmt::format("DELETE FROM {} WHERE rowid = ?", sql_name(table.table)), {rowid});
        if (!gone) return std::unexpected(gone.error());
        log::warn(kSalvageTarget, "A row of {} was not carried: a value of it does not read back",
                  table.table);
        --table.carried;
        ++table.refused;
        table.whole = false;
        continue;
      }
      auto mended = into.execute(
          fmt::format("UPDATE {} SET {} WHERE rowid = ?", sql_name(table.table), sets), {rowid});
      if (!mended) {
        // The default breaks a constraint of the row: it cannot be carried.
        if ((mended.error().code & 0xff) != SQLITE_CONSTRAINT) {
          return std::unexpected(mended.error());
        }
        auto gone = into.execute(
            fmt::format("DELETE FROM {} WHERE rowid = ?", sql_name(table.table)), {rowid});
        if (!gone) return std::unexpected(gone.error());
        --table.carried;
        ++table.refused;
        table.whole = false;
        continue;
      }
      table.mended += static_cast<int64_t>(refused.size());
      table.whole = false;
    }
    return {};
  });
}

// What a placeholder row gives a column that must hold a value and has no default.
std::optional<Value> placeholder_value(std::string_view table, const ColumnInfo& c,
                                       const std::string& now) {
  if (table == "research_projects" && c.name == "name") return std::string(kRecoveredProjectName);
  if (table == "research_sessions" && c.name == "name") return std::string(kRecoveredSessionName);
  switch (read_kind(c.type)) {
    case ReadKind::Time:
      return now;
    case ReadKind::Integer:
      return int64_t{0};
    case ReadKind::Text:
      return std::string();
    case ReadKind::Other:
      return std::nullopt;
  }
  return std::nullopt;
}

// Makes the row of `parent` whose key `to` is `key`, unless it is there; false when the schema
// lets no placeholder stand in for it (a column that must name another row, a constraint).
SqlResult<bool> placeholder(Connection& into, const std::string& parent,
                            std::vector<std::string> to, const std::vector<Value>& key,
                            std::vector<TableSalvage>& tables) {
  auto columns = column_infos(into, parent);
  if (!columns) return std::unexpected(columns.error());
  if (to.empty()) {
    std::vector<const ColumnInfo*> pk;
    for (const auto& c : *columns) {
      if (c.pk > 0) pk.push_back(&c);
    }
    std::sort(pk.begin(), pk.end(), [](auto* a, auto* b) { return a->pk < b->pk; });
    for (auto* c : pk) to.push_back(c->name);
  }
  if (to.size() != key.size() || to.empty()) return false;
  std::string where;
  for (const auto& c : to)
    where += fmt::format("{}{} IS ?", where.empty() ? "" : " AND ", sql_name(c));
  {
    auto st = into.prepare(fmt::format("SELECT 1 FROM {} WHERE {}", sql_name(parent), where));
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(key); !b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (*row) return true;  // made for another of its children
  }
  auto parents_keys = foreign_keys(into, parent);
  if (!parents_keys) return std::unexpected(parents_keys.error());
  std::set<std::string> references;
  for (const auto& [id, fk] : *parents_keys) references.insert(fk.from.begin(), fk.from.end());
  const std::string now = format_timestamp(Timestamp::now());
  std::string names, marks;
  std::vector<Value> values;
  auto add = [&](const std::string& name, Value v) {
    names += (names.empty() ? "" : ", ") + sql_name(name);
    marks += marks.empty() ? "?" : ", ?";
    values.push_back(std::move(v));
  };
  for (size_t i = 0; i < to.size(); ++i) add(to[i], key[i]);
  for (const auto& c : *columns) {
    if (std::find(to.begin(), to.end(), c.name) != to.end()) continue;
    const bool named =
        (parent == "research_projects" || parent == "research_sessions") && c.name == "name";
    if (!named && (!c.not_null || c.default_sql)) continue;
    if (references.contains(c.name)) return false;  // it would need a parent of its own
    auto v = placeholder_value(parent, c, now);
    if (!v) return false;
    add(c.name, std::move(*v));
  }
  auto made = into.execute(
      fmt::format("INSERT INTO {} ({}) VALUES ({})", sql_name(parent), names, marks), values);
  if (!made) {
    if ((made.error().code & 0xff) == SQLITE_CONSTRAINT) return false;
    return std::unexpected(made.error());
  }
  auto it = std::find_if(tables.begin(), tables.end(), [&](auto& t) { return t.table == parent; });
  if (it == tables.end()) {
    tables.push_back({.table = parent, .whole = false});
    it = std::prev(tables.end());
  }
  ++it->placeholders;
  return true;
}

// Gives every row whose parent did not come a place to stay: a reference that the schema clears
// when its row goes is cleared; otherwise the parent comes back as a placeholder where the schema
// lets one stand in. Only a row that nothing can hold is dropped; a placeholder or a drop may leave
// another row so, hence the rounds.
DbResult<void> mend_references(Connection& into, std::vector<TableSalvage>& tables) {
  auto fail = [](const SqlError& e) { return std::unexpected(DbError::connection(e.display())); };
  std::map<std::string, std::map<int64_t, ForeignKey>> keys;
  auto count = [&](const std::string& table, int64_t TableSalvage::*field) {
    for (auto& t : tables) {
      if (t.table == table) ++(t.*field);
    }
  };
  for (int round = 0; round < 32; ++round) {
    struct Orphan {
      std::string table;
      int64_t rowid;
      int64_t fk;
    };
    std::vector<Orphan> orphans;
    {
      auto st = into.prepare("PRAGMA foreign_key_check;");
      if (!st) return fail(st.error());
      while (true) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        if (st->is_null(1)) continue;
        orphans.push_back({st->get_text(0), st->get_int64(1), st->get_int64(3)});
      }
    }
    if (orphans.empty()) return {};
    auto done = in_one_transaction(into, [&]() -> SqlResult<void> {
      for (const auto& o : orphans) {
        if (!keys.contains(o.table)) {
          auto k = foreign_keys(into, o.table);
          if (!k) return std::unexpected(k.error());
          keys[o.table] = std::move(*k);
        }
        auto it = keys[o.table].find(o.fk);
        if (it == keys[o.table].end()) continue;
        const ForeignKey& fk = it->second;
        auto columns = column_infos(into, o.table);
        if (!columns) return std::unexpected(columns.error());
        bool nullable = true;
        std::string from, sets;
        for (const auto& name : fk.from) {
          for (const auto& c : *columns) {
            if (c.name == name && (c.not_null || c.pk > 0)) nullable = false;
          }
          from += (from.empty() ? "" : ", ") + sql_name(name);
          sets += fmt::format("{}{} = NULL", sets.empty() ? "" : ", ", sql_name(name));
        }
        const std::string table = sql_name(o.table);
        if (fk.on_delete == "SET NULL" && nullable) {
          auto r =
              into.execute(fmt::format("UPDATE {} SET {} WHERE rowid = ?", table, sets), {o.rowid});
          if (!r) return std::unexpected(r.error());
          if (*r > 0) count(o.table, &TableSalvage::cleared);
          continue;
        }
        std::vector<Value> key;
        {
          auto st = into.prepare(fmt::format("SELECT {} FROM {} WHERE rowid = ?", from, table));
          if (!st) return std::unexpected(st.error());
          if (auto b = st->bind_all({o.rowid}); !b) return std::unexpected(b.error());
          auto row = st->step();
          if (!row) return std::unexpected(row.error());
          if (!*row) continue;  // dropped earlier in this round
          for (int i = 0; i < static_cast<int>(fk.from.size()); ++i)
            key.push_back(st->get_value(i));
        }
        auto held = placeholder(into, fk.parent, fk.to, key, tables);
        if (!held) return std::unexpected(held.error());
        if (*held) continue;
        auto gone = into.execute(fmt::format("DELETE FROM {} WHERE rowid = ?", table), {o.rowid});
        if (!gone) return std::unexpected(gone.error());
        if (*gone > 0) {
          for (auto& t : tables) {
            if (t.table == o.table) {
              --t.carried;
              ++t.orphaned;
            }
          }
        }
      }
      return {};
    });
    if (!done) return fail(done.error());
  }
  return {};
}

// A session that lost steps says so in a step of its own, in the place of the first one lost, with
// how many could not be read back. Steps are numbered without a gap, so a gap is a loss, and a
// session begins with a human step (from 0, or from 1 in databases of the earlier backend), so
// steps missing before the first that stays are a loss when that is not a human step. What the
// steps of an earlier salvage already told is not counted again.
DbResult<void> note_lost_steps(Connection& into) {
  auto fail = [](const SqlError& e) {
    return std::unexpected(
        DbError::connection(fmt::format("Failed to note the lost steps: {}", e.display())));
  };
  struct Loss {
    std::string session;
    int64_t lost;
    int64_t at;
  };
  std::vector<Loss> losses;
  // The numbers alone first, from the index of a session's steps, which holds them: a session
  // whose numbers run from 0 without a gap lost nothing that can be seen, and only the others are
  // read further. Reading every step's row instead would read the whole library once more.
  struct Numbers {
    std::string session;
    int64_t count = 0, first = 0, last = 0;
    std::optional<int64_t> first_gap;  // the number of the first step missing between two
  };
  std::vector<Numbers> gaps;
  {
    auto st = into.prepare(
        "SELECT session_id, sequence_number FROM research_steps ORDER BY session_id, "
        "sequence_number");
    if (!st) return fail(st.error());
    std::optional<Numbers> at;
    auto close = [&] {
      if (at && (at->first > 0 || at->last - at->first + 1 > at->count)) {
        gaps.push_back(std::move(*at));
      }
      at.reset();
    };
    while (true) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      std::string session = st->get_text(0);
      const int64_t n = st->get_int64(1);
      if (!at || at->session != session) {
        close();
        at = Numbers{std::move(session), 0, n, n, std::nullopt};
      } else if (n > at->last + 1 && !at->first_gap) {
        at->first_gap = at->last + 1;
      }
      ++at->count;
      at->last = n;
    }
    close();
  }
  for (const Numbers& g : gaps) {
    auto first_type = texts(into,
                            "SELECT step_type FROM research_steps WHERE session_id = ? ORDER BY "
                            "sequence_number LIMIT 1",
                            {g.session});
    if (!first_type) return fail(first_type.error());
    auto told = into.prepare(
        "SELECT coalesce(sum(CAST(json_extract(content_json, '$.detail') AS INTEGER)) - count(*), "
        "0) FROM research_steps WHERE session_id = ?1 AND step_type = 'system' AND "
        "json_valid(content_json) AND json_extract(content_json, '$.event') = ?2");
    if (!told) return fail(told.error());
    if (auto b = told->bind_all({g.session, std::string(kStepsLostEvent)}); !b) {
      return fail(b.error());
    }
    auto row = told->step();
    if (!row) return fail(row.error());
    const int64_t already = *row ? told->get_int64(0) : 0;
    const bool begins_lost = g.first > 0 && (first_type->empty() || first_type->front() != "human");
    const int64_t inner = g.last - g.first + 1 - g.count;
    const int64_t lost = (begins_lost ? g.first : 0) + inner - already;
    if (lost <= 0) continue;
    losses.push_back({g.session, lost, begins_lost ? 0 : g.first_gap.value_or(g.last + 1)});
  }
  if (losses.empty()) return {};
  auto done = in_one_transaction(into, [&]() -> SqlResult<void> {
    const std::string now = format_timestamp(Timestamp::now());
    for (const Loss& l : losses) {
      nlohmann::json content = {
          {"content_type", "system"},
          {"event", kStepsLostEvent},
          {"title", "Steps lost to damage"},
          {"message",
           fmt::format("{} of this session could not be read back from the damaged "
                       "database.",
                       l.lost == 1 ? std::string("1 step") : fmt::format("{} steps", l.lost))},
          {"detail", std::to_string(l.lost)}};
      auto r = into.execute(
          "INSERT INTO research_steps (id, session_id, sequence_number, step_type, content_json, "
          "created_at) VALUES (?, ?, ?, 'system', ?, ?)",
          {new_uuid_v4(), l.session, l.at, json::dump_sorted(content), now});
      if (!r) return std::unexpected(r.error());
    }
    return {};
  });
  if (!done) return fail(done.error());
  return {};
}

}  // namespace

int64_t SalvageReport::carried() const {
  int64_t n = 0;
  for (const auto& t : tables) n += t.carried;
  return n;
}

int64_t SalvageReport::carried(std::string_view table) const {
  for (const auto& t : tables) {
    if (t.table == table) return t.carried;
  }
  return 0;
}

bool SalvageReport::whole() const {
  return std::all_of(tables.begin(), tables.end(), [](const auto& t) { return t.whole; });
}

std::string SalvageReport::damaged_tables() const {
  std::string out;
  for (const auto& t : tables) {
    if (!t.whole) out += (out.empty() ? "" : ", ") + t.table;
  }
  return out;
}

int64_t SalvageReport::placeholders(std::string_view table) const {
  for (const auto& t : tables) {
    if (t.table == table) return t.placeholders;
  }
  return 0;
}

int64_t SalvageReport::left_out() const {
  int64_t n = 0;
  for (const auto& t : tables) n += t.orphaned + t.refused;
  return n;
}

std::expected<SalvageReport, SalvageError> salvage_database(const std::filesystem::path& damaged,
                                                            Connection& into,
                                                            const SalvageSettings& settings) {
  const auto started = std::chrono::steady_clock::now();
  auto unreadable = [](DbError e) {
    return std::unexpected(SalvageError{SalvageError::Cause::Unreadable, std::move(e)});
  };
  auto unwritable = [](DbError e) {
    return std::unexpected(SalvageError{SalvageError::Cause::Unwritable, std::move(e)});
  };
  // Read only, so that SQLite rolls back no journal into the kept copy and nothing else writes
  // it. A hot journal cannot be rolled back without writing: the file is then read as it stands.
  auto open_kept = [&](std::string_view mode) -> SqlResult<Connection> {
    auto conn = Connection::open(db_uri(damaged) + std::string(mode));
    if (!conn) return conn;
    conn->leave_files_as_they_are_on_close();
    (void)conn->exec("PRAGMA busy_timeout = 5000;");
    (void)conn->exec("PRAGMA query_only = 1;");
    return conn;
  };
  constexpr std::string_view kSchemaSql =
      "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'";
  auto from = open_kept("?mode=ro");
  SqlResult<std::vector<std::string>> old_tables =
      from ? texts(*from, kSchemaSql) : std::unexpected(from.error());
  if (!old_tables && (old_tables.error().code & 0xff) == SQLITE_READONLY) {
    from = open_kept("?immutable=1");
    if (from) old_tables = texts(*from, kSchemaSql);
  }
  // Reading makes the index file beside the kept copy when it is missing: a full disk that stops
  // that says nothing of what the file holds.
  auto no_room = [](const SqlError& e) {
    return (e.code & 0xff) == SQLITE_FULL ||
           e.message.find(platform::errno_text(ENOSPC)) != std::string::npos;
  };
  if (!from) {
    DbError e = DbError::connection(
        fmt::format("Failed to open {}: {}", damaged.string(), from.error().display()));
    return no_room(from.error()) ? unwritable(std::move(e)) : unreadable(std::move(e));
  }
  auto shapes = new_tables(into);
  if (!shapes) return unwritable(shapes.error());
  const std::vector<TableShape> ordered = in_key_order(std::move(*shapes));
  std::optional<FoundRows> found;
  bool pages_read = false;
  // The file's pages are read once a table does not read whole (or the schema does not read).
  auto pages = [&]() -> const FoundRows* {
    if (!pages_read) {
      pages_read = true;
      std::vector<PageTableShape> known;
      for (const TableShape& t : ordered) {
        if (auto shape = page_table_shape(into, t.name)) known.push_back(std::move(*shape));
      }
      found = FoundRows::find(damaged, known);
    }
    return found ? &*found : nullptr;
  };
  std::set<std::string> old_names;
  if (old_tables) {
    old_names.insert(old_tables->begin(), old_tables->end());
  } else if (no_room(old_tables.error())) {
    return unwritable(DbError::connection(fmt::format(
        "The schema of {} does not read: {}", damaged.string(), old_tables.error().display())));
  } else if (const FoundRows* p = pages(); p && (p->schema_rows() > 0 || p->orphan_pages() > 0)) {
    // The program's own tables are sought on the pages even where the schema row is lost.
    log::warn(kSalvageTarget,
              "The schema of {} does not read ({}): its tables are read page by page",
              damaged.string(), old_tables.error().display());
    for (const TableShape& t : ordered) old_names.insert(t.name);
  } else {
    return unreadable(DbError::connection(fmt::format(
        "The schema of {} does not read: {}", damaged.string(), old_tables.error().display())));
  }

  // Rows come in table by table, so a child may come before a parent of its own table; the
  // references are checked once everything is in.
  if (auto r = into.exec("PRAGMA foreign_keys = OFF;"); !r) {
    return unwritable(DbError::connection(r.error().display()));
  }
  struct KeysBackOn {
    Connection& c;
    ~KeysBackOn() { (void)c.exec("PRAGMA foreign_keys = ON;"); }
  } keys_back_on{into};

  SalvageReport report;
  for (const TableShape& shape : ordered) {
    if (!old_names.contains(shape.name)) continue;
    auto old_columns = texts(*from, "SELECT name FROM pragma_table_info(?)", {shape.name});
    if (!old_columns && pages() && !pages()->columns(shape.name).empty()) {
      old_columns = pages()->columns(shape.name);
    }
    if (!old_columns) {
      report.tables.push_back({.table = shape.name, .unreadable = 1, .whole = false});
      continue;
    }
    TableCopy copy(*from, into, shape, settings);
    auto copied = copy.run(*old_columns);
    if (copied && !copied->whole && pages()) {
      // What SQLite could not reach of the table: the leaves under a page that failed.
      if (auto more = copy.carry_found(*pages(), pages()->columns(shape.name), *copied); !more) {
        copied = std::unexpected(more.error());
      }
    }
    auto committed = copy.commit();
    if (!copied) {
      (void)into.exec("ROLLBACK;");
      return unwritable(copied.error());
    }
    if (!committed) {
      return unwritable(DbError::connection(committed.error().display()));
    }
    if (auto r = mend_values_that_do_not_read(into, *copied); !r) {
      return unwritable(
          DbError::connection(fmt::format("Failed to check the rows of {} in the new database: {}",
                                          shape.name, r.error().display())));
    }
    log::info(kSalvageTarget, "Salvage of {}: {} rows carried{}", shape.name, copied->carried,
              copied->whole ? ""
                            : fmt::format(", {} stretches unreadable, {} rows refused",
                                          copied->unreadable, copied->refused));
    report.tables.push_back(std::move(*copied));
  }
  if (auto r = mend_references(into, report.tables); !r) return unwritable(r.error());
  const bool has_steps = std::any_of(ordered.begin(), ordered.end(),
                                     [](const auto& t) { return t.name == "research_steps"; });
  if (has_steps) {
    if (auto r = note_lost_steps(into); !r) return unwritable(r.error());
  }
  report.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  return report;
}

}  // namespace kestrin::db
