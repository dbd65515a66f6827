// Unpacking the shipped Python runtime: a gzip-compressed tar archive read as one stream into a
// folder, each entry at the path it has in the archive, existing files replaced, modification
// times kept. Entries may only land inside the folder: absolute names, drive prefixes, ".."
// segments, names the path-safety rules refuse, links whose target leaves the folder and
// writing through a link inside it are all refused, and the unpacking stops at the first such
// entry. Links on the folder's own path are followed: nothing above the folder is replaced.
//
// Thread-safety: safe from any thread; two unpackings into one folder must not overlap.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "platform/file.hpp"

namespace kestrin::environments {

// The unpacker's message on failure, for "Failed to extract tarball: {}".
std::expected<void, std::string> extract_tar_gz(const platform::UniqueFd& archive,
                                                const std::filesystem::path& dest);

}  // namespace kestrin::environments
