/*
 * Collects the thinking blocks of a text in order, each as trimmed inner text with the span of the
 * whole tag.
 */
#include "agent/actions/thinking/block.hpp"

#include "common/regex.hpp"
#include "common/utf8.hpp"

namespace kestrin::agent::actions::thinking {

namespace {

const regex::Pattern& thinking_pattern() {
  static const regex::Pattern p(R"((?s)<thinking>(.*?)</thinking>)");
  return p;
}

}  // namespace

std::vector<ThinkingMatch> extract_thinking_blocks(std::string_view text) {
  std::vector<ThinkingMatch> out;
  regex::for_each_match<1>(thinking_pattern(), text, [&](const regex::Match<1>& m) {
    // 10 and 11 are the lengths of the two tags, cut off here but still covered by the span.
    std::string_view t = utf8::trim(regex::inner(m.groups[0], 10, 11));
    if (t.empty()) return;
    out.push_back({std::string(t), m.start, m.end});
  });
  return out;
}

}  // namespace kestrin::agent::actions::thinking
