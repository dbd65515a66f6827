/*
 * Turns list, dict, stats and dataframe results held as JSON into short plain text that fits a
 * model's context. Missing or mistyped arrays are read as empty through array_member, so a
 * malformed value gives a sparse summary instead of an exception. Lists, stats and tables show
 * their first kShownItems entries and state how many were left out, while a dict is bounded by its
 * dumped size. summarize_list hands each item back to summarize_value, so nested results are
 * summarised in turn.
 */
#include "agent/result_summary/collections.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "agent/result_summary/result_summary.hpp"
#include "common/utf8.hpp"
#include "json/json.hpp"

namespace kestrin::agent::result_summary {

namespace {

// A static, so that summarize_dict can keep a pointer to it when the value has no `data` member.
const nlohmann::json& null_value() {
  static const nlohmann::json kNull;
  return kNull;
}

// The member `key` when it is an array; an empty array otherwise.
const nlohmann::json& array_member(const nlohmann::json& value, std::string_view key) {
  // The result is a reference, so the fallback has to outlive the call.
  static const nlohmann::json kEmpty = nlohmann::json::array();
  if (!value.is_object()) return kEmpty;
  auto it = value.find(key);
  if (it == value.end() || !it->is_array()) return kEmpty;
  return *it;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

// Covers the C0 controls below 0x20, DEL, and the C1 controls up to 0x9F.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Works by code point and not by byte, so a multi-byte character is copied whole and a C1 control
// is recognised. The loop advances by the decoded length, which must be at least 1 even for
// malformed input.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    utf8::Decoded d = utf8::decode(text, i);
    const char32_t c = d.code_point;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0:
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (is_control(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        } else if (d.ok()) {
          out.append(text.substr(i, d.length));
        } else {
          // Malformed bytes become the replacement character, which keeps the output valid UTF-8.
          utf8::append(out, utf8::kReplacement);
        }
    }
    i += d.length;
  }
  out += '"';
}

// A table's full row count: a non-negative integer, else 0.
uint64_t total_rows_of(const nlohmann::json& value) {
  auto it = value.find("total_rows");
  if (it == value.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // is_number_integer also holds for unsigned values, but those have returned already, so the
  // signed read stays in range. A float such as 3.0 falls through to 0.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    return static_cast<uint64_t>(it->get<int64_t>());
  }
  return 0;
}

// Summarises one column over all the rows given, not just the displayed ones. Rows that are no
// object, lack the member or hold null are not counted. Min and max appear when more than half of
// the counted values are numbers: 3 of 4 is enough, 2 of 4 is not.
std::string column_stats_line(const std::string& name, const nlohmann::json& rows) {
  // Strings are looked at where they lie; only other values get a text of their own. Tables
  // have one text per cell, so this is the summary's hot loop.
  std::deque<std::string> owned;
  // These views point into `rows` and into `owned`. A deque leaves its elements in place as it
  // grows; a vector would move them and could leave the views dangling.
  std::vector<std::string_view> texts;
  texts.reserve(rows.size());
  std::size_t values = 0;
  std::size_t numbers = 0;
  double lo = 0;
  double hi = 0;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    auto it = row.find(name);
    if (it == row.end() || it->is_null()) continue;
    ++values;
    if (it->is_string()) {
      texts.push_back(it->get_ref<const std::string&>());
    } else {
      texts.push_back(owned.emplace_back(display_scalar(*it)));
    }
    if (it->is_number()) {
      double d = it->get<double>();
      // The first number sets both bounds; without that test a column of 5 and 7 would report a
      // minimum of 0.
      if (numbers == 0 || d < lo) lo = d;
      if (numbers == 0 || d > hi) hi = d;
      ++numbers;
    }
  }
  if (values == 0) return fmt::format("  {}: all null", name);
  // std::unique drops only adjacent duplicates, so the sort must come first. It also makes the
  // examples below the first five distinct texts in byte order.
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  // In a mixed column the unique count covers every value, while min and max cover the numbers
  // alone.
  if (2 * numbers > values) {
    return fmt::format("  {}: {} unique, min={}, max={}", name, texts.size(), display_float(lo),
                       display_float(hi));
  }
  std::vector<std::string_view> examples;
  for (std::size_t i = 0; i < texts.size() && i < 5; ++i) examples.push_back(texts[i]);
  return fmt::format("  {}: {} unique, e.g. {}", name, texts.size(), quoted_list(examples));
}

}  // namespace

std::string quoted_list(const std::vector<std::string_view>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    append_quoted(out, texts[i]);
  }
  out += ']';
  return out;
}

std::string summarize_list(const nlohmann::json& value) {
  const nlohmann::json& items = array_member(value, "items");
  std::vector<std::string> lines;
  lines.push_back(fmt::format("List with {} items:", items.size()));
  for (std::size_t i = 0; i < items.size() && i < kShownItems; ++i) {
    std::string s = summarize_value(items[i]);
    std::string_view shown = s;
    // Takes off the 8-byte prefix that summarize_dict puts before a small value, so the line reads
    // "[0]: {...}" and not "[0]: Result: {...}".
    if (shown.starts_with("Result: ")) shown.remove_prefix(8);
    lines.push_back(fmt::format("  [{}]: {}", i, shown));
  }
  if (items.size() > kShownItems) {
    lines.push_back(fmt::format(
        "  ... and {} more items omitted (truncated for context) — display fewer items per step "
        "to see them.",
        items.size() - kShownItems));
  }
  return join(lines, "\n");
}

std::string summarize_dict(const nlohmann::json& value) {
  const nlohmann::json* data = &null_value();
  if (value.is_object()) {
    if (auto it = value.find("data"); it != value.end()) data = &*it;
  }
  std::string text = json::dump_sorted(*data);
  // The limit is in bytes of the dumped text: 500 is still shown in full, 501 falls back to the
  // key list.
  if (text.size() <= 500) return fmt::format("Result: {}", text);
  if (!data->is_object()) return "Dict: [complex data]";
  std::vector<std::string_view> keys;
  // Lists at most ten keys, while the count in the heading covers all of them.
  for (auto it = data->begin(); it != data->end() && keys.size() < 10; ++it) {
    keys.push_back(it.key());
  }
  return fmt::format("Dict with {} keys: {}", data->size(), quoted_list(keys));
}

std::string summarize_stats(const nlohmann::json& value) {
  const nlohmann::json& stats = array_member(value, "stats");
  std::vector<std::string> lines{"Stats:"};
  for (std::size_t i = 0; i < stats.size() && i < kShownItems; ++i) {
    const nlohmann::json& pair = stats[i];
    // A skipped entry still uses up one of the kShownItems places, since the omitted count below
    // goes by position.
    if (!pair.is_array()) continue;
    std::string label = pair.size() > 0 ? display_truncated(pair[0], 50) : std::string();
    std::string shown = pair.size() > 1 ? display_truncated(pair[1], 50) : std::string();
    lines.push_back(fmt::format("  {}: {}", label, shown));
  }
  if (stats.size() > kShownItems) {
    lines.push_back(fmt::format("  ... and {} more stats omitted.", stats.size() - kShownItems));
  }
  return join(lines, "\n");
}

// The heading's row count comes from `total_rows`, but the row lines and column stats come from
// `data`, which may hold only part of the table.
std::string summarize_dataframe(const nlohmann::json& value) {
  const uint64_t total = value.is_object() ? total_rows_of(value) : 0;
  std::vector<std::string> names;
  for (const auto& c : array_member(value, "columns")) {
    // A column name that is no string is kept as an empty one, so that the column counts stay
    // right.
    names.push_back(c.is_string() ? c.get<std::string>() : std::string());
  }
  const nlohmann::json& rows = array_member(value, "data");
  const std::size_t ncols = names.size();
  const std::size_t shown_cols = std::min(ncols, kShownItems);
  const std::size_t shown = std::min(rows.size(), kShownItems);
  const std::vector<std::string> shown_names(names.begin(), names.begin() + shown_cols);
  const std::string more_columns =
      ncols > kShownItems ? fmt::format(", ... ({} more columns)", ncols - kShownItems) : "";

  std::vector<std::string> lines;
  lines.push_back(fmt::format("DataFrame with {} rows, columns: [{}{}]", total,
                              join(shown_names, ", "), more_columns));
  if (!rows.empty()) {
    // Without a usable `total_rows` the total is 0, and the label is then "First N rows:" even if
    // `data` was shown in full.
    lines.push_back(shown == total ? std::string("All rows:")
                                   : fmt::format("First {} rows:", shown));
    for (std::size_t r = 0; r < shown; ++r) {
      const nlohmann::json& row = rows[r];
      if (!row.is_object()) continue;
      std::vector<std::string> cells;
      for (const auto& name : shown_names) {
        auto it = row.find(name);
        // A missing cell is left out of the line, whereas an explicit null is still printed.
        if (it == row.end()) continue;
        cells.push_back(fmt::format("{}: {}", name, display_truncated(*it, 50)));
      }
      lines.push_back(fmt::format("  {}{}", join(cells, ", "), more_columns));
    }
  }
  // `shown` is at most kShownItems, so inside this branch the unsigned `total - shown` cannot
  // wrap.
  if (total > kShownItems) {
    lines.push_back(fmt::format(
        "NOTE: Only showing first {} of {} rows (truncated for context). {} rows omitted — "
        "filter/aggregate to the rows you need in a follow-up step to see them.",
        shown, total, total - shown));
  }
  if (!rows.empty()) {
    lines.push_back("Column stats:");
    for (const auto& name : shown_names) lines.push_back(column_stats_line(name, rows));
    if (ncols > kShownItems) {
      lines.push_back(fmt::format(
          "  NOTE: Only showing first {} of {} columns (truncated for context). {} columns "
          "omitted.",
          kShownItems, ncols, ncols - kShownItems));
    }
  }
  return join(lines, "\n");
}

}  // namespace kestrin::agent::result_summary
