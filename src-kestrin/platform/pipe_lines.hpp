// Reading a child's output pipe line by line as it arrives: a line ends at a line feed, a carriage
// return right before it is dropped, and what is left when the pipe ends is a last line. The
// read waits in short polls so that a stop ends it promptly; after a stop only what is already
// in the pipe is read.
//
// Thread-safety: one thread reads one pipe.
#pragma once

#include <functional>
#include <stop_token>
#include <string_view>

#include "platform/file.hpp"

namespace kestrin::platform {

// Calls `on_line` for every line until the pipe ends (every holder of its write end has gone),
// reading fails, `on_line` returns false, or `st` is stopped. Reads through an 8 KiB buffer.
void read_pipe_lines(const UniqueFd& pipe, std::stop_token st,
                     const std::function<bool(std::string_view line)>& on_line);

}  // namespace kestrin::platform
