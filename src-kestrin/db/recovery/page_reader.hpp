// The rows that a damaged database file's pages still hold, read from the file itself rather than
// through SQLite, whose reading of a table ends at the first page of its tree that does not parse:
// a bad interior page hides every leaf beneath it, and a bad page of the file's own schema hides
// every table. Here each table's tree is walked from its root through the pages that parse, the
// bad ones stepped over, and a leaf that no readable tree claims (because the page above it, or
// the schema row that names its table's root, is lost) is given to the one table whose columns
// its rows fit; a leaf that fits more than one is left out and counted. The schema rows that
// still read give the roots; the tables are those of the program's own schema (a database that
// the migrations made), so a table whose schema row is lost is still sought.
//
// The file's committed log (-wal beside it) is read with it, so the pages are those SQLite would
// read. Any byte of the file may be garbage: every length, offset and page number is checked
// before it is used, and a page that does not check is skipped, never trusted.
//
// Thread-safety: a FoundRows is one thread's at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace kestrin::db::recovery {

// One row as its page holds it: the values in its table's column order (a row written before a
// column was added holds fewer); an INTEGER PRIMARY KEY holds the rowid.
struct PageRow {
  int64_t rowid = 0;
  std::vector<Value> values;
};

// What a table's rows look like on its pages, to tell whose a leaf that no tree claims is.
struct PageColumn {
  std::string name;
  enum class Kind { Text, Number, Any } kind = Kind::Any;  // the values the column's type keeps
  bool not_null = false;
  bool may_be_absent = true;  // nullable or with a default: a column added later
  bool rowid_alias = false;
};
struct PageTableShape {
  std::string name;
  std::vector<PageColumn> columns;
};

// The shape of `table` as `conn` declares it; none when it has no such rowid table.
std::optional<PageTableShape> page_table_shape(Connection& conn, std::string_view table);

class PageFile;

class FoundRows {
 public:
  // Reads the schema of `damaged` that still reads and finds the leaf pages of every table of
  // `tables` (the program's own, with their columns as the new database declares them). None when
  // the file's header does not read as a database's.
  static std::optional<FoundRows> find(const std::filesystem::path& damaged,
                                       const std::vector<PageTableShape>& tables);
  FoundRows(FoundRows&&) noexcept;
  FoundRows& operator=(FoundRows&&) noexcept;
  ~FoundRows();

  // The names of `table`'s columns in the order its rows hold them: those of its schema row in the
  // damaged file when that reads, else the new database's. Empty for a table not sought.
  std::vector<std::string> columns(std::string_view table) const;
  // Calls `each` for every row of `table` that reads, in page order; `wanted(rowid)` says whether
  // a row is to be read at all (its overflow pages are read only then). Answers how many cells of
  // its pages did not read as rows.
  int64_t each_row(std::string_view table, const std::function<bool(int64_t)>& wanted,
                   const std::function<void(PageRow&&)>& each) const;

  // Whether the tree of `table` was found from its root and every page of it read.
  bool whole(std::string_view table) const;

  int64_t schema_rows() const { return schema_rows_; }
  // Leaves that no tree claims and that fit more than one table: left out.
  int64_t ambiguous_pages() const { return ambiguous_pages_; }
  // Leaves found by their rows' shape, of all tables.
  int64_t orphan_pages() const { return orphan_pages_; }

 private:
  struct Table {
    PageTableShape shape;         // as its rows hold the columns
    std::vector<uint32_t> pages;  // its leaves
    bool whole = false;
  };
  FoundRows() = default;
  std::unique_ptr<PageFile> file_;
  std::map<std::string, Table, std::less<>> tables_;
  int64_t schema_rows_ = 0;
  int64_t ambiguous_pages_ = 0;
  int64_t orphan_pages_ = 0;
};

}  // namespace kestrin::db::recovery
