// The result summary: the bounded UTF-8 text that stands for a code run's display() result, for
// the LLM and in the summary column of the run's output row. It says what kind of value came
// back, shows a sample of it and states in words whatever it left out. The input is read with
// the strict JSON reader (no NaN or infinities, nesting below 128 levels, nothing after the
// value; a repeated key keeps its last value); text that does not read is summarised as text.
//
// Limits count bytes of UTF-8 and cut only at character boundaries; only cap_run_text counts
// characters. Object members are always visited in ascending byte order of their keys.
//
// Pure functions of their arguments: safe from any thread.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::agent::code_steps::result_summary {

// A summary of JSON input is at most this long, before the truncation note.
inline constexpr std::size_t kSummaryLimit = 8'000;
inline constexpr std::size_t kSummaryCut = 7'950;

// The input read as the summary reads it; none when it is not JSON by those rules.
std::optional<nlohmann::json> read_result_json(std::string_view text);

// The summary of a run's result text (JSON or any other text, also empty).
std::string summarize_result(std::string_view text);

// The summary of one parsed display() value, without the overall cap.
std::string summarize_value(const nlohmann::json& value);

// A value as one line: scalars as they are (floats with at most four decimals), arrays as
// "[n items]", objects as "{n keys}".
std::string display_scalar(const nlohmann::json& value);
// display_scalar cut to at most `limit` bytes, ending in "..." when it was cut.
std::string display_truncated(const nlohmann::json& value, std::size_t limit);
// The float rule of display_scalar: fixed point with four decimals, trailing zeros and point
// removed.
std::string display_float(double value);

// `text` when it fits `limit` bytes; otherwise its beginning (or its end, with `keep_end`) of
// `limit` bytes and a note naming the limit, the full size and how to see more.
std::string truncate_for_context(std::string_view text, std::size_t limit, bool keep_end);

// The error text of a failed run: unchanged up to 100,000 characters, else those followed by
// "\n…[truncated]".
std::string cap_run_text(std::string_view text);

}  // namespace kestrin::agent::code_steps::result_summary
