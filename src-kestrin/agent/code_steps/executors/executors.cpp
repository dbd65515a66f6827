/*
 * Holds the helpers that need no connected subsystem: operation names, a path check, the messages
 * for missing executors, and a fallback summary. They work only on their arguments and share no
 * state.
 */
#include "agent/code_steps/executors/executors.hpp"

#include <fmt/format.h>

#include "common/path_safety.hpp"
#include "common/utf8.hpp"
#include "json/json.hpp"

namespace kestrin::agent::code_steps::executors {

std::string_view operation_name(DependencyOperation::Kind kind) {
  switch (kind) {
    case DependencyOperation::Kind::Install:
      return "install";
    case DependencyOperation::Kind::Remove:
      return "remove";
    case DependencyOperation::Kind::List:
      return "list";
  }
  return "list";
}

bool is_safe_relative_path(std::string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  // Looks for "." components itself before safe_relative_segments judges the rest, so "a/./b" is
  // refused at its second component. Both slash styles separate, and the last pass moves start
  // beyond the size, ending the loop.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == ".") return false;
    start = end + 1;
  }
  auto segments = safe_relative_segments(path);
  return segments && !segments->empty();
}

std::string code_executor_unavailable(std::string_view block) {
  return fmt::format(
      "The code executor is not available, so this <{}> block was not run. Nothing was created "
      "or changed.",
      block);
}

std::string app_executor_unavailable() {
  return "The app preview executor is not available, so this <flarn_app> block was not started. "
         "Nothing was created or changed.";
}

std::string file_executor_unavailable(std::string_view action, std::string_view path) {
  return fmt::format(
      "The project file executor is not available, so <{}> on '{}' was not carried out.", action,
      path);
}

std::string dependency_executor_unavailable() {
  return "the Python environment executor is not available";
}

std::string basic_summarize_result(std::string_view raw) {
  auto doc = json::parse_fast(raw);
  // The dots are added even when nothing was cut: "ok" gives "Result: ok...".
  if (!doc) return fmt::format("Result: {}...", utf8::cut_bytes(raw, 500));
  // The replace handler substitutes invalid UTF-8, where the default would throw.
  std::string text = doc->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The cut may fall inside the JSON, so the result need not parse.
  return std::string(utf8::cut_bytes(text, 8000));
}

}  // namespace kestrin::agent::code_steps::executors
