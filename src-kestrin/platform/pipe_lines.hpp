// Reading a child's output pipe line by line as it arrives: a line ends at a line feed, at a
// carriage return, or at a carriage return followed by a line feed (one end, not two); an empty
// line ended by a lone carriage return (a progress display returning to the start of its line)
// is no line. A line longer than the limit is cut: its first bytes are a line of their own and
// the rest is dropped up to its end, so that output without line ends never grows the reader's
// memory. What is left when the pipe ends is a last line. Every byte is looked at once. The read
// waits in short polls so that a stop ends it promptly; after a stop only what the pipe holds at
// that moment is read, however much a writer still adds.
//
// Thread-safety: one thread reads one pipe.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string_view>

#include "platform/file.hpp"

namespace kestrin::platform {

inline constexpr std::size_t kMaxPipeLineBytes = 64 * 1024;

struct PipeLineLimits {
  std::size_t max_line = kMaxPipeLineBytes;
  // Called for each line that is cut, right before its first bytes go to the line handler.
  std::function<void()> on_cut;
};

// Calls `on_line` for every line until the pipe ends (every holder of its write end has gone),
// reading fails, `on_line` returns false, or `st` is stopped. Reads through an 8 KiB buffer.
void read_pipe_lines(const UniqueFd& pipe, std::stop_token st,
                     const std::function<bool(std::string_view line)>& on_line,
                     const PipeLineLimits& limits = {});

}  // namespace kestrin::platform
