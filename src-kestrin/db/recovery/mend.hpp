// The mends the salvage makes once the rows are in: values the program's readers would refuse,
// rows whose parent did not come, and steps lost from a session.
//
// Thread-safety: the functions hold no state; the connection passed in is the caller's for the
// call.
#pragma once

#include <vector>

#include "db/error.hpp"
#include "db/recovery/salvage.hpp"
#include "db/sqlite.hpp"

namespace kestrin::db::recovery {

// A value that a damaged page gave and that the program's readers refuse (a time that does not
// parse, text where a number belongs, bytes that are not UTF-8) would make every read of its row
// fail, and with it the listing that holds the row. It takes its column's default, or NULL where
// the column allows it; a row with no such way out is dropped.
SqlResult<void> mend_values_that_do_not_read(Connection& into, TableSalvage& table);

// Gives every row whose parent did not come a place to stay: the parent comes back as a
// placeholder where the schema lets one stand in, and a reference that the schema clears when its
// row goes, and that no placeholder holds, is cleared. A placeholder takes what the rows that name
// it tell of it: a session its first question, its times, the status its last step gives and the
// project of its artifacts (or of the uploads folder that holds its files); an artifact its
// project and the path its steps wrote (else "recovered/<id>"); a version its artifact. A
// placeholder whose project nothing names goes, with every other such, into one new project.
// Only a row that nothing can hold is dropped; a placeholder or a drop may leave another row so,
// hence the rounds.
DbResult<void> mend_references(Connection& into, std::vector<TableSalvage>& tables,
                               const SalvageSettings& settings = {});

// A session that lost steps says so in a step of its own, in the place of the first one lost, with
// how many could not be read back. Steps are numbered without a gap, so a gap is a loss, and a
// session begins with a human step (from 0, or from 1 in databases of the earlier backend), so
// steps missing before the first that stays are a loss when that is not a human step. What the
// steps of an earlier salvage already told is not counted again.
DbResult<void> note_lost_steps(Connection& into);

}  // namespace kestrin::db::recovery
