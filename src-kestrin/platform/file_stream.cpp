#include "platform/file_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace kestrin::platform {
namespace {

std::unexpected<std::error_code> fail() { return std::unexpected(last_system_error()); }

std::unexpected<std::error_code> fail_with(std::errc e) {
  return std::unexpected(std::make_error_code(e));
}

int open_dir_at(int dir, const char* name, int extra) {
  while (true) {
    int fd = ::openat(dir, name, O_PATH | O_DIRECTORY | O_CLOEXEC | extra, 0);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// The folder that holds the last segment of `relative` below `base`, reached one segment at a
// time without following a link; `last` is set to that segment.
FileResult<UniqueFd> open_parent_beneath(const std::filesystem::path& base,
                                         const std::filesystem::path& relative, std::string& last) {
  if (relative.empty() || relative.has_root_path()) return fail_with(std::errc::invalid_argument);
  std::vector<std::string> segments;
  for (const auto& part : relative) {
    std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") return fail_with(std::errc::invalid_argument);
    segments.push_back(std::move(s));
  }
  if (segments.empty()) return fail_with(std::errc::invalid_argument);
  UniqueFd dir(open_dir_at(AT_FDCWD, base.c_str(), 0));
  if (!dir.valid()) return fail();
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    const char* name = segments[i].c_str();
    UniqueFd next(open_dir_at(dir.get(), name, O_NOFOLLOW));
    if (!next.valid()) {
      int err = errno;
      struct stat st {};
      if ((err == ENOTDIR || err == ELOOP) &&
          ::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return fail_with(std::errc::too_many_symbolic_link_levels);
      }
      return std::unexpected(std::error_code(err, std::generic_category()));
    }
    dir = std::move(next);
  }
  last = std::move(segments.back());
  return dir;
}

}  // namespace

FileResult<size_t> read_some(const UniqueFd& fd, char* buffer, size_t size) {
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail();
  }
}

FileResult<void> rename_beneath(const std::filesystem::path& from,
                                const std::filesystem::path& base,
                                const std::filesystem::path& relative) {
  std::string last;
  auto dir = open_parent_beneath(base, relative, last);
  if (!dir) return std::unexpected(dir.error());
  // rename() replaces the directory entry itself: a link of that name is not followed.
  if (::renameat(AT_FDCWD, from.c_str(), dir->get(), last.c_str()) != 0) return fail();
  return {};
}

FileResult<void> remove_beneath(const std::filesystem::path& base,
                                const std::filesystem::path& relative) {
  std::string last;
  auto dir = open_parent_beneath(base, relative, last);
  if (!dir) return std::unexpected(dir.error());
  if (::unlinkat(dir->get(), last.c_str(), 0) == 0) return {};
  if (errno != EISDIR) return fail();
  if (::unlinkat(dir->get(), last.c_str(), AT_REMOVEDIR) != 0) return fail();
  return {};
}

}  // namespace kestrin::platform
