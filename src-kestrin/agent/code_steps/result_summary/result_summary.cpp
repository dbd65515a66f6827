/*
 * Turns the JSON text of a step's result into a bounded summary. summarize_result reads the text,
 * takes a table straight from the fast reader's view and sends other values through
 * summarize_value, which picks a format by the "type" member. Text that cannot be read, or is
 * nested too deeply, is shown raw and shortened. The display and truncation helpers further down
 * are shared with the figure summaries or used by the single kinds, and they hold no state.
 */
#include "agent/code_steps/result_summary/result_summary.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <vector>

#include "agent/code_steps/result_summary/collections.hpp"
#include "agent/code_steps/result_summary/figures.hpp"
#include "artifacts/artifact_run/artifact_run.hpp"
#include "common/utf8.hpp"
#include "json/fast_view.hpp"
#include "json/json.hpp"

namespace kestrin::agent::code_steps::result_summary {

namespace {

constexpr std::string_view kMoreHint =
    "to see more, compute a narrower slice of this value in a follow-up step";

// The view points into `value`. An empty view means either no kind or an empty text as the kind;
// has_kind tells the two apart.
std::string_view kind_of(const nlohmann::json& value) {
  if (!value.is_object()) return {};
  auto it = value.find("type");
  if (it == value.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool has_kind(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  auto it = value.find("type");
  return it != value.end() && it->is_string();
}

// The member "value" as text, or `fallback` when it is missing or no text.
std::string_view value_text(const nlohmann::json& value, std::string_view fallback) {
  auto it = value.find("value");
  if (it == value.end() || !it->is_string()) return fallback;
  return it->get_ref<const std::string&>();
}

// Bounds the recursion of later walks over the value, such as collect_trace_arrays. Both readers
// are held to it, so the choice of reader does not lift the limit.
constexpr std::size_t kMaxDepth = 128;

// Whether no array or object of `value` lies `limit` levels deep or more ("[]" is one level).
bool nesting_below(const nlohmann::json& value, std::size_t limit) {
  // An explicit stack replaces recursion, so checking a very deep value cannot itself exhaust the
  // call stack.
  struct Level {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  if (!value.is_structured()) return true;
  if (limit <= 1) return false;
  std::vector<Level> stack{{&value, value.cbegin()}};
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.container->cend()) {
      stack.pop_back();
      continue;
    }
    const nlohmann::json& child = *top.next;
    // Must come before the push below, which may move the stack's storage and leave `top`
    // dangling. It also makes the walk resume at the next sibling.
    ++top.next;
    if (!child.is_structured()) continue;
    // The child would lie at depth stack.size() + 1. With a limit of 128, a value of 127 levels
    // passes and one of 128 is refused.
    if (stack.size() + 1 >= limit) return false;
    stack.push_back({&child, child.cbegin()});
  }
  return true;
}

// Matches the bytes 0x80 to 0xBF, which in UTF-8 only occur inside a multi-byte character and
// never start one.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::optional<nlohmann::json> read_strictly(std::string_view text) {
  json::ReadOptions options;
  options.max_depth = kMaxDepth;
  options.allow_duplicate_key = [](std::string_view, std::string_view) { return true; };
  auto parsed = json::parse_strict(text, options);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The notice is added after the cut, so the result is longer than the part kept; kSummaryCut has
// to leave room for it below kSummaryLimit if the limit is to hold.
std::string capped(std::string summary) {
  if (summary.size() <= kSummaryLimit) return summary;
  return fmt::format("{}\n... [summary truncated — result too large for full display]",
                     utf8::cut_bytes(summary, kSummaryCut));
}

}  // namespace

std::optional<nlohmann::json> read_result_json(std::string_view text) {
  // The fast reader first: its grammar is the strict one's, and a repeated key keeps the later
  // member there as well. What it does not do is limit the nesting (checked on the value) and
  // repair invalid UTF-8 (such text, like every text it refuses, is read again strictly).
  if (auto fast = json::parse_fast(text)) {
    // Text that was read but is too deep ends here without a second attempt, since the strict
    // reader is given the same limit.
    if (nesting_below(*fast, kMaxDepth)) return fast;
    return std::nullopt;
  }
  return read_strictly(text);
}

std::string summarize_result(std::string_view text) {
  // As read_result_json reads it, but through the fast reader's view: a table, the one large
  // kind, is summarised without a tree of its cells.
  std::optional<nlohmann::json> value;
  if (auto doc = json::FastDocument::read(text)) {
    const json::FastValue root = doc->root();
    // A value that is too deep leaves `value` empty and so falls through to the raw text below,
    // just as unreadable text does.
    if (root.nesting_below(kMaxDepth)) {
      if (auto kind = root.find("type");
          kind && kind->is_string() && kind->as_string() == "dataframe") {
        return capped(summarize_dataframe(root));
      }
      // The tree owns its contents, so it can be used after `doc` and its view are gone.
      value = root.to_json();
    }
  } else {
    value = read_strictly(text);
  }
  if (!value) {
    if (text.size() <= 500) return fmt::format("Result: {}", text);
    return fmt::format("Result: {}...", utf8::cut_bytes(text, 500));
  }
  return capped(summarize_value(*value));
}

// A missing "value" does not fail: a text becomes empty, an error reads "Error: Error" and a
// primitive shows as null. Only errors keep their end when shortened; text and markdown keep their
// start.
std::string summarize_value(const nlohmann::json& value) {
  const bool known = has_kind(value);
  const std::string_view kind = kind_of(value);
  if (known) {
    if (kind == "none") return "Result: None";
    if (kind == "text") {
      return fmt::format("Result: {}", truncate_for_context(value_text(value, ""), 500, false));
    }
    if (kind == "error") {
      return fmt::format("Error: {}",
                         truncate_for_context(value_text(value, "Error"), 2'000, true));
    }
    if (kind == "markdown") {
      return fmt::format("Markdown: {}",
                         truncate_for_context(value_text(value, ""), 50'000, false));
    }
    if (kind == "primitive") {
      auto it = value.find("value");
      return fmt::format("Result: {}", display_scalar(it == value.end() ? nlohmann::json() : *it));
    }
    if (kind == "list") return summarize_list(value);
    if (kind == "dict") return summarize_dict(value);
    if (kind == "stats") return summarize_stats(value);
    if (kind == "dataframe") return summarize_dataframe(value);
    if (kind == "figure") return summarize_figure(value);
  }
  // Reached by unknown kinds and by values without one: {"type": "foo", "a": 1} gives "Result
  // (foo): {2 keys}" and a bare 5 gives "Result (unknown): 5".
  return fmt::format("Result ({}): {}", known ? kind : std::string_view("unknown"),
                     display_truncated(value, 500));
}

std::string display_float(double value) {
  // Correctly rounded fixed notation, as "{:.4f}" gives it, without the format string's cost:
  // tables summarise one text per cell.
  if (!std::isfinite(value)) return fmt::format("{:.4f}", value);
  // Fixed notation of the largest double needs 309 digits, plus a sign, the point and four
  // decimals, so the buffer has room for every finite value.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, 4);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  while (!s.empty() && s.back() == '0') s.remove_suffix(1);
  // The zeros go first and stop at the point, which protects whole numbers: "100.0000" becomes
  // "100." and then "100", while "2.5000" becomes "2.5".
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

// Containers are reduced to their size, as "[3 items]" or "{2 keys}", so only a text can make the
// result long; it is returned whole and without quotes.
std::string display_scalar(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("{}", value.get<uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("{}", value.get<int64_t>());
    case nlohmann::json::value_t::number_float:
      return display_float(value.get<double>());
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::array:
      return fmt::format("[{} items]", value.size());
    case nlohmann::json::value_t::object:
      return fmt::format("{{{} keys}}", value.size());
    default:
      return "null";
  }
}

std::string display_truncated(const nlohmann::json& value, std::size_t limit) {
  std::string s = display_scalar(value);
  if (s.size() <= limit) return s;
  // Room for the dots is taken out of the limit, so 500 keeps at most 497 bytes. The test stops
  // the unsigned subtraction from wrapping for limits below 3.
  return fmt::format("{}...", utf8::cut_bytes(s, limit >= 3 ? limit - 3 : 0));
}

// The limit covers only the part kept; the dots and the note come on top of it.
std::string truncate_for_context(std::string_view text, std::size_t limit, bool keep_end) {
  if (text.size() <= limit) return std::string(text);
  std::string shown;
  if (!keep_end) {
    shown = fmt::format("{}...", utf8::cut_bytes(text, limit));
  } else {
    // For 1200 bytes and a limit of 500 the tail starts at byte 700, then moves forward past
    // continuation bytes so that it does not begin inside a character.
    std::size_t start = text.size() - limit;
    while (start < text.size() && is_continuation(text[start])) ++start;
    shown = fmt::format("...{}", text.substr(start));
  }
  return fmt::format("{} [truncated for context: showing {} of {} chars — {}]", shown, limit,
                     text.size(), kMoreHint);
}

std::string cap_run_text(std::string_view text) {
  return artifacts::artifact_run::truncate_output_text(text);
}

}  // namespace kestrin::agent::code_steps::result_summary
