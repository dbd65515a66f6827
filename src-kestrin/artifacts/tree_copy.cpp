/*
 * Copies a tree with a stack of relative paths instead of recursion. Each popped path is joined to
 * the source for reading and to the destination for writing, and subfolders found on the way are
 * pushed for a later round. Destination folders are made when a file needs one, so an empty source
 * folder does not appear in the copy.
 */
#include "artifacts/tree_copy.hpp"

#include <system_error>
#include <vector>

#include "common/logging.hpp"

namespace kestrin::artifacts::tree_copy {
namespace {
constexpr std::string_view kTreeCopyTarget = "kestrin::deploy::package";
}  // namespace

void copy_artifact_tree(const std::filesystem::path& source,
                        const std::filesystem::path& destination) {
  namespace fs = std::filesystem;
  // The empty path stands for the source folder itself, so the first round lists its top level.
  std::vector<fs::path> stack{fs::path()};
  while (!stack.empty()) {
    fs::path relative = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(source / relative, ec), end;
    if (ec) {
      log::warn(kTreeCopyTarget, "[Artifact Package] Failed to read dir {}: {}",
                (source / relative).string(), ec.message());
      continue;
    }
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path entry_rel = relative / it->path().filename();
      std::error_code st_ec;
      // The status is that of the entry itself, not of a link's target; otherwise a link to a
      // folder would look like a folder and be walked.
      const fs::file_status st = it->symlink_status(st_ec);
      if (st_ec || fs::is_symlink(st)) continue;
      if (fs::is_directory(st)) {
        stack.push_back(entry_rel);
        continue;
      }
      if (!fs::is_regular_file(st)) continue;
      const fs::path target = destination / entry_rel;
      std::error_code mk;
      fs::create_directories(target.parent_path(), mk);  // a failure shows in the copy
      std::error_code cp;
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, cp);
      if (cp) {
        log::warn(kTreeCopyTarget, "[Artifact Package] Failed to hydrate {}: {}",
                  it->path().string(), cp.message());
      }
    }
    // A listing that breaks off midway ends the loop with ec set. Files copied and subfolders
    // pushed before that still count.
    if (ec) {
      log::warn(kTreeCopyTarget, "[Artifact Package] Failed to read dir {}: {}",
                (source / relative).string(), ec.message());
    }
  }
}

}  // namespace kestrin::artifacts::tree_copy
