// Preloaded into a child process (LD_PRELOAD) by a test, this library makes every flush to disk
// (fsync, fdatasync) wait KESTRIN_TEST_FLUSH_DELAY_MS milliseconds before it is made, while the
// file named by KESTRIN_TEST_SLOW_FLUSH_WHILE exists: a disk that a busy machine keeps waiting,
// switched on by the test once the program has started.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

void wait_while_slow() {
  const char* file = std::getenv("KESTRIN_TEST_SLOW_FLUSH_WHILE");
  const char* delay = std::getenv("KESTRIN_TEST_FLUSH_DELAY_MS");
  if (file == nullptr || delay == nullptr || ::access(file, F_OK) != 0) return;
  const long ms = std::atol(delay);
  timespec left{ms / 1000, (ms % 1000) * 1'000'000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

template <class Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fsync(int fd) {
  static auto next = real<int (*)(int)>("fsync");
  const int saved = errno;
  wait_while_slow();
  errno = saved;
  return next(fd);
}

int fdatasync(int fd) {
  static auto next = real<int (*)(int)>("fdatasync");
  const int saved = errno;
  wait_while_slow();
  errno = saved;
  return next(fd);
}

}  // extern "C"
