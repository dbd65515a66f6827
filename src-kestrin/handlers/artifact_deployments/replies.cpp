#include "handlers/artifact_deployments/replies.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "handlers/artifact_deployments/records.hpp"

namespace kestrin::handlers::artifact_deployments {
namespace {

using deploy::CloudClientError;
using deploy::DeployError;

uint16_t cloud_status(const CloudClientError& e) {
  int status = 502;
  switch (e.kind) {
    case CloudClientError::Kind::Unauthorized:
      status = 401;
      break;
    case CloudClientError::Kind::Forbidden:
      status = 403;
      break;
    case CloudClientError::Kind::NotFound:
      status = 404;
      break;
    case CloudClientError::Kind::Client:
      status = e.status;
      break;
    case CloudClientError::Kind::External:
      status = 502;
      break;
  }
  return status >= 100 && status <= 999 ? static_cast<uint16_t>(status) : 502;
}

}  // namespace

std::expected<ArtifactDeployPublishRequest, http_server::Response> read_publish_request(
    const http_server::Request& request) {
  // The shared reader refuses a long array as content; for this record it is a syntax fault,
  // answered before the record is read.
  auto value = json_value_body(request);
  if (!value) {
    // The shared reader's refusals keep their own statuses, a repeated top-level key included.
    if (value.error().status != 422) return std::unexpected(std::move(value.error()));
  } else if (value->is_array() &&
             value->size() > ArtifactDeployPublishRequest::positional_fields.size()) {
    return std::unexpected(http_server::Response::text(
        400, fmt::format("Failed to parse the request body as JSON: trailing characters: "
                         "invalid length {}, expected fewer elements in array",
                         value->size())));
  }
  return json_body<ArtifactDeployPublishRequest>(request);
}

http_server::Response json_error_response(uint16_t status, std::string_view message) {
  return http_server::Response::error(status, message);
}

http_server::Response deployment_error_response(DeployError error) {
  if (const auto* fx = error.fx_error();
      fx && fx->kind == fx_client::FxClientError::Kind::AppNotFound) {
    const auto* slug = std::get_if<std::string>(&fx->value);
    return json_error_response(
        404, fmt::format("Flarn Enterprise app '{}' not found", slug ? *slug : std::string()));
  }
  if (const auto* cloud = error.cloud_error()) {
    return json_error_response(cloud_status(*cloud), cloud->display());
  }
  const std::string text = error.display();
  log::error(kLogTarget, "[Artifact Deploy] {}", text);
  return json_error_response(500, text);
}

DeployResponse DeployResponse::success(std::string message, const deploy::PublishOutcome& outcome) {
  DeployResponse r;
  r.message = std::move(message);
  r.app_id = outcome.app_id;
  r.app_url = outcome.app_url;
  r.platform = outcome.platform;
  r.host = outcome.host;
  r.slug = outcome.slug;
  return r;
}

http_server::Response write_deploy_response(int status, const DeployResponse& response) {
  nlohmann::ordered_json body;
  body["status"] = response.status;
  body["message"] = response.message;
  body["app_id"] = response.app_id;
  body["app_url"] = opt_json(response.app_url);
  body["platform"] = response.platform;
  body["host"] = opt_json(response.host);
  body["slug"] = opt_json(response.slug);
  return http_server::Response::json(status, body);
}

std::optional<http_server::Response> require_output_snapshot(
    std::string_view content_type, const std::optional<std::string>& output_snapshot,
    std::string_view artifact_id) {
  if (content_type == "result_flarn_app" || output_snapshot) return std::nullopt;
  return json_error_response(
      404, fmt::format("Artifact {} has no output snapshot to deploy", artifact_id));
}

}  // namespace kestrin::handlers::artifact_deployments
