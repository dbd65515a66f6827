/*
 * Extracts ask_user blocks from text with regular expressions, working from the outside in: each
 * block's body is searched for a context and questions, and each question's body for its text,
 * placeholder and options. Each block is returned with the start and end of its match in the text.
 * What does not match a pattern is left out without an error.
 */
#include "agent/actions/ask_user/block.hpp"

#include "common/regex.hpp"
#include "common/utf8.hpp"

namespace kestrin::agent::actions::ask_user {

namespace {

// (?s) lets the dot match line breaks, and the lazy .*? ends the block at the first closing tag.
// The static is built on first use and only once, also when threads race for it.
const regex::Pattern& ask_user_pattern() {
  static const regex::Pattern p(R"((?s)<ask_user>(.*?)</ask_user>)");
  return p;
}
const regex::Pattern& context_pattern() {
  static const regex::Pattern p(R"((?s)<context>(.*?)</context>)");
  return p;
}
// The groups are id, type and body. Both attributes must be non-empty, in double quotes and in
// this order: a tag with type before id does not match.
const regex::Pattern& question_pattern() {
  static const regex::Pattern p(
      R"re((?s)<question\s+id="([^"]+)"\s+type="([^"]+)">(.*?)</question>)re");
  return p;
}
const regex::Pattern& text_pattern() {
  static const regex::Pattern p(R"((?s)<text>(.*?)</text>)");
  return p;
}
const regex::Pattern& placeholder_pattern() {
  static const regex::Pattern p(R"((?s)<placeholder>(.*?)</placeholder>)");
  return p;
}
const regex::Pattern& option_pattern() {
  static const regex::Pattern p(R"re((?s)<option\s+value="([^"]+)">(.*?)</option>)re");
  return p;
}

}  // namespace

std::vector<research::QuestionOption> parse_question_options(std::string_view question_body) {
  std::vector<research::QuestionOption> out;
  regex::for_each_match<3>(option_pattern(), question_body, [&](const regex::Match<3>& m) {
    // The value is kept exactly as written between the quotes; only the label is trimmed.
    out.push_back({std::string(m.groups[1]), std::string(utf8::trim(m.groups[2]))});
  });
  return out;
}

std::vector<Spanned<research::AskUserBlock>> parse_ask_user_blocks(std::string_view text) {
  std::vector<Spanned<research::AskUserBlock>> out;
  regex::for_each_match<1>(ask_user_pattern(), text, [&](const regex::Match<1>& m) {
    // The number pairs here and below are the lengths of the opening and closing tag to strip:
    // "<ask_user>" has 10 characters and "</ask_user>" has 11. A renamed tag needs new numbers as
    // well as a new pattern.
    std::string_view body = regex::inner(m.groups[0], 10, 11);
    research::AskUserBlock b;
    if (auto c = regex::first_element(context_pattern(), body, 9, 10)) b.context = utf8::trim(*c);
    regex::for_each_match<4>(question_pattern(), body, [&](const regex::Match<4>& q) {
      research::Question question;
      question.id = q.groups[1];
      question.type = q.groups[2];
      std::string_view qbody = q.groups[3];
      if (auto t = regex::first_element(text_pattern(), qbody, 6, 7))
        question.text = utf8::trim(*t);
      if (auto ph = regex::first_element(placeholder_pattern(), qbody, 13, 14)) {
        std::string_view v = utf8::trim(*ph);
        // A blank placeholder is treated like a missing one, so the optional stays unset.
        if (!v.empty()) question.placeholder = std::string(v);
      }
      question.options = parse_question_options(qbody);
      b.questions.push_back(std::move(question));
    });
    out.push_back({m.start, m.end, std::move(b)});
  });
  return out;
}

}  // namespace kestrin::agent::actions::ask_user
