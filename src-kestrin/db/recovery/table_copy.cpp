#include "db/recovery/table_copy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "common/logging.hpp"

namespace kestrin::db::recovery {
namespace {

enum class Probe { Fails, Row, End };

// The refusals told one by one in the log; the rest are counted in one line.
constexpr int64_t kRefusalsLogged = 5;

// Whether two values are the same, a number kept as an integer on a page and as a real by a
// column's affinity alike.
bool same_value(const Value& a, const Value& b) {
  auto number = [](const Value& v) -> std::optional<double> {
    if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&v)) return *d;
    return std::nullopt;
  };
  if (a.index() != b.index()) {
    auto x = number(a), y = number(b);
    return x && y && *x == *y;
  }
  return a == b;
}

class TableCopy {
 public:
  TableCopy(Connection& from, Connection& into, const TableShape& shape,
            const SalvageSettings& settings)
      : from_(from), into_(into), shape_(shape), settings_(settings) {
    out_.table = shape_.name;
  }

  // The rows of the table's pages, each written with the columns its page holds; the new table's
  // defaults fill those added after it was written.
  DbResult<void> from_pages(const FoundRows& found) {
    const std::vector<std::string> held = found.columns(shape_.name);
    std::vector<bool> carried(held.size(), false);
    for (size_t i = 0; i < held.size(); ++i) {
      carried[i] = std::find(shape_.columns.begin(), shape_.columns.end(), held[i]) !=
                   shape_.columns.end();
    }
    const bool carry_rowid = !shape_.rowid_is_column;
    std::optional<DbError> failed;
    // By the number of values a row holds.
    std::map<size_t, Row> by_length;
    const int64_t bad = found.each_row(
        shape_.name, [&](int64_t) { return !failed; },
        [&](PageRow&& row) {
          if (failed) return;
          auto it = by_length.find(row.values.size());
          if (it == by_length.end()) {
            std::vector<std::string> names;
            for (size_t i = 0; i < row.values.size(); ++i) {
              if (carried[i]) names.push_back(held[i]);
            }
            auto made = prepare(names, carry_rowid);
            if (!made) {
              failed = made.error();
              return;
            }
            it = by_length.emplace(row.values.size(), std::move(*made)).first;
          }
          std::vector<Value> values;
          if (carry_rowid) values.emplace_back(row.rowid);
          for (size_t i = 0; i < row.values.size(); ++i) {
            if (carried[i]) values.push_back(std::move(row.values[i]));
          }
          if (auto r = insert(it->second, row.rowid, values); !r) failed = r.error();
        });
    if (failed) return std::unexpected(*failed);
    out_.unreadable = found.lost_pages(shape_.name) + bad;
    out_.whole = out_.unreadable == 0 && found.ambiguous_pages(shape_.name) == 0;
    return {};
  }

  // The rows SQLite reads, `old_columns` those of the damaged file's table.
  DbResult<void> from_sqlite(const std::vector<std::string>& old_columns) {
    std::vector<std::string> columns;
    for (const auto& c : shape_.columns) {
      if (std::find(old_columns.begin(), old_columns.end(), c) != old_columns.end()) {
        columns.push_back(c);
      }
    }
    if (columns.empty()) return {};
    std::string list;
    for (const auto& c : columns) list += (list.empty() ? "" : ", ") + sql_name(c);
    const bool carry_rowid = shape_.has_rowid && !shape_.rowid_is_column;
    auto row = prepare(columns, carry_rowid);
    if (!row) return std::unexpected(row.error());
    const std::string from = sql_name(shape_.name);
    if (!shape_.has_rowid) {
      // No rowid to seek by: what reads up to the first unreadable row comes.
      auto st = from_.prepare(fmt::format("SELECT {} FROM {}", list, from));
      if (!st) {
        ++out_.unreadable;
        out_.whole = false;
        return {};
      }
      auto copied = copy_rows(*st, *row, std::nullopt);
      if (!copied) return std::unexpected(copied.error());
      if (!*copied) {
        ++out_.unreadable;
        out_.whole = false;
      }
      return {};
    }
    auto select = from_.prepare(
        fmt::format("SELECT rowid, {} FROM {} WHERE rowid >= ?1 ORDER BY rowid", list, from));
    if (!select) {
      out_.whole = false;
      out_.unreadable = 1;
      return {};
    }
    select_ = std::move(*select);
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t start = std::numeric_limits<int64_t>::min();
    while (true) {
      (void)select_.reset();
      if (!select_.bind(1, start)) break;
      auto copied = copy_rows(select_, *row, carry_rowid);
      if (!copied) return std::unexpected(copied.error());
      if (*copied) break;  // read to the end
      out_.whole = false;
      ++out_.unreadable;
      // The first rowid known not to read lies behind every row read so far, wherever a damaged
      // page put them: seeking from there again would read the same rows again.
      int64_t failing = start;
      if (highest_ && *highest_ >= start) {
        if (*highest_ == kMax) break;  // nothing can stand behind it
        failing = *highest_ + 1;
      }
      auto next = next_readable(failing);
      if (!next) break;  // nothing behind it reads
      start = *next;
    }
    (void)select_.reset();
    return {};
  }

  TableSalvage& result() { return out_; }

  SqlResult<void> commit() {
    in_transaction_ = 0;
    if (!open_) return {};
    open_ = false;
    return into_.exec("COMMIT;");
  }

  // After the copy: the refusals that were not told one by one.
  void tell_refusals() const {
    if (out_.refused > kRefusalsLogged) {
      log::warn(kSalvageTarget, "{} more rows of {} were not carried", out_.refused - kRefusalsLogged,
                shape_.name);
    }
  }

 private:
  // A statement that writes a row of `names` (the rowid first when `with_rowid`), and one that
  // reads the same columns of the row already at a rowid.
  struct Row {
    Statement insert;
    Statement present;
  };

  DbResult<Row> prepare(const std::vector<std::string>& names, bool with_rowid) {
    std::string list = with_rowid ? "rowid" : "", marks = with_rowid ? "?" : "";
    for (const auto& n : names) {
      list += (list.empty() ? "" : ", ") + sql_name(n);
      marks += marks.empty() ? "?" : ", ?";
    }
    if (list.empty()) list = "rowid";  // a row whose columns are all new: only its place
    const std::string table = sql_name(shape_.name);
    auto insert =
        into_.prepare(fmt::format("INSERT INTO {} ({}) VALUES ({})", table, list,
                                  marks.empty() ? std::string("NULL") : marks));
    if (!insert) return write_failure(insert.error());
    auto present = into_.prepare(fmt::format("SELECT {} FROM {} WHERE rowid = ?", list, table));
    if (!present) return write_failure(present.error());
    return Row{std::move(*insert), std::move(*present)};
  }

  // Writes one row. A row the new database refuses by a constraint stays behind and is counted,
  // unless the same row is there already: a second copy of it (a page written twice).
  DbResult<void> insert(Row& row, std::optional<int64_t> rowid, const std::vector<Value>& values) {
    if (rowid && refused_rowids_.contains(*rowid)) return {};
    (void)row.insert.reset();
    for (size_t i = 0; i < values.size(); ++i) {
      if (auto b = row.insert.bind(static_cast<int>(i) + 1, values[i]); !b) {
        return write_failure(b.error());
      }
    }
    if (auto begun = begin(); !begun) return write_failure(begun.error());
    auto done = row.insert.step();
    if (done) {
      ++out_.carried;
      if (++in_transaction_ >= settings_.rows_per_transaction) {
        if (auto c = commit(); !c) return write_failure(c.error());
      }
      return {};
    }
    if ((done.error().code & 0xff) != SQLITE_CONSTRAINT) return write_failure(done.error());
    if (rowid && already_there(row, *rowid, values)) return {};
    if (rowid) refused_rowids_.insert(*rowid);
    if (++out_.refused <= kRefusalsLogged) {
      log::warn(kSalvageTarget, "A row of {} was not carried: {}", shape_.name,
                done.error().display());
    }
    return {};
  }

  bool already_there(Row& row, int64_t rowid, const std::vector<Value>& values) {
    (void)row.insert.reset();
    (void)row.present.reset();
    if (!row.present.bind(1, rowid)) return false;
    auto found = row.present.step();
    bool same = found && *found;
    for (size_t i = 0; same && i < values.size(); ++i) {
      same = same_value(row.present.get_value(static_cast<int>(i)), values[i]);
    }
    (void)row.present.reset();
    return same;
  }

  // Copies the rows `st` steps through (the rowid first where `carry_rowid` is set, which says
  // whether it goes into the new table too); true when it read to the end, false when a row did
  // not read.
  DbResult<bool> copy_rows(Statement& st, Row& row, std::optional<bool> carry_rowid) {
    const int count = st.column_count();
    while (true) {
      auto more = st.step();
      if (!more) return false;
      if (!*more) return true;
      std::optional<int64_t> rowid;
      int first = 0;
      if (carry_rowid) {
        rowid = st.get_int64(0);
        highest_ = std::max(highest_.value_or(*rowid), *rowid);
        first = *carry_rowid ? 0 : 1;
      }
      std::vector<Value> values;
      values.reserve(static_cast<size_t>(count - first));
      for (int i = first; i < count; ++i) values.push_back(st.get_value(i));
      if (auto r = insert(row, rowid, values); !r) return std::unexpected(r.error());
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
    if (open_) return {};
    if (auto r = into_.exec("BEGIN;"); !r) return r;
    open_ = true;
    return {};
  }

  std::unexpected<DbError> write_failure(const SqlError& e) {
    return std::unexpected(DbError::connection(fmt::format(
        "Failed to write the rows of {} into the new database: {}", shape_.name, e.display())));
  }

  Connection& from_;
  Connection& into_;
  const TableShape& shape_;
  const SalvageSettings& settings_;
  TableSalvage out_;
  Statement select_;
  std::optional<int64_t> highest_;  // the highest rowid SQLite gave
  std::set<int64_t> refused_rowids_;
  int64_t in_transaction_ = 0;
  bool open_ = false;
};

}  // namespace

DbResult<TableSalvage> copy_table(Connection& from, Connection& into, const TableShape& shape,
                                  const std::vector<std::string>& old_columns,
                                  const FoundRows* found, const SalvageSettings& settings) {
  TableCopy copy(from, into, shape, settings);
  auto copied = found != nullptr && found->has(shape.name) ? copy.from_pages(*found)
                                                           : copy.from_sqlite(old_columns);
  auto committed = copy.commit();
  if (!copied) {
    (void)into.exec("ROLLBACK;");
    return std::unexpected(copied.error());
  }
  if (!committed) return std::unexpected(DbError::connection(committed.error().display()));
  copy.tell_refusals();
  return std::move(copy.result());
}

}  // namespace kestrin::db::recovery
