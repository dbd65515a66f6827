// The copy of one table of a damaged database into the new one. Where the page reader reads the
// table (db/recovery/page_reader.hpp), its rows come from the file's pages: its tree's leaves, then
// the leaves found by their rows' shape. Otherwise (a table without a rowid, a file whose pages do
// not read) the rows SQLite reads come, in rowid order, a stretch that does not read stepped over
// by seeking past it; every seek begins behind every row read so far, so the copy ends after at
// most a few passes over the table whatever its pages hold. A row the new database refuses by a
// constraint stays behind and is counted once; a second copy of a row already carried is no row
// of its own.
//
// Thread-safety: one call is one thread's; the connections are the caller's for the call.
#pragma once

#include <string>
#include <vector>

#include "db/error.hpp"
#include "db/recovery/page_reader.hpp"
#include "db/recovery/salvage.hpp"
#include "db/recovery/schema.hpp"
#include "db/sqlite.hpp"

namespace kestrin::db::recovery {

// Copies the table `shape` into `into` and commits what it wrote: from the pages of the damaged
// file where `found` reads the table, else from `from` (whose columns are `old_columns`). Fails
// only when `into` cannot be written.
DbResult<TableSalvage> copy_table(Connection& from, Connection& into, const TableShape& shape,
                                  const std::vector<std::string>& old_columns,
                                  const FoundRows* found, const SalvageSettings& settings);

}  // namespace kestrin::db::recovery
