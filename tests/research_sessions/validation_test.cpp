/*
 * Checks that validate_upload_entry reduces the name a client sent to its last path component, or
 * gives the exact refusal sentence. One table runs the name rules with a fixed size of 10, and a
 * second test sets good and bad names against the size limit. Two helpers build the refusals, so
 * each row compares a whole std::expected.
 */
#include "handlers/research_sessions/validation.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kestrin::handlers::research_sessions::validation {
namespace {

// Shared by the rows that leave no usable name: blank text, bare roots and shares, device paths,
// and names made of one or two dots.
std::expected<std::string, std::string> none() {
  return std::unexpected(std::string("No file selected"));
}

// The row writes both spellings itself, so the escaping is tested too: "line\nbreak.csv" needs
// "line<U+000A>break.csv" and "U+000A".
std::expected<std::string, std::string> control(std::string_view shown, std::string_view first) {
  return std::unexpected(fmt::format(
      "File name {} holds the control character {}; rename the file and upload it again", shown,
      first));
}

// A control character is refused with its own sentence where it stays in the name; white space
// at the ends is trimmed first, and one in a folder before the name goes with the folder.
TEST(UploadEntry, ReducesNamesToTheirLastComponent) {
  struct Case {
    std::string sent;
    std::expected<std::string, std::string> name;
  };
  // Both slashes separate components, so "a\\nb.csv", a backslash and the letter n, gives
  // "nb.csv". The row with a NUL passes its length, 7, as the string would otherwise end at the
  // NUL.
  const Case cases[] = {
      {"  reports/2024/q1.csv \t", "q1.csv"},
      {"C:\\data\\x.txt", "x.txt"},
      {"C:x.txt", "x.txt"},
      {"reports/", "reports"},
      {"a//b/./", "b"},
      {"../../etc/passwd", "passwd"},
      {"\\\\server\\share\\f.csv", "f.csv"},
      {"\\\\server\\share", none()},
      {"\\\\?\\C:\\dir\\v.csv", "v.csv"},
      {"\\\\?\\UNC\\server\\share", none()},
      {"\\\\.\\COM1", none()},
      {"C:\\", none()},
      {"/", none()},
      {"..", none()},
      {"a/..", none()},
      {".", none()},
      {"...", "..."},
      {"   ", none()},
      {"", none()},
      {"\n", none()},
      {"%2e%2e%2fx", "%2e%2e%2fx"},
      {"a\\nb.csv", "nb.csv"},
      {"dir\x01/x.csv", "x.csv"},
      {"x.csv\r\n", "x.csv"},
      {std::string("a\0b.csv", 7), control("a<U+0000>b.csv", "U+0000")},
      {"line\nbreak.csv", control("line<U+000A>break.csv", "U+000A")},
      {"bell\x07.csv", control("bell<U+0007>.csv", "U+0007")},
      {"del\x7F.csv", control("del<U+007F>.csv", "U+007F")},
      {"c1\xC2\x85x.csv", control("c1<U+0085>x.csv", "U+0085")},  // U+0085 inside the name
      {"bad\xFF.csv", "bad\xEF\xBF\xBD.csv"},
      {"caf\xC3\xA9.csv", "caf\xC3\xA9.csv"},
      {"cafe\xCC\x81.csv", "caf\xC3\xA9.csv"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_upload_entry(c.sent, 10), c.name) << c.sent;
  }
  EXPECT_EQ(validate_upload_entry(std::nullopt, 10), none());
}

TEST(UploadEntry, ChecksTheNameBeforeTheSize) {
  EXPECT_EQ(validate_upload_entry("a/b.csv", kUploadLimitBytes), "b.csv");
  // The limit itself is accepted and one byte more is refused; the message shows the reduced name,
  // not the path sent.
  EXPECT_EQ(validate_upload_entry("a/b.csv", kUploadLimitBytes + 1),
            std::unexpected(std::string("File b.csv exceeds 200MB limit")));
  // Both checks would refuse this entry, and the name's sentence wins.
  EXPECT_EQ(validate_upload_entry("..", kUploadLimitBytes + 1),
            std::unexpected(std::string("No file selected")));
}

}  // namespace
}  // namespace kestrin::handlers::research_sessions::validation
