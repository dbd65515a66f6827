// The routes over one artifact's timeline, under
// /api/research-projects/{project_id}/artifacts/{artifact_id}:
//  - GET versions/{version}: one version's code and the newest output of that code;
//  - GET versions: every timeline entry, newest first, with the status of its content's newest
//    run; three statements whatever the number of versions;
//  - POST revert/{version}: makes an earlier version's content current again, as a new entry of
//    change type "revert" that points at the existing content row, and rewrites the artifact's
//    file (temporary file and rename) with the current content.
// `version` is "latest" or a signed 32-bit decimal number ("+2" and "002" name 2); anything else
// names no version. Each route holds one connection of the global pool for the whole request;
// the revert's event and file write are two steps, not one transaction.
//
// Thread-safety: the handlers are safe from any thread.
#pragma once

#include "handlers/server_state.hpp"
#include "http_server/http_types.hpp"

namespace kestrin::handlers::project_artifact_versions {

using handlers::ServerStatePtr;
using http_server::Request;
using http_server::Response;

Response get_artifact_version(Request& request, const ServerStatePtr& state);
Response list_artifact_versions(Request& request, const ServerStatePtr& state);
Response revert_artifact_version(Request& request, const ServerStatePtr& state);

}  // namespace kestrin::handlers::project_artifact_versions
