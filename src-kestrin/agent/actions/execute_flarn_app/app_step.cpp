/*
 * Starts an app file as the project's preview and records what came of it. The port or the error
 * text of the start decides the status, the output and whether a screenshot is tried. The result
 * row is stored next, because the review and the promotion need its id. What follows the row
 * (review, thumbnails, promotion) is logged or skipped when it fails and does not change the
 * returned port.
 */
#include "agent/actions/execute_flarn_app/app_step.hpp"

#include <fmt/format.h>

#include <system_error>

#include "agent/code_steps/artifact_promotion/artifact_promotion.hpp"
#include "agent/code_steps/step_content/step_content.hpp"
#include "agent/code_steps/step_utils/step_utils.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "credentials/scope.hpp"
#include "db/artifact_outputs.hpp"
#include "db/research_steps.hpp"
#include "environments/shared_session_venv.hpp"
#include "json/json.hpp"
#include "previews/flarn_app_preview/flarn_app_preview.hpp"
#include "previews/preview_process/preview_process.hpp"
#include "previews/start_preview/preview_log.hpp"

namespace kestrin::agent::actions::execute_flarn_app {

namespace {

constexpr std::string_view kAppStepTarget = "kestrin::agent::execute_flarn_app";
// The step's output carries the log's tail only, so a chatty app cannot flood the model.
constexpr uint64_t kLogTailBytes = 64 * 1024;

using code_steps::code_execution::CodeStepError;
using code_steps::code_execution::CodeStepResult;
using code_steps::code_execution::FlarnAppRun;

// Any kind other than SharedNotReady is worded as a project that is not activated, with the
// error's name as the project.
std::string venv_error_text(const environments::VenvLookupError& e) {
  if (e.kind == environments::VenvLookupError::Kind::SharedNotReady) {
    return fmt::format("shared venv '{}' not ready", e.name);
  }
  return fmt::format("project {} not activated", e.name);
}

// The thirteen keys of the step's content, sorted when dumped.
nlohmann::json app_content(const FlarnAppRun& run, std::string_view status, std::string_view output,
                           std::optional<uint16_t> port, const std::optional<std::string>& png) {
  // Missing values are written as null instead of being left out, so success and error rows have
  // the same keys. The chart_review key starts as null and is filled by store_review_in_step once
  // the row has an id.
  return nlohmann::json{
      {"content_type", "result_flarn_app"},
      {"status", status},
      {"title", run.title},
      {"code", run.code},
      {"filename", run.artifact_path},
      {"output", output},
      {"port", port ? nlohmann::json(*port) : nlohmann::json(nullptr)},
      {"summary", nullptr},
      {"elapsed_ms", nullptr},
      {"notes", nlohmann::json::array()},
      {"chart_review", nullptr},
      {"screenshot", png ? nlohmann::json(png_data_url(*png)) : nlohmann::json(nullptr)},
      {"version",
       run.version_number ? nlohmann::json(*run.version_number) : nlohmann::json(nullptr)}};
}

}  // namespace

std::string png_data_url(std::string_view png) {
  return "data:image/png;base64," + base64_encode(png);
}

std::string build_app_output_snapshot(std::string_view filename, std::string_view status,
                                      const std::optional<std::string>& png) {
  nlohmann::json snapshot = {{"filename", filename}, {"status", status}};
  if (png) {
    snapshot["type"] = "image";
    snapshot["value"] = png_data_url(*png);
  }
  return json::dump_sorted(snapshot);
}

void store_review_in_step(db::Connection& conn, std::string_view step_id,
                          const nlohmann::json& review) {
  (void)code_steps::step_content::set_step_content_key(conn, step_id, "chart_review", review);
}

CodeStepResult<uint16_t> run_flarn_app_step(const FlarnAppStepServices& services,
                                            const db::DbPool& pool, const FlarnAppRun& run,
                                            std::stop_token st) {
  auto phase = [&](std::optional<std::string_view> p) {
    if (services.set_phase) services.set_phase(run.session_id, p);
  };
  // With app data in "/data" and project "p1", the artifacts folder is
  // /data/projects/p1/artifacts.
  const std::filesystem::path project_dir =
      std::filesystem::path(run.app_data_path) / "projects" / run.project_id;
  const std::filesystem::path artifacts_dir = project_dir / "artifacts";

  previews::flarn_app_preview::FlarnAppRun restart;
  restart.env_id = run.project_id;
  restart.session_dir = artifacts_dir;
  restart.project_dir = project_dir;
  // The same scope goes into the restart and into the credential lookup below, so the two cannot
  // disagree.
  restart.credential_scope = credentials::project_credential_scope(run.project_id);
  restart.filename = run.artifact_path;
  if (services.load_credentials) {
    restart.env_vars = services.load_credentials(restart.credential_scope);
  }

  std::error_code ec;
  std::filesystem::create_directories(artifacts_dir, ec);
  // The first error must be tested before the second call, which would otherwise overwrite ec and
  // hide it. Folders that already exist are not an error.
  if (!ec) std::filesystem::create_directories(project_dir, ec);
  if (ec) return std::unexpected(CodeStepError{ec.message()});

  phase("running_code");
  // A missing registry yields an error text like a failed start, so both are stored as the step's
  // error result and neither ends the function early.
  std::expected<uint16_t, std::string> started =
      services.previews
          ? previews::flarn_app_preview::run_flarn_app_restart(
                *services.previews, restart, &code_steps::step_utils::write_utils_package, st)
          : std::unexpected(std::string("The preview registry is not connected"));
  phase("interpreting_results");

  std::string log_text;
  // The log is read whether or not the app started, since its tail goes into the output of both
  // results. A log that cannot be read is simply left out.
  if (auto log = previews::start_preview::read_preview_log(run.app_data_path, run.project_id,
                                                           kLogTailBytes)) {
    log_text = std::move(*log);
  }
  std::string status = started ? "success" : "error";
  std::string output =
      started ? fmt::format("Flarn app running on port {}", *started) : started.error();
  // For port 8501 the output is "Flarn app running on port 8501", a blank line and then the log's
  // tail of at most 65536 bytes.
  if (!log_text.empty()) output = fmt::format("{}\n\n{}", output, log_text);

  std::optional<std::string> png;
  if (started) {
    // The picture is taken before the row is stored because it is part of the row's content. A
    // virtual environment that cannot be resolved costs the screenshot only.
    auto env_dir = environments::shared_session_venv_dir(run.project_id);
    if (!env_dir) {
      log::warn(kAppStepTarget,
                "[execute_flarn_app] could not resolve venv dir for screenshot capture, project "
                "{}: {}",
                run.project_id, venv_error_text(env_dir.error()));
    } else if (services.children && services.python_runs) {
      png = previews::capture_app_screenshot(
          *services.children, *services.python_runs, *env_dir, project_dir,
          // The picture is of the app that answered the checks, at the address they reached.
          fmt::format("http://{}:{}", previews::preview_process::kAppListenAddress, *started),
          services.screenshot, st);
    }
  }

  const std::string content = json::dump_sorted(
      app_content(run, status, output, started ? std::optional(*started) : std::nullopt, png));
  std::string step_id;
  {
    // The inner scope lets go of the connection before the review, which is given the pool itself
    // and may take long. An error return from here leaves the phase set; execute_flarn_app_block
    // clears it after storing the failure.
    auto conn = pool.get();
    if (!conn) return std::unexpected(CodeStepError{conn.error().display()});
    auto row = db::append_research_step(conn->get(), run.session_id, "result", content,
                                        services.step_writes);
    if (!row) return std::unexpected(CodeStepError{row.error().display()});
    step_id = row->id;
  }

  // A stopped step keeps its stored result; the review would only be the default one.
  if (png && !st.stop_requested()) {
    // This function holds no connection while the review is made and takes a new one just to write
    // the answer. If that fails, the row keeps its null chart_review.
    auto review = code_steps::chart_review::review::build_app_review_prompt(
        services.llm, pool, base64_encode(*png), run.code, output, run.team_id, st);
    if (auto conn = pool.get(); !conn) {
      log::warn(kAppStepTarget, "[execute_flarn_app] flarn app review DB write skipped: {}",
                conn.error().display());
    } else {
      store_review_in_step(conn->get(), step_id,
                           code_steps::chart_review::review::review_result_to_json(review));
    }
  }

  // The same snapshot serves the thumbnails and the promotion. A picture exists only for a started
  // app, so an error snapshot has just the file name and the status.
  const std::string snapshot = build_app_output_snapshot(run.artifact_path, status, png);
  if (status == "success") {
    auto items = db::extract_output_thumbnails(snapshot);
    if (!items.empty()) {
      // Without a connection the thumbnails are skipped, and the promotion still runs.
      if (auto conn = pool.get()) {
        code_steps::artifact_promotion::update_session_thumbnails(run.session_id, items,
                                                                  conn->get());
      }
    }
  }

  // Promotion is also tried for an app that did not start; the status passed along tells the two
  // cases apart.
  code_steps::artifact_promotion::PromoteArtifactArgs promote;
  promote.app_data_path = run.app_data_path;
  promote.session_id = run.session_id;
  promote.project_id = run.project_id;
  promote.step_id = step_id;
  promote.step_type = "flarn_app";
  promote.filename = run.artifact_path;
  promote.code = run.code;
  promote.status = status;
  promote.output_snapshot = snapshot;
  // Stays unset for runs built by execute_flarn_app_block, which have no version yet.
  if (run.version_id) promote.existing_version_id = *run.version_id;
  if (!code_steps::artifact_promotion::promote_to_project_artifact(pool, promote)) {
    log::warn(kAppStepTarget,
              "[execute_flarn_app] artifact promotion failed for session {} step {}",
              run.session_id, step_id);
  }
  phase(std::nullopt);
  // A failed start is not an error to the caller: its text is already in the stored row, and 0
  // stands for "no port".
  return started ? *started : uint16_t{0};
}

code_steps::code_execution::FlarnAppStep make_flarn_app_step(
    std::shared_ptr<const FlarnAppStepServices> services) {
  // The callable shares ownership of the services, so they live as long as any copy of it.
  return [services = std::move(services)](const db::DbPool& pool, const FlarnAppRun& run,
                                          std::stop_token st) {
    return run_flarn_app_step(*services, pool, run, st);
  };
}

}  // namespace kestrin::agent::actions::execute_flarn_app
