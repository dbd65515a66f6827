// Reading and replacing the fixed files that previews keep in a project's folders, without
// following a link: the folder's parent is the trusted base, the folder and everything below it
// are walked as the platform's beneath helpers walk them.
//
// Thread-safety: safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrin::previews::folder_files {

// `folder` as a trusted base (its parent) and the folder's own name below it.
struct Beneath {
  std::filesystem::path base;
  std::filesystem::path folder;
};
Beneath split(const std::filesystem::path& folder);

// The whole file `relative` below `at`; nothing when it does not exist. A link as the file or as
// a folder on the way is an error, and so are bytes that are not UTF-8 (illegal byte sequence).
std::expected<std::optional<std::string>, std::error_code> read_text(
    const Beneath& at, const std::filesystem::path& relative);

// Replaces the file `relative` below `at` whole with `bytes` (mode 0644).
std::error_code write(const Beneath& at, const std::filesystem::path& relative,
                      std::string_view bytes);

}  // namespace kestrin::previews::folder_files
