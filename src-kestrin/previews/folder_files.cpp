/*
 * Splits a folder path into a parent and a name, then reads or atomically replaces files under
 * that pair through the platform's beneath helpers, reporting failures as error codes.
 */
#include "previews/folder_files.hpp"

#include "common/utf8.hpp"
#include "platform/file.hpp"

namespace kestrin::previews::folder_files {

Beneath split(const std::filesystem::path& folder) {
  std::filesystem::path f = folder.lexically_normal();
  // A trailing slash leaves the last component empty, so it is dropped first: "/a/b/" becomes
  // "/a/b" and splits into base "/a" and folder "b".
  if (f.filename().empty()) f = f.parent_path();
  return {f.parent_path(), f.filename()};
}

std::expected<std::optional<std::string>, std::error_code> read_text(
    const Beneath& at, const std::filesystem::path& relative) {
  platform::OpenOptions options;
  options.follow_symlinks = false;
  auto fd = platform::open_beneath(at.base, at.folder / relative, options);
  if (!fd) {
    // Absence is turned into an empty optional inside a successful result, so callers can tell it
    // from an existing empty file, which gives an empty string.
    if (fd.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return std::unexpected(fd.error());
  }
  auto text = platform::read_all(*fd);
  if (!text) return std::unexpected(text.error());
  if (!utf8::is_valid(*text))
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return std::optional<std::string>(std::move(*text));
}

std::error_code write(const Beneath& at, const std::filesystem::path& relative,
                      std::string_view bytes) {
  auto written = platform::write_file_atomic_beneath(at.base, at.folder / relative, bytes, 0644,
                                                     platform::Flush::No);
  return written ? std::error_code() : written.error();
}

}  // namespace kestrin::previews::folder_files
