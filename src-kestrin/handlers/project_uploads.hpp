// The files uploaded into a research project, read-only: GET
// /api/research-projects/{project_id}/uploads lists the regular files directly in the project's
// uploads folder (<app data>/projects/<id>/uploads; folders and symbolic links are left out)
// with their sizes, sorted by name in byte order; GET .../uploads/content?path=... answers one
// file's text, or says that it is binary (not valid UTF-8). Both reach the uploads folder and
// its files without following any symbolic link below the data folder (a linked project or
// uploads folder lists nothing and reads nothing), so nothing outside the folder is ever read, and
// reads at most a limit (10 MiB): a larger file is refused instead of read whole.
//
// Thread-safety: plain functions; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/server_state.hpp"
#include "http_server/http_types.hpp"

namespace kestrin::handlers::project_uploads {

inline constexpr uint64_t kMaxContentBytes = 10 * 1024 * 1024;

struct UploadEntry {
  std::string name;
  uint64_t size = 0;
  bool operator==(const UploadEntry&) const = default;
};

struct UploadContentResponse {
  std::string content;
  bool is_binary = false;
  bool operator==(const UploadContentResponse&) const = default;
};

// <app data>/projects/<project id>/uploads; the folder need not exist.
std::filesystem::path project_uploads_dir(std::string_view project_id);
// The same below the data folder: projects/<project id>/uploads.
std::filesystem::path project_uploads_relative(std::string_view project_id);

// The regular files directly in the folder `relative` below `base`, sorted by name; a folder
// that cannot be read, or that is reached through a link below `base`, gives none; an entry that
// cannot be read or whose name is not UTF-8 is left out.
std::vector<UploadEntry> list_upload_files(const std::filesystem::path& base,
                                           const std::filesystem::path& relative);

// The answer of the content route for a checked project id and the query's path: the file
// `path` in the uploads folder `uploads_relative` below `base`, reached without following a link
// below `base`.
http_server::Response upload_content_answer(const std::filesystem::path& base,
                                            const std::filesystem::path& uploads_relative,
                                            std::string_view path,
                                            uint64_t max_bytes = kMaxContentBytes);

http_server::Response list_project_uploads(http_server::Request& request,
                                           const handlers::ServerStatePtr& state);
http_server::Response get_upload_content(http_server::Request& request,
                                         const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::project_uploads
