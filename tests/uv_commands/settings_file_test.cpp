#include "uv_commands/settings_file.hpp"

#include <gtest/gtest.h>

#include "common/logging.hpp"
#include "support/python_env.hpp"

namespace kestrin::uv_commands {
namespace {

std::string utf16(std::u16string_view text, bool little, bool bom) {
  std::string out;
  auto put = [&](char16_t u) {
    char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
    if (little) {
      out += lo;
      out += hi;
    } else {
      out += hi;
      out += lo;
    }
  };
  if (bom) put(0xFEFF);
  for (char16_t u : text) put(u);
  return out;
}

TEST(SettingsFile, LinesAreTrimmedSplitAtTheFirstEqualsAndTheLastKeyWins) {
  log::CaptureSink logs;
  SettingsMap map = parse_settings_file(
      "# comment\r\n"
      "\r\n"
      "  UV_LINK_MODE  =  copy  \r\n"
      "A=B=C\n"
      "UV_NO_CACHE=\n"
      "no equals here\n"
      "Q=\"quoted\"\n"
      "=orphan\n"
      "\xE3\x80\x80UV_INDEX=first\n"
      "UV_INDEX=second",
      "/home/u/VEXORA_STUDIO_CONFIG");
  EXPECT_EQ(map, (SettingsMap{{"A", "B=C"},
                              {"Q", "\"quoted\""},
                              {"UV_INDEX", "second"},
                              {"UV_LINK_MODE", "copy"},
                              {"UV_NO_CACHE", ""}}));
  EXPECT_EQ(logs.count("Config file line 6: Invalid format (expected KEY=VALUE): no equals here"),
            1u);
  EXPECT_TRUE(logs.contains("Loaded 5 environment variables from config file"));
}

TEST(SettingsFile, EncodingsAreRecognisedOrRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    SettingsMap expected;
    const char* record;
  };
  const Case cases[] = {
      {"utf-16 le with mark",
       utf16(u"UV_INDEX=x\n", true, true),
       {{"UV_INDEX", "x"}},
       "Config file appears to be UTF-16 LE, converting to UTF-8"},
      {"utf-16 be with mark",
       utf16(u"UV_INDEX=y", false, true),
       {{"UV_INDEX", "y"}},
       "Config file appears to be UTF-16 BE, converting to UTF-8"},
      {"utf-16 le without mark",
       utf16(u"K=\u00e9", true, false),
       {{"K", "\xC3\xA9"}},
       "Trying to decode as UTF-16 LE without BOM"},
      {"lone surrogate",
       utf16(u"K=\xD800", true, true),
       {},
       "Failed to decode config file as UTF-16 LE"},
      {"one invalid byte", "\xff", {}, "byte length is odd (can't be UTF-16)"},
      {"empty", "", {}, "Loaded 0 environment variables from config file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink logs;
    EXPECT_EQ(parse_settings_file(c.bytes, "/h/VEXORA_STUDIO_CONFIG"), c.expected);
    EXPECT_TRUE(logs.contains(c.record));
  }
}

TEST(SettingsFile, ReadFromTheHomeFolderWhenThere) {
  char tmpl[] = "/tmp/kestrin-home-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path home = tmpl;
  EXPECT_TRUE(read_settings_file(home.string()).empty());
  EXPECT_TRUE(read_settings_file(std::nullopt).empty());
  test::write_text(home / "VEXORA_STUDIO_CONFIG", "UV_LINK_MODE=copy\n");
  EXPECT_EQ(read_settings_file(home.string()), (SettingsMap{{"UV_LINK_MODE", "copy"}}));
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace kestrin::uv_commands
