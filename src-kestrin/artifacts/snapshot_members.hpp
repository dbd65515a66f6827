// The snapshot members of a version: for one new content row, every live artifact of the project
// that its code reaches through local imports (directly or through other artifacts), each at the
// version that is current when the member set is written, and the version itself. The set is
// written once, all rows or none, and never changes afterwards. The other artifacts' code comes
// from the database, never from their files.
//
// Thread-safety: runs on the caller's connection and thread.
#pragma once

#include <string_view>

#include "db/sqlite.hpp"

namespace kestrin::artifacts::snapshot_members {

// Computes and stores the member set of `version_id`, a content row of `artifact_id` holding
// `code`. A version that already has members is left alone. Database errors come back unchanged;
// inside a caller's transaction the rows are written in a savepoint of it.
db::SqlResult<void> write_version_snapshot_members(db::Connection& conn,
                                                   std::string_view artifact_id,
                                                   std::string_view version_id,
                                                   std::string_view code);

}  // namespace kestrin::artifacts::snapshot_members
