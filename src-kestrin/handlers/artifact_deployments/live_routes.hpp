// The routes that ask a deployment target about a recorded app:
//  - GET /api/research-projects/artifacts/{artifact_id}/deployment/url: where the app can be
//    opened. A self-hosted app's address is built locally from the platform host; a hosted app's
//    comes from the service, kept for 30 seconds per app.
//  - GET /api/research-projects/artifacts/{artifact_id}/deployment/status: the app's state now,
//    as its target reports it.
// Both answer 204 without a record. When the hosted service refuses or no longer knows the app,
// and its list of apps does not hold it either, the record is removed as stale (never one younger
// than a minute) and the answer says "reconciled". No connection is held while a target answers.
//
// Thread-safety: plain functions; each call takes its own pooled connections.
#pragma once

#include <expected>
#include <string_view>

#include "fx_client/client.hpp"
#include "fx_client/error.hpp"
#include "handlers/artifact_deployments/status.hpp"
#include "handlers/server_state.hpp"
#include "http_server/http_types.hpp"

namespace kestrin::handlers::artifact_deployments {

// The status document for the app `slug`; AppNotFound(slug) when the platform has no such app.
std::expected<FxAppInfo, fx_client::FxClientError> fx_app_status(const fx_client::FxClient& client,
                                                                 std::string_view slug);

http_server::Response get_artifact_deployment_url(http_server::Request& request,
                                                  const ServerStatePtr& state);
http_server::Response get_artifact_deployment_status(http_server::Request& request,
                                                     const ServerStatePtr& state);

}  // namespace kestrin::handlers::artifact_deployments
