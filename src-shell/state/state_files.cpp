/*
 * Supplies the one mutex that record writers share, allocated once and never destroyed, and the
 * owner-only atomic write they make while holding it.
 */
#include "state/state_files.hpp"

#include "platform/file.hpp"

namespace vexora_studio::state_files {

std::mutex& writer_lock() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  std::string_view text) {
  return kestrin::platform::write_file_atomic(path, text, 0600, kestrin::platform::Flush::ToDisk);
}

}  // namespace vexora_studio::state_files
