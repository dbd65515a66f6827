// The app step of the agent: an app file in the project's artifacts folder is (re)started as the
// project's preview, checked until it answers, photographed, reviewed by the vision model, and
// stored as one "result_flarn_app" result step; its screenshot joins the session's thumbnails and
// the file becomes (or gets a new version of) a project artifact.
//
// Only a failure to make the project's folders or to store the step comes back as an error; a
// preview that does not come up is stored as the step's error result, and the screenshot, the
// review, the thumbnails and the promotion never turn a started app into a failed step (each
// problem is a warning tagged "[execute_flarn_app]").
//
// The step blocks the calling thread (the session's agent task); every wait ends on the stop.
// Thread-safety: the services are immutable once built and shared by every session.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/code_steps/chart_review/review.hpp"
#include "agent/code_steps/code_execution/code_execution.hpp"
#include "common/counting_gate.hpp"
#include "db/pool.hpp"
#include "platform/process.hpp"
#include "previews/preview_state/preview_state.hpp"
#include "previews/screenshot.hpp"

namespace kestrin::agent::actions::execute_flarn_app {

struct FlarnAppStepServices {
  // The project's preview runs here, with the registry's waits and time limits.
  std::shared_ptr<previews::preview_state::PreviewStateRegistry> previews;
  std::shared_ptr<platform::ChildRegistry> children;  // the screenshot's process
  std::shared_ptr<CountingGate> python_runs;          // the gate of Python runs
  code_steps::chart_review::review::LlmServices llm;
  code_steps::code_execution::PhaseSetter set_phase;  // unset: phases are not recorded
  db::AppendStepSettings step_writes;
  // The project's credentials by scope (the preview's variables); unset: none.
  std::function<std::map<std::string, std::string>(std::string_view scope)> load_credentials;
  previews::ScreenshotSettings screenshot;
};

// The step's port, 0 when the app did not start (its error is in the stored step).
code_steps::code_execution::CodeStepResult<uint16_t> run_flarn_app_step(
    const FlarnAppStepServices& services, const db::DbPool& pool,
    const code_steps::code_execution::FlarnAppRun& run, std::stop_token st = {});

// The app step as code execution calls it.
code_steps::code_execution::FlarnAppStep make_flarn_app_step(
    std::shared_ptr<const FlarnAppStepServices> services);

// {"filename", "status"} and, with a screenshot, "type": "image" and its data URL as "value";
// keys sorted.
std::string build_app_output_snapshot(std::string_view filename, std::string_view status,
                                      const std::optional<std::string>& png);

// Sets "chart_review" of the step's content when it is a JSON object; any failure drops the
// review.
void store_review_in_step(db::Connection& conn, std::string_view step_id,
                          const nlohmann::json& review);

// "data:image/png;base64," and the standard Base64 of the bytes.
std::string png_data_url(std::string_view png);

}  // namespace kestrin::agent::actions::execute_flarn_app
