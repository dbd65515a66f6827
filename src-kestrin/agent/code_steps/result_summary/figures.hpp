// Summaries of figures: the trace count and types, the chart and axis titles, and for each of
// the first five traces a compact table of its data arrays. Arrays of more than 100 points are
// sampled (the first 20, 60 evenly spaced, the last 20) with a note that the chart itself plots
// every point. Also the lookup of a chart picture inside a list result. Pure functions: safe from
// any thread.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::agent::code_steps::result_summary {

inline constexpr std::size_t kShownTraces = 5;

// One data array of a trace: its dotted member path and its elements.
struct TraceArrayField {
  std::string path;
  const nlohmann::json* elements = nullptr;  // a non-empty array, owned by the trace
};

std::string summarize_figure(const nlohmann::json& value);
std::string summarize_trace(const nlohmann::json& trace);
// Depth first in key order; top-level members that describe style rather than data are skipped.
std::vector<TraceArrayField> collect_trace_arrays(const nlohmann::json& value,
                                                  const std::string& prefix);
std::vector<std::string> format_matrix_row(const nlohmann::json& rows);

struct PointIndices {
  std::vector<std::size_t> indices;  // ascending
  bool sampled = false;
};
PointIndices sample_point_indices(std::size_t n);

// One point as at most 30 bytes of text.
std::string format_point_value(const nlohmann::json& value);

// The "thumbnail" text of the first item that is a figure with a text thumbnail.
std::optional<std::string> first_figure_thumbnail(const nlohmann::json& items);

}  // namespace kestrin::agent::code_steps::result_summary
