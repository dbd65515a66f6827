// The copy of one table of a damaged database into the new one: the rows SQLite reads, in rowid
// order, a stretch that does not read stepped over by seeking past it; then, where the table did
// not read whole, the rows its pages still hold that are not in yet (db/recovery/page_reader.hpp).
// A row the new database refuses by a constraint stays behind and is counted.
//
// Thread-safety: one call is one thread's; the connections are the caller's for the call.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "db/error.hpp"
#include "db/recovery/page_reader.hpp"
#include "db/recovery/salvage.hpp"
#include "db/recovery/schema.hpp"
#include "db/sqlite.hpp"

namespace kestrin::db::recovery {

// Copies the table `shape` of `from` (whose columns are `old_columns`) into `into` and commits
// what it wrote. `pages` is asked for the rows read from the file's pages only when SQLite could
// not read the table whole; it may answer none. Fails only when `into` cannot be written.
DbResult<TableSalvage> copy_table(Connection& from, Connection& into, const TableShape& shape,
                                  const std::vector<std::string>& old_columns,
                                  const std::function<const FoundRows*()>& pages,
                                  const SalvageSettings& settings);

}  // namespace kestrin::db::recovery
