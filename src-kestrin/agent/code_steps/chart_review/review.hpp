// The vision review of a chart (a code step's figure thumbnail) or of a running app's screenshot:
// one short LLM call that asks whether the picture is fundamentally broken. The review is lenient
// by design and never fails: a failed call, a tool-call reply or a reply that is not a JSON
// object gives the default review, which reports no issue, so a failing reviewer never blocks or
// changes the agent's work. A stopped call gives the default review too and logs nothing.
//
// Thread-safety: safe from any thread; reviews share only the LLM client.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "db/pool.hpp"
#include "llm/client.hpp"
#include "research/step_records.hpp"

namespace kestrin::agent::code_steps::chart_review::review {

struct ChartReviewResult {
  std::string description;
  bool has_issues = false;
  std::optional<std::string> issue_summary;
  std::optional<std::string> fix_suggestion;
  bool operator==(const ChartReviewResult&) const = default;
};

// The hosted team id of the program's own team id; none when there is none (the resolver logs
// its own failures).
using TeamResolver = std::function<std::optional<std::string>(std::string_view internal_team_id,
                                                              const db::DbPool& pool)>;

// What the LLM calls after a run need: the client and the team lookup.
struct LlmServices {
  std::shared_ptr<const llm::LlmClient> llm;
  TeamResolver resolve_team_id;  // unset: no team id is sent
  // The hosted team id, or the empty text.
  std::string hosted_team_id(std::string_view internal_team_id, const db::DbPool& pool) const;
};

std::string_view chart_review_system_prompt();
std::string_view app_review_system_prompt();

std::string chart_review_message(std::string_view code, std::string_view summary);
std::string app_review_message(std::string_view code, std::string_view run_output);

struct ReviewRequest {
  std::string intro;
  std::optional<std::string> image;  // base64 PNG
  std::string_view system_prompt;
  std::string_view prompt_source;
  std::string team_id;  // the program's own team id; may be empty
};

ChartReviewResult review_chart(const LlmServices& services, const db::DbPool& pool,
                               const ReviewRequest& request, std::stop_token st = {});

// Within the span "agent.chart_review".
ChartReviewResult build_chart_review_prompt(const LlmServices& services, const db::DbPool& pool,
                                            std::optional<std::string> image, std::string_view code,
                                            std::string_view summary, std::string_view team_id,
                                            std::stop_token st = {});
// Within the span "agent.flarn_app_review".
ChartReviewResult build_app_review_prompt(const LlmServices& services, const db::DbPool& pool,
                                          std::optional<std::string> screenshot,
                                          std::string_view code, std::string_view run_output,
                                          std::string_view team_id, std::stop_token st = {});

// Reads the reviewer's reply; the default review when it is not a JSON object.
ChartReviewResult parse_review_reply(std::string_view reply);

// {"fix_suggestion", "has_issues", "issue_summary"}: the stored form, without the description.
nlohmann::json review_result_to_json(const ChartReviewResult& review);
research::ChartReview stored_review(const ChartReviewResult& review);

// Calls fn(line) for every line of `text` that is not a fence line (a line whose trimmed text
// begins with three backticks), in order, each without its line end and otherwise unchanged.
template <class F>
void for_each_unfenced_line(std::string_view text, F&& fn);

// The answer trimmed of Unicode white space; when it begins with "```", its non-fence lines
// joined with "\n".
std::string strip_answer_fences(std::string_view answer);

bool is_fence_line(std::string_view line);

template <class F>
void for_each_unfenced_line(std::string_view text, F&& fn) {
  utf8::for_each_line(text, [&](std::string_view line) {
    if (!is_fence_line(line)) fn(line);
  });
}

}  // namespace kestrin::agent::code_steps::chart_review::review
