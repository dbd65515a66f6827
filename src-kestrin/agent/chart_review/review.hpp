// Prepares the chart reviewer's answer for reading as a JSON object: trims it and, when it comes
// wrapped in Markdown code fences after all, drops the fence lines.
#pragma once

#include <string>
#include <string_view>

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
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t stop = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, stop - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!is_fence_line(line)) fn(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

}  // namespace kestrin::agent::chart_review::review
