/*
 * Turns the tail of a log into at most one failure record. The text is cut into views that are
 * first tested for a recent marker, then searched from the end backwards for the error line, the
 * source file and the time. The file path decides the component key, and the key alone decides the
 * category. The views borrow the caller's text, while the record owns copies of what it keeps.
 */
#include "previews/log_parser.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "common/regex.hpp"
#include "common/utf8.hpp"

namespace kestrin::previews {

namespace {

constexpr std::array<std::string_view, 13> kFailureMarkers = {
    "Traceback",         "Exception:",           "NameError:",       "ImportError:", "SyntaxError:",
    "AttributeError:",   "ModuleNotFoundError:", "KeyError:",        "ValueError:",  "TypeError:",
    "IndentationError:", "FileNotFoundError:",   "PermissionError:",
};
// An empty last piece counts towards this number: "a\nb\nc\n" gives the pieces a, b, c and "", so
// only b, c and "" are searched for a marker.
constexpr std::size_t kRecentPieces = 3;
constexpr std::size_t kWindowPieces = 10;

// The function-local static is compiled on the first call and reused after that; the language
// makes this initialisation safe when several threads arrive together.
const regex::Pattern& file_pattern() {
  static const regex::Pattern p(R"re(File "([^"]+)")re");
  return p;
}
// The name may not contain a slash, so "/components/chart.py" gives "chart", while
// "/components/sub/chart.py" does not match and is left to the later rules of component_key_of.
const regex::Pattern& component_pattern() {
  static const regex::Pattern p(R"re(/components/([^/]+)\.py)re");
  return p;
}
const regex::Pattern& time_pattern() {
  static const regex::Pattern p(R"re(\[(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\])re");
  return p;
}

// Gives at least one piece, since empty text yields one empty view. The views are valid only as
// long as the text behind them.
std::vector<std::string_view> pieces_of(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The name of the last component of a Windows-style path up to its last dot, or nothing when
// the path ends in ".." or is only a drive or root.
std::optional<std::string> path_stem(std::string_view path) {
  // A drive prefix ("C:") is no name component.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    // Without this step "C:app.py" would give the stem "C:app" instead of "app".
    path.remove_prefix(2);
  }
  // Empty parts never replace the last name seen, so doubled or trailing separators do no harm:
  // "a//b.py/" still ends with "b.py" here.
  std::string_view last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    std::string_view part = path.substr(start, end - start);
    // "." components are dropped from a path except at its start, where it names no file.
    if (!part.empty() && (part != "." || last.empty())) last = part;
    start = end + 1;
  }
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  // Only the last dot cuts, so "a.b.py" gives "a.b". A leading dot is part of the name: ".env"
  // stays whole instead of becoming empty.
  std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(last);
  return std::string(last.substr(0, dot));
}

// The component rule is tried first, then the fixed suffixes, then the bare file stem. A path that
// names no file, such as "/" or "..", falls back to "app".
std::string component_key_of(std::string_view path) {
  if (path.find("/components/") != std::string_view::npos) {
    if (auto m = regex::first_match<2>(component_pattern(), path)) return std::string(m->groups[1]);
  }
  if (path.ends_with("data.py")) return "data";
  if (path.ends_with("theme.py")) return "theme";
  if (path.ends_with("pages/layout.py")) return "layout";
  return path_stem(path).value_or("app");
}

// Any key without a rule of its own counts as a component, also when the file lies outside a
// components folder: "/srv/utils.py" has the key "utils" and the category "component".
std::string category_of(std::string_view key) {
  if (key == "app" || key == "layout") return "app";
  if (key == "data") return "data";
  if (key == "theme") return "theme";
  return "component";
}

}  // namespace

nlohmann::ordered_json to_json(const PreviewFailure& failure) {
  auto nullable = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["component_key"] = failure.component_key;
  out["error_message"] = failure.error_message;
  out["error_type"] = failure.error_type;
  out["file_path"] = nullable(failure.file_path);
  out["category"] = failure.category;
  out["timestamp"] = nullable(failure.timestamp);
  return out;
}

// Only the digit layout is checked, not whether the date exists. Group 1 leaves the brackets out
// of the result.
std::optional<std::string> extract_log_timestamp(std::string_view piece) {
  auto m = regex::first_match<2>(time_pattern(), piece);
  if (!m) return std::nullopt;
  return std::string(m->groups[1]);
}

std::vector<PreviewFailure> parse_preview_failures(std::string_view log_text) {
  const std::vector<std::string_view> pieces = pieces_of(log_text);
  const std::size_t n = pieces.size();

  // The minimum keeps the unsigned subtraction from wrapping on a short log: with 2 pieces the
  // offset is 2 - 2 = 0, and the whole log is taken.
  const auto recent = std::span(pieces).subspan(n - std::min(n, kRecentPieces));
  const bool marked = std::any_of(recent.begin(), recent.end(), [](std::string_view piece) {
    return std::any_of(kFailureMarkers.begin(), kFailureMarkers.end(),
                       [&](std::string_view m) { return piece.find(m) != std::string_view::npos; });
  });
  // A failure followed by three or more pieces without a marker is no longer reported, though its
  // text is still in the log.
  if (!marked) return {};

  std::optional<std::string_view> error_line;
  for (auto it = pieces.rbegin(); it != pieces.rend() && !error_line; ++it) {
    std::string_view trimmed = utf8::trim(*it);
    if (trimmed.find("Error:") != std::string_view::npos ||
        trimmed.find("Exception:") != std::string_view::npos) {
      error_line = trimmed;
    }
  }
  // This happens when "Traceback" is the only marker present, as while the error line is still to
  // be written; the other markers contain one of the two searched texts themselves.
  if (!error_line) return {};

  PreviewFailure failure;
  // The colon is certain to exist, because the line was chosen for containing one. Only the first
  // one splits: "ValueError:   bad: 3" becomes "ValueError: bad: 3".
  const std::size_t colon = error_line->find(':');
  failure.error_message = std::string(utf8::trim(error_line->substr(0, colon))) + ": " +
                          std::string(utf8::trim(error_line->substr(colon + 1)));
  failure.error_type = "python_error";

  const auto window = std::span(pieces).subspan(n - std::min(n, kWindowPieces));
  // Python prints the innermost call last, so searching backwards finds the frame nearest to the
  // error before its callers.
  for (auto it = window.rbegin(); it != window.rend(); ++it) {
    if (auto m = regex::first_match<2>(file_pattern(), *it)) {
      failure.file_path = std::string(m->groups[1]);
      break;
    }
  }
  failure.component_key = failure.file_path ? component_key_of(*failure.file_path) : "app";
  failure.category = category_of(failure.component_key);
  // The time is searched for separately from the file, so the two may come from different pieces;
  // the latest time in the window wins.
  for (auto it = window.rbegin(); it != window.rend() && !failure.timestamp; ++it) {
    failure.timestamp = extract_log_timestamp(*it);
  }
  return {std::move(failure)};
}

}  // namespace kestrin::previews
