#include "platform/path_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kestrin::platform {

namespace {

// "a/b/" names what "a/b" names.
std::filesystem::path without_last_separator(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  if (normal.filename().empty() && normal.has_parent_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace

PathWatch::PathWatch(const std::filesystem::path& named)
    : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  const std::filesystem::path path = without_last_separator(named);
  name_ = path.filename().string();
  UniqueFd notices(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!notices.valid()) return;
  // The named entry itself (moved or removed), and its name in the folder above (another entry
  // made or moved there under it). Either watch alone is enough to wake the waiter.
  self_ = ::inotify_add_watch(notices.get(), path.c_str(), IN_MOVE_SELF | IN_DELETE_SELF);
  std::filesystem::path above = path.parent_path();
  if (above.empty()) above = ".";
  above_ = ::inotify_add_watch(notices.get(), above.c_str(),
                               IN_ONLYDIR | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE);
  if (self_ >= 0 || above_ >= 0) notices_ = std::move(notices);
}

bool PathWatch::wait(std::chrono::milliseconds limit) {
  std::array<pollfd, 2> fds{pollfd{wake_.get(), POLLIN, 0}, pollfd{notices_.get(), POLLIN, 0}};
  const nfds_t count = notices_.valid() ? 2 : 1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int n = ::poll(fds.data(), count, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if ((fds[0].revents & POLLIN) != 0) {
      uint64_t value = 0;
      (void)::read(wake_.get(), &value, sizeof value);
      return false;
    }
    if (count < 2 || fds[1].revents == 0) continue;
    // Every notice queued so far is read; the ones about other entries of the folder above are
    // passed over.
    bool concerns_path = false;
    alignas(inotify_event) char buf[4096];
    ssize_t got = 0;
    while ((got = ::read(notices_.get(), buf, sizeof buf)) > 0) {
      for (ssize_t at = 0; at < got;) {
        inotify_event event{};
        std::memcpy(&event, buf + at, sizeof event);
        const char* name = buf + at + sizeof event;
        if (event.wd == self_ || (event.mask & IN_Q_OVERFLOW) != 0 ||
            (event.wd == above_ && event.len > 0 && name_ == name)) {
          concerns_path = true;
        }
        at += static_cast<ssize_t>(sizeof event + event.len);
      }
    }
    if (concerns_path) return true;
  }
}

void PathWatch::interrupt() {
  const uint64_t one = 1;
  (void)::write(wake_.get(), &one, sizeof one);
}

}  // namespace kestrin::platform
