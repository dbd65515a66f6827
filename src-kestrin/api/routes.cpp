#include "api/routes.hpp"

#include "handlers/ai_provider.hpp"
#include "handlers/artifact_deployments/deploy_routes.hpp"
#include "handlers/artifact_deployments/live_routes.hpp"
#include "handlers/artifact_deployments/record_routes.hpp"
#include "handlers/artifact_preview.hpp"
#include "handlers/auth_tokens.hpp"
#include "handlers/classic_migration.hpp"
#include "handlers/classic_project_delete.hpp"
#include "handlers/classic_project_export.hpp"
#include "handlers/custom_skills.hpp"
#include "handlers/eula.hpp"
#include "handlers/keycloak_proxy.hpp"
#include "handlers/otel_proxy.hpp"
#include "handlers/preview_control.hpp"
#include "handlers/preview_log_routes.hpp"
#include "handlers/project_artifact_run.hpp"
#include "handlers/project_artifact_versions.hpp"
#include "handlers/project_artifacts.hpp"
#include "handlers/project_credentials.hpp"
#include "handlers/project_dependencies.hpp"
#include "handlers/project_uploads.hpp"
#include "handlers/projects.hpp"
#include "handlers/research_projects/delete.hpp"
#include "handlers/research_projects/flarn_app.hpp"
#include "handlers/research_projects/listing.hpp"
#include "handlers/research_projects/research_projects.hpp"
#include "handlers/research_sessions/create.hpp"
#include "handlers/research_sessions/list.hpp"
#include "handlers/research_sessions/phase.hpp"
#include "handlers/research_sessions/remove.hpp"
#include "handlers/research_sessions/responses.hpp"
#include "handlers/research_sessions/restart.hpp"
#include "handlers/research_sessions/send_message.hpp"
#include "handlers/research_sessions/send_response.hpp"
#include "handlers/research_sessions/stop.hpp"
#include "handlers/research_sessions/update.hpp"
#include "handlers/runtime.hpp"
#include "handlers/session.hpp"
#include "handlers/settings.hpp"
#include "handlers/teams.hpp"
#include "handlers/user_credentials.hpp"
#include "http_server/websocket.hpp"
#include "preview_ws/preview_ws.hpp"

namespace kestrin::api {
namespace {

using http_server::BodyMode;
using http_server::Execution;
using http_server::RouteOptions;

// A row without options reads no body (kNoBody in RouteEntry); the body limit applies only to
// the rows that read one.
constexpr RouteOptions kInline{BodyMode::None, Execution::Inline};
constexpr RouteOptions kBody{BodyMode::Buffered, Execution::Worker};
// Uploads arrive as a file on disk, never whole in memory.
constexpr RouteOptions kStreamedBody{BodyMode::Streamed, Execution::Worker};
// Work that ends when its client goes away: reads no body, and the connection is watched.
constexpr RouteOptions kLongRun{BodyMode::None, Execution::Worker, true};

ApiHandler const NI = &not_implemented;

// clang-format off
const RouteEntry kRoutes[] = {
    {"GET", "/ws", "ws_handler", &ws_route, kInline},
    {"GET", "/health", "health_handler", &health_handler, kInline},
    {"POST", "/auth/refresh-token", "store_refresh_token", &handlers::auth_tokens::store_refresh_token, kBody},
    {"GET", "/auth/refresh-token", "get_refresh_token_handler", &handlers::auth_tokens::get_refresh_token_handler},
    {"DELETE", "/auth/refresh-token", "delete_refresh_token", &handlers::auth_tokens::delete_refresh_token},
    {"POST", "/auth/access-token", "store_access_token", &handlers::auth_tokens::store_access_token, kBody},
    {"GET", "/auth/access-token", "get_access_token_handler", &handlers::auth_tokens::get_access_token_handler},
    {"DELETE", "/auth/access-token", "delete_access_token", &handlers::auth_tokens::delete_access_token},
    {"POST", "/auth/keycloak-proxy", "keycloak_proxy", &handlers::keycloak_proxy::keycloak_proxy, kBody},
    {"POST", "/api/classic-projects/migrate", "migrate_classic_projects", &handlers::classic_migration::migrate_classic_projects, kBody},
    {"GET", "/api/classic-projects/migrate/status", "list_classic_migration_statuses", &handlers::classic_migration::list_classic_migration_statuses},
    {"GET", "/api/classic-projects/{project_id}/migrate/status", "get_classic_migration_status", &handlers::classic_migration::get_classic_migration_status},
    {"GET", "/api/projects", "list_classic_projects", &handlers::projects::list_classic_projects},
    {"DELETE", "/api/projects/{project_id}", "delete_classic_project", &handlers::classic_project_delete::delete_classic_project},
    {"GET", "/api/projects/{project_id}/export", "export_classic_project", &handlers::classic_project_export::export_classic_project},
    {"GET", "/api/preview/active-ports", "get_active_preview_ports", &handlers::preview_control::get_active_preview_ports},
    {"POST", "/api/projects/{project_id}/flarn-ready", "acknowledge_preview_ready", &handlers::preview_log_routes::acknowledge_preview_ready, kBody},
    {"GET", "/api/projects/{project_id}/preview/logs", "get_preview_logs", &handlers::preview_log_routes::get_preview_logs},
    {"GET", "/api/projects/{project_id}/preview/failures", "get_preview_failures", &handlers::preview_log_routes::get_preview_failures},
    {"GET", "/api/teams", "list_teams", &handlers::teams::list_teams},
    {"POST", "/api/teams/select", "select_team", &handlers::teams::select_team, kBody},
    {"GET", "/api/eula/status", "get_eula_status", &handlers::eula::get_eula_status},
    {"POST", "/api/eula/accept", "accept_eula", &handlers::eula::accept_eula},
    {"POST", "/api/session", "init_session", &handlers::session::init_session},
    {"GET", "/api/research-projects", "list_research_projects", &handlers::research_projects::list_research_projects},
    {"GET", "/api/research-projects/{project_id}", "get_research_project", &handlers::research_projects::get_research_project},
    {"PATCH", "/api/research-projects/{project_id}", "update_research_project", &handlers::research_projects::update_research_project, kBody},
    {"DELETE", "/api/research-projects/{project_id}", "delete_research_project", &handlers::research_projects::delete_research_project},
    {"GET", "/api/research-projects/{project_id}/dependencies", "get_project_dependencies", &handlers::project_dependencies::get_project_dependencies, kLongRun},
    {"GET", "/api/research-projects/{project_id}/artifacts", "list_project_artifacts", &handlers::project_artifacts::list_project_artifacts},
    {"GET", "/api/research-projects/{project_id}/artifacts/versions", "list_project_artifact_versions", &handlers::project_artifacts::list_project_artifact_versions},
    {"GET", "/api/research-projects/{project_id}/uploads", "list_project_uploads", &handlers::project_uploads::list_project_uploads},
    {"GET", "/api/research-projects/{project_id}/uploads/content", "get_upload_content", &handlers::project_uploads::get_upload_content},
    {"GET", "/api/research-projects/{project_id}/artifacts/content", "get_artifact_content", &handlers::project_artifacts::get_artifact_content},
    {"GET", "/api/research-projects/{project_id}/artifacts/{artifact_id}/versions", "list_artifact_versions", &handlers::project_artifact_versions::list_artifact_versions},
    {"GET", "/api/research-projects/{project_id}/artifacts/{artifact_id}/versions/{version}", "get_artifact_version", &handlers::project_artifact_versions::get_artifact_version},
    {"POST", "/api/research-projects/{project_id}/artifacts/{artifact_id}/revert/{version}", "revert_artifact_version", &handlers::project_artifact_versions::revert_artifact_version},
    {"GET", "/api/research-projects/{project_id}/artifacts/{artifact_id}/latest-output", "get_artifact_latest_output", &handlers::project_artifacts::get_artifact_latest_output},
    {"POST", "/api/research-projects/{project_id}/artifacts/{artifact_id}/run", "run_project_artifact", &handlers::project_artifact_run::run_project_artifact, kLongRun},
    {"GET", "/api/research-projects/artifacts/{artifact_id}/deployment", "get_artifact_deployment", &handlers::artifact_deployments::get_artifact_deployment},
    {"GET", "/api/research-projects/artifacts/{artifact_id}/deployment/status", "get_artifact_deployment_status", &handlers::artifact_deployments::get_artifact_deployment_status},
    {"GET", "/api/research-projects/artifacts/{artifact_id}/deployment/url", "get_artifact_deployment_url", &handlers::artifact_deployments::get_artifact_deployment_url},
    {"GET", "/api/research-projects/{project_id}/artifact-deployments", "list_project_artifact_deployments", &handlers::artifact_deployments::list_project_artifact_deployments},
    {"POST", "/api/research-projects/artifacts/{artifact_id}/deployments", "deploy_artifact", &handlers::artifact_deployments::deploy_artifact, kBody},
    {"PUT", "/api/research-projects/artifacts/{artifact_id}/deployments", "redeploy_artifact", &handlers::artifact_deployments::redeploy_artifact, kBody},
    {"POST", "/api/research-projects/{project_id}/flarn-app/restart", "restart_project_app", &handlers::research_projects::restart_project_app, kBody},
    {"POST", "/api/research-projects/{project_id}/artifacts/{artifact_id}/versions/{version}/preview", "start_artifact_version_preview", &handlers::artifact_preview::start_artifact_version_preview, kBody},
    {"DELETE", "/api/research-projects/{project_id}/artifact-previews", "stop_project_artifact_previews", &handlers::artifact_preview::stop_project_artifact_previews},
    {"DELETE", "/api/research-sessions/{session_id}/artifact-previews", "stop_session_artifact_previews", &handlers::artifact_preview::stop_session_artifact_previews},
    {"GET", "/api/research/skills", "list_skills", &handlers::custom_skills::list_skills},
    {"POST", "/api/research/skills", "create_custom_skill", &handlers::custom_skills::create_custom_skill, kBody},
    {"PUT", "/api/research/skills/{skill_key}", "update_custom_skill", &handlers::custom_skills::update_custom_skill, kBody},
    {"DELETE", "/api/research/skills/{skill_key}", "delete_custom_skill", &handlers::custom_skills::delete_custom_skill},
    {"GET", "/api/research-sessions", "list_sessions", &handlers::research_sessions::list::list_sessions},
    {"GET", "/api/research-sessions/{session_id}", "get_session", &handlers::research_sessions::list::get_session},
    {"GET", "/api/research-sessions/{session_id}/steps", "list_session_responses", &handlers::research_sessions::responses::list_session_responses},
    {"POST", "/api/research-sessions", "create_session", &handlers::research_sessions::create::create_session, kStreamedBody},
    {"DELETE", "/api/research-sessions/{session_id}", "delete_session", &handlers::research_sessions::remove::delete_session},
    {"PATCH", "/api/research-sessions/{session_id}", "update_session", &handlers::research_sessions::update::update_session, kBody},
    {"POST", "/api/research-sessions/{session_id}/stop", "stop_session", &handlers::research_sessions::stop::stop_session},
    {"POST", "/api/research-sessions/{session_id}/message", "send_message", &handlers::research_sessions::send_message::send_message, kStreamedBody},
    {"POST", "/api/research-sessions/{session_id}/response", "send_response", &handlers::research_sessions::send_response::send_response, kBody},
    {"GET", "/api/research-sessions/{session_id}/phase", "get_session_phase", &handlers::research_sessions::phase::get_session_phase},
    {"POST", "/api/research-sessions/{session_id}/flarn-app/restart", "restart_session_flarn_app", &handlers::research_sessions::restart::restart_session_flarn_app, kBody},
    {"POST", "/api/ai-provider/test", "test_ai_provider", &handlers::ai_provider::test_ai_provider, kBody},
    {"POST", "/api/ai-provider/save", "save_ai_provider", &handlers::ai_provider::save_ai_provider, kBody},
    {"GET", "/api/credentials/user", "list_user_secrets", &handlers::user_credentials::list_user_secrets},
    {"POST", "/api/credentials/user", "create_user_secret", &handlers::user_credentials::create_user_secret, kBody},
    {"DELETE", "/api/credentials/user/{name}", "delete_user_secret", &handlers::user_credentials::delete_user_secret},
    {"GET", "/api/credentials/project/{project_id}", "list_project_credentials", &handlers::project_credentials::list_project_credentials},
    {"POST", "/api/credentials/project/{project_id}", "create_project_credential", &handlers::project_credentials::create_project_credential, kBody},
    {"DELETE", "/api/credentials/project/{project_id}/{name}", "delete_project_credential", &handlers::project_credentials::delete_project_credential},
    {"*", "/otelproxy/{*path}", "otel_proxy", &handlers::otel_proxy::otel_proxy, kBody},
    {"GET", "/api/settings", "get_settings", &handlers::settings::get_settings},
    {"PATCH", "/api/settings", "update_settings", &handlers::settings::update_settings, kBody},
    {"POST", "/api/settings/test-tool-calls", "test_tool_calls", &handlers::settings::test_tool_calls},
};
// clang-format on

// Adapts an accepted WebSocket connection to the preview broadcast list.
class PreviewPeer final : public preview_ws::PreviewSocket {
 public:
  explicit PreviewPeer(std::shared_ptr<http_server::WebSocketPeer> peer) : peer_(std::move(peer)) {}
  uint64_t id() const override { return peer_->id(); }
  std::expected<void, std::string> send_text(std::string text) override {
    return peer_->send_text(std::move(text));
  }
  void close() override { peer_->close(); }

 private:
  std::shared_ptr<http_server::WebSocketPeer> peer_;
};

// Accepted connections join the running backend's preview broadcast list, and leave it when
// they close.
void open_preview_socket(std::shared_ptr<http_server::WebSocketPeer> peer) {
  auto rt = handlers::runtime();
  if (!rt) return peer->close();
  uint64_t id = peer->id();
  std::weak_ptr<preview_ws::PreviewSocketList> list = rt->preview_sockets;
  peer->on_closed([list, id] {
    if (auto l = list.lock()) l->closed(id);
  });
  rt->preview_sockets->add(std::make_shared<PreviewPeer>(std::move(peer)));
}

}  // namespace

std::span<const RouteEntry> route_table() { return kRoutes; }

Response not_implemented(Request&, const ServerStatePtr&) {
  return Response::error(501, "Not implemented");
}

Response health_handler(Request&, const ServerStatePtr&) {
  Response r;
  r.headers.add("content-type", "application/json");
  r.body = R"({"service":"kestrin-http","status":"ok"})";
  return r;
}

Response ws_route(Request& request, const ServerStatePtr&) {
  return http_server::ws_handler(&open_preview_socket)(request);
}

http_server::Router build_router(ServerStatePtr state,
                                 std::shared_ptr<const HttpAddressKey> address_key) {
  http_server::Router router;
  for (const RouteEntry& r : kRoutes) {
    const bool proves = address_key && r.handler == &health_handler;
    router.add(
        r.method, r.path,
        [state, handler = r.handler, key = proves ? address_key : nullptr](Request& req) {
          const uint64_t generation = state ? state->global_pool.generation() : 0;
          Response answer = handler(req, state);
          // A read that met the database damaged is made again once its repair put a new
          // database in place; a write is not, as what it did outside the database stays done.
          if (answer.status == 500 && !answer.later_state && state &&
              (req.method == "GET" || req.method == "HEAD") &&
              (state->global_pool.damage() || state->global_pool.generation() != generation) &&
              state->global_pool.wait_for_repair()) {
            answer = handler(req, state);
          }
          if (key) {
            auto challenge = req.headers.get(kHttpAddressChallengeHeader);
            if (challenge && !challenge->empty() &&
                challenge->size() <= kHttpAddressChallengeMaxBytes) {
              answer.headers.add(std::string(kHttpAddressProofHeader), key->prove(*challenge));
            }
          }
          // While the database is known to be damaged, a failure says so in the sentence that
          // tells the user what to do, whatever the handler's own words.
          if (answer.status == 500 && !answer.later_state && state) {
            if (auto damage = state->global_pool.damage()) return Response::error(503, *damage);
          }
          return answer;
        },
        r.options);
  }
  return router;
}

}  // namespace kestrin::api
