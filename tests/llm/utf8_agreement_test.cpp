// Every reader of outside text (the reply stream, the JSON reader, the content-block repair, the
// text helpers) reads ill-formed UTF-8 the same way: one U+FFFD per maximal ill-formed
// subsequence, wherever the bytes are cut.
#include <gtest/gtest.h>

#include <string>

#include "agent/actions/content_blocks/content_blocks.hpp"
#include "common/utf8.hpp"
#include "json/json.hpp"
#include "llm/providers/reply_stream.hpp"
#include "support/assert_ok.hpp"

namespace kestrin {
namespace {

const std::string R(utf8::kReplacementBytes);

struct IllFormed {
  std::string bytes;
  std::string repaired;
};

const IllFormed kCases[] = {
    {"a\xFF"
     "b",
     "a" + R + "b"},
    {"\xC0\xAF", R + R},                  // overlong, C0 lead
    {"\xC1\x81", R + R},                  // C1 lead
    {"\xE0\x80\xAF", R + R + R},          // overlong three-byte form
    {"\xED\xA0\x80", R + R + R},          // encoded surrogate
    {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
    {"\xF8\x88\x80\x80\x80", R + R + R + R + R},
    {"\xE2\x82"
     "x",
     R + "x"},  // one replacement for the cut-short sequence
    {"\xF0\x9F\x98"
     "!",
     R + "!"},
    {"x\xC3", "x" + R},  // cut short by the end of the text
    {"\x80\xBF", R + R},
    {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
};

TEST(Utf8Agreement, EveryReaderReplacesTheSameSubsequences) {
  for (const IllFormed& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(utf8::repair(c.bytes), c.repaired);
    EXPECT_EQ(utf8::is_valid(c.bytes), c.bytes == c.repaired);
    EXPECT_EQ(utf8::count(c.bytes), utf8::count(c.repaired));
    // Ill-formed bytes are never white space, and trimming never cuts into them.
    EXPECT_EQ(utf8::trim(" \xE3\x80\x80" + c.bytes + "\t\xC2\xA0"), c.bytes);

    // A JSON string holding the bytes.
    auto doc = json::parse_strict("\"" + c.bytes + "\"");
    ASSERT_OK(doc);
    EXPECT_EQ(doc->get<std::string>(), c.repaired);

    // The content-block repair rewrites a quoted string character by character.
    auto repaired = agent::actions::content_blocks::repair_json_text("'" + c.bytes + "'");
    ASSERT_TRUE(repaired);
    EXPECT_EQ(*repaired, "\"" + c.repaired + "\"");

    // Pieces cut at every byte give what the whole text gives.
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      std::string_view all = c.bytes;
      std::string streamed;
      utf8::StreamRepairer r;
      r.append(all.substr(0, cut), streamed);
      r.append(all.substr(cut), streamed);
      r.finish(streamed);
      EXPECT_EQ(streamed, c.repaired) << "cut at " << cut;

      std::string decoded;
      llm::providers::wexen::SseTextDecoder sse;
      sse.append(all.substr(0, cut), decoded);
      sse.append(all.substr(cut), decoded);
      sse.append("\n", decoded);  // the end of a line finishes a held-back start
      EXPECT_EQ(decoded, c.repaired + "\n") << "cut at " << cut;
    }
  }
}

TEST(Utf8Agreement, StreamedLineEndsBecomeLineFeedsAcrossCuts) {
  const std::string text = "a\r\nb\rc\n\r\r\nd\xE2\x82\xAC\r";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    std::string out;
    llm::providers::wexen::SseTextDecoder sse;
    sse.append(std::string_view(text).substr(0, cut), out);
    sse.append(std::string_view(text).substr(cut), out);
    EXPECT_EQ(out, "a\nb\nc\n\n\nd\xE2\x82\xAC\n") << "cut at " << cut;
  }
}

}  // namespace
}  // namespace kestrin
