#include "support/temp_dir.hpp"

#include <string>
#include <system_error>

#include "platform/file.hpp"

namespace kestrin::test {
namespace {

namespace fs = std::filesystem;

// Gives the owner full access to every folder below `root`, so that removal can reach and
// delete what a test made unreadable or unwritable.
void restore_owner_access(const fs::path& root) {
  std::error_code ec;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
}

}  // namespace

TempDir::TempDir(std::string_view tag) {
  const fs::path parent = fs::temp_directory_path();
  auto made = platform::create_private_temp_dir(parent, "kestrin-" + std::string(tag) + "-");
  if (!made) throw fs::filesystem_error("cannot make a temp folder", parent, made.error());
  path_ = std::move(*made);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) {
    restore_owner_access(path_);
    fs::remove_all(path_, ec);
  }
}

}  // namespace kestrin::test
