/*
 * Turns a figure held as JSON into text: a header line with the trace count, title and types, then
 * the axis titles and one block per shown trace. summarize_figure hands each trace to
 * summarize_trace, which gathers the data arrays with collect_trace_arrays, prints nested arrays
 * as matrices and lines up flat arrays of equal length as a table of points. sample_point_indices
 * picks the points that appear and format_point_value writes each one. The gathered fields point
 * into the trace, so the JSON must stay alive and unchanged while they are in use.
 */
#include "agent/code_steps/result_summary/figures.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "agent/code_steps/result_summary/collections.hpp"
#include "agent/code_steps/result_summary/result_summary.hpp"
#include "common/utf8.hpp"
#include "json/json.hpp"

namespace kestrin::agent::code_steps::result_summary {

namespace {

// Both the threshold for sampling and the size of a sample (20 + 60 + 20). It must not fall below
// twice kEdgePoints, because the middle count is an unsigned subtraction that would wrap.
constexpr std::size_t kMaxPoints = 100;
constexpr std::size_t kEdgePoints = 20;

// Top-level trace members that describe style or grouping rather than data.
constexpr std::array<std::string_view, 29> kSkippedMembers = {
    "type",           "mode",         "hovertemplate", "hoverlabel", "texttemplate", "textfont",
    "colorscale",     "colorbar",     "opacity",       "visible",    "showlegend",   "legendgroup",
    "xaxis",          "yaxis",        "orientation",   "customdata", "ids",          "meta",
    "domain",         "connectgaps",  "fill",          "fillcolor",  "stackgroup",   "offsetgroup",
    "alignmentgroup", "textposition", "cliponaxis",    "hoveron",    "hoverinfo"};

// "name" is left out here because summarize_trace prints it in front of the data. The check
// applies to the trace's own members only, so a nested "marker.opacity" array is still collected.
bool skipped_at_top(std::string_view key) {
  return key == "name" ||
         std::find(kSkippedMembers.begin(), kSkippedMembers.end(), key) != kSkippedMembers.end();
}

// Applies below the top level too: "marker" is searched but "marker.colorbar" is not. It only
// stops the descent into objects; an array stored directly under such a nested key is still taken.
bool never_entered(std::string_view key) {
  return key == "hoverlabel" || key == "colorbar" || key == "textfont";
}

// A title given as a text or as an object with a text "text"; none when empty.
std::optional<std::string_view> title_text(const nlohmann::json& title) {
  // Both forms end in the same check, so "Sales" and {"text": "Sales"} give the same title. The
  // view returned points into the JSON and is valid only as long as that value.
  const nlohmann::json* t = &title;
  if (title.is_object()) {
    auto it = title.find("text");
    if (it == title.end()) return std::nullopt;
    t = &*it;
  }
  if (!t->is_string() || t->get_ref<const std::string&>().empty()) return std::nullopt;
  return std::string_view(t->get_ref<const std::string&>());
}

// Accepts a value that is no object and gives no title for it, which lets summarize_figure pass
// its null placeholder when the layout is missing.
std::optional<std::string_view> member_title(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return title_text(*it);
}

// A trace without a text type yields "unknown" rather than nothing, so the list of types in the
// header keeps one entry per shown trace.
std::string trace_type(const nlohmann::json& trace) {
  if (!trace.is_object()) return "unknown";
  auto it = trace.find("type");
  if (it == trace.end() || !it->is_string()) return "unknown";
  return it->get<std::string>();
}

// Asks for 27 bytes so that the three dots bring a cut text to 30 at most; a text of exactly 30
// bytes stays whole.
std::string cut_point_text(std::string_view text) {
  if (text.size() <= 30) return std::string(text);
  return fmt::format("{}...", utf8::cut_bytes(text, 27));
}

// Builds rows such as "[x, y]: (1, 4), (2, 5)" from the arrays that share the most common length,
// and reports that length so the caller can list the others separately. `plain` must not be empty.
std::string point_table(const std::vector<const TraceArrayField*>& plain, std::size_t& length) {
  std::unordered_map<std::size_t, std::size_t> by_length;
  for (const auto* f : plain) ++by_length[f->elements->size()];
  std::size_t best_len = 0;
  std::size_t best_count = 0;
  for (const auto& [len, count] : by_length) {
    // On equal counts the longer length wins, which also makes the result independent of the map's
    // unspecified order. Lengths 200, 200 and 3 give 200; lengths 5 and 8 give 8.
    if (count > best_count || (count == best_count && len > best_len)) {
      best_len = len;
      best_count = count;
    }
  }
  length = best_len;
  std::vector<const TraceArrayField*> table;
  std::vector<std::string> labels;
  for (const auto* f : plain) {
    if (f->elements->size() != best_len) continue;
    table.push_back(f);
    labels.push_back(f->path);
  }
  PointIndices idx = sample_point_indices(best_len);
  std::vector<std::string> entries;
  const std::size_t rows = idx.indices.size();
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<std::string> cells;
    for (const auto* f : table) cells.push_back(format_point_value((*f->elements)[idx.indices[r]]));
    entries.push_back(fmt::format("({})", join(cells, ", ")));
    // With 100 sampled rows the marks follow rows 19 and 79, which separates the first 20, the 60
    // spaced and the last 20 points.
    if (idx.sampled && (r == kEdgePoints - 1 || r == rows - kEdgePoints - 1)) {
      entries.push_back("[...]");
    }
  }
  std::string points = join(entries, ", ");
  if (idx.sampled) {
    points += fmt::format(
        "\n(PREVIEW ONLY — the chart itself plots all {} points; this text is a {}-point summary "
        "(first {}, {} evenly spaced, last {}) for interpretation.)",
        best_len, rows, kEdgePoints, rows - 2 * kEdgePoints, kEdgePoints);
  }
  return fmt::format("[{}]: {}", join(labels, ", "), points);
}

}  // namespace

// An empty prefix means the trace itself, where the style members are skipped; a recursive call
// passes the path so far, so {"marker": {"size": [1, 2]}} gives "marker.size".
std::vector<TraceArrayField> collect_trace_arrays(const nlohmann::json& value,
                                                  const std::string& prefix) {
  std::vector<TraceArrayField> out;
  if (!value.is_object()) return out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    std::string path;
    if (prefix.empty()) {
      if (skipped_at_top(key)) continue;
      path = key;
    } else {
      path = fmt::format("{}.{}", prefix, key);
    }
    if (it->is_array()) {
      // Empty arrays are dropped here, which is what allows summarize_trace to look at element 0
      // of each field without a check.
      if (!it->empty()) out.push_back({std::move(path), &*it});
    } else if (it->is_object() && !never_entered(key)) {
      auto inner = collect_trace_arrays(*it, path);
      std::move(inner.begin(), inner.end(), std::back_inserter(out));
    }
  }
  return out;
}

// Shows at most three rows of six cells each. An entry among the first three that is no array is
// passed over, not replaced by a later one.
std::vector<std::string> format_matrix_row(const nlohmann::json& rows) {
  std::vector<std::string> out;
  for (std::size_t r = 0; r < rows.size() && r < 3; ++r) {
    const nlohmann::json& row = rows[r];
    if (!row.is_array()) continue;
    std::vector<std::string> cells;
    for (std::size_t i = 0; i < row.size() && i < 6; ++i)
      cells.push_back(format_point_value(row[i]));
    out.push_back(fmt::format("[{}{}]", join(cells, ", "), row.size() >= 7 ? ", ..." : ""));
  }
  return out;
}

// Up to 100 points, every index is returned. For 1000 points the middle part has 960, so the
// spaced indices step by 16: 20, 36, up to 964, followed by 980 to 999.
PointIndices sample_point_indices(std::size_t n) {
  PointIndices out;
  if (n <= kMaxPoints) {
    out.indices.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.indices.push_back(i);
    return out;
  }
  const std::size_t m = n - 2 * kEdgePoints;
  const std::size_t spaced = kMaxPoints - 2 * kEdgePoints;
  for (std::size_t i = 0; i < kEdgePoints; ++i) out.indices.push_back(i);
  // Multiplying before dividing spreads the rounding over the whole range. As k is below `spaced`,
  // the offset stays below m and never reaches the last 20; as m is above 60 here, no index
  // repeats.
  for (std::size_t k = 0; k < spaced; ++k) out.indices.push_back(kEdgePoints + k * m / spaced);
  for (std::size_t i = n - kEdgePoints; i < n; ++i) out.indices.push_back(i);
  std::sort(out.indices.begin(), out.indices.end());
  out.indices.erase(std::unique(out.indices.begin(), out.indices.end()), out.indices.end());
  out.sampled = true;
  return out;
}

std::string format_point_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    // Kept apart from the signed case so that values above the int64_t maximum do not turn
    // negative.
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("{}", value.get<uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("{}", value.get<int64_t>());
    case nlohmann::json::value_t::number_float: {
      double d = value.get<double>();
      // Non-finite numbers are spelled out before display_float, which would give "nan" and "inf"
      // in lower case.
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "Inf" : "-Inf";
      return display_float(d);
    }
    case nlohmann::json::value_t::string:
      return cut_point_text(value.get_ref<const std::string&>());
    default:
      // Nested arrays and objects become one cell of JSON text, cut like any other long text.
      return cut_point_text(json::dump_sorted(value));
  }
}

// Gives one line, such as `scatter "A": [x, y]: (1, 4), (2, 5)`, in which matrices come first,
// then the point table, then the arrays that did not fit the table.
std::string summarize_trace(const nlohmann::json& trace) {
  std::string name_part;
  if (trace.is_object()) {
    auto it = trace.find("name");
    if (it != trace.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      name_part = fmt::format(" \"{}\"", it->get_ref<const std::string&>());
    }
  }
  const std::string type = trace_type(trace);
  const std::vector<TraceArrayField> fields = collect_trace_arrays(trace, "");
  if (fields.empty()) return fmt::format("{}{}: (no data)", type, name_part);

  std::vector<const TraceArrayField*> matrix;
  std::vector<const TraceArrayField*> plain;
  // The first element alone decides whether a field is a matrix, so rows[0] below is known to be
  // an array.
  for (const auto& f : fields) {
    ((*f.elements)[0].is_array() ? matrix : plain).push_back(&f);
  }
  std::vector<std::string> lines;
  for (const auto* f : matrix) {
    const nlohmann::json& rows = *f->elements;
    std::string size;
    // The size is added only when rows were left out, and its column count is that of the first
    // row: 10 rows starting with one of 5 cells give "(10x5)".
    if (rows.size() > 3) size = fmt::format(" ({}x{})", rows.size(), rows[0].size());
    lines.push_back(fmt::format("{}=[{}{}]", f->path, join(format_matrix_row(rows), ", "), size));
  }
  if (!plain.empty()) {
    std::size_t length = 0;
    lines.push_back(point_table(plain, length));
    for (const auto* f : plain) {
      const nlohmann::json& elements = *f->elements;
      // Arrays of this length are already columns of the table. The others are sampled on their
      // own and carry their total when shortened.
      if (elements.size() == length) continue;
      PointIndices idx = sample_point_indices(elements.size());
      std::vector<std::string> values;
      for (std::size_t i : idx.indices) values.push_back(format_point_value(elements[i]));
      lines.push_back(fmt::format("{}=[{}]{}", f->path, join(values, ", "),
                                  idx.sampled ? fmt::format(" ({} total)", elements.size()) : ""));
    }
  }
  return fmt::format("{}{}: {}", type, name_part, join(lines, "; "));
}

std::string summarize_figure(const nlohmann::json& value) {
  // Stands in for a missing or wrongly typed member, so `data` and `layout` are never null
  // pointers and a malformed figure still gets a header.
  static const nlohmann::json kNull;
  const nlohmann::json* data = &kNull;
  const nlohmann::json* layout = &kNull;
  if (value.is_object()) {
    if (auto it = value.find("data"); it != value.end() && it->is_array()) data = &*it;
    if (auto it = value.find("layout"); it != value.end() && it->is_object()) layout = &*it;
  }
  const std::size_t n = data->is_array() ? data->size() : 0;
  std::string header = fmt::format("Vexora figure with {} trace(s)", n);
  if (auto title = member_title(*layout, "title")) header += fmt::format(", title: \"{}\"", *title);
  if (n > 0) {
    std::vector<std::string> types;
    for (std::size_t i = 0; i < n && i < kShownTraces; ++i) types.push_back(trace_type((*data)[i]));
    header += fmt::format(", types: [{}]", join(types, ", "));
  }
  // Without traces the axis titles are not reported, even when the layout has them.
  if (n == 0) return header;

  std::vector<std::string> detail;
  std::vector<std::string> axes;
  constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kAxes = {
      {{"xaxis", "x"}, {"yaxis", "y"}, {"coloraxis", "color"}}};
  for (const auto& [member, label] : kAxes) {
    if (!layout->is_object()) break;
    auto it = layout->find(member);
    if (it == layout->end()) continue;
    if (auto title = member_title(*it, "title"))
      axes.push_back(fmt::format("{}={}", label, *title));
  }
  if (!axes.empty()) detail.push_back(fmt::format("axes: {}", join(axes, ", ")));
  for (std::size_t i = 0; i < n && i < kShownTraces; ++i)
    detail.push_back(summarize_trace((*data)[i]));
  if (n > kShownTraces) {
    detail.push_back(fmt::format(
        "... and {} more traces omitted from this summary (truncated for context; the chart still "
        "plots all {} traces) — to inspect the omitted traces, plot a subset of them in a "
        "follow-up step.",
        n - kShownTraces, n));
  }
  return fmt::format("{}\n{}", header, join(detail, "\n"));
}

// A figure without a text thumbnail does not end the search; a later figure can still supply the
// picture.
std::optional<std::string> first_figure_thumbnail(const nlohmann::json& items) {
  if (!items.is_array()) return std::nullopt;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    auto type = item.find("type");
    if (type == item.end() || !type->is_string() ||
        type->get_ref<const std::string&>() != "figure") {
      continue;
    }
    auto thumb = item.find("thumbnail");
    if (thumb != item.end() && thumb->is_string()) return thumb->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace kestrin::agent::code_steps::result_summary
