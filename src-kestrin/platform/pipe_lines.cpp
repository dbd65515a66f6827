#include "platform/pipe_lines.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kestrin::platform {
namespace {

constexpr size_t kReadBuffer = 8192;
constexpr int kPollPeriodMs = 100;

}  // namespace

void read_pipe_lines(const UniqueFd& pipe, std::stop_token st,
                     const std::function<bool(std::string_view line)>& on_line) {
  std::string pending;
  bool go_on = true;
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    go_on = on_line(line);
  };
  auto take_lines = [&] {
    size_t start = 0;
    for (size_t nl; go_on && (nl = pending.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      emit(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  };
  char buf[kReadBuffer];
  bool stopping = false;
  while (go_on) {
    if (st.stop_requested()) stopping = true;
    pollfd p{pipe.get(), POLLIN, 0};
    int n = ::poll(&p, 1, stopping ? 0 : kPollPeriodMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      if (stopping) break;
      continue;
    }
    ssize_t got = ::read(pipe.get(), buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    pending.append(buf, static_cast<size_t>(got));
    take_lines();
  }
  if (go_on && !pending.empty()) emit(pending);
}

}  // namespace kestrin::platform
