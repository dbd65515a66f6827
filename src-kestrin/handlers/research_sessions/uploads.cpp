/*
 * Holds one request's uploads in a private folder until they are moved into place. The folder is
 * made first, numbered parts are opened in it, and a mark may be added that a later start finds by
 * listing the staging folders and reading each one's mark. The destructor removes the folder with
 * whatever it still holds, so parts must be moved out before then. Writing reports failures as
 * text, while removal ignores them.
 */
#include "handlers/research_sessions/uploads.hpp"

#include <fmt/format.h>

#include <system_error>

#include "platform/file_stream.hpp"
#include "platform/process_info.hpp"

namespace kestrin::handlers::research_sessions::uploads {

std::expected<void, std::string> StagedFile::write(std::string_view bytes) {
  if (auto w = platform::write_all(fd_, bytes); !w) {
    return std::unexpected(w.error().message());
  }
  // Counts only writes that succeeded whole.
  size_ += bytes.size();
  return {};
}

void StagedFile::discard() {
  // Closed before the removal, because some systems refuse to remove an open file.
  fd_.reset();
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

std::expected<UploadStaging, std::string> UploadStaging::create(
    const std::filesystem::path& app_data) {
  // The writer's process id in the name tells the folders of a crashed backend from those of one
  // that still runs on the same folder.
  auto dir = platform::create_private_temp_dir(
      app_data, fmt::format("{}{}-", kStagingPrefix, platform::current_pid()));
  if (!dir) return std::unexpected(dir.error().message());
  return UploadStaging(std::move(*dir));
}

UploadStaging::~UploadStaging() {
  // A moved-from staging has an empty path and owns nothing, so only the last holder removes the
  // folder.
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::expected<StagedFile, std::string> UploadStaging::new_file() {
  // The number rises even when the open fails, so no name is tried twice: part-0, part-1 and so
  // on.
  std::filesystem::path path = dir_ / fmt::format("part-{}", next_++);
  platform::OpenOptions options;
  options.access = platform::Access::Write;
  options.creation = platform::Creation::CreateNew;
  options.follow_symlinks = false;
  options.mode = 0600;
  auto fd = platform::open_file(path, options);
  if (!fd) return std::unexpected(fd.error().message());
  return StagedFile(std::move(*fd), std::move(path));
}

std::expected<void, std::string> UploadStaging::write_mark(std::string_view text) {
  const std::filesystem::path parent = dir_.parent_path();
  auto written = platform::write_file_atomic_beneath(
      parent, dir_.filename() / std::string(kStagingMarkName), text, 0600);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

std::vector<std::filesystem::path> staging_folders(const std::filesystem::path& app_data) {
  namespace fs = std::filesystem;
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(app_data, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // Looks at the entry itself, so a link to a folder is not taken for a folder.
    const fs::file_status status = it->symlink_status(sec);
    if (sec || !fs::is_directory(status)) continue;
    if (it->path().filename().string().starts_with(kStagingPrefix)) out.push_back(it->path());
  }
  return out;
}

std::optional<std::string> read_staging_mark(const std::filesystem::path& app_data,
                                             const std::filesystem::path& dir) {
  // Only the last component of dir counts: the mark is looked for directly below app_data.
  auto fd = platform::open_beneath(app_data, dir.filename() / std::string(kStagingMarkName),
                                   {.follow_symlinks = false});
  if (!fd) return std::nullopt;
  auto text = platform::read_all(*fd);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace kestrin::handlers::research_sessions::uploads
