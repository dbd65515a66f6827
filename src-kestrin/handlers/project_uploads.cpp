#include "handlers/project_uploads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "common/app_data.hpp"
#include "common/path_safety.hpp"
#include "common/utf8.hpp"
#include "db/research_projects.hpp"
#include "handlers/request.hpp"
#include "handlers/research_projects/research_projects.hpp"
#include "platform/file.hpp"

namespace kestrin::handlers::project_uploads {
namespace {

namespace fs = std::filesystem;
using http_server::Request;
using http_server::Response;

constexpr std::string_view kInvalidPath = "Invalid path";
constexpr std::string_view kFileNotFound = "File not found";

}  // namespace

fs::path project_uploads_dir(std::string_view project_id) {
  return fs::path(app_data_path()) / "projects" / std::string(project_id) / "uploads";
}

fs::path project_uploads_relative(std::string_view project_id) {
  return fs::path("projects") / std::string(project_id) / "uploads";
}

std::vector<UploadEntry> list_upload_files(const fs::path& base, const fs::path& relative) {
  std::vector<UploadEntry> out;
  // A folder that cannot be listed (missing, or reached through a link) lists nothing.
  auto entries = platform::list_directory_beneath(base, relative);
  if (!entries) return out;
  for (auto& e : *entries) {
    // The entry itself: a symbolic link is not followed, whatever it points to.
    if (e.type != platform::EntryType::File || !utf8::is_valid(e.name)) continue;
    out.push_back(UploadEntry{std::move(e.name), e.size});
  }
  std::sort(out.begin(), out.end(),
            [](const UploadEntry& a, const UploadEntry& b) { return a.name < b.name; });
  return out;
}

Response upload_content_answer(const fs::path& base, const fs::path& uploads_relative,
                               std::string_view path, uint64_t max_bytes) {
  // The empty path names the uploads folder itself, which is no file.
  if (path.empty()) return Response::error(404, kFileNotFound);
  // The names the upload stored, Windows' reserved ones among them ("nul.txt", "q?.csv"), read
  // back: only what could leave the uploads folder is refused.
  if (!is_contained_relative_path(path)) return Response::error(400, kInvalidPath);
  auto segments = contained_relative_segments(path);
  if (!segments) return Response::error(400, kInvalidPath);
  fs::path relative = uploads_relative;
  for (const auto& s : *segments) relative /= s;

  platform::OpenOptions options;
  options.follow_symlinks = false;
  auto fd = platform::open_beneath(base, relative, options);
  if (!fd) return Response::error(404, kFileNotFound);
  auto regular = platform::is_regular_file(*fd);
  if (!regular || !*regular) return Response::error(404, kFileNotFound);
  // One byte past the limit tells a file over it from one exactly at it, also when the file
  // grows while it is read.
  auto bytes = platform::read_up_to(*fd, static_cast<size_t>(max_bytes) + 1);
  if (!bytes) return Response::error(404, kFileNotFound);
  if (bytes->size() > max_bytes) {
    return Response::error(
        400, fmt::format("File is too large to show: the limit is {} bytes", max_bytes));
  }

  nlohmann::ordered_json body;
  if (utf8::is_valid(*bytes)) {
    body["content"] = std::move(*bytes);
    body["is_binary"] = false;
  } else {
    body["content"] = "";
    body["is_binary"] = true;
  }
  return Response::json(200, body);
}

Response list_project_uploads(Request& request, const handlers::ServerStatePtr& state) {
  const std::string project_id(request.param("project_id"));
  // Held until the answer is ready, as the existence check needs it only briefly.
  auto conn = state->global_pool.get();
  if (!conn) return research_projects::db_error_response(conn.error());
  auto count = db::count_research_project(conn->get(), project_id);
  if (!count) {
    return research_projects::db_error_response(research_projects::statement_error(count.error()));
  }
  if (*count <= 0) return Response::error(404, "Project not found");
  // A stored id that is not one folder name has no uploads folder of its own.
  if (!is_single_path_segment(project_id)) return Response::error(400, kInvalidPath);

  auto uploads = nlohmann::ordered_json::array();
  for (auto& e : list_upload_files(app_data_path(), project_uploads_relative(project_id))) {
    nlohmann::ordered_json entry;
    entry["name"] = std::move(e.name);
    entry["size"] = e.size;
    uploads.push_back(std::move(entry));
  }
  nlohmann::ordered_json body;
  body["uploads"] = std::move(uploads);
  return Response::json(200, body);
}

Response get_upload_content(Request& request, const handlers::ServerStatePtr&) {
  auto fields = query_fields(request, {"path"});
  if (!fields) return std::move(fields.error());
  if (!(*fields)[0]) return query_rejection("missing field `path`");
  const std::string project_id(request.param("project_id"));
  if (!is_single_path_segment(project_id)) return Response::error(400, kInvalidPath);
  return upload_content_answer(app_data_path(), project_uploads_relative(project_id),
                               *(*fields)[0]);
}

}  // namespace kestrin::handlers::project_uploads
