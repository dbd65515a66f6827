// Salvage of a damaged database: what SQLite can still read of it is carried into a database that
// the migrations made, table by table in the order of their foreign keys, row by row in rowid
// order. A stretch of rows that cannot be read (a damaged page of the table, a damaged overflow
// page of one row) is stepped over by seeking past it, so that every row behind it still comes.
// A row whose parent did not come is dropped, so that the new database holds no dangling
// reference. The damaged file is only read: its own log is left as found.
//
// Thread-safety: the functions hold no state of their own; the connection passed in is the
// caller's for the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace kestrin::db {

struct TableSalvage {
  std::string table;
  int64_t carried = 0;     // rows now in the new database
  int64_t unreadable = 0;  // stretches of rows that could not be read
  int64_t orphaned = 0;    // rows read but dropped because the row they belong to did not come
  bool whole = true;       // every row of the table was read
};

struct SalvageReport {
  std::vector<TableSalvage> tables;  // in the order they were carried
  std::chrono::milliseconds took{0};
  int64_t carried() const;
  // The rows of `table` carried, 0 when the table is not in the report.
  int64_t carried(std::string_view table) const;
  bool whole() const;
  // "research_steps, research_sessions": the tables that did not come whole.
  std::string damaged_tables() const;
};

struct SalvageSettings {
  // Rows written in one transaction of the new database.
  int64_t rows_per_transaction = 2000;
};

// Carries what reads in `damaged` into the database open on `into` (made by the migrations; its
// migration bookkeeping is its own and stays). Where SQLite cannot read a table whole, the rows
// that its pages still hold are read from the file itself (db/page_reader.hpp), which also carries
// the tables of a file whose schema SQLite cannot read. Fails when `damaged` cannot be opened or
// neither its schema nor its pages read; a table that does not read is reported, not a failure.
DbResult<SalvageReport> salvage_database(const std::filesystem::path& damaged, Connection& into,
                                         const SalvageSettings& settings = {});

}  // namespace kestrin::db
