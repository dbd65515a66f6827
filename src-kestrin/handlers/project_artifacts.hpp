// The read routes over a research project's artifacts:
//  - GET /api/research-projects/{project_id}/artifacts: the artifact list, newest first, each
//    with its latest version, that version's session, run status and up to four thumbnails,
//    narrowed by `session_id` and `search`; a fixed number of statements whatever its length;
//  - GET .../artifacts/content?path=: the code of the current version of the artifact at a path;
//  - GET .../artifacts/versions?path=: the timeline of the artifact at a path, newest first;
//  - GET .../artifacts/{artifact_id}/latest-output: the newest run of the current content.
// Each takes one connection of the global pool for the whole request, opens no transaction and
// writes nothing. The current version of an artifact is its highest-numbered event.
//
// Thread-safety: the handlers are safe from any thread.
#pragma once

#include "handlers/server_state.hpp"
#include "http_server/http_types.hpp"

namespace kestrin::handlers::project_artifacts {

using handlers::ServerStatePtr;
using http_server::Request;
using http_server::Response;

Response list_project_artifacts(Request& request, const ServerStatePtr& state);
Response get_artifact_content(Request& request, const ServerStatePtr& state);
Response list_project_artifact_versions(Request& request, const ServerStatePtr& state);
Response get_artifact_latest_output(Request& request, const ServerStatePtr& state);

}  // namespace kestrin::handlers::project_artifacts
