// PrivateTmpdir: points the system temporary folder (TMPDIR) at a folder of the test's own for as
// long as it lives, and puts back what was there before. What the code under test leaves in the
// temporary folder can then be counted without seeing what other test processes, running at the
// same time, are making in the shared one. The process's environment is shared: one at a time.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrin::test {

class PrivateTmpdir {
 public:
  // Makes `folder` when missing.
  explicit PrivateTmpdir(std::filesystem::path folder) : folder_(std::move(folder)) {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    std::filesystem::create_directories(folder_);
    ::setenv("TMPDIR", folder_.c_str(), 1);
  }
  ~PrivateTmpdir() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  PrivateTmpdir(const PrivateTmpdir&) = delete;
  PrivateTmpdir& operator=(const PrivateTmpdir&) = delete;

  const std::filesystem::path& path() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::optional<std::string> saved_;
};

}  // namespace kestrin::test
