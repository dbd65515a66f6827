// Preloaded into a child process (LD_PRELOAD) by a test, this library makes every read of a file
// whose path holds the text of KESTRIN_TEST_READ_FAULT fail with EIO, as a failing disk's reads
// fail; opening the file still succeeds. With KESTRIN_TEST_READ_FAULT_FROM (a byte offset), only
// the reads that reach that offset or beyond fail, as they do where a disk's bad stretch begins.
// Other files read as they are.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxFd = 4096;
std::atomic<bool> faulty[kMaxFd];

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void note(int fd, const char* path) {
  if (fd < 0 || fd >= kMaxFd) return;
  const char* fragment = std::getenv("KESTRIN_TEST_READ_FAULT");
  faulty[fd] = path != nullptr && fragment != nullptr && *fragment != '\0' &&
               std::strstr(path, fragment) != nullptr;
}

// Whether a read of `count` bytes at `offset` reaches the bad stretch.
bool fails(int fd, off64_t offset, size_t count) {
  if (fd < 0 || fd >= kMaxFd || !faulty[fd]) return false;
  if (const char* from = std::getenv("KESTRIN_TEST_READ_FAULT_FROM"); from != nullptr) {
    if (offset + static_cast<off64_t>(count) <= std::strtoll(from, nullptr, 10)) return false;
  }
  errno = EIO;
  return true;
}

bool fails(int fd, size_t count) {
  if (fd < 0 || fd >= kMaxFd || !faulty[fd]) return false;
  return fails(fd, lseek64(fd, 0, SEEK_CUR), count);
}

mode_t mode_of(int flags, va_list args) {
  const bool has_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return has_mode ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  static auto real = next<int (*)(const char*, int, ...)>("open");
  const int fd = real(path, flags, mode);
  note(fd, path);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  static auto real = next<int (*)(const char*, int, ...)>("open64");
  const int fd = real(path, flags, mode);
  note(fd, path);
  return fd;
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  const int fd = real(dir, path, flags, mode);
  note(fd, path);
  return fd;
}

int close(int fd) {
  static auto real = next<int (*)(int)>("close");
  if (fd >= 0 && fd < kMaxFd) faulty[fd] = false;
  return real(fd);
}

ssize_t read(int fd, void* buf, size_t count) {
  static auto real = next<ssize_t (*)(int, void*, size_t)>("read");
  return fails(fd, count) ? -1 : real(fd, buf, count);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  static auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  return fails(fd, offset, count) ? -1 : real(fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) {
  static auto real = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
  return fails(fd, offset, count) ? -1 : real(fd, buf, count, offset);
}

}  // extern "C"
