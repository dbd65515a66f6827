// The system prompt: its assembly for a fixed clock (golden), the user-context section, and the
// grammar it teaches, which must be the grammar the reply parser reads.
#include "agent/context/system_prompt/system_prompt.hpp"

#include <gtest/gtest.h>

#include <set>

#include "agent/actions/parsing/parsing.hpp"
#include "common/regex.hpp"
#include "golden.hpp"

namespace kestrin::agent::context::system_prompt {
namespace {

using research::BlockKind;
using namespace std::chrono;

// sys_days counts from midnight UTC, so this is 12:30 UTC on 1 June 2025 whatever the time zone of
// the machine running the tests.
const system_clock::time_point kNoon = sys_days(year(2025) / 6 / 1) + hours(12) + minutes(30);

// The prompt carries the current date, so the comparison with the stored text holds only because
// the time is passed in. A deliberate change of wording has to be made in the golden file too.
TEST(SystemPrompt, AssemblyForAFixedClock) {
  agent::test::expect_golden("system_prompt.txt", build_system_prompt_at("", kNoon));
}

TEST(SystemPrompt, SectionsDateAndUserContext) {
  const std::string note =
      "[System note — only relevant if the user's request involves dates or time periods] "
      "Today's date is 2025-06-02 (UTC).";
  // Shortly after midnight UTC the note already gives the new day.
  const auto just_after = sys_days(year(2025) / 6 / 2) + minutes(5);
  // The second blank is made of whitespace alone, including U+3000, the ideographic space. It must
  // count as no context at all, so that no empty user_context section appears in the prompt.
  for (std::string_view blank : {"", " \n\t\u3000"}) {
    std::string p = build_system_prompt_at(blank, just_after);
    EXPECT_TRUE(p.starts_with("<reference>\nYou are a data analyst assistant."));
    EXPECT_TRUE(p.ends_with("</session_context>\n\n" + note));
    EXPECT_EQ(p.find("<user_context>"), std::string::npos);
  }
  // The context is trimmed before it is wrapped: the two leading spaces and the final newline are
  // gone in the expected text. The section stands between the session context and the date note,
  // which then follows after one newline instead of a blank line.
  std::string with = build_system_prompt_at("  Use metric units.\n", just_after);
  EXPECT_TRUE(with.ends_with("</session_context>\n\n<user_context>\n" +
                             std::string(user_context_preamble()) +
                             "\n\nUse metric units.\n</user_context>\n" + note));

  // The documents stand once each, in order, between the format rules and the plain-text
  // section; the thinking document closes the instructions.
  std::string p = build_system_prompt_at("", kNoon);
  // The search for the documents starts at this sentence, which ends the format rules. If its
  // wording changes in the prompt, the assertion below stops the test before a failed search is
  // used as a position.
  size_t at = p.find("Stop generating as soon as your XML block closes.");
  ASSERT_NE(at, std::string::npos);
  for (const auto& doc : action_documents()) {
    // Searching from the end of the previous document proves the order: a document placed too
    // early is not found from here. The second search, from next + 1, then fails if the same text
    // occurs again later.
    size_t next = p.find(doc, at);
    ASSERT_NE(next, std::string::npos) << doc.substr(0, 60);
    EXPECT_EQ(p.find(doc, next + 1), std::string::npos);
    at = next + doc.size();
  }
  // After the loop, at is the end of the last document, so these checks tie that end to a blank
  // line and to a later plain-text section.
  EXPECT_EQ(p.substr(at, 2), "\n\n");
  EXPECT_LT(at, p.find("### `<text_response>` — plain text reply"));
  EXPECT_NE(p.find(std::string(thinking_document()) + "\n</instructions>"), std::string::npos);
  EXPECT_EQ(p.find("@@"), std::string::npos);
}

// The order of this list is the order of action_documents(), and the next test picks documents by
// the same positions. Adding or moving a document means changing both tables.
TEST(SystemPrompt, HeadingLinesOfTheActionDocuments) {
  const std::vector<std::string_view> headings = {
      "### `<read_file>` — read an existing artifact's code",
      "### `<edit_file>` — make a targeted change to an existing artifact",
      "### `<overwrite_file>` — replace an existing artifact's entire content",
      "### `<rerun_file>` — re-run an existing artifact without changing its code",
      "### `<execute_python>` — run Python code",
      "### `<flarn_app>` — create a Flarn web application",
      "### `<ask_user>` — ask the user a question",
      "### `<set_credential>` — request one or more credentials",
      "### `<install_dependency>` / `<remove_dependency>` / `<list_dependencies>` — manage Python "
      "packages",
      "### `<todos>` — analysis plan",
      "### `<done>` — completion signal",
      "### `<writeup>` — narrative report with computed values",
  };
  ASSERT_EQ(action_documents().size(), headings.size());
  for (size_t i = 0; i < headings.size(); ++i) {
    // The added newline makes the whole first line match; without it a heading with extra words at
    // its end would still pass.
    EXPECT_TRUE(action_documents()[i].starts_with(std::string(headings[i]) + "\n")) << i;
  }
  EXPECT_TRUE(thinking_document().starts_with("### `<thinking>` — reason before acting\n"));
}

// Every example of a document parses into blocks of the kinds the document teaches, with the
// fields it names filled in.
TEST(SystemPrompt, EveryTaughtBlockParses) {
  // doc is an index into action_documents(), and kinds is the exact set of block kinds its
  // examples must give. Document 4, on execute_python, also shows an ask_user block, so its set
  // has two kinds.
  struct Expect {
    size_t doc;
    std::set<BlockKind> kinds;
  };
  const std::vector<Expect> expects = {
      {0, {BlockKind::ReadFile}},
      {1, {BlockKind::EditFile}},
      {2, {BlockKind::OverwriteFile}},
      {3, {BlockKind::RerunFile}},
      {4, {BlockKind::ExecutePython, BlockKind::AskUser}},
      {5, {BlockKind::FlarnApp}},
      {6, {BlockKind::AskUser}},
      {7, {BlockKind::SetCredential}},
      {8, {BlockKind::InstallDependency, BlockKind::RemoveDependency, BlockKind::ListDependencies}},
      {9, {BlockKind::Todos}},
      {10, {BlockKind::Done}},
      {11, {BlockKind::Writeup}},
  };
  for (const auto& e : expects) {
    SCOPED_TRACE(action_documents()[e.doc].substr(0, 40));
    std::set<BlockKind> found;
    for (const auto& b : actions::parsing::parse_blocks(action_documents()[e.doc])) {
      // Unwrapped entries belong to no taught tag, so they stay out of the set; otherwise they
      // would break the exact comparison at the end of the loop.
      if (b.kind() == BlockKind::Unwrapped) continue;
      found.insert(b.kind());
      // get_if gives null for a block of another kind, so the field checks run just for the
      // matching kind. They apply to each edit example in a document, so a second example with
      // another path would fail here.
      if (auto* edit = b.get_if<BlockKind::EditFile>()) {
        EXPECT_EQ(edit->path, "charts/revenue.py");
        EXPECT_EQ(edit->title, "Rename revenue column");
        EXPECT_FALSE(edit->replace_all);
        EXPECT_NE(edit->old_string.find("df[\"rev\"]"), std::string::npos);
        EXPECT_NE(edit->new_string.find("df[\"revenue\"]"), std::string::npos);
      }
      if (auto* code = b.get_if<BlockKind::Writeup>()) {
        EXPECT_EQ(code->title, "Regional revenue report");
        EXPECT_EQ(code->filename, "reports/regional_revenue.py");
        EXPECT_NE(code->code.find("def display()"), std::string::npos);
      }
      // Document 4 holds an ask_user example as well, so the index keeps these checks to the
      // document whose three questions they describe.
      if (auto* ask = b.get_if<BlockKind::AskUser>(); ask && e.doc == 6) {
        ASSERT_EQ(ask->questions.size(), 3u);
        EXPECT_EQ(ask->questions[0].id, "date_column");
        EXPECT_EQ(ask->questions[0].type, "radio");
        EXPECT_EQ(ask->questions[0].options.size(), 2u);
        EXPECT_EQ(ask->questions[2].placeholder, "For example: a comparison with last year");
      }
      // A document may show the single form beside the multiple one. The size condition passes
      // over the single form and also makes reading index 1 valid.
      if (auto* cred = b.get_if<BlockKind::SetCredential>(); cred && cred->credentials.size() > 1) {
        EXPECT_EQ(cred->credentials[1].key, "DB_PASSWORD");
      }
      // An install example without find_links is legitimate, so only blocks that have some are
      // checked, and index 0 then exists.
      if (auto* install = b.get_if<BlockKind::InstallDependency>();
          install && !install->find_links.empty()) {
        EXPECT_EQ(install->find_links[0], "https://packages.example.com/wheels/");
      }
      if (auto* done = b.get_if<BlockKind::Done>()) {
        EXPECT_TRUE(done->follow_up_prompt);
        EXPECT_EQ(done->follow_ups.size(), 3u);
      }
    }
    // Comparing whole sets fails both for a taught kind that does not parse and for a kind that
    // turns up unexpectedly.
    EXPECT_EQ(found, e.kinds);
  }
  // The thinking document is not among the action documents, so the loop above does not reach it;
  // one Thinking block anywhere in it is enough.
  bool thinking = false;
  for (const auto& b : actions::parsing::parse_blocks(thinking_document())) {
    thinking |= b.kind() == BlockKind::Thinking;
  }
  EXPECT_TRUE(thinking);
}

// Every tag name the prompt writes is one the parser reads (or one of the prompt's own section
// and plain-text tags).
TEST(SystemPrompt, NamesOnlyTagsThatTheParserKnows) {
  const std::set<std::string> known = {
      // blocks
      "execute_python", "writeup", "flarn_app", "ask_user", "set_credential", "read_file",
      "edit_file", "overwrite_file", "rerun_file", "install_dependency", "remove_dependency",
      "list_dependencies", "todos", "done", "thinking",
      // their elements
      "title", "filename", "code", "context", "question", "text", "option", "placeholder", "key",
      "credential", "old_string", "new_string", "packages", "find_links", "methodology",
      "follow_up_prompt", "follow_up_questions",
      // the prompt's own sections, the plain-text reply, the system's result blocks
      "reference", "instructions", "session_context", "user_context", "text_response", "result"};
  static const regex::Pattern tag(R"(</?([a-z_]+)[\s/>])");
  std::set<std::string> seen;
  // A context that is not blank is needed here, so that the tags of the user-context section are
  // in the prompt and get checked too.
  std::string prompt = build_system_prompt_at("ctx", kNoon);
  regex::for_each_match<2>(
      tag, prompt, [&](const regex::Match<2>& m) { seen.insert(std::string(m.groups[1])); });
  for (const auto& name : seen) EXPECT_TRUE(known.contains(name)) << "<" << name << ">";
  // The loop above catches tags the prompt should not write; this one catches block tags it has
  // stopped writing.
  for (std::string_view must :
       {"read_file", "edit_file", "overwrite_file", "rerun_file", "execute_python", "flarn_app",
        "ask_user", "set_credential", "install_dependency", "remove_dependency",
        "list_dependencies", "todos", "done", "writeup", "thinking"}) {
    EXPECT_TRUE(seen.contains(std::string(must))) << must;
  }
}

}  // namespace
}  // namespace kestrin::agent::context::system_prompt
