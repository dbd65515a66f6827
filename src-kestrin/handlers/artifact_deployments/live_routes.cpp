/*
 * Answers where a recorded app can be opened and what state it is in. Both routes load the row
 * first and then branch on its platform: a self-hosted row goes through fx_host, a hosted one
 * through a cloud client. An error that hints at a vanished hosted app leads to reconcile_hosted,
 * and the original error is answered only if the record stays. Helpers carry a finished reply in
 * the error side of std::expected, so the routes return it unchanged. Pooled connections sit in
 * helper or block scopes that end before a target client is used.
 */
#include "handlers/artifact_deployments/live_routes.hpp"

#include <fmt/format.h>

#include "deploy/vexora_cloud_client.hpp"
#include "fx_client/graphql.hpp"
#include "handlers/artifact_answers.hpp"
#include "handlers/artifact_deployments/deploy_routes.hpp"
#include "handlers/artifact_deployments/publish.hpp"
#include "handlers/artifact_deployments/record_routes.hpp"
#include "handlers/artifact_deployments/records.hpp"
#include "handlers/artifact_deployments/replies.hpp"
#include "handlers/artifact_deployments/status.hpp"
#include "handlers/runtime.hpp"

namespace kestrin::handlers::artifact_deployments {
namespace {

using artifact_answers::db_error_response;
using artifact_answers::statement_error_response;
using deploy::CloudClientError;
using deploy::DeployError;
using http_server::Response;

// The row of the path's artifact, or the reply when there is none (204) or the read failed.
std::expected<ArtifactDeployment, Response> load_row(const ServerState& state,
                                                     const std::string& artifact_id) {
  // The connection lives only as long as this call, so the row leaves as a value the route can
  // keep while a target answers.
  auto conn = state.global_pool.get();
  if (!conn) return std::unexpected(db_error_response(conn.error()));
  auto row = load_artifact_deployment(conn->get(), artifact_id);
  if (!row) return std::unexpected(statement_error_response(row.error()));
  // Two layers: the outer expected reports a failed read, the inner optional a missing record. The
  // 204 travels as an error so that the routes stop there.
  if (!*row) return std::unexpected(Response::empty(204));
  return std::move(**row);
}

// Forbidden, not found, or a client error of 403 or 404: the app may be gone for this user.
bool app_maybe_gone(const CloudClientError& e) {
  // The same refusal can arrive as its own kind or as a plain Client error with a status. A Client
  // error of 429 gives false, and the record is then left alone.
  return e.kind == CloudClientError::Kind::Forbidden ||
         e.kind == CloudClientError::Kind::NotFound ||
         (e.kind == CloudClientError::Kind::Client && (e.status == 403 || e.status == 404));
}

// What a hosted app that the service refuses comes to: removed (true), kept (false), or the
// reply of a failed listing or removal.
std::expected<bool, Response> reconcile_hosted(const ServerState& state,
                                               const deploy::VexoraCloudClient& client,
                                               const std::string& artifact_id,
                                               const ArtifactDeployment& row) {
  // A refusal for one app may only mean lost access, so the list of apps decides. A failed listing
  // returns before the removal; read as an empty list, it would make living apps look stale.
  auto apps = deploy::cloud_list_apps(client, runtime()->stop);
  if (!apps) return std::unexpected(deployment_error_response(DeployError::cloud(apps.error())));
  auto removed = remove_stale_artifact_deployment(state, artifact_id, row,
                                                  deploy::app_is_listed(*apps, row.app_id));
  if (!removed) return std::unexpected(db_error_response(removed.error()));
  return *removed;
}

// The host of a self-hosted row: its own, else the configured one; none when neither.
std::expected<std::optional<std::string>, Response> fx_host(const ServerState& state,
                                                            const ArtifactDeployment& row,
                                                            bool report_failure) {
  // An empty host string counts as no host and falls through to the configured one.
  if (row.host && !row.host->empty()) return row.host;
  auto conn = state.global_pool.get();
  if (!conn) return std::unexpected(db_error_response(conn.error()));
  auto host = deploy::resolve_fx_host(conn->get());
  if (host) return std::optional<std::string>(std::move(*host));
  // Only an unresolved host depends on this flag; a failed connection is reported either way. The
  // URL route passes false and answers a null address, while the status route cannot ask anything
  // without a host and passes true.
  if (report_failure) return std::unexpected(deployment_error_response(std::move(host.error())));
  return std::optional<std::string>();
}

Response url_reply(const std::optional<std::string>& app_url,
                   const std::optional<bool>& is_view_private, bool reconciled) {
  nlohmann::ordered_json body;
  // Both arms are wrapped because a conditional expression needs one common type. An absent value
  // becomes null, so the key is present in every reply.
  body["app_url"] = app_url ? nlohmann::ordered_json(*app_url) : nlohmann::ordered_json(nullptr);
  body["is_view_private"] =
      is_view_private ? nlohmann::ordered_json(*is_view_private) : nlohmann::ordered_json(nullptr);
  body["reconciled"] = reconciled;
  return Response::json(200, body);
}

// Loops, so repeated prefixes and slashes go too: a host stored with the https scheme and two
// trailing slashes loses eight characters in front and two behind. The URL route then puts its own
// scheme before the result.
std::string strip_host(std::string host) {
  while (host.starts_with("https://")) host.erase(0, 8);
  while (host.starts_with("http://")) host.erase(0, 7);
  while (host.ends_with('/')) host.pop_back();
  return host;
}

}  // namespace

std::expected<FxAppInfo, fx_client::FxClientError> fx_app_status(const fx_client::FxClient& client,
                                                                 std::string_view slug) {
  nlohmann::ordered_json variables;
  variables["slug"] = std::string(slug);
  auto data = fx_client::execute_graphql<AppInfoData>(client, kFxAppStatusDocument, variables);
  if (!data) return std::unexpected(std::move(data.error()));
  // The query can succeed and still hold no app. Giving that case its own error kind lets the
  // status route tell a missing app from a failed call.
  if (!data->app)
    return std::unexpected(fx_client::FxClientError::app_not_found(std::string(slug)));
  return std::move(*data->app);
}

Response get_artifact_deployment_url(http_server::Request& request, const ServerStatePtr& state) {
  const std::string artifact_id(request.param("artifact_id"));
  auto row = load_row(*state, artifact_id);
  if (!row) return std::move(row.error());

  // The address is put together without asking the platform, so it does not show that the app
  // still exists, and the privacy flag stays null.
  if (row->platform != deploy::kPlatformVexoraCloud) {
    auto host = fx_host(*state, *row, false);
    if (!host) return std::move(host.error());
    if (!*host) return url_reply(std::nullopt, std::nullopt, false);
    return url_reply(
        fmt::format("https://{}/{}", strip_host(**host), fx_client::slug_path_segment(row->app_id)),
        std::nullopt, false);
  }

  auto& cache = *runtime()->deployment_urls;
  // A hit is answered before a client is built, so it needs neither a token nor the service.
  if (auto cached = deploy::cached_deployment_url(cache, row->app_id)) {
    return url_reply(cached->app_url, cached->is_view_private, false);
  }
  auto client = hosted_client();
  if (!client) return std::move(client.error());
  auto app = deploy::cloud_get_app(*client, row->app_id, runtime()->stop);
  if (app) {
    // The converted address is what gets cached as well as returned, so a later hit gives the same
    // answer as this request.
    auto address = deploy::public_app_address(app->app_url);
    deploy::remember_deployment_url(cache, row->app_id, address, app->is_view_private);
    return url_reply(address, app->is_view_private, false);
  }
  if (!app_maybe_gone(app.error())) {
    return deployment_error_response(DeployError::cloud(std::move(app.error())));
  }
  auto removed = reconcile_hosted(*state, *client, artifact_id, *row);
  if (!removed) return std::move(removed.error());
  if (*removed) return url_reply(std::nullopt, std::nullopt, true);
  // The record was kept, so the service's first refusal is the answer. The error is still intact
  // here, because the earlier move happens only on a branch that returns.
  return deployment_error_response(DeployError::cloud(std::move(app.error())));
}

Response get_artifact_deployment_status(http_server::Request& request,
                                        const ServerStatePtr& state) {
  const std::string artifact_id(request.param("artifact_id"));
  auto row = load_row(*state, artifact_id);
  if (!row) return std::move(row.error());
  // A first publication still under way has no app at any target yet: nothing to ask, and
  // nothing to reconcile.
  if (reservation_may_be_in_flight(*row))
    return write_deployment_status_response(std::nullopt, false);

  if (row->platform == deploy::kPlatformFlarnEnterprise) {
    auto host = fx_host(*state, *row, true);
    if (!host) return std::move(host.error());
    deploy::FxServices services = fx_services();
    // A failed connection is tolerated: services then stays as fx_services built it. The
    // connection is scoped to this if and is gone before the platform is asked.
    if (auto conn = state->global_pool.get()) {
      services = deploy::with_configured_platform_address(std::move(services), conn->get(), **host);
    }
    auto client = deploy::fx_client_from_keyring(services, **host);
    if (!client) return json_error_response(500, client.error());
    auto app = fx_app_status(*client, row->app_id);
    if (app) return write_deployment_status_response(derive_fx_deployment_status(*app), false);
    // Only AppNotFound may lead to a removal. Other errors do not prove that the app is gone, so
    // they become a 502 and the record stays.
    if (app.error().kind != fx_client::FxClientError::Kind::AppNotFound) {
      return json_error_response(502, app.error().display());
    }
    // The false means "not listed": the platform itself has just reported the app missing, so no
    // list is fetched as for hosted apps. If the record is kept, the reply is a 404.
    auto removed = remove_stale_artifact_deployment(*state, artifact_id, *row, false);
    if (!removed) return db_error_response(removed.error());
    if (*removed) return write_deployment_status_response(std::nullopt, true);
    return json_error_response(404,
                               fmt::format("Flarn Enterprise app '{}' not found", row->app_id));
  }

  auto client = hosted_client();
  if (!client) return std::move(client.error());
  auto app = deploy::cloud_get_app(*client, row->app_id, runtime()->stop);
  // Taken straight from the service; unlike the URL route, this one does not consult the cache.
  if (app) return write_deployment_status_response(app->status, false);
  if (!app_maybe_gone(app.error())) {
    return deployment_error_response(DeployError::cloud(std::move(app.error())));
  }
  auto removed = reconcile_hosted(*state, *client, artifact_id, *row);
  if (!removed) return std::move(removed.error());
  if (*removed) return write_deployment_status_response(std::nullopt, true);
  return deployment_error_response(DeployError::cloud(std::move(app.error())));
}

}  // namespace kestrin::handlers::artifact_deployments
