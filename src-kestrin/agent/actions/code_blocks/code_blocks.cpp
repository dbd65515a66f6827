/*
 * Finds the code blocks of one requested kind in a text and takes out their title, filename and
 * code. A block whose opening and closing tags differ is settled to a single kind by precedence,
 * so calls for the different kinds never both return it. Missing inner tags do not drop a block;
 * their fields just keep their defaults. to_fields then moves the extracted strings into the
 * research record.
 */
#include "agent/actions/code_blocks/code_blocks.hpp"

#include "common/logging.hpp"
#include "common/regex.hpp"
#include "common/utf8.hpp"

namespace kestrin::agent::actions::code_blocks {

namespace {

constexpr std::string_view kCodeBlocksTarget = "kestrin::agent::actions::code_blocks";

// The closing name is not tied to the opening one, so a block ends at the first closing tag of any
// of the three kinds.
const regex::Pattern& block_pattern() {
  static const regex::Pattern p(
      R"((?s)<(execute_python|writeup|flarn_app)>(.*?)</(execute_python|writeup|flarn_app)>)");
  return p;
}
const regex::Pattern& title_pattern() {
  static const regex::Pattern p(R"((?s)<title>(.*?)</title>)");
  return p;
}
const regex::Pattern& filename_pattern() {
  static const regex::Pattern p(R"((?s)<filename>(.*?)</filename>)");
  return p;
}
// The $ alternative accepts code without a closing tag, which then runs to the end of the block's
// body.
const regex::Pattern& content_pattern() {
  static const regex::Pattern p(R"((?s)<code>\n?(.*?)(?:</code>|$))");
  return p;
}

// Lower is stronger: a block closed with a stronger kind's tag becomes that kind.
int precedence(std::string_view kind) {
  if (kind == "flarn_app") return 0;
  if (kind == "execute_python") return 1;
  return 2;
}

}  // namespace

std::vector<CodeBlockMatch> extract_code_blocks(std::string_view text, std::string_view kind) {
  std::vector<CodeBlockMatch> out;
  regex::for_each_match<1>(block_pattern(), text, [&](const regex::Match<1>& m) {
    std::string_view whole = m.groups[0];
    // Whole match is "<open>body</close>" with both names from the fixed alternatives.
    std::size_t open_end = whole.find('>');
    std::string_view open = whole.substr(1, open_end - 1);
    std::size_t close_begin = whole.rfind("</");
    // For "<writeup>x</flarn_app>", 22 characters long, close_begin is 10, and 9 characters from
    // position 12 give "flarn_app". The 3 stands for the "</" and ">" around the name.
    std::string_view close = whole.substr(close_begin + 2, whole.size() - close_begin - 3);
    std::string_view body = whole.substr(open_end + 1, close_begin - open_end - 1);

    // "<writeup>" closed with "</flarn_app>" has 0 < 2 and becomes flarn_app; the reverse pair
    // keeps its opening kind, again flarn_app.
    std::string_view settled = precedence(close) < precedence(open) ? close : open;
    // This return comes before the warning, so a mismatched block is reported only by the call for
    // the kind it settles to.
    if (settled != kind) return;
    if (open != close) {
      log::warn(kCodeBlocksTarget, "<{}> block closed with </{}> — treating as <{}>", open, close,
                settled);
    }

    CodeBlockMatch r;
    r.start = m.start;
    r.end = m.end;
    if (auto t = regex::first_element(title_pattern(), body, 7, 8)) r.title = utf8::trim(*t);
    if (auto f = regex::first_element(filename_pattern(), body, 10, 11)) {
      std::string_view name = utf8::trim(*f);
      if (!name.empty()) r.filename = std::string(name);
    }
    if (auto c = regex::first_match<1>(content_pattern(), body)) {
      if (body.find("</code>") == std::string_view::npos) {
        log::warn(kCodeBlocksTarget, "<{}> block is missing </code> closing tag", kind);
      }
      // groups[0] is the whole match with its tags, so they are cut off here by length, 6 and 7
      // characters. One line break after the opening tag and all those at the end go, while
      // indentation stays: "<code>\n  x\n\n</code>" gives "  x".
      std::string_view code = c->groups[0].substr(6);  // after "<code>"
      if (code.starts_with('\n')) code.remove_prefix(1);
      if (code.ends_with("</code>")) code.remove_suffix(7);
      while (code.ends_with('\n')) code.remove_suffix(1);
      r.code = code;
    }
    out.push_back(std::move(r));
  });
  return out;
}

research::CodeBlockFields to_fields(CodeBlockMatch&& m) {
  return research::CodeBlockFields{std::move(m.title), std::move(m.filename), std::move(m.code)};
}

}  // namespace kestrin::agent::actions::code_blocks
