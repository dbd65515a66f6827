// Prepares the chart reviewer's answer for reading as a JSON object: trims it and, when it comes
// wrapped in Markdown code fences after all, drops the fence lines.
#pragma once

#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace kestrin::agent::chart_review::review {

// Calls fn(line) for every line of `text` that is not a fence line (a line whose trimmed text
// begins with three backticks), in order, each without its line end and otherwise unchanged.
template <class F>
void for_each_unfenced_line(std::string_view text, F&& fn);

// The answer trimmed of Unicode white space; when it begins with "```", its non-fence lines
// joined with "\n".
std::string strip_answer_fences(std::string_view answer);

bool is_fence_line(std::string_view line);

template <class F>
void for_each_unfenced_line(std::string_view text, F&& fn) {
  utf8::for_each_line(text, [&](std::string_view line) {
    if (!is_fence_line(line)) fn(line);
  });
}

}  // namespace kestrin::agent::chart_review::review
