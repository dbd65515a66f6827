#include "db/recovery/salvage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include "common/logging.hpp"
#include "db/paths.hpp"
#include "db/recovery/mend.hpp"
#include "db/recovery/page_reader.hpp"
#include "db/recovery/schema.hpp"
#include "db/recovery/table_copy.hpp"
#include "platform/file.hpp"

namespace kestrin::db::recovery {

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
  return ambiguous_pages == 0 &&
         std::all_of(tables.begin(), tables.end(), [](const auto& t) { return t.whole; });
}

std::string SalvageReport::damaged_tables() const {
  std::string out;
  for (const auto& t : tables) {
    if (t.unreadable > 0) out += (out.empty() ? "" : ", ") + t.table;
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

namespace {

// A copy of a kept file and the files SQLite keeps beside it, in which SQLite may roll back a
// journal that a cut transaction left hot: the kept copy itself is never written. Beside the kept
// file, so that it needs no more room elsewhere; removed when it goes, and a copy a cut salvage
// left is made anew.
class RolledBackCopy {
 public:
  explicit RolledBackCopy(std::filesystem::path kept)
      : kept_(std::move(kept)), copy_(kept_.string() + ".rolled-back") {}
  RolledBackCopy(const RolledBackCopy&) = delete;
  RolledBackCopy& operator=(const RolledBackCopy&) = delete;
  ~RolledBackCopy() {
    if (made_) remove();
  }

  std::expected<void, std::error_code> make() {
    made_ = true;
    remove();
    for (std::string_view suffix : kFiles) {
      const std::filesystem::path from = kept_.string() + std::string(suffix);
      std::error_code ec;
      if (suffix.empty() || std::filesystem::exists(from, ec)) {
        std::filesystem::copy_file(from, copy_.string() + std::string(suffix), ec);
        if (ec) return std::unexpected(ec);
      }
    }
    return {};
  }
  const std::filesystem::path& path() const { return copy_; }

 private:
  static constexpr std::string_view kFiles[] = {"", "-journal", "-wal"};
  void remove() {
    for (std::string_view suffix : {"", "-journal", "-wal", "-shm"}) {
      std::error_code ec;
      std::filesystem::remove(copy_.string() + std::string(suffix), ec);
    }
  }
  std::filesystem::path kept_;
  std::filesystem::path copy_;
  bool made_ = false;
};

}  // namespace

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
  auto not_read_now = [](DbError e) {
    return std::unexpected(SalvageError{SalvageError::Cause::NotReadNow, std::move(e)});
  };
  // Reading makes the index file beside the kept copy when it is missing: a full disk that stops
  // that says nothing of what the file holds.
  auto no_room = [](const SqlError& e) {
    return (e.code & 0xff) == SQLITE_FULL ||
           e.message.find(platform::errno_text(ENOSPC)) != std::string::npos;
  };
  // Only what SQLite finds in the file says that it does not read; any other failure may pass.
  auto failed = [&](const SqlError& e, std::string text) -> std::unexpected<SalvageError> {
    DbError error = DbError::connection(std::move(text));
    if (no_room(e)) return unwritable(std::move(error));
    if (is_corruption(e)) return unreadable(std::move(error));
    return not_read_now(std::move(error));
  };
  // Read only, so that nothing writes the kept copy.
  auto open_kept = [&](const std::filesystem::path& file,
                       std::string_view mode) -> SqlResult<Connection> {
    auto conn = Connection::open(db_uri(file) + std::string(mode));
    if (!conn) return conn;
    conn->leave_files_as_they_are_on_close();
    (void)conn->exec("PRAGMA busy_timeout = 5000;");
    (void)conn->exec("PRAGMA query_only = 1;");
    return conn;
  };
  constexpr std::string_view kSchemaSql =
      "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'";
  // The file whose rows are read: the kept copy itself, or its rolled-back copy.
  std::filesystem::path source = damaged;
  RolledBackCopy rolled_back(damaged);
  auto from = open_kept(source, "?mode=ro");
  if (!from) {
    return failed(from.error(),
                  fmt::format("Failed to open {}: {}", damaged.string(), from.error().display()));
  }
  SqlResult<std::vector<std::string>> old_tables = texts(*from, kSchemaSql);
  if (!old_tables && (old_tables.error().code & 0xff) == SQLITE_READONLY) {
    // A hot journal: what it holds is to be rolled back, which writes the file.
    from = Connection();
    if (auto made = rolled_back.make(); !made) {
      DbError e = DbError::connection(fmt::format("Failed to copy {} to roll its journal back: {}",
                                                  damaged.string(), made.error().message()));
      const bool no_space = made.error() == std::errc::no_space_on_device ||
                            made.error() == std::errc::file_too_large ||
                            made.error().value() == EDQUOT;
      return no_space ? unwritable(std::move(e)) : not_read_now(std::move(e));
    }
    source = rolled_back.path();
    from = Connection::open(db_uri(source));
    if (!from) {
      return failed(from.error(),
                    fmt::format("Failed to open {}: {}", source.string(), from.error().display()));
    }
    (void)from->exec("PRAGMA busy_timeout = 5000;");
    old_tables = texts(*from, kSchemaSql);
    (void)from->exec("PRAGMA query_only = 1;");
  }
  auto shapes = new_tables(into);
  if (!shapes) return unwritable(shapes.error());
  const std::vector<TableShape> ordered = in_key_order(std::move(*shapes));
  // A schema that does not read for a cause other than what the file holds (a full disk, a read
  // error, too many open files) says nothing of its pages: they are not read now either.
  if (!old_tables && !is_corruption(old_tables.error())) {
    return failed(old_tables.error(), fmt::format("The schema of {} does not read: {}",
                                                  damaged.string(), old_tables.error().display()));
  }
  // The file is damaged: its pages are read whatever SQLite makes of it. A table can read without
  // an error while a page above its leaves lost some of them (a lost write), and SQLite takes a
  // page of another table in a table's tree for the table's rows.
  PageSearch search;
  search.history = settings.columns_added_later;
  // SQLite's own check of a table against its indexes: a tree that another table's root, written
  // over its own, leads to the other's rows holds none of the keys its indexes hold.
  search.rows_match_keys = [&](const std::string& table) -> std::optional<bool> {
    if (!old_tables) return std::nullopt;
    auto check = from->prepare("SELECT * FROM pragma_integrity_check(?)");
    if (!check || !check->bind_all({table})) return std::nullopt;
    while (true) {
      auto row = check->step();
      if (!row) return std::nullopt;
      if (!*row) return std::nullopt;
      const std::string line = check->get_text(0);
      if (line == "ok") return true;
      if (line.find(" missing from index ") != std::string::npos ||
          line.starts_with("wrong # of entries in index ")) {
        return false;
      }
    }
  };
  for (const TableShape& t : ordered) {
    if (auto shape = page_table_shape(into, t.name)) search.sought.push_back(std::move(*shape));
  }
  if (auto shape = page_table_shape(into, kBookkeeping)) search.others.push_back(std::move(*shape));
  std::error_code read_failure;
  const std::optional<FoundRows> found = FoundRows::find(source, search, read_failure);
  // A read of the file that failed (a failing disk) says nothing of what its pages hold: they are
  // read again at the next try, not counted lost now.
  auto pages_not_read = [&](const std::error_code& e) {
    return not_read_now(DbError::connection(
        fmt::format("The pages of {} could not be read: {}", damaged.string(), e.message())));
  };
  if (read_failure) return pages_not_read(read_failure);
  std::set<std::string> old_names;
  if (old_tables) {
    old_names.insert(old_tables->begin(), old_tables->end());
  } else if (found && (found->schema_rows() > 0 || found->orphan_pages() > 0)) {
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
  report.schema_rebuilt = !old_tables.has_value();
  report.ambiguous_pages = found ? found->ambiguous_pages() : 0;
  for (const TableShape& shape : ordered) {
    if (!old_names.contains(shape.name)) continue;
    std::vector<std::string> old_columns;
    if (!found || !found->has(shape.name)) {
      auto columns = texts(*from, "SELECT name FROM pragma_table_info(?)", {shape.name});
      if (!columns) {
        report.tables.push_back({.table = shape.name, .unreadable = 1, .whole = false});
        continue;
      }
      old_columns = std::move(*columns);
    }
    auto copied = copy_table(*from, into, shape, old_columns, found ? &*found : nullptr, settings);
    if (!copied) return unwritable(copied.error());
    if (auto r = mend_values_that_do_not_read(into, *copied); !r) {
      return unwritable(
          DbError::connection(fmt::format("Failed to check the rows of {} in the new database: {}",
                                          shape.name, r.error().display())));
    }
    log::info(kSalvageTarget, "Salvage of {}: {} rows carried{}", shape.name, copied->carried,
              copied->unreadable == 0 && copied->refused == 0
                  ? ""
                  : fmt::format(", {} places where rows were lost, {} rows refused",
                                copied->unreadable, copied->refused));
    report.tables.push_back(std::move(*copied));
  }
  if (found) {
    if (auto e = found->read_failure()) return pages_not_read(e);
  }
  if (auto r = mend_references(into, report.tables, settings); !r) return unwritable(r.error());
  const bool has_steps = std::any_of(ordered.begin(), ordered.end(),
                                     [](const auto& t) { return t.name == "research_steps"; });
  if (has_steps) {
    if (auto r = note_lost_steps(into); !r) return unwritable(r.error());
  }
  report.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  return report;
}

}  // namespace kestrin::db::recovery
