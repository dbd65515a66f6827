#include "db/recovery/table_copy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include "common/logging.hpp"

namespace kestrin::db::recovery {
namespace {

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
  // (the pages SQLite could not reach: db/recovery/page_reader.hpp), through copy_rows. `held`
  // names the columns in the order the rows hold them. The rows are staged in a private database
  // whose columns have the new table's defaults, which a row written before a column was added
  // takes.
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

}  // namespace

DbResult<TableSalvage> copy_table(Connection& from, Connection& into, const TableShape& shape,
                                  const std::vector<std::string>& old_columns,
                                  const std::function<const FoundRows*()>& pages,
                                  const SalvageSettings& settings) {
  TableCopy copy(from, into, shape, settings);
  auto copied = copy.run(old_columns);
  if (copied && !copied->whole) {
    if (const FoundRows* found = pages()) {
      // What SQLite could not reach of the table: the leaves under a page that failed.
      if (auto more = copy.carry_found(*found, found->columns(shape.name), *copied); !more) {
        copied = std::unexpected(more.error());
      }
    }
  }
  auto committed = copy.commit();
  if (!copied) {
    (void)into.exec("ROLLBACK;");
    return copied;
  }
  if (!committed) return std::unexpected(DbError::connection(committed.error().display()));
  return copied;
}

}  // namespace kestrin::db::recovery
