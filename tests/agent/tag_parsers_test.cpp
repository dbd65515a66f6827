#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/actions/ask_user/block.hpp"
#include "agent/actions/code_blocks/code_blocks.hpp"
#include "agent/actions/done/block.hpp"
#include "agent/actions/edit_file/block.hpp"
#include "agent/actions/install_dependency/block.hpp"
#include "agent/actions/list_dependencies/block.hpp"
#include "agent/actions/list_item/list_item.hpp"
#include "agent/actions/overwrite_file/block.hpp"
#include "agent/actions/read_file/block.hpp"
#include "agent/actions/remove_dependency/block.hpp"
#include "agent/actions/rerun_file/block.hpp"
#include "agent/actions/set_credential/block.hpp"
#include "agent/actions/todos/block.hpp"
#include "common/logging.hpp"

namespace kestrin::agent::actions {
namespace {

using Items = std::vector<std::string>;

TEST(CodeBlocks, FieldsAndKinds) {
  struct Case {
    std::string text;
    std::string kind;
    std::string title;
    std::optional<std::string> filename;
    std::string code;
  };
  // Code loses one leading newline and its trailing ones, so "\n\nx" becomes "\nx". A carriage
  // return is kept, and since "\r\n" does not begin with a newline, that case loses just its last
  // character. A blank filename becomes nullopt, but a blank title becomes an empty string. The
  // first title in the block wins even inside the code, hence "inner".
  const Case cases[] = {
      {"<execute_python><title>  Load data </title><code>\nx = 1\n\n</code></execute_python>",
       "execute_python", "Load data", std::nullopt, "x = 1"},
      {"<execute_python><code>\n\nx</code><filename>   </filename><title>  "
       "</title></execute_python>",
       "execute_python", "", std::nullopt, "\nx"},
      {"<writeup><code>\r\nx\r\n</code></writeup>", "writeup", "", std::nullopt, "\r\nx\r"},
      {"<flarn_app><filename> apps/a.py </filename><code>app()\n\n</flarn_app>", "flarn_app", "",
       "apps/a.py", "app()"},
      {"<execute_python><code>s = "
       "'<title>inner</title>'</code><title>outer</title></execute_python>",
       "execute_python", "inner", std::nullopt, "s = '<title>inner</title>'"},
      {"<execute_python><title>No code</title></execute_python>", "execute_python", "No code",
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto found = code_blocks::extract_code_blocks(c.text, c.kind);
    ASSERT_EQ(found.size(), 1u);
    // The offsets span the whole block, tags included, and end is one past the last character.
    EXPECT_EQ(found[0].start, 0u);
    EXPECT_EQ(found[0].end, c.text.size());
    EXPECT_EQ(found[0].title, c.title);
    EXPECT_EQ(found[0].filename, c.filename);
    EXPECT_EQ(found[0].code, c.code);
  }
}

TEST(CodeBlocks, MismatchedClosingTagSettlesTheKindAndWarns) {
  log::CaptureSink sink;
  // The closing tag decides the kind: the first block opens as writeup but is returned as
  // execute_python, and the second opens as execute_python but is returned as flarn_app. Asking
  // for writeup therefore finds nothing.
  std::string text =
      "<writeup><code>a</code></execute_python> <execute_python><code>b</code></flarn_app>";
  auto py = code_blocks::extract_code_blocks(text, "execute_python");
  auto app = code_blocks::extract_code_blocks(text, "flarn_app");
  EXPECT_TRUE(code_blocks::extract_code_blocks(text, "writeup").empty());
  ASSERT_EQ(py.size(), 1u);
  EXPECT_EQ(py[0].code, "a");
  ASSERT_EQ(app.size(), 1u);
  EXPECT_EQ(app[0].code, "b");
  EXPECT_TRUE(
      sink.contains("<writeup> block closed with </execute_python> — treating as "
                    "<execute_python>",
                    "kestrin::agent::actions::code_blocks"));
  EXPECT_TRUE(
      sink.contains("<execute_python> block closed with </flarn_app> — treating as "
                    "<flarn_app>"));

  // Without the clear, the sink would still hold the earlier warnings. The block is still
  // extracted when the closing code tag is absent, as the apps/a.py case above shows, so here only
  // the warning is checked.
  sink.clear();
  code_blocks::extract_code_blocks("<flarn_app><code>x</flarn_app>", "flarn_app");
  EXPECT_TRUE(sink.contains("<flarn_app> block is missing </code> closing tag"));
}

// No closing tag, a capital letter, a space after the bracket and an attribute on the opening tag
// each stop the text from being a block, whichever kind is asked for.
TEST(CodeBlocks, NotABlock) {
  for (const char* text : {"<execute_python><code>x</code>", "<Execute_python>x</execute_python>",
                           "< execute_python>x</execute_python>",
                           "<execute_python id=\"1\">x</execute_python>", "no blocks"}) {
    for (const char* kind : {"execute_python", "writeup", "flarn_app"}) {
      EXPECT_TRUE(code_blocks::extract_code_blocks(text, kind).empty()) << text;
    }
  }
}

TEST(FileBlocks, Attributes) {
  // Just the first tag counts: the second has title before path, and the third does not close
  // itself. The path is trimmed at its ends but keeps its inner space.
  auto reads = read_file::parse_read_file_blocks(
      "<read_file path=\"  data/a b.py \" /><read_file title=\"x\" path=\"b\"/>"
      "<read_file path=\"c\">");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].payload.path, "data/a b.py");

  // Here attributes may come in any order and across lines, mypath is not taken for path, and a
  // ">" inside quotes does not end the tag. The third block has no path and is dropped. One line
  // break is removed from each end of the strings, "\r\n" included, unlike in the code blocks
  // above.
  auto edits = edit_file::parse_edit_file_blocks(
      "<edit_file\n title=\"T\" mypath=\"no\" path=\"a>b.py\" replace_all=\"True\">"
      "<old_string>\n\nold\n</old_string><new_string>\r\nnew\r\n</new_string></edit_file>"
      "<edit_file path=\"p\" replace_all=\"true\"></edit_file>"
      "<edit_file>x</edit_file>");
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0].payload.path, "a>b.py");
  EXPECT_EQ(edits[0].payload.title, "T");
  EXPECT_FALSE(edits[0].payload.replace_all);
  EXPECT_EQ(edits[0].payload.old_string, "\nold");
  EXPECT_EQ(edits[0].payload.new_string, "new");
  EXPECT_TRUE(edits[1].payload.replace_all);
  EXPECT_EQ(edits[1].payload.old_string, "");
  EXPECT_EQ(edits[1].payload.new_string, "");

  // Only the exact text true turns replace_all on; other case, spaces or 1 leave it off.
  for (const char* value : {"TRUE", " true", "1", "true "}) {
    std::string text =
        std::string("<edit_file path=\"p\" replace_all=\"") + value + "\"></edit_file>";
    auto e = edit_file::parse_edit_file_blocks(text);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_FALSE(e[0].payload.replace_all) << value;
  }

  std::string overwrite =
      "<overwrite_file path=\"o.py\" "
      "title=\"O\">\r\n\nbody\n</overwrite_file>rest</overwrite_file>";
  auto o = overwrite_file::parse_overwrite_file_blocks(overwrite);
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].payload.code, "\nbody");
  // The block ends right after the first closing tag, so "rest" and the second closing tag lie
  // outside it.
  EXPECT_EQ(o[0].end, overwrite.find("rest"));

  // A rerun without a path is kept with an empty one, so whoever uses the block has to handle
  // that; a tag that does not close itself is dropped.
  auto reruns = rerun_file::parse_rerun_file_blocks(
      "<rerun_file title=\"Again\" /><rerun_file path=\"r.py\" title=\"R\">");
  ASSERT_EQ(reruns.size(), 1u);
  EXPECT_EQ(reruns[0].payload.path, "");
  EXPECT_EQ(reruns[0].payload.title, "Again");
}

// A quoted value runs to the next quote, across ">" and newlines. In the second text no quote
// follows, so the opening tag never ends and there is no block.
TEST(FileBlocks, OpenQuoteRunsOnToTheNextQuote) {
  auto e = edit_file::parse_edit_file_blocks(
      "<edit_file path=\"a> b\n c\" title=\"t\">body</edit_file>");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].payload.path, "a> b\n c");
  EXPECT_TRUE(edit_file::parse_edit_file_blocks("<edit_file path=\"a>b</edit_file>").empty());
}

TEST(DependencyBlocks, LinesTitlesAndForms) {
  // Lines are trimmed and blank ones dropped, but list markers stay, so "- numpy" is kept as
  // written. The first packages element wins, and an empty block still comes back, with empty
  // lists.
  auto installs = install_dependency::parse_install_dependency_blocks(
      "<install_dependency><title> Add </title><packages>\n pandas>=2 \r\n\n   \n- numpy\nscipy"
      "</packages><packages>ignored</packages><find_links>https://x/w\n</find_links>"
      "</install_dependency><install_dependency></install_dependency>");
  ASSERT_EQ(installs.size(), 2u);
  EXPECT_EQ(installs[0].payload.title, "Add");
  EXPECT_EQ(installs[0].payload.packages, (Items{"pandas>=2", "- numpy", "scipy"}));
  EXPECT_EQ(installs[0].payload.find_links, (Items{"https://x/w"}));
  EXPECT_TRUE(installs[1].payload.packages.empty());
  EXPECT_TRUE(installs[1].payload.find_links.empty());

  auto removes = remove_dependency::parse_remove_dependency_blocks(
      "<remove_dependency><title>   </title><packages>numpy</packages></remove_dependency>");
  ASSERT_EQ(removes.size(), 1u);
  EXPECT_EQ(removes[0].payload.title, "");
  EXPECT_EQ(removes[0].payload.packages, (Items{"numpy"}));

  // Both self-closing spellings and the paired form count; the last opening tag has no end, which
  // leaves three of four.
  auto lists = list_dependencies::parse_list_dependencies_blocks(
      "<list_dependencies/> <list_dependencies  /> "
      "<list_dependencies><title> Show </title></list_dependencies> <list_dependencies>");
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0].payload.title, "");
  EXPECT_EQ(lists[1].payload.title, "");
  EXPECT_EQ(lists[2].payload.title, "Show");
}

TEST(AskUserBlocks, QuestionsAndOptions) {
  // Two of the five questions survive. The parser wants id, then type, in double quotes and
  // nothing after them, so the swapped, single-quoted and extra-attribute ones are dropped.
  // Options need a value that is not empty, while an empty label is kept.
  auto blocks = ask_user::parse_ask_user_blocks(
      "<ask_user>\n<context>\n  Which column?\n</context>\n"
      "<question id=\"column\" type=\"radio\">\n<text> Pick one </text>\n"
      "<option value=\"a\"> Alpha </option><option value=\"b\"></option><option "
      "value=\"\">x</option>"
      "<option>y</option></question>"
      "<question  id=\" spaced \"\n  type=\"text\"><placeholder>   </placeholder></question>"
      "<question type=\"radio\" id=\"swapped\"></question>"
      "<question id='single' type='text'></question>"
      "<question id=\"x\" type=\"text\" extra=\"1\"></question>"
      "</ask_user><ask_user><context>only</context></ask_user>");
  ASSERT_EQ(blocks.size(), 2u);
  const auto& b = blocks[0].payload;
  EXPECT_EQ(b.context, "Which column?");
  ASSERT_EQ(b.questions.size(), 2u);
  EXPECT_EQ(b.questions[0].id, "column");
  EXPECT_EQ(b.questions[0].type, "radio");
  EXPECT_EQ(b.questions[0].text, "Pick one");
  EXPECT_EQ(b.questions[0].placeholder, std::nullopt);
  EXPECT_EQ(b.questions[0].options,
            (std::vector<research::QuestionOption>{{"a", "Alpha"}, {"b", ""}}));
  // Attribute values are not trimmed, unlike element text, so the id keeps its spaces.
  EXPECT_EQ(b.questions[1].id, " spaced ");
  EXPECT_EQ(b.questions[1].text, "");
  EXPECT_EQ(b.questions[1].placeholder, std::nullopt);
  EXPECT_EQ(blocks[1].payload.context, "only");
  EXPECT_TRUE(blocks[1].payload.questions.empty());
}

TEST(SetCredentialBlocks, SingleAndMultipleForms) {
  // If there are credential elements, the key outside them is ignored; otherwise the block's own
  // key and context form the one entry. An empty block still gives one entry of empty strings, and
  // an unclosed key reads as empty while the context is still found.
  auto blocks = set_credential::parse_set_credential_blocks(
      "<set_credential>\n<key>\n API_KEY \n</key><context>Get it at x</context></set_credential>"
      "<set_credential><key>outside</key><credential><key>A</key><context>ca</context></credential>"
      "<credential><key>B</key></credential></set_credential>"
      "<set_credential></set_credential>"
      "<set_credential><key>unclosed<context>c</context></set_credential>");
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].payload.credentials,
            (std::vector<research::CredentialField>{{"API_KEY", "Get it at x"}}));
  EXPECT_EQ(blocks[0].payload.key, "API_KEY");
  EXPECT_EQ(blocks[0].payload.context, "Get it at x");
  EXPECT_EQ(blocks[1].payload.credentials,
            (std::vector<research::CredentialField>{{"A", "ca"}, {"B", ""}}));
  // The payload's own key and context repeat the first credential.
  EXPECT_EQ(blocks[1].payload.key, "A");
  EXPECT_EQ(blocks[1].payload.context, "ca");
  EXPECT_EQ(blocks[2].payload.credentials, (std::vector<research::CredentialField>{{"", ""}}));
  EXPECT_EQ(blocks[3].payload.key, "");
  EXPECT_EQ(blocks[3].payload.context, "c");
}

TEST(TodosBlock, LastBlockWins) {
  // Markers are stripped and the heading line is dropped, so four lines give three items.
  auto one =
      todos::parse_todos_block("<todos>\n- Load\n2) Clean\n# Heading\n\xE2\x80\xA2 Plot\n</todos>");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->payload.items, (Items{"Load", "Clean", "Plot"}));

  log::CaptureSink sink;
  auto last = todos::parse_todos_block("<todos>a</todos><todos>b</todos><todos>c</todos>");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->payload.items, (Items{"c"}));
  EXPECT_TRUE(sink.contains("Multiple <todos> blocks found (3), using last one",
                            "kestrin::agent::actions::todos::block"));
  // The last block decides even when nothing is left of it: the heading is dropped, the lone dash
  // cleans to an empty item, and there is no falling back to the first block.
  EXPECT_FALSE(todos::parse_todos_block("<todos>a</todos><todos>\n# only\n - \n</todos>"));
  EXPECT_FALSE(todos::parse_todos_block("<todos>a"));
}

TEST(DoneBlock, PairedAndSelfClosing) {
  auto full = done::parse_done_block(
      "<done>\n<context>\n Found it. \n</context><context>second</context>"
      "<methodology>  </methodology><follow_up_prompt>Next?</follow_up_prompt>"
      "<follow_up_questions>\n- one\n* two\n3. three\n</follow_up_questions>"
      "<limitations>#1 small sample</limitations></done>");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->payload.context, std::optional<std::string>("Found it."));
  EXPECT_EQ(full->payload.methodology, std::nullopt);
  EXPECT_EQ(full->payload.follow_up_prompt, std::optional<std::string>("Next?"));
  EXPECT_EQ(full->payload.follow_ups, (Items{"one", "* two", "three"}));
  EXPECT_EQ(full->payload.limitations, (Items{"#1 small sample"}));

  // A paired block is preferred even when a self-closing one comes first, so start points at the
  // later tag.
  std::string text = "<done /> then <done><context>c</context></done>";
  auto paired = done::parse_done_block(text);
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->start, text.find("<done>"));
  EXPECT_EQ(paired->payload.context, std::optional<std::string>("c"));

  // The self-closing form allows a space after the bracket and leaves all fields at their
  // defaults.
  auto bare = done::parse_done_block("x < done />");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->payload, research::DoneBlock{});
  EXPECT_FALSE(done::parse_done_block("<done><context>never closed"));
}

TEST(ListItems, Markers) {
  struct Case {
    const char* line;
    const char* item;
  };
  // Dashes and bullets are stripped even when repeated, and a number needs a dot or bracket
  // followed by whitespace or the end of the line, so "3.14 is pi" stays whole. After a number no
  // further marker is removed, hence "- g". Trimming covers Unicode spaces, and an Arabic-Indic
  // digit counts as a number.
  const Case cases[] = {
      {"-", ""},
      {"\xE2\x80\xA2", ""},
      {"1.", ""},
      {"- a", "a"},
      {"\xE2\x80\xA2 b", "b"},
      {"-- c", "c"},
      {"-\xE2\x80\xA2 d", "d"},
      {"1. e", "e"},
      {"12) f", "f"},
      {"3.14 is pi", "3.14 is pi"},
      {"1.x", "1.x"},
      {"1. - g", "- g"},
      {"* h", "* h"},
      {"  \xE2\x80\x83- i\xE2\x80\x83", "i"},
      {"\xD9\xA3. arabic digit", "arabic digit"},
  };
  for (const auto& c : cases) EXPECT_EQ(list_item::clean_list_item(c.line), c.item) << c.line;

  EXPECT_EQ(list_item::parse_list_items("\n- a\r\n\n   \n# b\r\n2) c"), (Items{"a", "# b", "c"}));
  EXPECT_EQ(list_item::parse_todo_items("- a\r\n# b\n#3 c\n\n d "), (Items{"a", "d"}));
}

}  // namespace
}  // namespace kestrin::agent::actions
