// Where uploaded files wait between their arrival and their move into an uploads folder: a
// private folder (only this user may enter it) below the application data folder, one per
// request, so that the move is a rename on one file system. A file part is written to a new file
// there as it arrives and is moved into place only once the whole request has been accepted; the
// folder goes away with everything still in it when the staging ends, so that a refused or
// broken upload leaves nothing behind. A request may leave a mark in its folder that says what its
// files belong to once its rows are committed; a folder that a crash left behind is handed at the
// next start to the reader of its mark (the create's sweep), or removed when it holds none.
//
// Thread-safety: an UploadStaging and its files are one request's, used by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file.hpp"

namespace kestrin::handlers::research_sessions::uploads {

// Staging folders are named "<prefix><pid>-<random>" by the process that writes them.
inline constexpr std::string_view kStagingPrefix = ".uploads-";
// The mark's name in its folder; no staged file is named so.
inline constexpr std::string_view kStagingMarkName = "mark";

// A file being written in the staging folder.
class StagedFile {
 public:
  StagedFile(platform::UniqueFd fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  // Appends bytes; the error is the system's text.
  std::expected<void, std::string> write(std::string_view bytes);
  // Closes the file; it stays in the staging folder until moved or discarded.
  void close() { fd_.reset(); }
  // Removes the file.
  void discard();
  uint64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  platform::UniqueFd fd_;
  std::filesystem::path path_;
  uint64_t size_ = 0;
};

class UploadStaging {
 public:
  // A new staging folder below `app_data` (which must exist). The error is the system's text.
  static std::expected<UploadStaging, std::string> create(const std::filesystem::path& app_data);
  ~UploadStaging();
  UploadStaging(UploadStaging&& o) noexcept : dir_(std::exchange(o.dir_, {})), next_(o.next_) {}
  UploadStaging& operator=(UploadStaging&&) = delete;

  std::expected<StagedFile, std::string> new_file();
  // Writes the folder's mark whole (a kill leaves it or none) and flushes it to disk, replacing
  // one written before. The error is the system's text.
  std::expected<void, std::string> write_mark(std::string_view text);
  const std::filesystem::path& dir() const { return dir_; }

 private:
  explicit UploadStaging(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
  uint64_t next_ = 0;
};

// An accepted file part: its checked name and where its bytes wait.
struct UploadedFile {
  std::string name;
  std::filesystem::path staged;
  uint64_t size = 0;
};

// Every staging folder directly in `app_data`, whatever process id its name holds; a link of a
// staging name is none. The id says nothing at a start: in a container every start is process 1,
// and an id of an ended run may be any later process's.
std::vector<std::filesystem::path> staging_folders(const std::filesystem::path& app_data);

// The mark of a staging folder below `app_data`; none when it holds none or it cannot be read.
std::optional<std::string> read_staging_mark(const std::filesystem::path& app_data,
                                             const std::filesystem::path& dir);

}  // namespace kestrin::handlers::research_sessions::uploads
