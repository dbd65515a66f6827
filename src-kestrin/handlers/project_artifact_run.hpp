// POST /api/research-projects/{project_id}/artifacts/{artifact_id}/run: runs the artifact's
// current content once more, outside any session, through the runtime's artifact executor, and
// answers with the output row the run recorded. After a successful run it waits for the notes on
// that output and drops their outcome. The route reads its rows on one connection of the global
// pool and gives it back before the run; it writes nothing itself.
//
// The reads and checks run on the server's worker; the run and the notes run on a task of the
// backend's, which sends the answer once they have ended, so that runs waiting for their turn
// among the Python runs (or running up to their time limit) never hold the workers every other
// route needs. The run ends within the executor's time limit (the runtime's
// artifact_run_time_limit), and at once when the client closes its connection or the backend
// stops, also while it still waits for its turn: the task hands the executor a stop token for
// both (the route is registered with the server's disconnect watch).
//
// Thread-safety: the handler is safe from any thread.
#pragma once

#include "handlers/server_state.hpp"
#include "http_server/http_types.hpp"

namespace kestrin::handlers::project_artifact_run {

using handlers::ServerStatePtr;
using http_server::Request;
using http_server::Response;

Response run_project_artifact(Request& request, const ServerStatePtr& state);

}  // namespace kestrin::handlers::project_artifact_run
