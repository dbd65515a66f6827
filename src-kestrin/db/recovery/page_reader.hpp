// The rows that a damaged database file's pages still hold, read from the file itself rather than
// through SQLite, whose reading of a table ends at the first page of its tree that does not parse
// and takes whatever a page in its tree holds for the table's rows. Here every tree that the
// file's schema names is walked from its root, sought or not, through the pages that parse: a bad
// page is stepped over, and a page whose rows do not fit the table or lie outside the keys that
// the page above gives it is not the table's (another table's page written over one of its own).
// A tree that reads whole (every page parses, every key in its range, every row fitting its table
// whole and no other table better) takes its pages before any other tree is walked, so that a
// copy of its root written over another table's root costs the other table alone; where two such
// trees reach the same pages, the rows say whose they are (how many fit each table whole, then
// whether each table's own indexes hold their keys). A leaf whose rows fit another table better
// than the tree that reaches it is not that tree's, and a leaf that two trees hold byte for byte
// stays with the table whose rows it holds, or with neither where nothing tells.
// A leaf that no tree claims (because the page above it, or the schema row that names its table's
// root, is lost, or because a lost write left the page above without its cells) is given to the
// one table whose columns its rows fit; a table that is not sought competes for leaves with its
// own shape, so that its rows never become another table's. A row shorter than its table fits
// only where the table's later columns were added after the table was made. A leaf that fits more
// than one table is left out and counted. The schema rows that still read give the roots; the
// tables sought are those of the program's own schema (a database that the migrations made), so
// a table whose schema row is lost is still sought. A page that does not read counts as a loss of
// the rows on it only where it stood in place of a leaf: a lost page above the leaves loses none
// of them, since they are found by their shape.
//
// The file's committed log (-wal beside it) is read with it, so the pages are those SQLite would
// read. Its bytes come through the reader's own reads: a read that fails (a failing disk) is told
// as such, never taken for a page that does not parse. Schema rows are read as text
// (db/recovery/table_text.hpp), never run. Any byte of the file may be garbage: every length,
// offset and page number is checked before it is used, a page that does not check is skipped, never
// trusted, and what is read is bounded by the size of the file and its log. A file whose header is
// lost is read at the page size that its pages show.
//
// Thread-safety: a FoundRows is one thread's at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "db/recovery/schema.hpp"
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
  bool rowid_alias = false;
  ReadKind reads = ReadKind::Other;  // what the program's readers take from it
};
struct PageTableShape {
  std::string name;
  std::vector<PageColumn> columns;
  // The fewest values a row may hold: a row written before the table's later columns were added
  // holds only those it had then.
  size_t fewest = 0;
};

// The shape of `table` as `conn` declares it, every row holding every column; none when it has no
// such rowid table.
std::optional<PageTableShape> page_table_shape(Connection& conn, std::string_view table);
// Lets rows of `shape` leave out the columns at its end that `added` names.
void allow_rows_written_before(PageTableShape& shape, const std::set<std::string>& added);

struct PageSearch {
  // The tables whose rows are read, with their columns as the new database declares them.
  std::vector<PageTableShape> sought;
  // Tables whose rows are not read but whose leaves must not become another's: those the file's
  // schema still names are found by it, these also where their schema row is lost.
  std::vector<PageTableShape> others;
  ColumnHistory history;
  // Whether the rows that `table`'s tree reaches match the table's own indexes; none when that
  // cannot be told. Asked only where the same pages fit two tables alike.
  std::function<std::optional<bool>(const std::string& table)> rows_match_keys = {};
};

class PageFile;

class FoundRows {
 public:
  // Reads the schema of `damaged` that still reads and finds the leaf pages of every table. None
  // when nothing of the file reads as a database's pages.
  static std::optional<FoundRows> find(const std::filesystem::path& damaged,
                                       const PageSearch& search);
  // The same, and when a read of the file or its log failed for a cause other than what they
  // hold (a failing disk's EIO), none with `failure` saying why: those pages are not known lost.
  static std::optional<FoundRows> find(const std::filesystem::path& damaged,
                                       const PageSearch& search, std::error_code& failure);
  FoundRows(FoundRows&&) noexcept;
  FoundRows& operator=(FoundRows&&) noexcept;
  ~FoundRows();

  // Whether the rows of `table` are read here: a table sought, with a rowid.
  bool has(std::string_view table) const;
  // The names of `table`'s columns in the order its rows hold them: those of its schema row in the
  // damaged file when that reads, else the new database's. Empty for a table not sought.
  std::vector<std::string> columns(std::string_view table) const;
  // Calls `each` for every row of `table` that reads, its tree's leaves in key order first, then
  // the leaves found by their shape; `wanted(rowid)` says whether a row is to be read at all (its
  // overflow pages are read only then). Answers how many cells of its pages did not read as rows.
  int64_t each_row(std::string_view table, const std::function<bool(int64_t)>& wanted,
                   const std::function<void(PageRow&&)>& each) const;

  // Pages of `table` that did not read where they stood in place of a leaf: their rows are lost.
  int64_t lost_pages(std::string_view table) const;
  // Leaves that no tree claims and that fit `table` and another: left out.
  int64_t ambiguous_pages(std::string_view table) const;

  // The first read of the file that failed for a cause other than what it holds, since it was
  // found (each_row reads overflow pages): the rows are then not all read.
  std::error_code read_failure() const;
  // Whether the file's header read; when not, the page size was found from the pages.
  bool header_read() const { return header_read_; }
  int64_t schema_rows() const { return schema_rows_; }
  // Leaves that no tree claims and that fit more than one table: left out.
  int64_t ambiguous_pages() const { return ambiguous_pages_; }
  // Leaves found by their rows' shape, of all tables.
  int64_t orphan_pages() const { return orphan_pages_; }

 private:
  struct Table {
    PageTableShape shape;         // as its rows hold the columns
    std::vector<uint32_t> pages;  // its leaves: those of its tree, then those found by shape
    size_t tree_pages = 0;
    int64_t lost_pages = 0;
    int64_t ambiguous_pages = 0;
  };
  FoundRows() = default;
  const Table* table(std::string_view name) const;
  std::unique_ptr<PageFile> file_;
  std::vector<uint8_t> held_;  // by page: a tree's or the free list's, so never an overflow page
  // By page: the number of the last overflow chain that took it.
  mutable std::vector<uint32_t> visits_;
  mutable uint32_t chain_ = 0;
  std::map<std::string, Table, std::less<>> tables_;
  bool header_read_ = true;
  int64_t schema_rows_ = 0;
  int64_t ambiguous_pages_ = 0;
  int64_t orphan_pages_ = 0;
};

}  // namespace kestrin::db::recovery
