/*
 * Turns tables, lists, dicts and label/value stats held as JSON into short texts. The table
 * summary is one template over two accessors, a parsed tree and a fast view. It walks the rows
 * once, filling per-column stats from all of them and keeping printed lines for the first few, and
 * then assembles header, rows, notes and stats. Lists, dicts and stats are read from the tree
 * alone. kShownItems caps how many rows, columns, items or stats are printed, and a closing note
 * tells how many were left out.
 */
#include "agent/code_steps/result_summary/collections.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>

#include "agent/code_steps/result_summary/result_summary.hpp"
#include "common/utf8.hpp"
#include "json/json.hpp"

namespace kestrin::agent::code_steps::result_summary {

namespace {

// One shared null, so that summarize_dict can point at a value even when the "data" member is
// missing.
const nlohmann::json& null_value() {
  static const nlohmann::json kNull;
  return kNull;
}

// The member `key` when it is an array; an empty array otherwise.
const nlohmann::json& array_member(const nlohmann::json& value, std::string_view key) {
  // Static, because the function returns a reference: callers get either a part of their own value
  // or this array, never a temporary.
  static const nlohmann::json kEmpty = nlohmann::json::array();
  if (!value.is_object()) return kEmpty;
  auto it = value.find(key);
  if (it == value.end() || !it->is_array()) return kEmpty;
  return *it;
}

// The ASCII control characters, DEL and the C1 range up to 0x9F.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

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
          // Valid characters are copied as their original bytes, while a malformed sequence
          // becomes one replacement character. The loop advances by the decoded length, which
          // therefore must never be zero.
          out.append(text.substr(i, d.length));
        } else {
          utf8::append(out, utf8::kReplacement);
        }
    }
    i += d.length;
  }
  out += '"';
}

// The table summary reads either a tree or a view of the fast reader, through these two
// accessors of the same shape; both give the same texts for the same document.
struct TreeAccess {
  using Value = const nlohmann::json*;
  static bool is_object(Value v) { return v->is_object(); }
  static bool is_null(Value v) { return v->is_null(); }
  static bool is_string(Value v) { return v->is_string(); }
  static bool is_array(Value v) { return v->is_array(); }
  static bool is_number(Value v) { return v->is_number(); }
  // A view into the tree, not a copy: the document must outlive whatever keeps it, such as the
  // texts in ColumnStats.
  static std::string_view string(Value v) { return v->get_ref<const std::string&>(); }
  static double number(Value v) { return v->get<double>(); }
  static std::string display(Value v) { return display_scalar(*v); }
  static std::string display_truncated(Value v, std::size_t limit) {
    return result_summary::display_truncated(*v, limit);
  }
  static std::optional<Value> find(Value object, std::string_view key) {
    auto it = object->find(key);
    if (it == object->end()) return std::nullopt;
    return &*it;
  }
  static std::vector<Value> elements(Value v) {
    std::vector<Value> out;
    out.reserve(v->size());
    for (const auto& e : *v) out.push_back(&e);
    return out;
  }
  // The tree can hold a whole number as signed or unsigned, so both are tried. A negative or
  // floating-point number gives nullopt, which the table summary reads as 0.
  static std::optional<uint64_t> non_negative(Value v) {
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer() && v->get<int64_t>() >= 0) {
      return static_cast<uint64_t>(v->get<int64_t>());
    }
    return std::nullopt;
  }
  // The cells of the named columns of one row (an object), none where the row has no member of
  // that name.
  struct Scratch {};
  static void cells(Value row, const std::vector<std::string>& names,
                    std::vector<std::optional<Value>>& out, Scratch&) {
    // Every entry is assigned, nullopt included, so no cell of the previous row is left behind.
    for (std::size_t c = 0; c < names.size(); ++c) out[c] = find(row, names[c]);
  }
};

struct ViewAccess {
  using Value = json::FastValue;
  static bool is_object(Value v) { return v.is_object(); }
  static bool is_null(Value v) { return v.is_null(); }
  static bool is_string(Value v) { return v.is_string(); }
  static bool is_array(Value v) { return v.is_array(); }
  static bool is_number(Value v) { return v.is_number(); }
  static std::string_view string(Value v) { return v.as_string(); }
  static double number(Value v) { return v.as_double(); }
  // Has to give the same texts as display_scalar does for the tree, or the two table summaries of
  // one document would differ.
  static std::string display(Value v) {
    switch (v.kind()) {
      case json::FastValue::Kind::Null:
        return "null";
      case json::FastValue::Kind::Bool:
        return v.as_bool() ? "true" : "false";
      case json::FastValue::Kind::Int64:
        return fmt::format("{}", v.as_int64());
      case json::FastValue::Kind::Uint64:
        return fmt::format("{}", v.as_uint64());
      case json::FastValue::Kind::Double:
        return display_float(v.as_double());
      case json::FastValue::Kind::String:
        return std::string(v.as_string());
      case json::FastValue::Kind::Array:
        return fmt::format("[{} items]", v.elements().size());
      case json::FastValue::Kind::Object:
        // Counted as the tree holds it: a repeated key once.
        return fmt::format("{{{} keys}}", v.to_json().size());
    }
    return "null";
  }
  static std::string display_truncated(Value v, std::size_t limit) {
    std::string s = display(v);
    // The limit counts bytes and includes the dots: with a limit of 50, a text of 60 bytes is cut
    // to at most 47 and gets "..." added. The check for 3 keeps the subtraction from wrapping
    // below zero.
    if (s.size() <= limit) return s;
    return fmt::format("{}...", utf8::cut_bytes(s, limit >= 3 ? limit - 3 : 0));
  }
  static std::optional<Value> find(Value object, std::string_view key) { return object.find(key); }
  static std::vector<Value> elements(Value v) { return v.elements(); }
  static std::optional<uint64_t> non_negative(Value v) {
    if (v.kind() == json::FastValue::Kind::Uint64) return v.as_uint64();
    if (v.kind() == json::FastValue::Kind::Int64 && v.as_int64() >= 0) {
      return static_cast<uint64_t>(v.as_int64());
    }
    return std::nullopt;
  }
  // One pass over the row's members; a repeated key leaves its later member, as `find` does.
  // Rows mostly list their members in the order of the columns, so the column at a member's
  // own position is tried first.
  // The members of the row at hand, one buffer for all rows.
  using Scratch = std::vector<json::FastValue::Member>;
  static void cells(Value row, const std::vector<std::string>& names,
                    std::vector<std::optional<Value>>& out, Scratch& members) {
    // The buffer is reused for all rows and the loop writes only the columns it meets, so old
    // cells must be cleared first.
    std::fill(out.begin(), out.end(), std::nullopt);
    row.members(members);
    for (std::size_t m = 0; m < members.size(); ++m) {
      const auto& [key, value] = members[m];
      // The quick path costs one comparison when the row follows the column order. The scans after
      // it serve repeated names: with columns a, b, a the first member "a" fills positions 0 and
      // 2.
      if (m < names.size() && names[m] == key) {
        out[m] = value;
        // A column name may occur twice; every column of that name gets the cell.
        for (std::size_t c = m + 1; c < names.size(); ++c) {
          if (names[c] == key) out[c] = value;
        }
        for (std::size_t c = 0; c < m; ++c) {
          if (names[c] == key) out[c] = value;
        }
        continue;
      }
      // The member is not at its column's position, so all names are searched, without stopping at
      // the first match because names can repeat. A member that matches no shown column is
      // dropped.
      for (std::size_t c = 0; c < names.size(); ++c) {
        if (names[c] == key) out[c] = value;
      }
    }
  }
};

// What the stats line of one column is made of, gathered row by row.
struct ColumnStats {
  // Strings are looked at where they lie; only other values get a text of their own. Tables
  // have one text per cell, so this is the summary's hot loop.
  std::deque<std::string> owned;
  // Views into the document or into `owned`. That one is a deque because emplace_back leaves its
  // existing elements in place; a growing vector would move short strings and leave these views
  // dangling.
  std::vector<std::string_view> texts;
  // Counts the cells that are not null; `numbers` counts those of them that are numeric.
  std::size_t values = 0;
  std::size_t numbers = 0;
  // Meaningful only once `numbers` is above zero.
  double lo = 0;
  double hi = 0;
};

// Files one cell under its column. Nulls are skipped entirely, so they count neither as a value
// nor as a unique text.
template <class Access>
void add_cell(ColumnStats& stats, typename Access::Value cell) {
  if (Access::is_null(cell)) return;
  ++stats.values;
  if (Access::is_string(cell)) {
    stats.texts.push_back(Access::string(cell));
  } else {
    stats.texts.push_back(stats.owned.emplace_back(Access::display(cell)));
  }
  if (Access::is_number(cell)) {
    double d = Access::number(cell);
    // The first number sets both bounds. Without the check for zero, the initial 0 would pass for
    // the minimum of a column holding 5 and 9.
    if (stats.numbers == 0 || d < stats.lo) stats.lo = d;
    if (stats.numbers == 0 || d > stats.hi) stats.hi = d;
    ++stats.numbers;
  }
}

// The distinct texts of `texts`, in no particular order. A hash table rather than a sort: a
// column of a large table has one text per row.
std::vector<std::string_view> distinct(const std::vector<std::string_view>& texts) {
  // Marks a free slot. The other slots hold indexes into `out`, so a text is compared through its
  // index.
  constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);
  // Stays a power of two, so that masking can replace the modulo, and grows to at least twice the
  // number of texts: 100 texts get 256 slots. The table is thus at most half full, and each probe
  // is sure to reach a match or a free slot.
  std::size_t capacity = 16;
  while (capacity < 2 * texts.size()) capacity <<= 1;
  std::vector<std::size_t> slots(capacity, kEmpty);
  std::vector<std::string_view> out;
  const std::hash<std::string_view> hash;
  for (std::string_view t : texts) {
    // Linear probing: on a collision the next slot is tried, wrapping round at the end.
    for (std::size_t i = hash(t) & (capacity - 1);; i = (i + 1) & (capacity - 1)) {
      if (slots[i] == kEmpty) {
        slots[i] = out.size();
        out.push_back(t);
        break;
      }
      if (out[slots[i]] == t) break;
    }
  }
  return out;
}

std::string column_stats_line(const std::string& name, const ColumnStats& stats) {
  // Also the line for a column whose name appears in none of the rows, since missing cells are
  // never added.
  if (stats.values == 0) return fmt::format("  {}: all null", name);
  std::vector<std::string_view> texts = distinct(stats.texts);
  // Numeric when more than half of the non-null cells are numbers: 3 of 5 qualifies, 2 of 4 does
  // not. The range covers the numbers only, while the unique count includes the other texts too.
  if (2 * stats.numbers > stats.values) {
    return fmt::format("  {}: {} unique, min={}, max={}", name, texts.size(),
                       display_float(stats.lo), display_float(stats.hi));
  }
  // The first five in byte order.
  const std::size_t shown = std::min<std::size_t>(texts.size(), 5);
  // Puts just the smallest five in order, which spares sorting every distinct text of a large
  // column.
  std::partial_sort(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(shown), texts.end());
  const std::vector<std::string_view> examples(texts.begin(),
                                               texts.begin() + static_cast<std::ptrdiff_t>(shown));
  return fmt::format("  {}: {} unique, e.g. {}", name, texts.size(), quoted_list(examples));
}

// Builds the table text for either accessor. Missing or mistyped members count as empty, so a
// value that is no object gives "DataFrame with 0 rows, columns: []" instead of an error.
template <class Access>
std::string summarize_table(typename Access::Value value) {
  using Value = typename Access::Value;
  const bool object = Access::is_object(value);
  auto member = [&](std::string_view key) -> std::optional<Value> {
    if (!object) return std::nullopt;
    return Access::find(value, key);
  };
  auto array = [&](std::string_view key) {
    auto m = member(key);
    if (!m || !Access::is_array(*m)) return std::vector<Value>();
    return Access::elements(*m);
  };
  // A table's full row count: a non-negative integer, else 0.
  const auto total_member = member("total_rows");
  // Taken from the document's own "total_rows", not counted from "data"; the header, the row
  // heading and the omission note go by it.
  const uint64_t total = total_member ? Access::non_negative(*total_member).value_or(0) : 0;
  std::vector<std::string> names;
  for (const auto& c : array("columns")) {
    // A column entry that is no string keeps its place under an empty name, so the column count
    // still matches the document.
    names.push_back(Access::is_string(c) ? std::string(Access::string(c)) : std::string());
  }
  const std::vector<Value> rows = array("data");
  const std::size_t ncols = names.size();
  const std::size_t shown_cols = std::min(ncols, kShownItems);
  const std::size_t shown = std::min(rows.size(), kShownItems);
  const std::vector<std::string> shown_names(names.begin(), names.begin() + shown_cols);
  const std::string more_columns =
      ncols > kShownItems ? fmt::format(", ... ({} more columns)", ncols - kShownItems) : "";

  // One pass over the rows gathers the cells of the shown columns; a column whose name came
  // before has the same stats.
  std::vector<std::size_t> first_of(shown_cols);
  for (std::size_t c = 0; c < shown_cols; ++c) {
    // The index of the first column with the same name: a, b, a gives 0, 1, 0.
    first_of[c] = static_cast<std::size_t>(
        std::find(shown_names.begin(), shown_names.end(), shown_names[c]) - shown_names.begin());
  }
  std::vector<ColumnStats> stats(shown_cols);
  std::vector<std::string> row_lines;
  std::vector<std::optional<Value>> cells(shown_cols);
  typename Access::Scratch scratch;
  // Runs over every row in "data", not just the printed ones, so the column stats cover them all.
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (!Access::is_object(rows[r])) continue;
    Access::cells(rows[r], shown_names, cells, scratch);
    for (std::size_t c = 0; c < shown_cols; ++c) {
      // Only the first column of a name gathers stats, so a repeated name does not store its texts
      // twice.
      if (first_of[c] == c && cells[c]) add_cell<Access>(stats[c], *cells[c]);
    }
    if (r < shown) {
      std::vector<std::string> shown_cells;
      for (std::size_t c = 0; c < shown_cols; ++c) {
        // A column the row does not have is left out of its line, whereas an explicit null is
        // printed as a value.
        if (!cells[c]) continue;
        shown_cells.push_back(
            fmt::format("{}: {}", shown_names[c], Access::display_truncated(*cells[c], 50)));
      }
      row_lines.push_back(fmt::format("  {}{}", join(shown_cells, ", "), more_columns));
    }
  }

  std::vector<std::string> lines;
  lines.push_back(fmt::format("DataFrame with {} rows, columns: [{}{}]", total,
                              join(shown_names, ", "), more_columns));
  if (!rows.empty()) {
    // "All rows:" requires the printed count to equal the stated total.
    lines.push_back(shown == total ? std::string("All rows:")
                                   : fmt::format("First {} rows:", shown));
    for (auto& l : row_lines) lines.push_back(std::move(l));
  }
  // `shown` is at most kShownItems, which is below `total` here, so the unsigned difference cannot
  // wrap.
  if (total > kShownItems) {
    lines.push_back(fmt::format(
        "NOTE: Only showing first {} of {} rows (truncated for context). {} rows omitted — "
        "filter/aggregate to the rows you need in a follow-up step to see them.",
        shown, total, total - shown));
  }
  if (!rows.empty()) {
    lines.push_back("Column stats:");
    for (std::size_t c = 0; c < shown_cols; ++c) {
      // Goes through first_of, because a repeated column has no stats of its own.
      lines.push_back(column_stats_line(shown_names[c], stats[first_of[c]]));
    }
    if (ncols > kShownItems) {
      lines.push_back(fmt::format(
          "  NOTE: Only showing first {} of {} columns (truncated for context). {} columns "
          "omitted.",
          kShownItems, ncols, ncols - kShownItems));
    }
  }
  return join(lines, "\n");
}

}  // namespace

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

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
  // A value without an "items" array is reported as a list of 0 items.
  const nlohmann::json& items = array_member(value, "items");
  std::vector<std::string> lines;
  lines.push_back(fmt::format("List with {} items:", items.size()));
  for (std::size_t i = 0; i < items.size() && i < kShownItems; ++i) {
    std::string s = summarize_value(items[i]);
    std::string_view shown = s;
    // Drops the 8 bytes of "Result: ", which would otherwise repeat on each line. `shown` is a
    // view into `s`, so `s` has to live until the line is formatted.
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
  // Up to 500 bytes of serialized text are shown in full; only longer data is reduced to its keys,
  // or to a fixed phrase when it has none.
  if (text.size() <= 500) return fmt::format("Result: {}", text);
  if (!data->is_object()) return "Dict: [complex data]";
  std::vector<std::string_view> keys;
  // Lists at most ten keys, in the order of the object, while the count in the text is that of all
  // its keys. The views point into the object's own keys, so nothing is copied.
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
    // An entry that is no array is skipped. A short one is still printed, with the missing label
    // or value left empty, so ["Total"] gives "Total: ".
    if (!pair.is_array()) continue;
    std::string label = pair.size() > 0 ? display_truncated(pair[0], 50) : std::string();
    std::string shown = pair.size() > 1 ? display_truncated(pair[1], 50) : std::string();
    lines.push_back(fmt::format("  {}: {}", label, shown));
  }
  // Counts entries past the limit by position, whether or not they are arrays.
  if (stats.size() > kShownItems) {
    lines.push_back(fmt::format("  ... and {} more stats omitted.", stats.size() - kShownItems));
  }
  return join(lines, "\n");
}

// Passes the address, as the tree accessor works on pointers into the caller's value; the returned
// string keeps none of them.
std::string summarize_dataframe(const nlohmann::json& value) {
  return summarize_table<TreeAccess>(&value);
}

std::string summarize_dataframe(json::FastValue value) {
  return summarize_table<ViewAccess>(value);
}

}  // namespace kestrin::agent::code_steps::result_summary
