// TempDir: a fresh folder under the system temp folder that only this user can enter, made by the
// platform layer with a random name, so that no two tests (nor two test processes) ever share
// one. It is removed with everything in it when the TempDir goes away, also when a test left
// parts of it without write or search permission. One thread at a time.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestrin::test {

class TempDir {
 public:
  // The folder's name starts with "kestrin-<tag>-"; throws when it cannot be made.
  explicit TempDir(std::string_view tag = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

}  // namespace kestrin::test
