// Decoding, counting, cutting, trimming and lines of UTF-8 text.
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrin::utf8 {
namespace {

TEST(Utf8Decode, StrictAboutEveryKindOfIllFormedSequence) {
  struct Case {
    std::string bytes;
    char32_t code_point;
    std::size_t length;
    Status status;
  };
  const Case cases[] = {
      {"a", U'a', 1, Status::Ok},
      {"\xC3\xA9", 0xE9, 2, Status::Ok},
      {"\xE2\x82\xAC", 0x20AC, 3, Status::Ok},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, Status::Ok},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, Status::Ok},
      {"\xC0\x80", kReplacement, 1, Status::Invalid},          // C0 lead: overlong NUL
      {"\xC1\xBF", kReplacement, 1, Status::Invalid},          // C1 lead
      {"\xE0\x80\x80", kReplacement, 1, Status::Invalid},      // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", kReplacement, 1, Status::Invalid},  // overlong four-byte form
      {"\xED\xA0\x80", kReplacement, 1, Status::Invalid},      // surrogate U+D800
      {"\xF4\x90\x80\x80", kReplacement, 1, Status::Invalid},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kReplacement, 1, Status::Invalid},
      {"\xFF", kReplacement, 1, Status::Invalid},
      {"\x80", kReplacement, 1, Status::Invalid},       // a lone continuation byte
      {"\xE2\x82x", kReplacement, 2, Status::Invalid},  // cut short by another character
      {"\xF0\x9F\x98", kReplacement, 3, Status::Truncated},
      {"\xC3", kReplacement, 1, Status::Truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    Decoded d = decode(c.bytes);
    EXPECT_EQ(d.code_point, c.code_point);
    EXPECT_EQ(d.length, c.length);
    EXPECT_EQ(d.status, c.status);
  }
}

TEST(Utf8Decode, AppendWritesScalarValuesAndReplacesTheRest) {
  std::string out;
  for (char32_t c : {U'a', char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}, char32_t{0xD800},
                     char32_t{0x110000}}) {
    append(out, c);
  }
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + std::string(kReplacementBytes) +
                     std::string(kReplacementBytes));
}

TEST(Utf8Text, CountsAndCutsByCharacters) {
  const std::string euro = "\xE2\x82\xAC";
  EXPECT_EQ(count("a" + euro + "b"), 3u);
  EXPECT_EQ(truncate("a" + euro + "b", 2), "a" + euro);
  EXPECT_EQ(truncate("ab", 5), "ab");
  EXPECT_EQ(prefix_length(euro + euro, 1), 3u);
  // A byte limit never ends inside a character.
  EXPECT_EQ(cut_bytes("ab" + euro, 4), "ab");
  EXPECT_EQ(cut_bytes("ab" + euro, 5), "ab" + euro);
  EXPECT_EQ(cut_bytes("abc", 2), "ab");
}

TEST(Utf8Text, TrimsTheWhiteSpacePropertyOnly) {
  EXPECT_EQ(trim("\xC2\xA0\xE3\x80\x80 a b\xE2\x80\xAF\n\x0B"), "a b");
  // U+200B (zero width space) is not White_Space; é must not be cut in half.
  EXPECT_EQ(trim("\xE2\x80\x8Bx\xC3\xA9"), "\xE2\x80\x8Bx\xC3\xA9");
  EXPECT_EQ(trim(" \t "), "");
  EXPECT_EQ(trim_start("  x "), "x ");
  EXPECT_EQ(trim_end("  x \xE2\x80\xA8"), "  x");
  // Read backwards, the last character is the one read forwards: a sequence cut short before
  // U+2028 is a unit of its own, and continuation bytes alone are never white space.
  EXPECT_EQ(trim_end("x\xE2\x80\xE2\x80\xA8"), "x\xE2\x80");
  EXPECT_EQ(trim_end("\x80\x80\xA8"), "\x80\x80\xA8");
  EXPECT_EQ(trim_end("\x80\x80\x80\x80 "), "\x80\x80\x80\x80");
}

TEST(Utf8Text, LinesEndAtLineFeedsWithTheirCarriageReturn) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\n\nc", {"a", "b", "", "c"}},
      {"a\rb\r", {"a\rb\r"}},  // a carriage return alone breaks no line
      {"\n", {""}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for_each_line(c.text, [&](std::string_view l) { got.emplace_back(l); });
    EXPECT_EQ(got, c.lines) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace kestrin::utf8
