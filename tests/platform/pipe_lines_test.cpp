// Reading a pipe line by line once a stop is asked: what the pipe holds at that moment is read,
// and nothing a writer adds afterwards keeps the reader going.
#include "platform/pipe_lines.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stop_token>
#include <string>

namespace kestrin::platform {
namespace {

// A writer that is always ahead of the reader: every line read puts another one into the pipe,
// up to a bound that keeps a reader that never stops from running forever.
TEST(PipeLinesTest, AfterAStopOnlyWhatThePipeHeldIsRead) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  constexpr int kFirst = 10;
  for (int i = 0; i < kFirst; ++i) ASSERT_EQ(::write(write_end.get(), "x\n", 2), 2);

  constexpr int kBound = 100'000;
  std::stop_source stop;
  int before_stop = 0, after_stop = 0, written = 0;
  read_pipe_lines(read_end, stop.get_token(), [&](std::string_view line) {
    EXPECT_EQ(line, "x");
    if (stop.stop_requested()) {
      ++after_stop;
    } else {
      ++before_stop;
      stop.request_stop();
    }
    if (written < kBound && ::write(write_end.get(), "x\n", 2) == 2) ++written;
    return true;
  });
  EXPECT_EQ(before_stop, 1);
  // The lines already read with the first, and those their handling added before the stop was
  // seen: a bounded few, however many the writer would add.
  EXPECT_GT(after_stop, 0);
  EXPECT_LE(after_stop, 4 * kFirst);
}

}  // namespace
}  // namespace kestrin::platform
