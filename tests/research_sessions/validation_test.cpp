#include "handlers/research_sessions/validation.hpp"

#include <gtest/gtest.h>

namespace kestrin::handlers::research_sessions::validation {
namespace {

TEST(UploadEntry, ReducesNamesToTheirLastComponent) {
  struct Case {
    std::string sent;
    std::optional<std::string> name;  // none: "No file selected"
  };
  const Case cases[] = {
      {"  reports/2024/q1.csv \t", "q1.csv"},
      {"C:\\data\\x.txt", "x.txt"},
      {"C:x.txt", "x.txt"},
      {"reports/", "reports"},
      {"a//b/./", "b"},
      {"../../etc/passwd", "passwd"},
      {"\\\\server\\share\\f.csv", "f.csv"},
      {"\\\\server\\share", std::nullopt},
      {"\\\\?\\C:\\dir\\v.csv", "v.csv"},
      {"\\\\?\\UNC\\server\\share", std::nullopt},
      {"\\\\.\\COM1", std::nullopt},
      {"C:\\", std::nullopt},
      {"/", std::nullopt},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
      {".", std::nullopt},
      {"...", "..."},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"%2e%2e%2fx", "%2e%2e%2fx"},
      {std::string("a\0b.csv", 7), std::nullopt},
      {"line\nbreak.csv", std::nullopt},
      {"bell\x07.csv", std::nullopt},
      {"c1\xC2\x85x.csv", std::nullopt},  // U+0085 inside the name: a C1 control
      {"bad\xFF.csv", "bad\xEF\xBF\xBD.csv"},
      {"caf\xC3\xA9.csv", "caf\xC3\xA9.csv"},
  };
  for (const Case& c : cases) {
    auto name = validate_upload_entry(c.sent, 10);
    if (c.name) {
      EXPECT_EQ(name, *c.name) << c.sent;
    } else {
      EXPECT_EQ(name, std::unexpected(std::string("No file selected"))) << c.sent;
    }
  }
  EXPECT_EQ(validate_upload_entry(std::nullopt, 10),
            std::unexpected(std::string("No file selected")));
}

TEST(UploadEntry, ChecksTheNameBeforeTheSize) {
  EXPECT_EQ(validate_upload_entry("a/b.csv", kUploadLimitBytes), "b.csv");
  EXPECT_EQ(validate_upload_entry("a/b.csv", kUploadLimitBytes + 1),
            std::unexpected(std::string("File b.csv exceeds 200MB limit")));
  EXPECT_EQ(validate_upload_entry("..", kUploadLimitBytes + 1),
            std::unexpected(std::string("No file selected")));
}

}  // namespace
}  // namespace kestrin::handlers::research_sessions::validation
