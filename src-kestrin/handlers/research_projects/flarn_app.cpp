#include "handlers/research_projects/flarn_app.hpp"

#include "db/research_projects.hpp"
#include "handlers/research_projects/research_projects.hpp"

namespace kestrin::handlers::research_projects {
namespace {

using http_server::Request;
using http_server::Response;

nlohmann::ordered_json opt_json(const auto& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void RestartFlarnAppRequestDto::read(RecordFields& f) {
  f.required("filename", filename).with("env_vars", false, [this](const nlohmann::json& v) {
    json::FieldResult failure;
    if (v.is_null()) {
      env_vars.reset();
      return failure;
    }
    if (!v.is_object())
      return json::FieldResult(json::invalid_type("env_vars", json::kind_name(v), "a map"));
    std::map<std::string, std::string> vars;
    for (const auto& [name, value] : v.items()) {
      std::string text;
      if (auto e = json::convert(value, text, name)) {
        return json::FieldResult(json::nested(std::move(*e), json::pointer_segment(name)));
      }
      vars.emplace(name, std::move(text));
    }
    env_vars = std::move(vars);
    return failure;
  });
}

nlohmann::ordered_json to_json(const PreviewRestartResult& r) {
  nlohmann::ordered_json out;
  out["port"] = opt_json(r.port);
  out["error"] = opt_json(r.error);
  out["preview_log"] = opt_json(r.preview_log);
  return out;
}

PreviewRestartResult restart_flarn_app(RestartFlarnAppRequestDto request,
                                       std::string_view project_id) {
  // No preview process can be started by this backend yet: every restart fails, and says why.
  (void)request;
  (void)project_id;
  return PreviewRestartResult{std::nullopt, std::string(kPreviewsNotAvailable), std::nullopt};
}

Response restart_project_app(Request& request, const api::ServerStatePtr& state) {
  auto body = json_body<RestartFlarnAppRequestDto>(request);
  if (!body) return std::move(body.error());
  const std::string project_id(request.param("project_id"));
  {
    // The connection goes back before the restart, which can take long.
    auto conn = state->global_pool.get();
    if (!conn) return db_error_response(conn.error());
    auto count = db::count_research_project(conn->get(), project_id);
    if (!count) return db_error_response(statement_error(count.error()));
    if (*count <= 0) return Response::error(404, "Project not found");
  }
  return Response::json(200, to_json(restart_flarn_app(std::move(*body), project_id)));
}

}  // namespace kestrin::handlers::research_projects
