// The publish flows the deployment routes run once they have chosen the output: the first
// publication to the hosted service, and the re-publications to the hosted service and to the
// self-hosted platform. Each builds its own package and removes it before it returns, whatever
// the outcome. No database connection is held while a target is called.
//
// Thread-safety: plain functions; they block on the package build and the targets' replies.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "deploy/cloud_publish.hpp"
#include "deploy/deploy_error.hpp"
#include "deploy/flarn_enterprise.hpp"
#include "deploy/package_builder.hpp"
#include "deploy/vexora_cloud_client.hpp"
#include "handlers/artifact_deployments/output.hpp"
#include "handlers/server_state.hpp"
#include "http_server/http_types.hpp"

namespace kestrin::handlers::artifact_deployments {

inline constexpr std::string_view kArtifactDeployTarget = "kestrin::deploy::artifact_deploy";

// What to package for the chosen output: a generated app from its code at the output's version,
// anything else from its output snapshot. Views into `output`.
deploy::PackageSource package_source(const DeployableOutput& output);

// The services of the package builder and of the self-hosted flows, from the backend's runtime;
// the studio's own origins are among those that embed a deployed app.
deploy::PackageServices package_services(const ServerState& state);
deploy::FxServices fx_services();

// The hosted client for the signed-in user, or the reply to answer with (401 or 500).
std::expected<deploy::VexoraCloudClient, http_server::Response> hosted_client();

struct HostedCaller {
  std::optional<std::string> user_id;
  std::optional<std::string> auth_method;
};

std::expected<deploy::PublishOutcome, deploy::DeployError> publish_to_cloud(
    const ServerState& state, const deploy::VexoraCloudClient& client,
    const std::string& project_id, const std::string& app_name, const deploy::PackageSource& source,
    bool is_view_private, const HostedCaller& caller);

std::expected<deploy::PublishOutcome, deploy::DeployError> redeploy_to_cloud(
    const ServerState& state, const deploy::VexoraCloudClient& client,
    const std::string& project_id, const std::string& app_id, const deploy::PackageSource& source);

std::expected<deploy::PublishOutcome, deploy::DeployError> redeploy_to_fx(
    const ServerState& state, const std::string& project_id, const std::string& app_id,
    const deploy::PackageSource& source);

}  // namespace kestrin::handlers::artifact_deployments
