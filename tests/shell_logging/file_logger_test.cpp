/*
 * Checks how log entries end up in dated files: the text of a line, the choice of a file by size,
 * the removal of old files and what happens to entries that are lost. Entries travel from a handle
 * through a bounded channel to a writer loop, which ends at a Shutdown message or when the senders
 * are gone. Some tests go through a started handle, where writing runs beside the caller and is
 * complete once the handle is destroyed. Others fill the channel first and run the loop on the
 * test's own thread, which fixes the order of events.
 */
#include "logging/file_logger.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "support/assert_ok.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vexora_studio::file_logger {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that sizes and line ends stay as written; a file that cannot be opened gives
// an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void sized(const fs::path& path, uint64_t size) {
  // resize_file needs an existing file. Opening for append creates a missing one and, unlike a
  // plain open for writing, keeps what is already there.
  std::ofstream(path, std::ios::binary | std::ios::app).close();
  fs::resize_file(path, size);  // sparse: no 10 MiB of real writes
}

// No source file or line is set, so lines made from these entries end right after the message.
LogEntry entry(std::string message, Level level = Level::Info) {
  return {level, "vexora_studio_lib", std::move(message), std::nullopt, std::nullopt, Clock::now()};
}

std::string today() { return format_log_date(Clock::now()); }

fs::path base_file(const fs::path& folder) {
  return folder / ("vexora-studio-" + today() + ".log");
}

fs::path overflow_file(const fs::path& folder, int n) {
  return folder / fmt::format("vexora-studio-{}.{}.log", today(), n);
}

TEST(LogLine, FormatsTimeLevelTargetMessageAndALocationOnlyWhenComplete) {
  // The value is 245.123 seconds past midnight UTC, hence 00:04:05.123 in the expected lines; a
  // local time zone would shift them.
  const auto when = Clock::time_point(std::chrono::milliseconds(1'767'225'845'123));  // 2026-01-01
  struct Case {
    Level level;
    std::optional<std::string> file;
    std::optional<uint32_t> line;
    std::string expected;
  };
  // The location appears when both file and line are known; either one alone is dropped. A newline
  // inside the message is kept as it is.
  const std::vector<Case> cases = {
      {Level::Debug, "src/main.rs", 42,
       "2026-01-01 00:04:05.123 [DEBUG] t: hello\nworld (src/main.rs:42)\n"},
      {Level::Warn, "src/main.rs", std::nullopt,
       "2026-01-01 00:04:05.123 [WARN] t: hello\nworld\n"},
      {Level::Error, std::nullopt, 7, "2026-01-01 00:04:05.123 [ERROR] t: hello\nworld\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_log_line({c.level, "t", "hello\nworld", c.file, c.line, when}), c.expected);
  }
}

TEST(LogFileChoice, RotatesAtTheSizeLimitThroughTheOverflowFiles) {
  kestrin::test::TempDir dir("logs");
  const auto d = today();
  EXPECT_EQ(choose_log_path(dir.path(), d).value(), base_file(dir.path())) << "no file yet";
  // The chooser gets a folder and a date but not the length of the coming entry, so one free byte
  // is enough for a file to be chosen. A file can therefore grow past the limit, which is why a
  // size of limit plus 5 is tried below.
  sized(base_file(dir.path()), MAX_LOG_FILE_SIZE - 1);
  EXPECT_EQ(choose_log_path(dir.path(), d).value(), base_file(dir.path())) << "one byte of room";
  sized(base_file(dir.path()), MAX_LOG_FILE_SIZE);
  EXPECT_EQ(choose_log_path(dir.path(), d).value(), overflow_file(dir.path(), 1));
  sized(overflow_file(dir.path(), 1), MAX_LOG_FILE_SIZE + 5);
  EXPECT_EQ(choose_log_path(dir.path(), d).value(), overflow_file(dir.path(), 2));
  // MAX_OVERFLOW_INDEX is itself a usable number, so the loop includes it; one file fewer would
  // leave room and the call below would succeed.
  for (int n = 2; n <= MAX_OVERFLOW_INDEX; ++n)
    sized(overflow_file(dir.path(), n), MAX_LOG_FILE_SIZE);
  auto none = choose_log_path(dir.path(), d);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Unable to find available log file name");
}

TEST(LogWriter, FirstEntryCreatesTheDaysFileAndAFullFileMovesOnToTheNext) {
  kestrin::test::TempDir dir("logs");
  {
    // The logs folder does not exist yet and has to be made on the way. The inner block matters:
    // the files are read without waiting, which relies on the handle's destructor finishing the
    // queued entries.
    auto handle = FileLoggerHandle::start(dir / "logs");
    ASSERT_OK(handle);
    (*handle)->submit(entry("first", Level::Warn));
    // Writing happens apart from submit. Without this wait, the resize below could create a full
    // base file first and push "first" into the overflow file.
    ASSERT_TRUE(kestrin::test::eventually([&] { return fs::exists(base_file(dir / "logs")); }));
    // The file fills up while in use: the next entry goes to the first overflow file.
    sized(base_file(dir / "logs"), MAX_LOG_FILE_SIZE);
    (*handle)->submit(entry("second"));
  }
  // The resize padded this file with zero bytes after the first entry, so it is searched and not
  // compared whole. The overflow file holds a single line and must match from end to end.
  const std::string base = slurp(base_file(dir / "logs"));
  EXPECT_NE(base.find("[WARN] vexora_studio_lib: first\n"), std::string::npos);
  EXPECT_EQ(base.find("second"), std::string::npos);
  const std::string next = slurp(overflow_file(dir / "logs", 1));
  EXPECT_TRUE(
      std::regex_match(next, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "
                                        "\\[INFO\\] vexora_studio_lib: second\n")))
      << next;
}

TEST(LogWriter, OpeningAFileKeepsOnlyTheSevenNewestLogFiles) {
  kestrin::test::TempDir dir("logs");
  const auto now = fs::file_time_type::clock::now();
  std::vector<fs::path> old;
  for (int i = 1; i <= 8; ++i) {
    old.push_back(dir / fmt::format("vexora-studio-2025-01-{:02}.log", i));
    sized(old.back(), 10);
    // Set after sized, which would otherwise renew the time. File 1 becomes 19 days old and file 8
    // becomes 12 days old, so a higher number is newer.
    fs::last_write_time(old.back(), now - std::chrono::hours(24 * (20 - i)));
  }
  // Neither this file, with its other extension, nor the folder with a matching name may be
  // counted or deleted, although the file is the oldest entry here.
  sized(dir / "vexora-studio-notes.txt", 1);
  fs::create_directory(dir / "vexora-studio-old.log");
  fs::last_write_time(dir / "vexora-studio-notes.txt", now - std::chrono::hours(24 * 400));
  {
    auto handle = FileLoggerHandle::start(dir.path());
    ASSERT_OK(handle);
    (*handle)->submit(entry("opened"));
  }
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename());
  std::set<std::string> expected = {base_file(dir.path()).filename(), "vexora-studio-notes.txt",
                                    "vexora-studio-old.log"};
  // Today's file counts among the seven, leaving six places for old ones: indexes 2 to 7, the
  // files of January 3 to 8.
  for (size_t i = 2; i < old.size(); ++i) expected.insert(old[i].filename());
  EXPECT_EQ(left, expected) << "nine log files: the two oldest are deleted";
}

TEST(LogWriter, StopsAtShutdownWithoutWritingWhatCameAfter) {
  kestrin::test::TempDir dir("logs");
  auto [sender, receiver] = kestrin::make_channel<LogMessage>(LOG_CHANNEL_CAPACITY);
  // All three messages are queued before the writer runs, so "after" is already waiting when
  // Shutdown is taken and is still not written.
  ASSERT_TRUE(sender.try_send(entry("before")));
  ASSERT_TRUE(sender.try_send(Shutdown{}));
  ASSERT_TRUE(sender.try_send(entry("after")));
  run_log_writer(std::move(receiver), dir.path());  // returns at the Shutdown
  const std::string text = slurp(base_file(dir.path()));
  EXPECT_NE(text.find("before"), std::string::npos);
  EXPECT_EQ(text.find("after"), std::string::npos);
}

TEST(LogWriter, AllFilesFullLosesEachEntryWithOneLineOnStandardError) {
  kestrin::test::TempDir dir("logs");
  sized(base_file(dir.path()), MAX_LOG_FILE_SIZE);
  for (int n = 1; n <= MAX_OVERFLOW_INDEX; ++n)
    sized(overflow_file(dir.path(), n), MAX_LOG_FILE_SIZE);
  auto [sender, receiver] = kestrin::make_channel<LogMessage>(LOG_CHANNEL_CAPACITY);
  // Two entries show that the failure is reported for each loss and that the writer carries on
  // after the first.
  ASSERT_TRUE(sender.try_send(entry("one")));
  ASSERT_TRUE(sender.try_send(entry("two")));
  // This closes the channel; with a live sender and no Shutdown the loop would go on waiting.
  sender.reset();
  testing::internal::CaptureStderr();
  run_log_writer(std::move(receiver), dir.path());  // returns once the senders are gone
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to write log entry: Unable to find available log file name\n"
            "Failed to write log entry: Unable to find available log file name\n");
  // The unchanged size shows that nothing was appended to a full file.
  EXPECT_EQ(fs::file_size(base_file(dir.path())), MAX_LOG_FILE_SIZE);
}

TEST(LogWriter, EntriesThatCannotBeQueuedAreCountedAndReportedEveryHundredth) {
  auto [sender, receiver] = kestrin::make_channel<LogMessage>(1);
  { auto gone = std::move(receiver); }  // the writer has gone: nothing can be queued
  FileLoggerHandle handle(std::move(sender));
  testing::internal::CaptureStderr();
  // Loss 100 prints a warning and losses 101 to 199 stay silent; the next submit is number 200 and
  // prints the second one. The number is the running total, not the count since the last warning.
  for (int i = 0; i < 199; ++i) handle.submit(entry("lost"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: 100 log messages dropped due to full buffer\n");
  testing::internal::CaptureStderr();
  handle.submit(entry("lost"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: 200 log messages dropped due to full buffer\n");
  EXPECT_EQ(handle.dropped_messages(), 200u);
}

}  // namespace
}  // namespace vexora_studio::file_logger
