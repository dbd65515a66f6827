/*
 * Feeds reply texts through unwrap_content_block_text and repair_json_text and compares the exact
 * output. The first turns a reply that is a list of content blocks, in JSON or in Python notation,
 * into the joined text of its text parts and hands other replies back unchanged. The second
 * rewrites Python notation to JSON and is tested on its own, so that its handling of quotes, words
 * and control bytes is pinned apart from the block rules.
 */
#include "agent/actions/content_blocks/content_blocks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrin::agent::actions::content_blocks {
namespace {

// Where the expected text equals the reply, the list was refused: a leading space, a trailing
// comma or an unquoted key is enough. An empty result means something else: a list with an image
// block and no text part is recognised and yields nothing.
TEST(UnwrapContentBlocks, RepairsWhatItCanAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::string reply;
    std::string text;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"one byte", "[", "["},
      {"not a list", "Hello [{x}]", "Hello [{x}]"},
      {"leading space", " [{\"type\":\"text\",\"text\":\"a\"}]",
       " [{\"type\":\"text\",\"text\":\"a\"}]"},
      {"valid JSON", R"([{"type":"text","text":"Hi"},{"type":"text","text":"there"}])",
       "Hi\nthere"},
      {"python style",
       "[{'type': 'text', 'text': 'Hi'}, {'type': 'text', 'text': 'there', 'cached': True, 'x': "
       "None, 'y': False}]",
       "Hi\nthere"},
      {"escapes in single quotes", R"([{'type': 'text', 'text': 'a\nb \'q\' \\ \u'}])",
       "a\nb 'q' \\ u"},
      {"double quote inside single quotes", R"([{'type': 'text', 'text': 'say "hi"'}])",
       "say \"hi\""},
      {"non-text parts skipped",
       R"([{"type":"image","url":"u"},{"type":"text","text":5},{"type":"text","text":null},{"type":"text","text":"kept"},"str"])",
       "kept"},
      {"repeated key, later wins", R"([{"type":"text","text":"a","text":"b"}])", "b"},
      {"a list of blocks without a text part is empty", R"([{"type":"image","url":"u"}])", ""},
      {"python-style image-only list", "[{'type': 'image', 'source': {'data': 'x'}}]", ""},
      {"empty text part", R"([{"type":"text","text":""}])", ""},
      {"empty text parts keep their separator",
       R"([{"type":"text","text":""},{"type":"image"},{"type":"text","text":""}])", "\n"},
      {"objects without a string type are no block list", R"([{"a":1},{"b":2}])",
       R"([{"a":1},{"b":2}])"},
      {"a type that is not a string", R"([{"type":5}])", R"([{"type":5}])"},
      {"blocks mixed with other values and no text", R"([{"type":"image"},3])",
       R"([{"type":"image"},3])"},
      {"unterminated quote", "[{'type': 'text', 'text': 'oops}]",
       "[{'type': 'text', 'text': 'oops}]"},
      {"stray text after the list", R"([{"type":"text","text":"a"}] and more)",
       R"([{"type":"text","text":"a"}] and more)"},
      {"trailing comma refused", R"([{"type":"text","text":"a"},])",
       R"([{"type":"text","text":"a"},])"},
      {"unquoted key refused", "[{type: 'text', text: 'a'}]", "[{type: 'text', text: 'a'}]"},
      {"trailing white space accepted", "[{\"type\":\"text\",\"text\":\"a\"}] \n\t", "a"},
      {"non-ASCII kept", "[{'type': 'text', 'text': 'héllo → ✓'}]", "héllo → ✓"},
  };
  // The row's name is the only hint to the failing case, as all rows share this assertion.
  for (const auto& c : cases) EXPECT_EQ(unwrap_content_block_text(c.reply), c.text) << c.name;
}

// True becomes true only as a whole word outside quotes, so TrueX stays. In 'a'b'c' the quote
// after b opens no string, and b'c' is copied as it stands.
TEST(RepairJsonText, Rewrites) {
  struct Case {
    std::string in;
    // No value means that the input ends inside an open quote.
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"[{'a': True, 'b': None, 'c': False}]", R"([{"a": true, "b": null, "c": false}])"},
      {"'tab\there' 'ctl\x01'", "\"tab\\there\" \"ctl\\u0001\""},
      {"TrueX 12 true null", "TrueX 12 true null"},
      {"'a'b'c'", "\"a\"b'c'"},
      {"\"a\\", std::nullopt},
      {"'open", std::nullopt},
      {"\xE3\x80\x80True", "\xE3\x80\x80true"},
  };
  for (const auto& c : cases) EXPECT_EQ(repair_json_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kestrin::agent::actions::content_blocks
