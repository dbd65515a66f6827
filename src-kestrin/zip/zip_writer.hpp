// ZipWriter: builds a ZIP archive in memory, one Deflate-compressed entry per file. Every entry
// carries the same attributes whatever the file's own: the date 1980-01-01 00:00:00, a regular
// file with Unix permissions 0644, and the UTF-8 name flag when its name is not plain ASCII, so
// that an archive depends on the names and bytes alone. No folder entries and no ZIP64: an
// archive or entry past the classic format's 4 GiB limits is refused.
// zip_directory packs every regular file below a folder, found by a depth-first walk with an
// explicit stack that never follows a symbolic link (a link, to a file or a folder, is skipped),
// each entry named by its path relative to the folder with '/' separators.
// Not thread-safe; one writer per archive.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::zip {

class ZipWriter {
 public:
  // Appends one entry; its name must be a relative path with '/' separators. Error: the
  // compressor's or the size limit's text.
  std::expected<void, std::string> add_file(std::string_view name, std::string_view bytes);
  // The archive's bytes: the entries, the central directory and its end record. The writer is
  // empty again afterwards.
  std::expected<std::string, std::string> finish();

  size_t entry_count() const { return entries_.size(); }

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint32_t compressed_size = 0;
    uint32_t size = 0;
    uint32_t offset = 0;
    bool utf8 = false;
  };
  std::string out_;
  std::vector<Entry> entries_;
};

// Packs `folder` as described above. Errors: "Failed to read {}: {}" (a folder or file that
// cannot be read, with its path and the system's text) or the writer's error text.
std::expected<std::string, std::string> zip_directory(const std::filesystem::path& folder);

}  // namespace kestrin::zip
