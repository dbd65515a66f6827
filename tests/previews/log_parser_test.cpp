/*
 * Checks how the text of a preview's log becomes failure records, and how a record becomes JSON.
 * The main test feeds small logs to parse_preview_failures and compares the single record found,
 * or the lack of one, with the expected value. kNameError and traceback_in build most of those
 * logs; their stamps lie one second apart, so the expected time also tells which line it was taken
 * from. The other tests cover how far back the parser looks, the JSON layout and the search for a
 * time stamp.
 */
#include "previews/log_parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrin::previews {
namespace {

using std::nullopt;

constexpr std::string_view kNameError =
    "[2025-01-02 03:04:05] NameError: name 'x' is not defined\n";

// Ends with a line end, so that another log line can be appended as it is. The path goes in
// unescaped, back slashes included.
std::string traceback_in(std::string_view file) {
  return "[2025-01-02 03:04:04] Traceback (most recent call last):\n"
         "[2025-01-02 03:04:04]   File \"" +
         std::string(file) + "\", line 5, in <module>\n";
}

TEST(PreviewLogParser, FindsTheLatestFailureAsTheUserInterfaceShowsIt) {
  struct Case {
    std::string name;
    std::string log;
    std::optional<PreviewFailure> expected;
  };
  // The line is split at its first colon and its trimmed halves are joined by a colon and a space.
  // That colon sits inside the time, so 03:04:05 comes out as 03: 04:05.
  const std::string message = "[2025-01-02 03: 04:05] NameError: name 'x' is not defined";
  // Message, error type and time are the same in each record, so a case gives just the key, the
  // file and the category.
  auto failure = [&](std::string key, std::optional<std::string> file, std::string category) {
    return PreviewFailure{std::move(key),      message,
                          "python_error",      std::move(file),
                          std::move(category), "2025-01-02 03:04:05"};
  };
  // The path alone decides key and category. For example, /p/metadata.py ends in data.py, which is
  // enough for the key data, and x.pyc misses the component pattern but still yields its stem x.
  // In the case about the last ten pieces, nine extra line ends put nine empty pieces between the
  // two lines: counting back from the error line as the first, the file line is the eleventh and
  // is not looked at.
  const Case cases[] = {
      {"error line cut at its first colon, inside the time stamp", std::string(kNameError),
       failure("app", nullopt, "app")},
      {"windows app file", traceback_in("C:\\proj\\app.py") + std::string(kNameError),
       failure("app", "C:\\proj\\app.py", "app")},
      {"component by back slashes: the stem",
       traceback_in("C:\\proj\\components\\sales_chart.py") + std::string(kNameError),
       failure("sales_chart", "C:\\proj\\components\\sales_chart.py", "component")},
      {"component by the component pattern",
       traceback_in("/home/u/proj/components/sales_chart.py") + std::string(kNameError),
       failure("sales_chart", "/home/u/proj/components/sales_chart.py", "component")},
      {"layout, either separator",
       traceback_in("C:\\proj\\pages\\layout.py") + std::string(kNameError),
       failure("layout", "C:\\proj\\pages\\layout.py", "app")},
      {"layout", traceback_in("/p/pages/layout.py") + std::string(kNameError),
       failure("layout", "/p/pages/layout.py", "app")},
      {"a data suffix is a plain text test",
       traceback_in("/p/metadata.py") + std::string(kNameError),
       failure("data", "/p/metadata.py", "data")},
      {"theme", traceback_in("/p/theme.py") + std::string(kNameError),
       failure("theme", "/p/theme.py", "theme")},
      {"the component pattern needs nothing after .py",
       traceback_in("/p/components/x.pyc") + std::string(kNameError),
       failure("x", "/p/components/x.pyc", "component")},
      {"a path ending in .. has no name", traceback_in("/p/..") + std::string(kNameError),
       failure("app", "/p/..", "app")},
      {"a dot file keeps its name", traceback_in("/p/.hidden") + std::string(kNameError),
       failure(".hidden", "/p/.hidden", "component")},
      {"the latest file reference wins",
       traceback_in("/p/theme.py") + "[2025-01-02 03:04:04]   File \"/p/data.py\", line 9\n" +
           std::string(kNameError),
       failure("data", "/p/data.py", "data")},
      {"no file among the last ten pieces",
       traceback_in("/p/theme.py") + std::string(9, '\n') + std::string(kNameError),
       failure("app", nullopt, "app")},
      {"not a marker, and the Traceback line too far up",
       "Traceback (most recent call last):\n  File \"/p/app.py\", line 1\n  x()\n"
       "RuntimeError: boom\n",
       nullopt},
      {"a marker but no error line", "[2025-01-02 03:04:05] Traceback (most recent call last):\n",
       nullopt},
      {"quiet log", "[2025-01-02 03:04:05] Preview started for project p on port 8050\n", nullopt},
      {"empty log", "", nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = parse_preview_failures(c.log);
    if (!c.expected) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    // Guards found[0] below. A failure here leaves the whole test, so the later cases do not run.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], *c.expected);
  }
}

TEST(PreviewLogParser, TheMarkerIsRecentButTheErrorLineMayBeOlder) {
  // The error line stands four lines above the marker and is still found, without its outer
  // spaces. No line carries a stamp, so the record has no time.
  auto found = parse_preview_failures(
      "  ValueError: bad value  \nsomething else\nmore\nstill more\n"
      "Traceback (most recent call last):");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].error_message, "ValueError: bad value");
  EXPECT_EQ(found[0].timestamp, nullopt);
  // A colon that ends the line leaves an empty tail; the time is the latest prefix in the window.
  auto tail = parse_preview_failures(
      "[2025-01-02 03:04:05] a\n[2025-01-02 03:04:06] KeyError:\r\n[x] done\n");
  ASSERT_EQ(tail.size(), 1u);
  // The carriage return is trimmed off. [x] is no time stamp, so the time comes from the line
  // above it and not from the older first line.
  EXPECT_EQ(tail[0].error_message, "[2025-01-02 03: 04:06] KeyError:");
  EXPECT_EQ(tail[0].timestamp, "2025-01-02 03:04:06");
}

TEST(PreviewLogParser, JsonKeysInTheirOrderWithNulls) {
  PreviewFailure f{"app", "E: x", "python_error", nullopt, "app", nullopt};
  // Comparing the dumped text pins the order of the keys, and that an absent value is written as
  // null and not left out.
  EXPECT_EQ(to_json(f).dump(),
            R"({"component_key":"app","error_message":"E: x","error_type":"python_error",)"
            R"("file_path":null,"category":"app","timestamp":null})");
  f.file_path = "/p/app.py";
  f.timestamp = "2025-01-02 03:04:05";
  EXPECT_EQ(to_json(f)["file_path"], "/p/app.py");
  // The first stamp wins, even when it does not open the line; a month of one digit does not
  // match.
  EXPECT_EQ(extract_log_timestamp("x [2025-01-02 03:04:05] [2026-01-01 00:00:00]"),
            "2025-01-02 03:04:05");
  EXPECT_EQ(extract_log_timestamp("[2025-1-02 03:04:05]"), nullopt);
}

}  // namespace
}  // namespace kestrin::previews
