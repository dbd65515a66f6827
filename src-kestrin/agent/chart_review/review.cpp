/*
 * Trims an answer and, if it opens with a code fence, rebuilds it without its fence lines.
 */
#include "agent/chart_review/review.hpp"

#include "common/utf8.hpp"

namespace kestrin::agent::chart_review::review {

bool is_fence_line(std::string_view line) { return utf8::trim(line).starts_with("```"); }

std::string strip_answer_fences(std::string_view answer) {
  std::string_view trimmed = utf8::trim(answer);
  if (!trimmed.starts_with("```")) return std::string(trimmed);
  std::string out;
  // A flag instead of out.empty(), because an empty first line must still be followed by a line
  // break.
  bool first = true;
  for_each_unfenced_line(trimmed, [&](std::string_view line) {
    if (!first) out += '\n';
    out += line;
    first = false;
  });
  return out;
}

}  // namespace kestrin::agent::chart_review::review
