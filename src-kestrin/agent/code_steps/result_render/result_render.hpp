// How an earlier code run stands in the conversation the model sees: a bracketed header (title,
// file, version, run time, " ERROR" for a failure), then the error text, or the run's summary
// with its findings and any chart-legibility issue. Also the review note that app results use.
// Pure; never fails. Thread-safety: safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "research/step_content.hpp"

namespace kestrin::agent::code_steps::result_render {

struct StepResultFields {
  std::string_view status;
  const std::optional<std::string>* title = nullptr;
  std::string_view filename;
  const std::optional<nlohmann::json>* output = nullptr;
  const std::optional<std::string>* summary = nullptr;
  std::optional<int64_t> elapsed_ms;
  const std::vector<research::NoteItem>* notes = nullptr;
  const std::optional<research::ChartReview>* chart_review = nullptr;
  std::optional<int32_t> version;
};

// Turns the text of a raw result into its bounded summary for the model.
using Summarizer = std::function<std::string(std::string_view raw)>;

std::string render_step_result(const StepResultFields& fields, const Summarizer& summarize);

// The fields of the two result kinds that render this way (a write-up has no chart review). The
// fields point into `content`, which must outlive them.
StepResultFields fields_of(const research::ExecutePythonResultContent& content);
StepResultFields fields_of(const research::WriteupResultContent& content);

// When the review has issues: "\n\n{label}: {issue_summary}" (if present) and
// "\nYou MUST fix this before moving on: {fix_suggestion}" (if present).
void append_review_issue(std::string& text, const research::ChartReview& review,
                         std::string_view label);

// "Error"
std::string_view default_error_text();

}  // namespace kestrin::agent::code_steps::result_render
