/*
 * Looks for a paired done tag first and fills a block from the elements in its body; only without
 * one does it try the self-closing form, which gives a block with default fields. Each element is
 * searched for across the whole body, so their order does not matter. The result carries the
 * offsets of the match in the reply, or is none when neither form is found.
 */
#include "agent/actions/done/block.hpp"

#include "agent/actions/list_item/list_item.hpp"
#include "common/regex.hpp"
#include "common/utf8.hpp"

namespace kestrin::agent::actions::done {

namespace {

const regex::Pattern& done_pattern() {
  static const regex::Pattern p(R"((?s)<done>(.*?)</done>)");
  return p;
}
// Looser than the paired form: white space may stand on either side of the name.
const regex::Pattern& done_self_closing_pattern() {
  static const regex::Pattern p(R"((?s)<\s*done\s*/>)");
  return p;
}
const regex::Pattern& context_pattern() {
  static const regex::Pattern p(R"((?s)<context>(.*?)</context>)");
  return p;
}
const regex::Pattern& methodology_pattern() {
  static const regex::Pattern p(R"((?s)<methodology>(.*?)</methodology>)");
  return p;
}
const regex::Pattern& follow_up_prompt_pattern() {
  static const regex::Pattern p(R"((?s)<follow_up_prompt>(.*?)</follow_up_prompt>)");
  return p;
}
const regex::Pattern& follow_up_questions_pattern() {
  static const regex::Pattern p(R"((?s)<follow_up_questions>(.*?)</follow_up_questions>)");
  return p;
}
const regex::Pattern& limitations_pattern() {
  static const regex::Pattern p(R"((?s)<limitations>(.*?)</limitations>)");
  return p;
}

// A blank element counts as missing, so a returned string is never empty.
std::optional<std::string> optional_element(const regex::Pattern& p, std::string_view body,
                                            std::size_t name_len) {
  auto e = regex::first_element(p, body, name_len + 2, name_len + 3);
  if (!e) return std::nullopt;
  std::string_view t = utf8::trim(*e);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::vector<std::string> list_element(const regex::Pattern& p, std::string_view body,
                                      std::size_t name_len) {
  auto e = regex::first_element(p, body, name_len + 2, name_len + 3);
  return e ? list_item::parse_list_items(*e) : std::vector<std::string>{};
}

}  // namespace

std::optional<Spanned<research::DoneBlock>> parse_done_block(std::string_view text) {
  if (auto m = regex::first_match<1>(done_pattern(), text)) {
    // 6 and 7 are the lengths of the opening and closing done tags. The numbers passed below count
    // the element names alone, such as 7 for context, and the helpers add the punctuation.
    std::string_view body = utf8::trim(regex::inner(m->groups[0], 6, 7));
    research::DoneBlock b;
    b.context = optional_element(context_pattern(), body, 7);
    b.methodology = optional_element(methodology_pattern(), body, 11);
    b.follow_up_prompt = optional_element(follow_up_prompt_pattern(), body, 16);
    b.follow_ups = list_element(follow_up_questions_pattern(), body, 19);
    b.limitations = list_element(limitations_pattern(), body, 11);
    return Spanned<research::DoneBlock>{m->start, m->end, std::move(b)};
  }
  if (auto m = regex::first_match<1>(done_self_closing_pattern(), text)) {
    return Spanned<research::DoneBlock>{m->start, m->end, {}};
  }
  return std::nullopt;
}

}  // namespace kestrin::agent::actions::done
