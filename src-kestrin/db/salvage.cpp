#include "db/salvage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "common/logging.hpp"
#include "db/page_reader.hpp"
#include "db/paths.hpp"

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
    return std::unexpected(DbError::connection(
        fmt::format("Failed to write the rows of {} into the new database: {}", shape_.name,
                    e.display())));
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

// Drops the rows whose parent did not come, as often as dropping one leaves another so.
DbResult<void> drop_orphans(Connection& into, std::vector<TableSalvage>& tables) {
  for (int round = 0; round < 32; ++round) {
    std::vector<std::pair<std::string, int64_t>> orphans;
    {
      auto st = into.prepare("PRAGMA foreign_key_check;");
      if (!st) return std::unexpected(DbError::connection(st.error().display()));
      while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(DbError::connection(row.error().display()));
        if (!*row) break;
        if (st->is_null(1)) continue;
        orphans.emplace_back(st->get_text(0), st->get_int64(1));
      }
    }
    if (orphans.empty()) return {};
    if (auto r = into.exec("BEGIN;"); !r) {
      return std::unexpected(DbError::connection(r.error().display()));
    }
    for (const auto& [table, rowid] : orphans) {
      auto gone =
          into.execute(fmt::format("DELETE FROM {} WHERE rowid = ?", sql_name(table)), {rowid});
      if (!gone) {
        (void)into.exec("ROLLBACK;");
        return std::unexpected(DbError::connection(gone.error().display()));
      }
      for (auto& t : tables) {
        if (t.table == table && *gone > 0) {
          --t.carried;
          ++t.orphaned;
        }
      }
    }
    if (auto r = into.exec("COMMIT;"); !r) {
      return std::unexpected(DbError::connection(r.error().display()));
    }
  }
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

DbResult<SalvageReport> salvage_database(const std::filesystem::path& damaged, Connection& into,
                                         const SalvageSettings& settings) {
  const auto started = std::chrono::steady_clock::now();
  auto from = Connection::open(db_uri(damaged));
  if (!from) {
    return std::unexpected(DbError::connection(
        fmt::format("Failed to open {}: {}", damaged.string(), from.error().display())));
  }
  // Read only: the file stays as it was found, its log included.
  from->leave_files_as_they_are_on_close();
  (void)from->exec("PRAGMA busy_timeout = 5000;");
  (void)from->exec("PRAGMA query_only = 1;");
  auto old_tables = texts(
      *from, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  auto shapes = new_tables(into);
  if (!shapes) return std::unexpected(shapes.error());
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
  } else if (const FoundRows* p = pages(); p && (p->schema_rows() > 0 || p->orphan_pages() > 0)) {
    // The program's own tables are sought on the pages even where the schema row is lost.
    log::warn(kSalvageTarget,
              "The schema of {} does not read ({}): its tables are read page by page",
              damaged.string(), old_tables.error().display());
    for (const TableShape& t : ordered) old_names.insert(t.name);
  } else {
    return std::unexpected(DbError::connection(
        fmt::format("The schema of {} does not read: {}", damaged.string(),
                    old_tables.error().display())));
  }

  // Rows come in table by table, so a child may come before a parent of its own table; the
  // references are checked once everything is in.
  if (auto r = into.exec("PRAGMA foreign_keys = OFF;"); !r) {
    return std::unexpected(DbError::connection(r.error().display()));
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
      return std::unexpected(copied.error());
    }
    if (!committed) {
      return std::unexpected(DbError::connection(committed.error().display()));
    }
    log::info(kSalvageTarget, "Salvage of {}: {} rows carried{}", shape.name, copied->carried,
              copied->whole ? "" : fmt::format(", {} stretches unreadable", copied->unreadable));
    report.tables.push_back(std::move(*copied));
  }
  if (auto r = drop_orphans(into, report.tables); !r) return std::unexpected(r.error());
  report.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  return report;
}

}  // namespace kestrin::db
