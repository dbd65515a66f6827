#include "agent/actions/thinking/block.hpp"

#include "agent/actions/patterns.hpp"
#include "agent/actions/unicode_text.hpp"

namespace kestrin::agent::actions::thinking {

namespace {

const Pattern& thinking_pattern() {
  static const Pattern p(R"((?s)<thinking>(.*?)</thinking>)");
  return p;
}

}  // namespace

std::vector<ThinkingMatch> extract_thinking_blocks(std::string_view text) {
  std::vector<ThinkingMatch> out;
  for_each_match<1>(thinking_pattern(), text, [&](const Match<1>& m) {
    std::string_view t = trim_unicode(inner(m.groups[0], 10, 11));
    if (t.empty()) return;
    out.push_back({std::string(t), m.start, m.end});
  });
  return out;
}

}  // namespace kestrin::agent::actions::thinking
