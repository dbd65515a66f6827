// What one research session produced, as artifact rows of its project: every file of the session
// becomes an artifact with one version (the file's text) and that version's first event, and the
// latest result step that ran the file becomes the version's output. Shared by the start-up
// migration of sessions without a project and by the seeding of the example sessions, each inside
// its own transaction. Every row is written with INSERT OR IGNORE, so a row whose key exists is
// skipped without an error; the first insert that fails ends the call with its error, and the
// caller rolls back. It writes rows only, no files.
//
// An output's id is the name-based UUID of its version's id, so converting the same version again
// gives the same id.
//
// Thread-safety: uses the connection it is given, one thread at a time.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "migrations/session_to_project/session_files.hpp"

namespace kestrin::migrations::session_to_project {

struct ConversionCounts {
  size_t artifacts = 0;  // always the number of files
  size_t outputs = 0;
  bool operator==(const ConversionCounts&) const = default;
};

// The session's result steps are read lowest number first; steps that are not JSON objects or
// name no usable content type or file are passed over, and a failing read of the steps gives
// artifacts without outputs.
db::SqlResult<ConversionCounts> convert_session_step(db::Connection& conn,
                                                     std::string_view project_id,
                                                     std::string_view session_id,
                                                     const std::vector<MigratedFile>& files);

}  // namespace kestrin::migrations::session_to_project
