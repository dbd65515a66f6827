/*
 * Asks a vision model whether a chart image or an app screenshot is fundamentally broken and turns
 * the answer into a ChartReviewResult. The two build functions pair a system prompt with a message
 * holding the code and its output, then pass both to review_chart, which makes one LLM call and
 * gives the reply's text to parse_review_reply. Every failure on that path ends in a
 * default-constructed result, so callers have no error to handle, but they also cannot tell a
 * failed review from a clean verdict. The functions keep no state between calls.
 */
#include "agent/code_steps/chart_review/review.hpp"

#include <fmt/format.h>

#include <chrono>

#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "json/json.hpp"
#include "telemetry/telemetry.hpp"

namespace kestrin::agent::code_steps::chart_review::review {

namespace {

// Used for both the log lines and the spans. It leaves out the namespace's code_steps part, so a
// log filter must use this text and not the namespace.
constexpr std::string_view kReviewTarget = "kestrin::agent::chart_review::review";
// A reply cut off at this limit is incomplete JSON, which parse_review_reply turns into the
// default review.
constexpr uint32_t kMaxTokens = 512;

// The four keys named here are the ones parse_review_reply looks up, so a renamed key must change
// in both places. A key the parser misses is no error there: it simply reads as false, empty or
// absent.
constexpr std::string_view kChartReview =
    "You are reviewing a chart image produced by Python code.\n"
    "\n"
    "Look at the chart image and answer in **strict JSON** (no markdown fences):\n"
    "{\n"
    "  \"description\": \"<1-2 sentence description of what is visible in the chart>\",\n"
    "  \"has_issues\": <true ONLY if the chart is fundamentally broken — false otherwise>,\n"
    "  \"issue_summary\": \"<if has_issues: explain what's wrong — otherwise null>\",\n"
    "  \"fix_suggestion\": \"<if has_issues: what should the code change — otherwise null>\"\n"
    "}\n"
    "\n"
    "IMPORTANT: Only flag **severe, fundamental problems** that make the chart completely "
    "unusable.\n"
    "\n"
    "Flag as issues (has_issues = true):\n"
    "- The chart is empty or blank: no traces, no data points, or all-zero data so that nothing "
    "is visible\n"
    "- The chart shows an error message or a traceback instead of data\n"
    "- The chart is completely unreadable: every label fully obscured, or the whole plot area "
    "covered by an annotation\n"
    "\n"
    "Do NOT flag (has_issues = false):\n"
    "- Axis scaling issues (outliers stretching an axis, data bunched together)\n"
    "- Two series on different scales sharing one y-axis\n"
    "- Overlapping tick labels or slightly crowded text\n"
    "- Suboptimal layout (legend placement, margins, font sizes)\n"
    "- Stylistic choices (colour palette, marker size, line width)\n"
    "- Data that looks sparse, boring or unexpected\n"
    "- Any chart where the general shape or trend is still visible\n"
    "\n"
    "Err on the side of NOT flagging. The user can see the chart and will ask for changes if "
    "they want them. Only flag charts that are truly empty or broken.\n"
    "\n"
    "Be concise. The description feeds back into the coding agent.";

// Asks for the same four keys as the chart prompt, so that one parser serves both; only the
// criteria differ.
constexpr std::string_view kAppReview =
    "You are reviewing a screenshot of a running Flarn web app produced by Python code.\n"
    "\n"
    "Unlike a single chart image, this is a full-page screenshot that may contain a header/nav "
    "bar, sidebar, controls, and one or more charts arranged in a layout.\n"
    "\n"
    "Look at the screenshot and answer in **strict JSON** (no markdown fences):\n"
    "{\n"
    "  \"description\": \"<1-2 sentence description of what is visible on the page>\",\n"
    "  \"has_issues\": <true ONLY if the app is fundamentally broken — false otherwise>,\n"
    "  \"issue_summary\": \"<if has_issues: explain what's wrong — otherwise null>\",\n"
    "  \"fix_suggestion\": \"<if has_issues: what should the code change — otherwise null>\"\n"
    "}\n"
    "\n"
    "IMPORTANT: Only flag **severe, fundamental problems** that make the app completely "
    "unusable.\n"
    "\n"
    "Flag as issues (has_issues = true):\n"
    "- An entirely blank or white page\n"
    "- A visible Python error or traceback rendered instead of the app\n"
    "- A Flarn error banner, for example \"Error loading dependencies\" or a callback error "
    "message\n"
    "- A completely broken layout where no content is rendered (no charts, no controls, nothing "
    "usable)\n"
    "\n"
    "Do NOT flag (has_issues = false):\n"
    "- Stylistic choices (colour palette, spacing, margins, font sizes, legend placement)\n"
    "- Minor overlap or slightly crowded controls\n"
    "- A chart that merely looks sparse, boring or unexpected\n"
    "- Suboptimal layout where the content is still visible and usable\n"
    "- Any page whose general structure and content are still visible\n"
    "\n"
    "Err on the side of NOT flagging. Only flag apps that are truly blank, error-rendering, or "
    "completely broken.\n"
    "\n"
    "Be concise. The description feeds back into the coding agent.";

// The code goes inside a python fence, the text below its own heading without one. The arguments
// are inserted as they are, so braces in the code or the output are not read as format fields.
std::string review_message(std::string_view first, std::string_view code, std::string_view middle,
                           std::string_view text, std::string_view last) {
  return fmt::format("{}\n```python\n{}\n```\n\n{}\n{}\n\n{}", first, code, middle, text, last);
}

// Runs for default results too, so a false review.has_issues in the telemetry covers failed and
// stopped calls as well as pictures that passed.
void record_review_span(telemetry::ScopedSpan& span, std::chrono::steady_clock::time_point start,
                        bool has_issues) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The explicit int64_t is needed because the count's own type may differ from it, and std::max
  // takes two arguments of one type.
  int64_t ms =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  span.set("latency_ms", ms);
  span.set("review.has_issues", has_issues);
}

}  // namespace

// The resolver is tested before it is called because calling an unset std::function throws. An
// empty id, an unset resolver and a lookup without a result all give the same empty text.
std::string LlmServices::hosted_team_id(std::string_view internal_team_id,
                                        const db::DbPool& pool) const {
  if (internal_team_id.empty() || !resolve_team_id) return {};
  return resolve_team_id(internal_team_id, pool).value_or("");
}

std::string_view chart_review_system_prompt() { return kChartReview; }
std::string_view app_review_system_prompt() { return kAppReview; }

std::string chart_review_message(std::string_view code, std::string_view summary) {
  return review_message("Code that produced this chart:", code, "Text summary of result:", summary,
                        "Now look at the actual chart image and review it.");
}

std::string app_review_message(std::string_view code, std::string_view run_output) {
  return review_message("Code that produced this Flarn app:", code, "Run output:", run_output,
                        "Now look at the screenshot of the running app and review it.");
}

// Trimming first makes an indented fence count, and testing only the beginning makes one with a
// language tag count.
bool is_fence_line(std::string_view line) { return utf8::trim(line).starts_with("```"); }

std::string strip_answer_fences(std::string_view answer) {
  std::string_view trimmed = utf8::trim(answer);
  // Only an answer that opens with a fence is filtered. Prose ahead of a fence stays in the text,
  // which then fails to parse as JSON.
  if (!trimmed.starts_with("```")) return std::string(trimmed);
  std::string out;
  // A flag rather than a test for empty output, because a first line that is itself empty must
  // still be followed by its newline.
  bool first = true;
  for_each_unfenced_line(trimmed, [&](std::string_view line) {
    if (!first) out += '\n';
    out += line;
    first = false;
  });
  return out;
}

ChartReviewResult parse_review_reply(std::string_view reply) {
  json::ReadOptions options;
  // Accepts every repeated key, so that a model repeating itself does not cost the whole review.
  options.allow_duplicate_key = [](std::string_view, std::string_view) { return true; };
  auto doc = json::parse_strict(strip_answer_fences(reply), options);
  if (!doc || !doc->is_object()) {
    log::warn(kReviewTarget,
              "Review: failed to parse LLM response as JSON object, returning safe default");
    return {};
  }
  ChartReviewResult out;
  if (auto it = doc->find("has_issues"); it != doc->end()) {
    // Models sometimes quote the flag, so text is accepted too: "True" is lowered to "true" and
    // counts as an issue, while "yes", the number 1 or a missing key leaves the flag false.
    if (it->is_boolean()) {
      out.has_issues = it->get<bool>();
    } else if (it->is_string()) {
      std::string lower = it->get<std::string>();
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      out.has_issues = lower == "true";
    }
  }
  if (auto it = doc->find("description"); it != doc->end() && it->is_string()) {
    out.description = it->get<std::string>();
  }
  // A null, a missing key and a value of another type all become absent; an empty string stays
  // present as empty text.
  auto optional_text = [&](const char* key) -> std::optional<std::string> {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  out.issue_summary = optional_text("issue_summary");
  out.fix_suggestion = optional_text("fix_suggestion");
  log::info(kReviewTarget, "Review: parsed — has_issues={} description={}...", out.has_issues,
            utf8::cut_bytes(out.description, 80));
  return out;
}

// Builds one system message and one user message, whose text part comes before the picture.
// Without an image the call is still made, on the text alone.
ChartReviewResult review_chart(const LlmServices& services, const db::DbPool& pool,
                               const ReviewRequest& request, std::stop_token st) {
  const std::string team = services.hosted_team_id(request.team_id, pool);
  log::info(kReviewTarget, "Review: intro_len={}, has_image={}, team_id=\"{}\"",
            request.intro.size(), request.image.has_value(), team);
  std::vector<llm::ContentPart> parts{llm::TextPart{request.intro, std::nullopt}};
  if (request.image) {
    // This is the size of the base64 text, about a third more than the picture itself: 4096
    // characters are logged as 4KB and hold 3KB of PNG.
    log::info(kReviewTarget, "Review: image size ~{}KB", request.image->size() / 1024);
    parts.push_back(llm::ImagePart{"image/png", *request.image});
  }
  // Has to come before the call below, which dereferences the client. The team lookup above has
  // already run by then.
  if (!services.llm) {
    log::error(kReviewTarget, "Review: LLM call failed: the LLM client is not available");
    return {};
  }
  llm::LlmRequest call(pool);
  call.model = llm::LlmModel::Haiku;
  call.max_tokens = kMaxTokens;
  call.messages = {llm::SystemMessage{std::string(request.system_prompt), std::nullopt},
                   llm::UserMessage{std::move(parts)}};
  call.prompt_source = std::string(request.prompt_source);
  call.team_id = team;
  llm::LlmResult result = llm::llm_complete(*services.llm, call, st);
  if (!result) {
    if (result.error().kind != llm::LlmError::Kind::Cancelled) {
      log::error(kReviewTarget, "Review: LLM call failed: {}", result.error().display());
    }
    return {};
  }
  // The response is a variant; get_if gives null when it holds something other than text, which is
  // handled as a failed review.
  const auto* text = std::get_if<llm::TextResponse>(&*result);
  if (text == nullptr) {
    log::error(kReviewTarget, "Review: unexpected tool_calls response from LLM");
    return {};
  }
  log::info(kReviewTarget, "Review: LLM response received, input={} output={}",
            text->usage.input_tokens, text->usage.output_tokens);
  log::info(kReviewTarget, "Review: raw response: {}", text->text);
  return parse_review_reply(text->text);
}

// The start time is taken before review_chart, so the recorded latency includes the team lookup
// and not only the LLM call. The request holds the system prompt as a view, which works because
// the prompt constants live as long as the program.
ChartReviewResult build_chart_review_prompt(const LlmServices& services, const db::DbPool& pool,
                                            std::optional<std::string> image, std::string_view code,
                                            std::string_view summary, std::string_view team_id,
                                            std::stop_token st) {
  telemetry::ScopedSpan span("agent.chart_review", std::string(kReviewTarget));
  const auto start = std::chrono::steady_clock::now();
  ChartReviewResult r =
      review_chart(services, pool,
                   {chart_review_message(code, summary), std::move(image), kChartReview,
                    llm::prompt_source::kChartReview, std::string(team_id)},
                   st);
  record_review_span(span, start, r.has_issues);
  return r;
}

// Differs from the chart review in the span name, the prompt, the message and the prompt source;
// the picture is a page screenshot but takes the same route as a chart.
ChartReviewResult build_app_review_prompt(const LlmServices& services, const db::DbPool& pool,
                                          std::optional<std::string> screenshot,
                                          std::string_view code, std::string_view run_output,
                                          std::string_view team_id, std::stop_token st) {
  telemetry::ScopedSpan span("agent.flarn_app_review", std::string(kReviewTarget));
  const auto start = std::chrono::steady_clock::now();
  ChartReviewResult r =
      review_chart(services, pool,
                   {app_review_message(code, run_output), std::move(screenshot), kAppReview,
                    llm::prompt_source::kFlarnAppReview, std::string(team_id)},
                   st);
  record_review_span(span, start, r.has_issues);
  return r;
}

// Both text keys are written even when the review has no text, as null, so a reader of the stored
// form finds the same keys each time.
nlohmann::json review_result_to_json(const ChartReviewResult& review) {
  nlohmann::json out = nlohmann::json::object();
  out["has_issues"] = review.has_issues;
  out["issue_summary"] = review.issue_summary ? nlohmann::json(*review.issue_summary) : nullptr;
  out["fix_suggestion"] = review.fix_suggestion ? nlohmann::json(*review.fix_suggestion) : nullptr;
  return out;
}

// Filled by position: the order here has to follow research::ChartReview, whose two texts could be
// swapped without a compile error.
research::ChartReview stored_review(const ChartReviewResult& review) {
  return {review.has_issues, review.issue_summary, review.fix_suggestion};
}

}  // namespace kestrin::agent::code_steps::chart_review::review
