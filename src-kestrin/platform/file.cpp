/*
 * Wraps the POSIX file calls so that descriptors are owned by UniqueFd and failures come back as
 * error codes taken from errno. The "beneath" functions split a relative path into plain names and
 * enter the folders one by one from a base, refusing links and "..", each step relative to the
 * descriptor of the step before. Atomic writes fill a temporary file in the target's folder and
 * rename it over the name. As errno carries the reason, it has to be read or saved before any
 * clean-up call can change it.
 */
#include "platform/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/random.hpp"

namespace kestrin::platform {
namespace {

std::error_code code_of(int err) { return std::error_code(err, std::generic_category()); }

std::unexpected<std::error_code> fail_with(std::errc e) {
  return std::unexpected(std::make_error_code(e));
}

// Turns the options into open(2) flags. `exact_mode` and `mode` are not flags; open_with_mode
// deals with them.
int open_flags(const OpenOptions& o) {
  int flags = O_CLOEXEC;
  switch (o.access) {
    case Access::Read:
      flags |= O_RDONLY;
      break;
    case Access::Write:
      flags |= O_WRONLY;
      break;
    case Access::ReadWrite:
      flags |= O_RDWR;
      break;
  }
  // OpenExisting adds no flag, so a missing file then fails with ENOENT.
  if (o.creation == Creation::CreateIfMissing) flags |= O_CREAT;
  if (o.creation == Creation::CreateNew) flags |= O_CREAT | O_EXCL;
  if (o.truncate) flags |= O_TRUNC;
  if (o.append) flags |= O_APPEND;
  if (!o.follow_symlinks) flags |= O_NOFOLLOW;
  return flags;
}

int open_at_retrying(int dir, const char* name, int flags, mode_t mode) {
  while (true) {
    int fd = ::openat(dir, name, flags, mode);
    // Only an interrupted call is repeated; for other failures errno is left as it is for the
    // caller to read.
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Opens `name` below `dir`. With `exact_mode`, a file that this call creates is set to exactly
// the asked-for mode, so the umask cannot take bits away; an existing file keeps its own.
int open_with_mode(int dir, const char* name, int flags, const OpenOptions& o) {
  const auto mode = static_cast<mode_t>(o.mode);
  // Nothing can be created with OpenExisting, so there is no mode to correct, and one open is
  // enough.
  if (!o.exact_mode || o.creation == Creation::OpenExisting) {
    return open_at_retrying(dir, name, flags, mode);
  }
  // Truncation, append and link flags stay in; only the creation flags are taken out, to be added
  // back for the creating attempt.
  const int plain = flags & ~(O_CREAT | O_EXCL);
  // Tell a file this call creates from one that exists: only the former is changed.
  for (int attempt = 0;; ++attempt) {
    int fd = open_at_retrying(dir, name, plain | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      if (::fchmod(fd, mode) != 0) {
        // close and unlinkat may overwrite errno, while the caller needs the reason fchmod gave.
        int err = errno;
        ::close(fd);
        ::unlinkat(dir, name, 0);
        errno = err;
        return -1;
      }
      return fd;
    }
    // For CreateNew an existing file is the final answer; for CreateIfMissing it leads on to a
    // plain open.
    if (errno != EEXIST || o.creation == Creation::CreateNew) return -1;
    // The mode is 0 because this open creates nothing. A dangling link answers EEXIST above and
    // ENOENT here every time, so the rounds are limited: `attempt` runs from 0 to 16, which makes
    // 17 at most.
    fd = open_at_retrying(dir, name, plain, 0);
    // Removed between the two opens: create it after all.
    if (fd >= 0 || errno != ENOENT || attempt >= 16) return fd;
  }
}

// The error of a refused segment: a link says so, whatever the call reported for it.
std::error_code segment_error(int dir, const char* name) {
  // Taken first, since fstatat may replace it.
  int err = errno;
  struct stat st {};
  // A link refused by O_NOFOLLOW gives ELOOP, but ENOTDIR when O_DIRECTORY is set as well. A plain
  // file in a folder's place also gives ENOTDIR, so the entry itself is looked at to tell the two
  // apart.
  if ((err == ENOTDIR || err == ELOOP) && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  }
  return code_of(err);
}

// Writes at explicit offsets until nothing is left. A short write just moves on: if 4 of 10 bytes
// go out at offset 0, the next round writes 6 at offset 4. On failure the bytes already written
// stay in the file.
FileResult<void> write_all_at(int fd, std::string_view text, off_t offset) {
  while (!text.empty()) {
    ssize_t n = ::pwrite(fd, text.data(), text.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_system_failure();
    }
    // No progress and no error would otherwise repeat forever.
    if (n == 0) return fail_with(std::errc::io_error);
    text.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

// Eight random bytes become 16 hex digits, high half first: the byte 0xA3 gives "a3".
std::string random_suffix() {
  std::array<uint8_t, 8> bytes{};
  fill_random(bytes);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xF]);
  }
  return out;
}

// The plain names of `relative`, "." parts dropped; ".." or a root is refused.
FileResult<std::vector<std::string>> segments_beneath(const std::filesystem::path& relative) {
  // An absolute path would discard the base it is meant to stay below.
  if (relative.has_root_path()) return fail_with(std::errc::invalid_argument);
  std::vector<std::string> segments;
  for (const auto& part : relative) {
    std::string s = part.string();
    // A trailing slash yields an empty last part: "a/./b/" comes out as "a" and "b".
    if (s.empty() || s == ".") continue;
    if (s == "..") return fail_with(std::errc::invalid_argument);
    segments.push_back(std::move(s));
  }
  return segments;
}

// The folder of the first `count` segments below `base`, entered one at a time without following
// a link; the last folder is opened with `last_flags` (O_PATH or O_RDONLY). `base` is trusted.
FileResult<UniqueFd> walk_beneath(const std::filesystem::path& base,
                                  const std::vector<std::string>& segments, size_t count,
                                  int last_flags) {
  const int flags = O_DIRECTORY | O_CLOEXEC;
  UniqueFd dir(
      open_at_retrying(AT_FDCWD, base.c_str(), flags | (count == 0 ? last_flags : O_PATH), 0));
  if (!dir.valid()) return last_system_failure();
  for (size_t i = 0; i < count; ++i) {
    const char* name = segments[i].c_str();
    // O_PATH is enough to pass through a folder, and needs no read permission on it. With a count
    // of 2, the first folder is opened with O_PATH and the second with `last_flags`.
    const int mode = i + 1 == count ? last_flags : O_PATH;
    UniqueFd next(open_at_retrying(dir.get(), name, flags | O_NOFOLLOW | mode, 0));
    if (!next.valid()) return std::unexpected(segment_error(dir.get(), name));
    dir = std::move(next);
  }
  return dir;
}

// Shared by replace_in, which creates such names, and is_atomic_write_temporary, which recognises
// them; for "a.json" it is ".a.json.tmp-".
std::string temporary_prefix(std::string_view name) { return "." + std::string(name) + ".tmp-"; }

// Replaces `name` in the folder `dir` (a real descriptor) as write_file_atomic describes.
FileResult<void> replace_in(const UniqueFd& dir, const std::string& name, std::string_view bytes,
                            uint32_t mode, Flush flush) {
  if (name.empty() || name == "." || name == "..") return fail_with(std::errc::invalid_argument);
  // In the same folder, so that the rename never crosses a file system.
  const std::string temp = temporary_prefix(name) + random_suffix();
  // Mode 0600 keeps the content from other users until fchmod sets the final mode. O_EXCL makes a
  // name already taken an error, so no other file is overwritten.
  UniqueFd fd(open_at_retrying(dir.get(), temp.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return last_system_failure();
  // The error arrives as an argument, so it is fixed before the close and the unlink here can
  // change errno.
  auto discard = [&](std::error_code ec) {
    fd.reset();
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return std::unexpected(ec);
  };
  // fchmod, not the open's mode: the umask must not change what the caller asked for.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return discard(last_system_error());
  if (auto w = write_all_at(fd.get(), bytes, 0); !w) return discard(w.error());
  // The content must reach the disk before the rename; otherwise a crash could leave the name
  // pointing at data that was never stored.
  if (flush == Flush::ToDisk && ::fsync(fd.get()) != 0) return discard(last_system_error());
  // Closed by hand because close may report a late write error. The descriptor is released first
  // so that `discard` does not close the same number again. After EINTR it counts as closed.
  if (::close(fd.release()) != 0 && errno != EINTR) return discard(last_system_error());
  // Replaces an existing file in one step: whoever opens `name` gets the old content or the new,
  // never a part.
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
    return discard(last_system_error());
  }
  // From here on the new content is in place, so a failure of the folder flush does not mean the
  // old file is still there. EINVAL is let through: some file systems cannot flush a folder.
  if (flush == Flush::No) return {};
  // The rename itself is durable only once the folder is flushed.
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return last_system_failure();
  return {};
}

}  // namespace

void UniqueFd::reset() {
  if (fd_ >= 0) {
    // Linux releases the descriptor even when close reports EINTR: never retry.
    ::close(fd_);
    // Marks the object as empty, so a later reset closes nothing.
    fd_ = -1;
  }
}

// Call it directly after the failing call, as later calls may change errno.
std::error_code last_system_error() { return code_of(errno); }

std::string errno_text(int err) {
  char buf[256];
  // The GNU variant may return a static text instead of filling the buffer.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return text;
}

FileResult<UniqueFd> open_file(const std::filesystem::path& path, const OpenOptions& options) {
  // AT_FDCWD makes a relative path start at the current directory. Links in the folders of `path`
  // are followed; O_NOFOLLOW concerns the last name alone.
  int fd = open_with_mode(AT_FDCWD, path.c_str(), open_flags(options), options);
  if (fd < 0) return last_system_failure();
  return UniqueFd(fd);
}

FileResult<UniqueFd> open_parent_beneath(const std::filesystem::path& base,
                                         const std::filesystem::path& relative, std::string& last) {
  auto segments = segments_beneath(relative);
  if (!segments) return std::unexpected(segments.error());
  // There must be a last name to hand back, so "" and "." are refused.
  if (segments->empty()) return fail_with(std::errc::invalid_argument);
  // Everything but the last name is entered: for "a/b/c" the result is the folder "a/b" and `last`
  // becomes "c". The last name itself is not checked for existence, and `last` is left untouched
  // on failure.
  auto dir = walk_beneath(base, *segments, segments->size() - 1, O_PATH);
  if (!dir) return std::unexpected(dir.error());
  last = std::move(segments->back());
  return dir;
}

FileResult<UniqueFd> open_beneath(const std::filesystem::path& base,
                                  const std::filesystem::path& relative,
                                  const OpenOptions& options) {
  std::string name;
  auto dir = open_parent_beneath(base, relative, name);
  if (!dir) return std::unexpected(dir.error());
  const char* last = name.c_str();
  // O_NOFOLLOW is added whatever the options say, so the final name cannot lead out of the base
  // through a link.
  int fd = open_with_mode(dir->get(), last, open_flags(options) | O_NOFOLLOW, options);
  if (fd < 0) return std::unexpected(segment_error(dir->get(), last));
  return UniqueFd(fd);
}

FileResult<void> write_file_atomic_beneath(const std::filesystem::path& base,
                                           const std::filesystem::path& relative,
                                           std::string_view bytes, uint32_t mode, Flush flush) {
  auto segments = segments_beneath(relative);
  if (!segments) return std::unexpected(segments.error());
  if (segments->empty()) return fail_with(std::errc::invalid_argument);
  // A real descriptor, not O_PATH: the folder is flushed through it after the rename.
  auto dir = walk_beneath(base, *segments, segments->size() - 1, O_RDONLY);
  if (!dir) return std::unexpected(dir.error());
  return replace_in(*dir, segments->back(), bytes, mode, flush);
}

bool is_directory_beneath(const std::filesystem::path& base,
                          const std::filesystem::path& relative) {
  auto segments = segments_beneath(relative);
  // Any failure counts as no, a refused link or missing permission included. An empty `relative`
  // asks about the base itself.
  return segments && walk_beneath(base, *segments, segments->size(), O_PATH).has_value();
}

FileResult<std::vector<DirectoryEntry>> list_directory_beneath(
    const std::filesystem::path& base, const std::filesystem::path& relative) {
  auto segments = segments_beneath(relative);
  if (!segments) return std::unexpected(segments.error());
  // An empty `relative` lists the base. O_RDONLY is needed because entries cannot be read through
  // an O_PATH descriptor.
  auto dir = walk_beneath(base, *segments, segments->size(), O_RDONLY);
  if (!dir) return std::unexpected(dir.error());
  // The stream owns its own descriptor, so that closing it leaves `dir` to its handle.
  int listed = ::fcntl(dir->get(), F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return last_system_failure();
  DIR* stream = ::fdopendir(listed);
  if (stream == nullptr) {
    // fdopendir takes the descriptor over only on success, so after a failure it is closed here,
    // with the reason saved first.
    int err = errno;
    ::close(listed);
    return std::unexpected(code_of(err));
  }
  std::vector<DirectoryEntry> out;
  while (true) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(stream);
    if (e == nullptr) {
      int err = errno;
      ::closedir(stream);
      if (err != 0) return std::unexpected(code_of(err));
      return out;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirectoryEntry entry{std::string(name), EntryType::Other, 0};
    // An entry that cannot be examined, for example one removed since readdir returned it, is left
    // out and does not fail the whole listing.
    struct stat st {};
    // The entry itself: a link is reported as a link, never as what it points to.
    if (::fstatat(dir->get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Sockets, pipes and devices match none of the three tests and stay Other.
    if (S_ISREG(st.st_mode)) entry.type = EntryType::File;
    if (S_ISDIR(st.st_mode)) entry.type = EntryType::Directory;
    if (S_ISLNK(st.st_mode)) entry.type = EntryType::Symlink;
    entry.size = static_cast<uint64_t>(st.st_size);
    out.push_back(std::move(entry));
  }
}

// Makes each missing folder and then enters it, so the next one is created relative to an open
// descriptor. Existing folders keep their mode, and the umask applies to new ones. Folders made
// before a failure stay.
FileResult<void> create_directories_beneath(const std::filesystem::path& base,
                                            const std::filesystem::path& relative, uint32_t mode) {
  if (relative.has_root_path()) return fail_with(std::errc::invalid_argument);
  UniqueFd dir(open_at_retrying(AT_FDCWD, base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  if (!dir.valid()) return last_system_failure();
  for (const auto& part : relative) {
    std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") return fail_with(std::errc::invalid_argument);
    const char* name = s.c_str();
    // Another writer may create the folder between the two calls: EEXIST is not an error.
    if (::mkdirat(dir.get(), name, static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return last_system_failure();
    }
    // This also settles what EEXIST left open: if the existing entry is a file or a link, the open
    // fails here.
    UniqueFd next(
        open_at_retrying(dir.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!next.valid()) return std::unexpected(segment_error(dir.get(), name));
    dir = std::move(next);
  }
  return {};
}

FileResult<std::string> read_all(const UniqueFd& fd) {
  // Read straight into the text at the size the file has now, and on past it while it grows: a
  // file of some hundred kilobytes is neither copied through a buffer nor reallocated as it reads.
  struct stat st {};
  // Used when the size is unknown or reported as zero, as for many files under /proc that do have
  // content.
  size_t room = 64 * 1024;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) room = static_cast<size_t>(st.st_size) + 1;
  std::string out;
  size_t used = 0;
  while (true) {
    if (out.size() - used < room) out.resize(used + room);
    // Reading at an explicit offset starts at the beginning of the file wherever the descriptor
    // stands, and leaves that position alone.
    ssize_t n = ::pread(fd.get(), out.data() + used, out.size() - used, static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_system_failure();
    }
    if (n == 0) {
      // Cuts off the part of the buffer that was made ready but not filled.
      out.resize(used);
      return out;
    }
    used += static_cast<size_t>(n);
    room = 64 * 1024;
  }
}

// Returns the first `max_bytes` bytes, or the whole file when it is shorter. The result does not
// say whether more follows; a caller who needs to know asks for one byte extra, as
// remove_file_if_holding does.
FileResult<std::string> read_up_to(const UniqueFd& fd, size_t max_bytes) {
  std::string out;
  char buf[64 * 1024];
  off_t offset = 0;
  while (out.size() < max_bytes) {
    // For a limit of 100,000 the first read asks for 65,536 bytes and the next for at most 34,464.
    size_t want = std::min(sizeof buf, max_bytes - out.size());
    ssize_t n = ::pread(fd.get(), buf, want, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_system_failure();
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return out;
}

// Compares block by block without loading the whole file, and stops at the first difference.
FileResult<bool> holds_exactly(const UniqueFd& fd, std::string_view expected) {
  char buf[64 * 1024];
  off_t offset = 0;
  while (true) {
    // One byte past the end is asked for too: a longer file holds something else.
    const size_t want = std::min(sizeof buf, expected.size() - static_cast<size_t>(offset) + 1);
    ssize_t n = ::pread(fd.get(), buf, want, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_system_failure();
    }
    const auto got = static_cast<size_t>(n);
    // With 5 bytes expected, a 5-byte file gives 5 and then 0 at offset 5: true. A 3-byte file
    // ends at offset 3: false. A 6-byte file delivers all 6 at once and is refused below.
    if (got == 0) return static_cast<size_t>(offset) == expected.size();
    // The length is tested before memcmp, which would otherwise read beyond `expected`. It also
    // keeps `offset` from passing its size, so the subtraction for `want` cannot wrap.
    if (static_cast<size_t>(offset) + got > expected.size() ||
        std::memcmp(buf, expected.data() + offset, got) != 0) {
      return false;
    }
    offset += n;
  }
}

bool remove_file_if_holding(const std::filesystem::path& path, std::string_view expected) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  // The extra byte exposes a longer file that merely begins with `expected`.
  auto text = read_up_to(fd, expected.size() + 1);
  if (!text || *text != expected) return false;
  return ::unlink(path.c_str()) == 0;
}

// Keeps the same file and its descriptor, where write_file_atomic puts a new file under the name.
// It is not atomic: readers can see the file empty or half written, and a failure leaves it so.
FileResult<void> rewrite_all(const UniqueFd& fd, std::string_view text) {
  if (::ftruncate(fd.get(), 0) != 0) return last_system_failure();
  return write_all_at(fd.get(), text, 0);
}

FileResult<uint64_t> file_size(const UniqueFd& fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_system_failure();
  return static_cast<uint64_t>(st.st_size);
}

FileResult<bool> is_regular_file(const UniqueFd& fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_system_failure();
  return S_ISREG(st.st_mode);
}

// Device and inode say which file it is; size and the two times show whether it changed. The
// change time also moves when only the mode or the owner is altered.
FileResult<FileVersion> file_version(const UniqueFd& fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_system_failure();
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2,000,000,005.
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return FileVersion{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

FileResult<bool> names_same_file(const UniqueFd& fd, const std::filesystem::path& path) {
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0) return last_system_failure();
  struct stat named {};
  // stat follows links, so a path that is a link to the held file counts as naming it.
  if (::stat(path.c_str(), &named) != 0) {
    // A name that is gone is a plain no, not a failure.
    if (errno == ENOENT) return false;
    return last_system_failure();
  }
  // Inode numbers are unique only within one device, so both must agree.
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Writes at the descriptor's current position and moves it on, so it also serves pipes and
// sockets, where write_all_at's offsets would fail.
FileResult<void> write_all(const UniqueFd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_system_failure();
    }
    if (n == 0) return fail_with(std::errc::io_error);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

ReadMapping::~ReadMapping() {
  // The mapping of an empty file holds no address, and neither does a moved-from one.
  if (data_ != nullptr) ::munmap(data_, size_);
}

ReadMapping::ReadMapping(ReadMapping&& o) noexcept : data_(o.data_), size_(o.size_) {
  // The source must forget the address, or both destructors would unmap the same range.
  o.data_ = nullptr;
  o.size_ = 0;
}

ReadMapping& ReadMapping::operator=(ReadMapping&& o) noexcept {
  if (this != &o) {
    // The range held so far is released before its address is overwritten.
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = o.data_;
    size_ = o.size_;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

FileResult<ReadMapping> map_for_reading(const UniqueFd& fd) {
  auto size = file_size(fd);
  if (!size) return std::unexpected(size.error());
  ReadMapping m;
  // mmap refuses a length of zero, so an empty file yields a valid mapping without data.
  if (*size == 0) return m;
  void* p = ::mmap(nullptr, static_cast<size_t>(*size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
  // mmap reports failure with MAP_FAILED, which is not null. The mapping stays valid after `fd` is
  // closed.
  if (p == MAP_FAILED) return last_system_failure();
  m.data_ = p;
  m.size_ = static_cast<size_t>(*size);
  return m;
}

FileResult<void> make_private_directory(const std::filesystem::path& path) {
  if (auto r = create_private_dirs(path); !r) return r;
  struct stat st {};
  // create_private_dirs accepts a link to a folder because it uses stat; lstat looks at the entry
  // itself, so such a link is refused below.
  if (::lstat(path.c_str(), &st) != 0) return last_system_failure();
  if (!S_ISDIR(st.st_mode)) return fail_with(std::errc::not_a_directory);
  // A folder that existed before may have another mode. The mask covers the set-id and sticky bits
  // too, so 01700 is also changed to 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
    return last_system_failure();
  return {};
}

bool is_atomic_write_temporary(std::string_view entry, std::string_view name) {
  const std::string prefix = temporary_prefix(name);
  // The entry has to be longer than the prefix: for the name "a", ".a.tmp-0f" matches but
  // ".a.tmp-" alone does not. The suffix itself is not examined.
  return entry.size() > prefix.size() && entry.starts_with(prefix);
}

FileResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                   uint32_t mode, Flush flush) {
  const std::filesystem::path name = path.filename();
  // A path ending in a slash has an empty file name and is refused here.
  if (name.empty() || name == "." || name == "..") return fail_with(std::errc::invalid_argument);
  std::filesystem::path folder = path.parent_path();
  // A bare name such as "x.txt" has no parent path and means the current directory.
  if (folder.empty()) folder = ".";
  // Opened for reading, not with O_PATH, because replace_in flushes the folder through this
  // descriptor.
  UniqueFd dir(open_at_retrying(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!dir.valid()) return last_system_failure();
  return replace_in(dir, name.string(), bytes, mode, flush);
}

namespace {

// Without a slash the name cannot reach into another folder, so callers that use it with a folder
// descriptor act directly inside that folder.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

FileResult<UniqueFd> open_folder(const std::filesystem::path& folder) {
  UniqueFd dir(open_at_retrying(AT_FDCWD, folder.empty() ? "." : folder.c_str(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!dir.valid()) return last_system_failure();
  return dir;
}

FileResult<void> flush_folder(const UniqueFd& dir) {
  // EINVAL comes from file systems that cannot flush a folder and is not treated as a failure.
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return last_system_failure();
  return {};
}

}  // namespace

FileResult<void> rename_in_folder(const std::filesystem::path& folder, const std::string& from,
                                  const std::string& to) {
  if (!plain_name(from) || !plain_name(to)) return fail_with(std::errc::invalid_argument);
  auto dir = open_folder(folder);
  if (!dir) return std::unexpected(dir.error());
  // Both names are resolved in the same open folder, even if its path is renamed meanwhile. An
  // existing `to` is replaced.
  if (::renameat(dir->get(), from.c_str(), dir->get(), to.c_str()) != 0) {
    return last_system_failure();
  }
  return flush_folder(*dir);
}

FileResult<void> remove_from_folder(const std::filesystem::path& folder, const std::string& name) {
  if (!plain_name(name)) return fail_with(std::errc::invalid_argument);
  auto dir = open_folder(folder);
  if (!dir) return std::unexpected(dir.error());
  // With flags 0 this removes files and links but not folders.
  if (::unlinkat(dir->get(), name.c_str(), 0) != 0) {
    // A name already absent is the wanted result, and with nothing changed there is nothing to
    // flush.
    if (errno == ENOENT) return {};
    return last_system_failure();
  }
  return flush_folder(*dir);
}

size_t longest_file_name(const std::filesystem::path& folder) {
  const long n = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  // pathconf gives -1 both on failure and when there is no fixed limit; NAME_MAX stands in for
  // either.
  return n > 0 ? static_cast<size_t>(n) : size_t{NAME_MAX};
}

namespace {
FileResult<struct statvfs> volume_of(const std::filesystem::path& path) {
  struct statvfs st {};
  while (::statvfs(path.c_str(), &st) != 0) {
    if (errno != EINTR) return last_system_failure();
  }
  return st;
}
}  // namespace

FileResult<void> check_writable(const std::filesystem::path& path) {
  // The kernel answers, for the flags that no mode bit shows (immutable, append-only) and for a
  // read-only mount too. The process's real and effective ids are the same.
  if (::access(path.c_str(), W_OK) != 0) return last_system_failure();
  return {};
}

FileResult<uint64_t> free_space(const std::filesystem::path& path) {
  auto v = volume_of(path);
  if (!v) return std::unexpected(v.error());
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1,000 blocks of
  // 4,096 bytes make 4,096,000. Both factors are widened first so that the product is computed in
  // 64 bits.
  return static_cast<uint64_t>(v->f_bavail) * static_cast<uint64_t>(v->f_frsize);
}

FileResult<uint64_t> total_free_space(const std::filesystem::path& path) {
  auto v = volume_of(path);
  if (!v) return std::unexpected(v.error());
  // f_bfree includes the blocks reserved for the superuser, so this can exceed what free_space
  // reports.
  return static_cast<uint64_t>(v->f_bfree) * static_cast<uint64_t>(v->f_frsize);
}

FileResult<void> create_private_dirs(const std::filesystem::path& dir) {
  // The missing folders, innermost first.
  std::vector<std::filesystem::path> missing;
  // Climbs until a folder exists. For "/a/b/c" with only "/a" present, `missing` becomes "/a/b/c",
  // "/a/b". A relative path ends when its parent is empty.
  for (std::filesystem::path p = dir; !p.empty();) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail_with(std::errc::not_a_directory);
      break;
    }
    // Only a missing entry may be created; a refused search, for instance, says nothing about
    // whether the folder exists.
    if (errno != ENOENT) return last_system_failure();
    missing.push_back(p);
    std::filesystem::path parent = p.parent_path();
    // The root is its own parent, so the climb would not end there otherwise.
    if (parent == p) break;
    p = std::move(parent);
  }
  // Taken in reverse, because a folder can be made only once its parent exists.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else: its mode is theirs
      return last_system_failure();
    }
    // chmod, not the mkdir's mode: the umask must not change what the folder gets.
    if (::chmod(it->c_str(), 0700) != 0) return last_system_failure();
  }
  return {};
}

FileResult<std::filesystem::path> create_private_temp_dir(const std::filesystem::path& parent,
                                                          std::string_view prefix) {
  // A slash in the prefix would place the folder somewhere other than directly in `parent`.
  if (prefix.find('/') != std::string_view::npos) return fail_with(std::errc::invalid_argument);
  std::string templ = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X in place, so `templ` holds the real name afterwards.
  if (::mkdtemp(templ.data()) == nullptr) return last_system_failure();
  // The mode is set through a descriptor opened without following a link, so chmod cannot land on
  // another target. It restores bits that the umask may have removed.
  UniqueFd dir(open_at_retrying(AT_FDCWD, templ.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!dir.valid() || ::fchmod(dir.get(), 0700) != 0) {
    // Saved before the close and rmdir can change errno; the folder just made is removed again.
    std::error_code ec = last_system_error();
    dir.reset();
    ::rmdir(templ.c_str());
    return std::unexpected(ec);
  }
  return std::filesystem::path(templ);
}

void set_close_on_exec(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFD);
  // The other descriptor flags are kept, and a failure is not reported.
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Lists, in ascending order, the open sockets that a program started by exec would inherit, that
// is those without close-on-exec. The list is empty when /proc/self/fd cannot be opened.
std::vector<int> inheritable_sockets() {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are no numbers, and the descriptor of this listing itself, which
    // is closed below.
    if (end == e->d_name || *end != '\0' || fd == own) continue;
    struct stat st {};
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    if (::fstat(static_cast<int>(fd), &st) == 0 && S_ISSOCK(st.st_mode)) {
      out.push_back(static_cast<int>(fd));
    }
  }
  ::closedir(dir);
  // readdir promises no order, so the numbers are sorted for a stable result.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kestrin::platform
