/*
 * Tests the log file of a preview from both ends. Output goes in through a pipe and
 * read_preview_output, or straight through write_line, and the tests then read the file back and
 * compare its lines. Opening a log empties it and writes a start line, so the checks of the app's
 * output begin at index 1. The last tests cover the size cap and the reading of a log's tail.
 */
#include "previews/start_preview/preview_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "platform/pipe_lines.hpp"

namespace kestrin::test {
namespace {

namespace sp = previews::start_preview;

// A line end at the very end of the text adds no empty element, while a blank line in the middle
// is kept. Carriage returns are left in place, so a stray one shows up in a comparison.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// "[YYYY-MM-DD HH:MM:SS] " stripped; the line unchanged when it has no stamp.
std::string unstamped(const std::string& line) {
  // The stamp takes 22 characters: the bracket at 0, the time at 1 to 19, then the closing bracket
  // and a space at 20 and 21. A line of exactly 22 is a stamped empty line and gives an empty
  // string.
  if (line.size() < 22 || line[0] != '[' || line.substr(20, 2) != "] ") return line;
  return line.substr(22);
}

class PreviewLogTest : public ::testing::Test {
 protected:
  fs::path path(std::string_view env) const { return sp::preview_log_path(dir_.path(), env); }
  // Gives null after a recorded failure, since a function that returns a value cannot use ASSERT.
  // The parent directory is made first, so a test may open any name.
  std::shared_ptr<sp::PreviewLog> open(std::string_view env, uint16_t port,
                                       uint64_t cap = sp::kPreviewLogCap) {
    fs::create_directories(path(env).parent_path());
    auto log = sp::PreviewLog::open(path(env), env, port, cap);
    EXPECT_TRUE(log.has_value());
    return log ? *log : nullptr;
  }
  TempDir dir_{"preview-log"};
};

TEST_F(PreviewLogTest, ReaderKeepsEachValidLineOfThePipeStamped) {
  auto log = open("p1", 8050);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string output = "hello\ncrlf line\r\n\xff\xfe bad\nafter\nno line end";
  // The text is small enough for the pipe's buffer, so it can be written before anyone reads. The
  // write end has to be closed before the reader runs on this same thread, or the reader would
  // wait for more output without end.
  ASSERT_EQ(::write(fds[1], output.data(), output.size()), static_cast<ssize_t>(output.size()));
  ::close(fds[1]);
  sp::read_preview_output(log, platform::UniqueFd(fds[0]), {});

  auto lines = lines_of(read_text(path("p1")));
  // The start line and four lines of output: the line that is not valid UTF-8 is dropped whole,
  // and the last one counts although no line end follows it.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(unstamped(lines[0]), "Preview started for project p1 on port 8050");
  std::vector<std::string> rest;
  for (size_t i = 1; i < lines.size(); ++i) {
    // unstamped returns a line unchanged when it finds no stamp, so a difference proves that there
    // was one.
    EXPECT_NE(unstamped(lines[i]), lines[i]) << "not stamped: " << lines[i];
    rest.push_back(unstamped(lines[i]));
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"hello", "crlf line", "after", "no line end"}));
  EXPECT_EQ(read_text(path("p1")).find('\r'), std::string::npos);
}

TEST_F(PreviewLogTest, CarriageReturnsEndLinesAndLongLinesAreCut) {
  const size_t kMax = platform::kMaxPipeLineBytes;
  struct Case {
    const char* what;
    std::string output;
    std::vector<std::string> lines;
  };
  // A line feed after a carriage return ends no second line, even when the two arrive apart: 8191
  // letters and the carriage return make 8192 bytes, and the line feed comes after them. A leading
  // carriage return gives no empty line, but two line feeds in a row do. What exceeds kMax is
  // thrown away up to the next line end, not carried into a new line. In the last case the limit
  // falls between the two bytes of one character, so its first byte goes too and kMax - 1 letters
  // remain.
  const std::vector<Case> cases = {
      {"carriage returns", "a\rb\r\nc\n\nd", {"a", "b", "c", "", "d"}},
      {"a progress display", "\r10%\r20%\rdone\n", {"10%", "20%", "done"}},
      {"a line feed in the next read after a carriage return",
       std::string(8191, 'p') + "\r\nq\n",
       {std::string(8191, 'p'), "q"}},
      {"a long line",
       std::string(3 * kMax + 5, 'x') + "\nnext\n",
       {std::string(kMax, 'x'), "next"}},
      {"a long line up to the end of the output",
       std::string(kMax + 1, 'z'),
       {std::string(kMax, 'z')}},
      {"a line of exactly the limit", std::string(kMax, 'y') + "\n", {std::string(kMax, 'y')}},
      {"a cut inside a character",
       std::string(kMax - 1, 'u') + "\xc3\xa9tail\nafter\n",
       {std::string(kMax - 1, 'u'), "after"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Opening the same name again empties the file, so each case sees its own output alone.
    auto log = open("p1", 8050);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // More than a pipe holds: written beside the reader.
    std::jthread writer([fd = fds[1], &c] {
      size_t done = 0;
      while (done < c.output.size()) {
        // A write may take just a part of the text, so the loop goes on from where it stopped. On
        // an error it ends as well, and the close that follows still lets the reader finish.
        ssize_t n = ::write(fd, c.output.data() + done, c.output.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fd);
    });
    sp::read_preview_output(log, platform::UniqueFd(fds[0]), {});
    writer.join();

    auto lines = lines_of(read_text(path("p1")));
    ASSERT_FALSE(lines.empty());
    std::vector<std::string> rest;
    for (size_t i = 1; i < lines.size(); ++i) rest.push_back(unstamped(lines[i]));
    EXPECT_EQ(rest, c.lines);
  }
}

TEST_F(PreviewLogTest, ANewStartEmptiesTheLogAndANeverStartedOneReadsEmpty) {
  open("p1", 8050)->write_line("old output");
  open("p1", 8051);
  auto lines = lines_of(read_text(path("p1")));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(unstamped(lines[0]), "Preview started for project p1 on port 8051");

  // A log that was never opened is no error: the read succeeds with empty text.
  auto never = sp::read_preview_log(dir_.path(), "never", 1000);
  ASSERT_TRUE(never.has_value());
  EXPECT_EQ(*never, "");
}

TEST_F(PreviewLogTest, AChattyAppStaysUnderTheCapWithItsStartLineAndNewestOutput) {
  constexpr uint64_t kCap = 2000;
  auto log = open("p1", 8050, kCap);
  // The lines come to 30890 bytes with their stamps, many times the cap, so old ones must be
  // dropped while the writing goes on.
  for (int i = 0; i < 1000; ++i) log->write_line(fmt::format("line {}", i));

  EXPECT_LE(fs::file_size(path("p1")), kCap);
  auto lines = lines_of(read_text(path("p1")));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(unstamped(lines.front()), "Preview started for project p1 on port 8050");
  EXPECT_EQ(unstamped(lines.back()), "line 999");
  // Whole lines only: every kept line is one that was written.
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(unstamped(lines[i]).starts_with("line "));

  // The tail starts at a line's start.
  auto tail = sp::read_preview_log(dir_.path(), "p1", 100);
  ASSERT_TRUE(tail.has_value());
  // A late line has 31 bytes: 22 of stamp, 8 of text and the line end. Three of them make 93, so a
  // plain cut at 100 bytes would begin inside a fourth.
  EXPECT_LE(tail->size(), 100u);
  EXPECT_EQ(tail->front(), '[');
  EXPECT_TRUE(tail->ends_with("] line 999\n"));
}

}  // namespace
}  // namespace kestrin::test
