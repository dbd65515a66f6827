#include "platform/file_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file.hpp"

namespace kestrin::platform {

FileResult<size_t> read_some(const UniqueFd& fd, char* buffer, size_t size) {
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return last_system_failure();
  }
}

FileResult<size_t> read_at(const UniqueFd& fd, char* buffer, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pread(fd.get(), buffer + done, size - done, static_cast<off_t>(offset + done));
    if (n == 0) break;
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      return last_system_failure();
    }
  }
  return done;
}

FileResult<void> rename_beneath(const std::filesystem::path& from,
                                const std::filesystem::path& base,
                                const std::filesystem::path& relative) {
  std::string last;
  auto dir = open_parent_beneath(base, relative, last);
  if (!dir) return std::unexpected(dir.error());
  // rename() replaces the directory entry itself: a link of that name is not followed.
  if (::renameat(AT_FDCWD, from.c_str(), dir->get(), last.c_str()) != 0)
    return last_system_failure();
  return {};
}

FileResult<void> rename_out_beneath(const std::filesystem::path& base,
                                    const std::filesystem::path& relative,
                                    const std::filesystem::path& to) {
  std::string last;
  auto dir = open_parent_beneath(base, relative, last);
  if (!dir) return std::unexpected(dir.error());
  if (::renameat(dir->get(), last.c_str(), AT_FDCWD, to.c_str()) != 0) return last_system_failure();
  return {};
}

FileResult<void> remove_beneath(const std::filesystem::path& base,
                                const std::filesystem::path& relative) {
  std::string last;
  auto dir = open_parent_beneath(base, relative, last);
  if (!dir) return std::unexpected(dir.error());
  if (::unlinkat(dir->get(), last.c_str(), 0) == 0) return {};
  if (errno != EISDIR) return last_system_failure();
  if (::unlinkat(dir->get(), last.c_str(), AT_REMOVEDIR) != 0) return last_system_failure();
  return {};
}

}  // namespace kestrin::platform
