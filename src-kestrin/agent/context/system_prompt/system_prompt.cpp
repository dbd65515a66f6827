/*
 * Assembles the system prompt from fixed embedded texts, the user's own context and the date. The
 * action documents are joined and put into the workflow frame at one mark, the thinking document
 * at another; the frame then goes between the base prompt and the data files text. The optional
 * user context follows, and the date note closes the prompt. The only state kept is the array of
 * action documents, built on first use and then only read.
 */
#include "agent/context/system_prompt/system_prompt.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/utf8.hpp"

namespace kestrin::agent::context::system_prompt {

namespace texts {
// Embedded by the build from system_prompt/texts/.
std::string_view base_prompt();
std::string_view workflow_frame();
std::string_view thinking();
std::string_view data_files();
std::string_view action_01_read_file();
std::string_view action_02_edit_file();
std::string_view action_03_overwrite_file();
std::string_view action_04_rerun_file();
std::string_view action_05_execute_python();
std::string_view action_06_flarn_app();
std::string_view action_07_ask_user();
std::string_view action_08_set_credential();
std::string_view action_09_dependencies();
std::string_view action_10_todos();
std::string_view action_11_done();
std::string_view action_12_writeup();
}  // namespace texts

namespace {

// Each mark must match the one in the frame text character for character, because replace_once
// returns the text unchanged when it finds no match and reports nothing.
constexpr std::string_view kActionsMark = "@@ACTION_DOCUMENTS@@";
constexpr std::string_view kThinkingMark = "@@THINKING_DOCUMENT@@";

// The word "above" ties this text to its position: the user context block has to come after the
// rules it refers to.
constexpr std::string_view kPreamble =
    "The user has provided the following context and instructions. Follow these instructions "
    "unless they conflict with rules marked CRITICAL, EXTREMELY IMPORTANT, NEVER, or STRICT RULE "
    "above. These instructions do not need to be treated as individual steps unless they request "
    "you do so.";

// The stored texts end with a line feed; the prompt joins them without it.
std::string_view body(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

// Replaces the first occurrence only, and does not search the inserted text again.
std::string replace_once(std::string text, std::string_view mark, std::string_view with) {
  if (auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), with);
  return text;
}

}  // namespace

// The elements are views into the embedded texts, so nothing is copied. Their order here is the
// order in the prompt.
const std::array<std::string_view, kActionDocumentCount>& action_documents() {
  static const std::array<std::string_view, kActionDocumentCount> docs = {
      body(texts::action_01_read_file()),      body(texts::action_02_edit_file()),
      body(texts::action_03_overwrite_file()), body(texts::action_04_rerun_file()),
      body(texts::action_05_execute_python()), body(texts::action_06_flarn_app()),
      body(texts::action_07_ask_user()),       body(texts::action_08_set_credential()),
      body(texts::action_09_dependencies()),   body(texts::action_10_todos()),
      body(texts::action_11_done()),           body(texts::action_12_writeup()),
  };
  return docs;
}

std::string_view thinking_document() { return body(texts::thinking()); }
std::string_view base_prompt() { return body(texts::base_prompt()); }
std::string_view data_files_text() { return body(texts::data_files()); }
std::string_view user_context_preamble() { return kPreamble; }

std::string build_system_prompt_at(std::string_view user_context,
                                   std::chrono::system_clock::time_point now) {
  // The system clock counts in UTC, so flooring to days gives the UTC date whatever the local time
  // zone: 23:59:59 UTC still gives the same day, and one second later gives the next.
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::string date_note = fmt::format(
      "[System note — only relevant if the user's request involves dates or time periods] "
      "Today's date is {:%Y-%m-%d} (UTC).",
      std::chrono::sys_days(day));

  std::string joined;
  for (const auto& doc : action_documents()) {
    if (!joined.empty()) joined += "\n\n";
    joined += doc;
  }
  std::string frame =
      replace_once(std::string(body(texts::workflow_frame())), kActionsMark, joined);
  // This search runs over a frame that already holds the action documents, so none of them may
  // contain the thinking mark, or the document could land inside it.
  frame = replace_once(std::move(frame), kThinkingMark, thinking_document());

  // The texts are passed as arguments, not as part of the format string, so braces inside them are
  // copied as they are.
  std::string prompt = fmt::format(
      "<reference>\n{}\n</reference>\n\n<instructions>\n{}\n</instructions>\n\n"
      "<session_context>\n{}\n</session_context>",
      base_prompt(), frame, data_files_text());
  // A context of white space alone counts as none, and its block is left out together with the
  // preamble.
  std::string_view context = utf8::trim(user_context);
  if (!context.empty()) {
    prompt += fmt::format("\n\n<user_context>\n{}\n\n{}\n</user_context>\n", kPreamble, context);
  } else {
    prompt += "\n\n";
  }
  // Everything before this point depends only on the user context; the date is the one part that
  // changes with the clock.
  prompt += date_note;
  return prompt;
}

std::string build_system_prompt(std::string_view user_context) {
  return build_system_prompt_at(user_context, std::chrono::system_clock::now());
}

}  // namespace kestrin::agent::context::system_prompt
