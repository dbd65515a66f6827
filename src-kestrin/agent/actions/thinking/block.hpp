// The thinking tag of a complete reply: every non-empty <thinking>...</thinking> with its span.
// The reply parser blanks these spans before it looks for any other tag.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::agent::actions::thinking {

struct ThinkingMatch {
  std::string text;  // inner text, trimmed
  std::size_t start = 0;
  std::size_t end = 0;
};

// Blocks whose inner text is only white space are left out (they are neither blocks nor masked).
std::vector<ThinkingMatch> extract_thinking_blocks(std::string_view text);

}  // namespace kestrin::agent::actions::thinking
