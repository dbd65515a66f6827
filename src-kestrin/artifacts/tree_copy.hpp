// A copy of a folder's regular files into another folder at the same relative paths, for places
// that must hydrate a project's folder where a link is not possible. Symbolic links are neither
// followed nor copied, so the copy never reaches outside the source. Failures are logged per
// folder or file and the walk goes on.
//
// Thread-safety: safe from any thread.
#pragma once

#include <filesystem>

namespace kestrin::artifacts::tree_copy {

void copy_artifact_tree(const std::filesystem::path& source,
                        const std::filesystem::path& destination);

}  // namespace kestrin::artifacts::tree_copy
