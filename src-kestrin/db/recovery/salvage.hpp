// Salvage of a damaged database: what SQLite can still read of it is carried into a database that
// the migrations made, table by table in the order of their foreign keys, row by row in rowid
// order. A stretch of rows that cannot be read (a damaged page of the table, a damaged overflow
// page of one row) is stepped over by seeking past it, so that every row behind it still comes.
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
#include "db/sqlite.hpp"

namespace kestrin::db::recovery {

// The names of the placeholders that stand in for a project or a session whose row is lost.
inline constexpr std::string_view kRecoveredProjectName = "Recovered project";
inline constexpr std::string_view kRecoveredSessionName = "Recovered session";
// The event of the system step that tells how many steps of its session could not be read back.
inline constexpr std::string_view kStepsLostEvent = "steps_lost";

struct TableSalvage {
  std::string table;
  int64_t carried = 0;       // rows now in the new database
  int64_t unreadable = 0;    // stretches of rows that could not be read
  int64_t orphaned = 0;      // rows read but dropped because the row they belong to did not come
  int64_t refused = 0;       // rows read but not carried: the new schema or its readers refuse them
  int64_t mended = 0;        // values that did not read back, replaced by their column's default
  int64_t cleared = 0;       // references to rows that did not come, set to NULL
  int64_t placeholders = 0;  // rows made to stand in for rows of this table that did not come
  int64_t rehomed = 0;       // of those, the ones in a new project: no record named theirs
  bool whole = true;         // every row of the table was read and carried
};

struct SalvageReport {
  std::vector<TableSalvage> tables;  // in the order they were carried
  std::chrono::milliseconds took{0};
  int64_t carried() const;
  // The rows of `table` carried, 0 when the table is not in the report.
  int64_t carried(std::string_view table) const;
  // The same for the placeholders made in `table`.
  int64_t placeholders(std::string_view table) const;
  // Rows read but left out, for any reason.
  int64_t left_out() const;
  bool whole() const;
  // "research_steps, research_sessions": the tables that did not come whole.
  std::string damaged_tables() const;
};

struct SalvageSettings {
  // Rows written in one transaction of the new database.
  int64_t rows_per_transaction = 2000;
  // The data folder's projects folder, whose uploads tell where a session whose row is lost
  // belongs; none: they are not looked at.
  std::optional<std::filesystem::path> projects_folder;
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
// migration bookkeeping is its own and stays). Where SQLite cannot read a table whole, the rows
// that its pages still hold are read from the file itself (db/recovery/page_reader.hpp), which also
// carries the tables of a file whose schema SQLite cannot read. A journal that a cut transaction
// left hot beside `damaged` is rolled back on a copy of the two, made beside them and removed
// after, so that neither what never committed comes nor the kept file changes. Fails when
// `damaged` cannot be opened or neither its schema nor its pages read, or when `into` cannot be
// written; a table that does not read is reported, not a failure.
std::expected<SalvageReport, SalvageError> salvage_database(const std::filesystem::path& damaged,
                                                            Connection& into,
                                                            const SalvageSettings& settings = {});

}  // namespace kestrin::db::recovery
