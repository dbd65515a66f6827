/*
 * Serves a project's files as a ZIP download. The database row supplies the project's name, the
 * uploads folder supplies the content, and the name is reduced to plain ASCII for the download's
 * file name. The archive is built in memory and becomes the response body.
 */
#include "handlers/classic_project_export.hpp"

#include <filesystem>

#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "common/utf8.hpp"
#include "db/classic_projects.hpp"
#include "deploy/classic_project_archive.hpp"
#include "platform/file.hpp"
#include "utils/global_state.hpp"

namespace kestrin::handlers::classic_project_export {
namespace {

namespace fs = std::filesystem;
using http_server::Request;
using http_server::Response;

constexpr std::string_view kClassicProjectExportTarget =
    "kestrin::handlers::classic_project_export";

// Compares whole code points, so whatever passes is ASCII and the caller's cast to char loses
// nothing.
bool is_kept_name_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

// Works by code point, so a multi-byte character becomes one '_'. For example "Übung 1!" turns
// into "_bung_1_", the trim keeps positions 1 to 6, and the result is "bung_1.zip"; underscores
// inside the name stay.
std::string export_file_name(std::string_view project_name) {
  std::string name;
  for (size_t at = 0; at < project_name.size();) {
    auto d = utf8::decode(project_name, at);
    name += is_kept_name_char(d.code_point) && d.ok() ? static_cast<char>(d.code_point) : '_';
    // Advances by at least one byte, so the loop ends even if a decode reports length zero.
    at += std::max<size_t>(d.length, 1);
  }
  size_t first = name.find_first_not_of('_');
  // Covers an empty name as well as one made of underscores alone, such as a name wholly in a
  // non-Latin script.
  if (first == std::string::npos) return "project.zip";
  size_t last = name.find_last_not_of('_');
  return name.substr(first, last - first + 1) + ".zip";
}

Response export_classic_project(Request& request, const ServerStatePtr& state) {
  const std::string id(request.param("project_id"));
  // Copied out of the block so that the connection is released before the archive is built.
  std::string name;
  {
    auto conn = state->global_pool.get();
    if (!conn) return Response::error(500, conn.error().display());
    auto project = db::load_classic_project(conn->get(), id);
    if (!project) return Response::error(500, project.error().display());
    if (!*project) return Response::error(404, "Project not found");
    name = (*project)->name;
  }
  const fs::path data(app_data_path());
  // The id becomes a folder name; one that is not a single segment names no project folder.
  if (!is_single_path_segment(id) ||
      !platform::is_directory_beneath(data, fs::path("uploads") / id)) {
    return Response::error(404, "Project files not found");
  }
  log::info(kClassicProjectExportTarget, "Creating export ZIP for project {}", id);
  // Failure can arrive as an exception or as an error value; both are logged with their detail and
  // give the client the same text.
  std::expected<std::string, std::string> archive;
  try {
    archive = deploy::build_classic_project_archive(data / "uploads" / id,
                                                    utils::global_resources_path());
  } catch (const std::exception& e) {
    log::error(kClassicProjectExportTarget, "Export task for project {} panicked: {}", id,
               e.what());
    return Response::error(500, "Failed to create project export");
  }
  if (!archive) {
    log::error(kClassicProjectExportTarget, "Failed to create export ZIP for project {}: {}", id,
               archive.error());
    return Response::error(500, "Failed to create project export");
  }
  Response r;
  r.status = 200;
  r.headers.add("Content-Type", "application/zip");
  // The name holds only letters, digits, '-', '_' and the ".zip" ending, so it needs no escaping
  // inside the quotes.
  r.headers.add("Content-Disposition", "attachment; filename=\"" + export_file_name(name) + "\"");
  r.body = std::move(*archive);
  return r;
}

}  // namespace kestrin::handlers::classic_project_export
