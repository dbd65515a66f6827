// Base64 as the credential records store it: the standard alphabet with padding, and a decoder
// that accepts exactly one spelling of every byte string; percent-encoding for addresses and
// forms; values quoted for log lines.
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace kestrin {
namespace {

TEST(Base64, RoundTripsEveryRemainderLength) {
  const std::string bytes = std::string("\x00\xFF\x10 zw\xC3\xA9", 8) + "tail";
  for (size_t n = 0; n <= bytes.size(); ++n) {
    const std::string part = bytes.substr(0, n);
    const std::string encoded = base64_encode(part);
    EXPECT_EQ(encoded.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(base64_decode_strict(encoded), part) << encoded;
  }
  EXPECT_EQ(base64_encode("any carnal pleas"), "YW55IGNhcm5hbCBwbGVhcw==");
}

TEST(Base64, StrictDecodingRefusesEveryOtherSpelling) {
  struct Case {
    std::string text;
    std::string fault;
  };
  const Case cases[] = {
      {"YW5", "invalid length 3"},
      {"YW5 ", "invalid character at offset 3"},
      {"YW\n5", "invalid character at offset 2"},
      {"YW-_", "invalid character at offset 2"},  // the URL-safe alphabet
      {"Y===", "invalid padding at offset 1"},
      {"YQ==YQ==", "invalid padding at offset 2"},  // padding before the end
      {"YR==", "unused bits of the character at offset 1 are not zero"},
      {"YWF=", "unused bits of the character at offset 2 are not zero"},
  };
  for (const Case& c : cases) {
    auto r = base64_decode_strict(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.fault)) << c.text << ": " << r.error();
  }
}

TEST(PercentEncoding, KeepsOnlyUnreservedCharactersAndReadsBack) {
  EXPECT_EQ(form_encode("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(percent_encode("v1?x#y\r\n"), "v1%3Fx%23y%0D%0A");
  const std::string any = "id 1/../?#%+\x01é~-._";
  EXPECT_EQ(percent_decode(percent_encode(any)), any);
  EXPECT_EQ(percent_decode(form_encode(any), true), any);
}

TEST(DebugQuoted, EscapesWhatCouldBreakOrFakeALogLine) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain name.csv", R"("plain name.csv")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nINFO fake\r\tx", R"("line\nINFO fake\r\tx")"},
      {std::string_view("\0\x1b\x7f", 3), R"("\u{0}\u{1b}\u{7f}")"},
      {"caf\xc3\xa9 \xff", "\"caf\xc3\xa9 \xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.want) << c.want;
}

}  // namespace
}  // namespace kestrin
