/*
 * Renders a stored run as text for the conversation. The fields_of overloads map each result kind
 * to one struct of borrowed pointers, and render_step_result turns that into a header and a body.
 * Failed runs return early with their error text, while the others go on to findings and the chart
 * review.
 */
#include "agent/code_steps/result_render/result_render.hpp"

#include <fmt/format.h>

namespace kestrin::agent::code_steps::result_render {
namespace {

// Invalid UTF-8 inside strings is replaced; the default handler of dump would throw.
std::string compact(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool present_nonempty(const std::optional<std::string>* s) {
  return s != nullptr && s->has_value() && !(*s)->empty();
}

}  // namespace

std::string_view default_error_text() { return "Error"; }

void append_review_issue(std::string& text, const research::ChartReview& review,
                         std::string_view label) {
  // The flag decides alone: without it, a summary or suggestion that is present is ignored. With
  // it, each part is added independently.
  if (!review.has_issues) return;
  if (review.issue_summary) text += fmt::format("\n\n{}: {}", label, *review.issue_summary);
  if (review.fix_suggestion) {
    text += fmt::format("\nYou MUST fix this before moving on: {}", *review.fix_suggestion);
  }
}

StepResultFields fields_of(const research::ExecutePythonResultContent& c) {
  return {c.status,     &c.title, c.filename,      &c.output, &c.summary,
          c.elapsed_ms, &c.notes, &c.chart_review, c.version};
}

StepResultFields fields_of(const research::WriteupResultContent& c) {
  return {c.status,     &c.title, c.filename, &c.output, &c.summary,
          c.elapsed_ms, &c.notes, nullptr,    c.version};
}

std::string render_step_result(const StepResultFields& f, const Summarizer& summarize) {
  const std::string title =
      f.title != nullptr && f.title->has_value() ? **f.title : std::string("Result");
  const std::string file = f.filename.empty() ? std::string() : fmt::format(" ({})", f.filename);
  const std::string version = f.version ? fmt::format(", version {}", *f.version) : std::string();
  // 1234 ms becomes ", 1.23s".
  const std::string time =
      f.elapsed_ms ? fmt::format(", {:.2f}s", static_cast<double>(*f.elapsed_ms) / 1000.0)
                   : std::string();
  const nlohmann::json* output =
      f.output != nullptr && f.output->has_value() ? &**f.output : nullptr;

  // For an error the raw output goes before the summary and is not shortened. With title "Sales",
  // file a.py and version 2 the header reads "[Sales (a.py), version 2 ERROR]".
  if (f.status == "error") {
    std::string error_text;
    if (output != nullptr && (output->is_array() || output->is_object())) {
      error_text = compact(*output);
    } else if (output != nullptr && output->is_string() &&
               !output->get_ref<const std::string&>().empty()) {
      error_text = output->get<std::string>();
    } else if (present_nonempty(f.summary)) {
      error_text = **f.summary;
    } else {
      error_text = default_error_text();
    }
    return fmt::format("[{}{}{} ERROR{}]\n{}", title, file, version, time, error_text);
  }

  // Here the order is reversed: a stored summary is used as it is, and only raw output goes
  // through `summarize`. With neither, the body stays empty.
  std::string body;
  if (present_nonempty(f.summary)) {
    body = **f.summary;
  } else if (output != nullptr && (output->is_array() || output->is_object())) {
    body = summarize(compact(*output));
  } else if (output != nullptr && output->is_string() &&
             !output->get_ref<const std::string&>().empty()) {
    body = summarize(output->get_ref<const std::string&>());
  }
  std::string text = fmt::format("[{}{}{}{}]\n{}", title, file, version, time, body);
  if (f.notes != nullptr) {
    for (const auto& note : *f.notes) {
      // Methodology notes are left out of the conversation; only findings are added.
      if (note.type == "finding" && !note.text.empty()) text += "\nFinding: " + note.text;
    }
  }
  if (f.chart_review != nullptr && f.chart_review->has_value()) {
    append_review_issue(text, **f.chart_review, "CHART LEGIBILITY ISSUE");
  }
  return text;
}

}  // namespace kestrin::agent::code_steps::result_render
