/*
 * Answers two reads of a project's preview log and one fixed acknowledgement. Both reads go
 * through read_log, which hands back either the text or a finished refusal, so a handler returns
 * the refusal unchanged and otherwise only shapes its JSON. No handler uses the server state it is
 * given.
 */
#include "handlers/preview_log_routes.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/app_data.hpp"
#include "common/path_safety.hpp"
#include "previews/log_parser.hpp"
#include "previews/start_preview/preview_log.hpp"

namespace kestrin::handlers::preview_log_routes {

namespace {

// The log's text, or the answer that refuses the request.
std::expected<std::string, http_server::Response> read_log(const std::string& project_id) {
  // The id reaches the file system through read_preview_log, so an id such as "a/b" has to be
  // turned away before that call.
  if (!is_single_path_segment(project_id)) {
    return std::unexpected(http_server::Response::error(
        400, fmt::format("Invalid project id: {} (must be a single path segment)", project_id)));
  }
  auto text = previews::start_preview::read_preview_log(
      app_data_path(), project_id, previews::start_preview::kPreviewLogAnswerLimit);
  if (!text) {
    // Unlike the 400 above, this refusal is built as a JSON object that names the project beside
    // the reason.
    nlohmann::ordered_json out;
    out["project_id"] = project_id;
    out["error"] = fmt::format("Failed to read preview log: {}", text.error());
    return std::unexpected(http_server::Response::json(500, out));
  }
  return std::move(*text);
}

}  // namespace

http_server::Response get_preview_logs(http_server::Request& request,
                                       const handlers::ServerStatePtr&) {
  const std::string project_id(request.param("project_id"));
  auto text = read_log(project_id);
  if (!text) return std::move(text.error());
  nlohmann::ordered_json out;
  out["project_id"] = project_id;
  out["logs"] = std::move(*text);
  return http_server::Response::json(200, out);
}

http_server::Response get_preview_failures(http_server::Request& request,
                                           const handlers::ServerStatePtr&) {
  const std::string project_id(request.param("project_id"));
  auto text = read_log(project_id);
  if (!text) return std::move(text.error());
  // Starts as an explicit array because a default json value is null: with nothing found, the
  // answer then holds [] and not null.
  nlohmann::ordered_json failures = nlohmann::ordered_json::array();
  for (const auto& failure : previews::parse_preview_failures(*text)) {
    failures.push_back(previews::to_json(failure));
  }
  nlohmann::ordered_json out;
  out["project_id"] = project_id;
  out["failures"] = std::move(failures);
  return http_server::Response::json(200, out);
}

http_server::Response acknowledge_preview_ready(http_server::Request&,
                                                const handlers::ServerStatePtr&) {
  nlohmann::ordered_json out;
  out["status"] = "ok";
  return http_server::Response::json(200, out);
}

}  // namespace kestrin::handlers::preview_log_routes
