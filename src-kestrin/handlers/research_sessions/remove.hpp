// DELETE /api/research-sessions/{session_id}: removes one session: stops its agent task, removes
// its steps and its row in one transaction, then stops a task that a message racing the deletion
// started, and removes its own folder (<app data>/sessions/<id>), its credential record and its
// phase; the folder goes after the rows, so that no upload can be moved into it once it is gone.
// A failed row delete leaves everything and a repeated delete finishes. Answers 204 without a
// body. The session's project (its row, artifacts, folder, uploads and environments) is left as
// it is. Nothing outside the session's own folder is ever removed: an id that is not one path
// segment leaves the file system alone (with a warning), and the rows are still removed.
//
// Thread-safety: plain functions; safe from any thread.
#pragma once

#include "handlers/request.hpp"
#include "handlers/server_state.hpp"

namespace kestrin::handlers::research_sessions::remove {

Response delete_session(Request& request, const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::research_sessions::remove
