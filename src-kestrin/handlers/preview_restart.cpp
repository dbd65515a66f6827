/*
 * Reads the body of an app restart, runs the restart and turns the outcome into one JSON answer.
 * RestartFlarnAppRequestDto::read fills the record; restart_flarn_app then calls run_restart,
 * which settles folder and environment and blocks in run_flarn_app_restart, and afterwards reads
 * the preview log for restart_answer. A failed restart travels as the error text of an expected
 * and ends up in the body, not in the status code.
 */
#include "handlers/preview_restart.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "agent/code_steps/step_utils/step_utils.hpp"
#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "credentials/scope.hpp"
#include "handlers/runtime.hpp"
#include "json/json.hpp"
#include "json/record_reader.hpp"
#include "previews/flarn_app_preview/flarn_app_preview.hpp"
#include "previews/start_preview/preview_log.hpp"

namespace kestrin::handlers::preview_restart {

void RestartFlarnAppRequestDto::read(RecordFields& f) {
  f.required("filename", filename)
      .with("env_vars", false, [this](const nlohmann::json& v) -> json::FieldResult {
        if (v.is_null()) {
          env_vars.reset();
          return std::nullopt;
        }
        if (!v.is_object()) return json::invalid_type("env_vars", json::kind_name(v), "a map");
        // Collected in a local map, so env_vars is assigned only once every value has proved to be
        // a string. With {"A": "1", "B": 2} the loop stops at B with an error that carries the
        // key, and env_vars stays as it was.
        std::map<std::string, std::string> vars;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!it.value().is_string()) {
            return json::nested(
                json::invalid_type(it.key(), json::kind_name(it.value()), "a string"), it.key());
          }
          vars[it.key()] = it.value().get<std::string>();
        }
        env_vars = std::move(vars);
        return std::nullopt;
      });
}

std::expected<RestartFlarnAppRequestDto, Response> extract_restart_flarn_app_request(
    const Request& request) {
  return json_body<RestartFlarnAppRequestDto>(request);
}

namespace {

namespace fap = previews::flarn_app_preview;

// Exactly one of port and error is non-null, since both are picked by the same test of result.
Response restart_answer(const std::expected<uint16_t, std::string>& result,
                        const std::optional<std::string>& log_text) {
  nlohmann::ordered_json body;
  body["port"] = result ? nlohmann::ordered_json(*result) : nlohmann::ordered_json(nullptr);
  body["error"] = result ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(result.error());
  body["preview_log"] = log_text ? nlohmann::ordered_json(*log_text) : nullptr;
  return Response::json(200, body);
}

std::expected<uint16_t, std::string> run_restart(const RestartFlarnAppRequestDto& request,
                                                 const std::string& project_id,
                                                 std::stop_token st) {
  // The id names the project's folder.
  if (!is_single_path_segment(project_id)) {
    return std::unexpected(fmt::format("Invalid project id: {}", project_id));
  }
  auto rt = runtime();
  if (!rt || !rt->preview_state) return std::unexpected(std::string(fap::kStopping));
  const std::filesystem::path project_dir =
      std::filesystem::path(app_data_path()) / "projects" / project_id;
  fap::FlarnAppRun run{.env_id = project_id,
                       .session_dir = project_dir / "artifacts",
                       .project_dir = project_dir,
                       .credential_scope = credentials::project_credential_scope(project_id),
                       .filename = request.filename,
                       .env_vars = {}};
  // A map that was sent wins even when it is empty: {} does not fall back to the stored
  // credentials, while an absent or null field does. Without a credential store the run's map
  // stays empty.
  if (request.env_vars) {
    run.env_vars = *request.env_vars;
  } else if (rt->credentials) {
    run.env_vars =
        rt->credentials->load_credentials(credentials::kProjectService, run.credential_scope);
  }
  return fap::run_flarn_app_restart(*rt->preview_state, run,
                                    agent::code_steps::step_utils::write_utils_package, st);
}

}  // namespace

Response restart_flarn_app(const RestartFlarnAppRequestDto& request, std::string_view project_id,
                           std::stop_token st) {
  const std::string id(project_id);
  auto result = run_restart(request, id, st);
  std::optional<std::string> log_text;
  // run_restart reports a bad id as an ordinary error and control still arrives here, so the id is
  // checked again before it names a log. Reading after the restart lets the text include what this
  // run wrote; a failed read only leaves the field null.
  if (is_single_path_segment(id)) {
    auto read = previews::start_preview::read_preview_log(
        app_data_path(), id, previews::start_preview::kPreviewLogAnswerLimit);
    if (read && !read->empty()) log_text = std::move(*read);
  }
  if (result) {
    log::info(fap::kTarget,
              "[restart_flarn_app] Returning port {} to frontend after health and layout checks",
              *result);
  } else {
    log::warn(fap::kTarget, "[restart_flarn_app] Failed for env {}: {}", id, result.error());
  }
  return restart_answer(result, log_text);
}

}  // namespace kestrin::handlers::preview_restart
