// Salvage of a damaged database: what still reads of it is carried into a database that the
// migrations made, table by table in the order of their foreign keys. What it promises:
// - Every row that a page of the damaged file still holds is carried, whichever page above it or
//   schema row naming it is lost: each table's rows are read from the file's pages
//   (db/recovery/page_reader.hpp), its tree's leaves first, then the leaves that no tree claims
//   and whose rows fit it alone. A table whose tree reads whole keeps every row of it.
// - Nothing of the damaged file is run: its schema rows are read as text.
// - A read of the file that fails for a cause other than what it holds stops the salvage as
//   NotReadNow: nothing is counted lost that a later read may still find.
// - Nothing is carried that was not a row of its table: a page of another table's rows, a table
//   the program does not seek (its own bookkeeping, a table of the earlier backend) and a row
//   shorter than its table had ever held stay out of it.
// - It ends after a few passes over the file, whatever the file holds, and reads no more than
//   the file and its log hold.
// - It says exactly what it did: each row is counted once, under what became of it (carried,
//   refused by the new schema or its readers, dropped for want of its parent), the counts are
//   those of the rows in the new database, and a table is told as damaged only where rows of it
//   were lost.
// A row whose parent did not come keeps its place: the parent comes back as a placeholder where the
// schema lets one stand in for it (a project named "Recovered project"), a reference that may be
// cleared is cleared, and only a row that nothing can hold is dropped. A carried value that the
// program's readers would refuse takes its column's default, or its row is dropped. A session that
// lost steps gets a step that says how many. The damaged file is opened read-only.
//
// Thread-safety: the functions hold no state of their own; the connection passed in is the
// caller's for the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/error.hpp"
#include "db/recovery/schema.hpp"
#include "db/sqlite.hpp"

namespace kestrin::db::recovery {

// The names of the placeholders that stand in for a project or a session whose row is lost.
inline constexpr std::string_view kRecoveredProjectName = "Recovered project";
inline constexpr std::string_view kRecoveredSessionName = "Recovered session";
// The event of the system step that tells how many steps of its session could not be read back.
inline constexpr std::string_view kStepsLostEvent = "steps_lost";

struct TableSalvage {
  std::string table;
  int64_t carried = 0;  // rows of the damaged file now in the new database
  // Where rows of it were lost: pages that stood in place of its leaves and do not read, cells
  // of its pages that do not read as rows, stretches of rows that SQLite could not read.
  int64_t unreadable = 0;
  int64_t orphaned = 0;      // rows read but dropped because the row they belong to did not come
  int64_t refused = 0;       // rows read but not carried: the new schema or its readers refuse them
  int64_t mended = 0;        // values that did not read back, replaced by their column's default
  int64_t cleared = 0;       // references to rows that did not come, set to NULL
  int64_t placeholders = 0;  // rows made to stand in for rows of this table that did not come
  int64_t rehomed = 0;       // of those, the ones in a new project: no record named theirs
  // Nothing of it was lost, nor left out as fitting another table as well.
  bool whole = true;
};

struct SalvageReport {
  std::vector<TableSalvage> tables;  // in the order they were carried
  // The file's schema did not read: its tables were found from the schema rows on the pages that
  // still read, and by their rows' shape.
  bool schema_rebuilt = false;
  // Leaves that no tree claims whose rows fit more than one table: left out.
  int64_t ambiguous_pages = 0;
  std::chrono::milliseconds took{0};
  int64_t carried() const;
  // The rows of `table` carried, 0 when the table is not in the report.
  int64_t carried(std::string_view table) const;
  // The same for the placeholders made in `table`.
  int64_t placeholders(std::string_view table) const;
  // Rows read but left out, for any reason.
  int64_t left_out() const;
  bool whole() const;
  // "research_steps, research_sessions": the tables that lost rows.
  std::string damaged_tables() const;
};

struct SalvageSettings {
  // Rows written in one transaction of the new database.
  int64_t rows_per_transaction = 2000;
  // The data folder's projects folder, whose uploads tell where a session whose row is lost
  // belongs; none: they are not looked at.
  std::optional<std::filesystem::path> projects_folder;
  // Which columns of each table came after it: a row of the damaged file may be that much
  // shorter. None known: a row holds every column of its table.
  ColumnHistory columns_added_later;
};

struct SalvageError {
  // Unreadable: nothing of the damaged file reads (SQLite finds it damaged or no database).
  // Unwritable: a write the salvage needs was refused (the new database, or the index beside the
  // kept copy, on a full disk), so what reads is still to be carried. NotReadNow: opening or
  // reading the file failed for a cause that is not what it holds (a failing disk's read error,
  // too many open files), so it may read at the next try.
  enum class Cause { Unreadable, Unwritable, NotReadNow };
  Cause cause = Cause::Unreadable;
  DbError error;
  std::string display() const { return error.display(); }
};

// Carries what reads in `damaged` into the database open on `into` (made by the migrations; its
// migration bookkeeping is its own and stays). The rows are read from the file's pages
// (db/recovery/page_reader.hpp), which also carries the tables of a file whose schema SQLite
// cannot read; SQLite reads those the pages do not (a table without a rowid). A journal that a cut
// transaction left hot beside `damaged` is rolled back on a copy of the two, made beside them and
// removed after, and both readers read that copy, so that neither what never committed comes nor
// the kept file changes. Fails when
// `damaged` cannot be opened or neither its schema nor its pages read, or when `into` cannot be
// written; a table that does not read is reported, not a failure.
std::expected<SalvageReport, SalvageError> salvage_database(const std::filesystem::path& damaged,
                                                            Connection& into,
                                                            const SalvageSettings& settings = {});

}  // namespace kestrin::db::recovery
