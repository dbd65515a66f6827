/*
 * Feeds whole model replies to parse_blocks and checks which typed blocks come out, in what order
 * and with what field values. The table test writes the parsed list as JSON, so a single string
 * comparison covers every field of every block, while the test with all tag kinds reads typed
 * fields through as. The helpers mask_ranges and remove_code_fences are also tested alone, because
 * their exact byte and newline handling is hard to see in a full reply.
 */
#include "agent/actions/parsing/parsing.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "json/json.hpp"

namespace kestrin::agent::actions::parsing {
namespace {

// The ordered writer keeps the fields in serialization order, so the expected strings depend on
// field order as well as on values.
std::string parsed_json(std::string_view reply) {
  return json::dump_ordered(research::serialize_parsed_block_ordered(parse_blocks(reply)));
}

struct Case {
  const char* name;
  std::string reply;
  std::string blocks;  // written form of the parsed list
};

TEST(ParseBlocks, RepliesToBlocks) {
  const Case cases[] = {
      {"empty", "", "[]"},
      {"white space only", " \n\t\n ", "[]"},
      {"plain text with fences", "  Here it is:\n```python\nx = 1\n```\n",
       R"([{"type":"unwrapped","text":"Here it is:\n\nx = 1"}])"},
      {"fenced block alone", "```xml\n<read_file path=\"data/a.py\"/>\n```",
       R"([{"type":"read_file","path":"data/a.py"}])"},
      {"thinking then code",
       "<thinking>Load it "
       "first.</thinking>\n<execute_python><title>Load</title><filename>data/load.py</"
       "filename><code>\nimport pandas\n\n</code></execute_python>",
       R"([{"type":"thinking","text":"Load it first."},{"type":"execute_python","title":"Load","filename":"data/load.py","code":"import pandas"}])"},
      {"tags inside thinking are not tags",
       "<thinking>Then I write <done/> and <read_file path=\"x\"/>.</thinking>\n<rerun_file "
       "path=\"a.py\" title=\"Again\"/>",
       R"([{"type":"thinking","text":"Then I write <done/> and <read_file path=\"x\"/>."},{"type":"rerun_file","path":"a.py","title":"Again"}])"},
      {"blank thinking stays text", "<thinking>  \n </thinking>\n<done/>",
       R"([{"type":"unwrapped","text":"<thinking>  \n </thinking>"},{"type":"done","context":null,"methodology":null,"limitations":[],"follow_up_prompt":null,"follow_ups":[]}])"},
      {"unclosed thinking masks nothing", "<thinking>still going <list_dependencies/>",
       R"([{"type":"unwrapped","text":"<thinking>still going"},{"type":"list_dependencies","title":""}])"},
      {"done tag inside code is found too",
       "<execute_python><title>T</title><code>x = '<done/>'</code></execute_python>",
       R"([{"type":"execute_python","title":"T","filename":null,"code":"x = '<done/>'"},{"type":"done","context":null,"methodology":null,"limitations":[],"follow_up_prompt":null,"follow_ups":[]}])"},
      {"thinking inside code is blanked in the code",
       "<execute_python><code>a<thinking>x\ry\nz</thinking>b</code></execute_python>",
       "[{\"type\":\"execute_python\",\"title\":\"\",\"filename\":null,\"code\":\"a" +
           std::string(13, ' ') + "\\n" + std::string(12, ' ') +
           "b\"},"
           "{\"type\":\"thinking\",\"text\":\"x\\ry\\nz\"}]"},
      {"text around a question",
       "First this.\n<ask_user><context>Which?</context><question id=\"c\" "
       "type=\"radio\"><text>Col</text><option value=\"a\">A</option></question></ask_user>\n  "
       "Then that. ",
       R"([{"type":"unwrapped","text":"First this."},{"type":"ask_user","context":"Which?","questions":[{"id":"c","type":"radio","text":"Col","placeholder":null,"options":[{"value":"a","label":"A"}]}]},{"type":"unwrapped","text":"Then that."}])"},
      {"position order, not extraction order",
       "<done><context>ok</context></done>\n<todos>- a</todos>",
       R"([{"type":"done","context":"ok","methodology":null,"limitations":[],"follow_up_prompt":null,"follow_ups":[]},{"type":"todos","items":["a"]}])"},
      {"two reads, two todos (last wins)",
       "<todos>1. old</todos><read_file path=\"a\"/><read_file path=\"b\"/><todos>new</todos>",
       R"([{"type":"unwrapped","text":"<todos>1. old</todos>"},{"type":"read_file","path":"a"},{"type":"read_file","path":"b"},{"type":"todos","items":["new"]}])"},
      {"reply cut off mid-block", "Working.\n<execute_python><title>Fit</title><code>\nmodel.fit(",
       R"([{"type":"unwrapped","text":"Working.\n<execute_python><title>Fit</title><code>\nmodel.fit("}])"},
      {"nested code blocks",
       "<writeup><title>R</title><execute_python><code>x</code></execute_python>tail</writeup>",
       R"([{"type":"execute_python","title":"R","filename":null,"code":"x"},{"type":"unwrapped","text":"tail</writeup>"}])"},
      {"multi-byte characters at the edges", "é<done/>ü",
       R"([{"type":"unwrapped","text":"é"},{"type":"done","context":null,"methodology":null,"limitations":[],"follow_up_prompt":null,"follow_ups":[]},{"type":"unwrapped","text":"ü"}])"},
      {"paths are kept byte for byte",
       "<edit_file path=\"..\\up/ x>y.py\" title=\" T "
       "\"><old_string>a</old_string><new_string>b</new_string></edit_file>",
       R"([{"type":"edit_file","path":"..\\up/ x>y.py","title":" T ","replace_all":false,"old_string":"a","new_string":"b"}])"},
      {"unicode white space counts as white space",
       "\xE3\x80\x80<ask_user><question\xC2\xA0id=\"q\"\xE3\x80\x80type=\"text\"><text>"
       "\xE2\x80\x83T\xE2\x80\x83</text></question></ask_user>",
       R"([{"type":"ask_user","context":"","questions":[{"id":"q","type":"text","text":"T","placeholder":null,"options":[]}]}])"},
      {"a reply that is only a JSON array stays text", R"([{"a": 1}, 2])",
       R"([{"type":"unwrapped","text":"[{\"a\": 1}, 2]"}])"},
      {"carriage returns outside thinking stay", "a\r\n<done/>\r\nb\rc",
       R"([{"type":"unwrapped","text":"a"},{"type":"done","context":null,"methodology":null,"limitations":[],"follow_up_prompt":null,"follow_ups":[]},{"type":"unwrapped","text":"b\rc"}])"},
  };
  for (const auto& c : cases) {
    // The case name is printed on failure, since the JSON alone rarely shows which reply went
    // wrong.
    EXPECT_EQ(parsed_json(c.reply), c.blocks) << c.name;
  }
}

TEST(ParseBlocks, EveryTagKindInOneReply) {
  std::string reply =
      "<thinking>plan</thinking>\n"
      "<todos>\n# Plan\n- load\n2) fit\n</todos>\n"
      "<execute_python><title>A</title><code>a</code></execute_python>\n"
      "<writeup><title>W</title><code>w</code></writeup>\n"
      "<flarn_app><title>F</title><filename>apps/f.py</filename><code>f</code></flarn_app>\n"
      "<ask_user><context>c</context></ask_user>\n"
      "<set_credential><key>K</key><context>why</context></set_credential>\n"
      "<read_file path=\" r.py \" />\n"
      "<edit_file path=\"e.py\" title=\"E\" replace_all=\"true\"><old_string>\no\n</old_string>"
      "<new_string>n</new_string></edit_file>\n"
      "<overwrite_file path=\"o.py\" title=\"O\">\nbody\n</overwrite_file>\n"
      "<rerun_file path=\"r.py\" title=\"R\"/>\n"
      "<install_dependency><packages>\npandas\n</packages></install_dependency>\n"
      "<remove_dependency><title>rm</title><packages>numpy</packages></remove_dependency>\n"
      "<list_dependencies />\n"
      "<done><follow_up_questions>- more?</follow_up_questions></done>";
  auto blocks = parse_blocks(reply);
  auto names = research::block_type_names(blocks);
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "thinking", "todos", "execute_python", "writeup", "flarn_app", "ask_user",
                       "set_credential", "read_file", "edit_file", "overwrite_file", "rerun_file",
                       "install_dependency", "remove_dependency", "list_dependencies", "done"}));
  // The "# Plan" heading is no item, and the markers "- " and "2) " are stripped from the items
  // that remain.
  EXPECT_EQ(blocks[1].as<research::BlockKind::Todos>().items,
            (std::vector<std::string>{"load", "fit"}));
  // The blanks inside the path attribute are trimmed here.
  EXPECT_EQ(blocks[7].as<research::BlockKind::ReadFile>().path, "r.py");
  const auto& edit = blocks[8].as<research::BlockKind::EditFile>();
  EXPECT_TRUE(edit.replace_all);
  // The newline after the opening tag and the one before the closing tag are not part of the
  // value. Keeping them would make the old text differ from what the reply meant to match.
  EXPECT_EQ(edit.old_string, "o");
  EXPECT_EQ(blocks[9].as<research::BlockKind::OverwriteFile>().code, "body");
  EXPECT_EQ(blocks[14].as<research::BlockKind::Done>().follow_ups,
            (std::vector<std::string>{"more?"}));
}

// Masking hides a range from later tag searches while positions in the masked copy still fit the
// original text.
TEST(ParseBlocks, MaskKeepsLengthAndNewlines) {
  std::string text = "ab\r\ncé\nd";
  // Offsets count bytes and the end is exclusive. The text has 9 bytes, with é at 5 and 6, so {1,
  // 7} covers b, \r, \n, c and both bytes of é. The carriage return becomes a space like any other
  // byte, the newline at 3 survives, and é turns into two spaces.
  std::string masked = mask_ranges(text, {{1, 7}});
  EXPECT_EQ(masked.size(), text.size());
  EXPECT_EQ(masked, "a  \n   \nd");
  // Bad ranges are refused in every build type rather than written past the text or left as
  // half a character.
  EXPECT_THROW(mask_ranges(text, {{3, 20}}), std::out_of_range);
  // An end before the start is refused even though both values lie within the text.
  EXPECT_THROW(mask_ranges(text, {{5, 4}}), std::out_of_range);
  // The end 6 falls between the two bytes of é. Since std::out_of_range derives from
  // std::logic_error, this check accepts either type.
  EXPECT_THROW(mask_ranges(text, {{0, 6}}), std::logic_error);  // half of "é"
}

TEST(ParseBlocks, CodeFenceLinesGoWithTheBlankLinesAbove) {
  // "\s" takes newlines: blank lines above a fence go with it, and so do blank lines below it
  // up to the last line end, which ends the match.
  EXPECT_EQ(remove_code_fences("a\n\n\n```py\nb\n  ```  \nc"), "a\n\nb\n\nc");
  // Of the three newlines after the fence, two go with the match and the last stays. Together with
  // the one after "a" that leaves a single blank line.
  EXPECT_EQ(remove_code_fences("a\n```\n\n\nb"), "a\n\nb");
  // Nothing is removed: the first run of backticks doesn't start its line, and the second line has
  // only two in a row.
  EXPECT_EQ(remove_code_fences("x ```\n``y``"), "x ```\n``y``");
}

TEST(ParseBlocks, IllFormedUtf8DoesNotSplitCharacters) {
  // 0xFF can never occur in UTF-8, and 0xC3 opens a two-byte character that the end of the text
  // cuts off. Each becomes U+FFFD, written EF BF BD, and the done tag between them is still found.
  auto blocks = parse_blocks("a\xFF<done/>\xC3");
  // Guards the indexes below, as blocks[2] exists only if the stray last byte became a text block.
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].as<research::BlockKind::Unwrapped>().text, "a\xEF\xBF\xBD");
  EXPECT_EQ(blocks[2].as<research::BlockKind::Unwrapped>().text, "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kestrin::agent::actions::parsing
