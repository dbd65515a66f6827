// Summaries of the result kinds that carry many values: a list of results, a dictionary, a list
// of labelled statistics and a table (a data frame, with statistics per column). Each shows the
// first part of the value (50 items, rows or columns) and says what was left out and how to see
// it. Pure functions: safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "json/fast_view.hpp"

namespace kestrin::agent::code_steps::result_summary {

inline constexpr std::size_t kShownItems = 50;

std::string summarize_list(const nlohmann::json& value);
std::string summarize_dict(const nlohmann::json& value);
std::string summarize_stats(const nlohmann::json& value);
std::string summarize_dataframe(const nlohmann::json& value);
// The same summary of a table read by the fast reader, without a tree of its cells.
std::string summarize_dataframe(kestrin::json::FastValue value);

// The parts with `sep` between them.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// ["a", "b"]: each text in double quotes with backslash, double quote, NUL, tab, carriage return
// and line feed escaped, other control characters as \u{hex}.
std::string quoted_list(const std::vector<std::string_view>& texts);

}  // namespace kestrin::agent::code_steps::result_summary
