#include "platform/pipe_lines.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace kestrin::platform {
namespace {

constexpr size_t kPipeReadBuffer = 8192;
constexpr int kPipePollPeriodMs = 100;

// The first line end in [from, to), or `to`.
const char* find_line_end(const char* from, const char* to) {
  for (const char* p = from; p < to; ++p) {
    if (*p == '\n' || *p == '\r') return p;
  }
  return to;
}

}  // namespace

void read_pipe_lines(const UniqueFd& pipe, std::stop_token st,
                     const std::function<bool(std::string_view line)>& on_line,
                     const PipeLineLimits& limits) {
  const size_t max_line = std::max<size_t>(limits.max_line, 1);
  std::string line;
  line.reserve(std::min<size_t>(max_line, kPipeReadBuffer));
  // The current line passed the limit: its head has gone out, the rest is dropped to its end.
  bool dropping = false;
  // The last line ended with a carriage return: a line feed right after it is part of that end.
  bool after_cr = false;
  bool go_on = true;

  // Takes one read's bytes; each byte is looked at once.
  auto take = [&](const char* p, const char* end) {
    while (go_on && p < end) {
      if (after_cr) {
        after_cr = false;
        if (*p == '\n') {
          ++p;
          continue;
        }
      }
      const char* stop = find_line_end(p, end);
      if (!dropping) {
        const size_t room = max_line - line.size();
        const size_t stretch = static_cast<size_t>(stop - p);
        line.append(p, std::min(room, stretch));
        if (stretch > room) {
          dropping = true;
          if (limits.on_cut) limits.on_cut();
          go_on = on_line(line);
          line.clear();
        }
      }
      if (stop == end) break;
      const bool cr = *stop == '\r';
      if (!dropping && go_on && !(cr && line.empty())) go_on = on_line(line);
      line.clear();
      dropping = false;
      after_cr = cr;
      p = stop + 1;
    }
  };

  char buf[kPipeReadBuffer];
  // Once stopped: the bytes the pipe held at that moment, which are all that is read. A writer
  // that keeps the pipe open and keeps writing (a process that left the group that was ended)
  // would otherwise keep the reader going for as long as it lives.
  std::optional<size_t> left;
  while (go_on) {
    if (!left && st.stop_requested()) {
      int pending = 0;
      left = ::ioctl(pipe.get(), FIONREAD, &pending) == 0 && pending > 0
                 ? static_cast<size_t>(pending)
                 : 0;
    }
    if (left && *left == 0) break;
    pollfd p{pipe.get(), POLLIN, 0};
    int n = ::poll(&p, 1, left ? 0 : kPipePollPeriodMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      if (left) break;
      continue;
    }
    ssize_t got = ::read(pipe.get(), buf, left ? std::min(*left, sizeof buf) : sizeof buf);
    if (got > 0 && left) *left -= static_cast<size_t>(got);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    take(buf, buf + got);
  }
  if (go_on && !dropping && !line.empty()) on_line(line);
}

}  // namespace kestrin::platform
