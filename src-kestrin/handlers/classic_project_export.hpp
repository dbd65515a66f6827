// GET /api/projects/{project_id}/export: a classic project's app as one ZIP archive, ready to be
// run or deployed elsewhere (deploy/classic_project_archive.hpp says what it holds). Nothing of
// the project is written; the export consults no registry, so it sees whatever files are there.
//
// Thread-safety: safe from any thread; blocks while the archive is built.
#pragma once

#include <string>
#include <string_view>

#include "handlers/server_state.hpp"
#include "http_server/http_types.hpp"

namespace kestrin::handlers::classic_project_export {

// The project's name with every character other than an ASCII letter, digit, '-' or '_' made
// '_', leading and trailing '_' removed ("project" when nothing is left), then ".zip".
std::string export_file_name(std::string_view project_name);

// 200 with the archive; 404 "Project not found" or "Project files not found"; 500 with the
// database's text, or "Failed to create project export" (the detail only in the log).
http_server::Response export_classic_project(http_server::Request& request,
                                             const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::classic_project_export
