// What the deployment routes share in reading and answering: the body of the publish and
// re-publish routes, the generic JSON error reply, the reply of a failed deployment step, the
// success reply of a publish, and the guard that refuses an output without a stored snapshot.
//
// Thread-safety: plain values and functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "deploy/deploy_error.hpp"
#include "handlers/request.hpp"
#include "http_server/http_types.hpp"

namespace kestrin::handlers::artifact_deployments {

// The value, or null when there is none.
template <class T>
nlohmann::ordered_json opt_json(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// The body of POST and PUT .../deployments; also read as the array [is_view_private,
// version_number].
struct ArtifactDeployPublishRequest {
  static constexpr std::string_view body_name = "struct ArtifactDeployPublishRequest";
  static constexpr std::array<std::string_view, 2> positional_fields{"is_view_private",
                                                                     "version_number"};
  std::optional<bool> is_view_private;
  std::optional<int32_t> version_number;
  void read(RecordFields& f) {
    f.optional("is_view_private", is_view_private).optional("version_number", version_number);
  }
};

// The body, or the framework's plain-text refusal (415, 400, 422). An array with more than two
// values is a syntax fault of the record (400), one with fewer a fault of its content (422).
std::expected<ArtifactDeployPublishRequest, http_server::Response> read_publish_request(
    const http_server::Request& request);

// `status` with {"error": message}.
http_server::Response json_error_response(uint16_t status, std::string_view message);

// The reply of a failed deployment step: the hosted client's errors with their own statuses
// (a client status outside 100..999 becomes 502), the self-hosted app-not-found with 404, and
// every other error 500 with its display text, logged.
http_server::Response deployment_error_response(deploy::DeployError error);

struct DeployResponse {
  std::string status = "success";
  std::string message;
  std::string app_id;
  std::optional<std::string> app_url;
  std::string platform;
  std::optional<std::string> host;
  std::optional<std::string> slug;

  static DeployResponse success(std::string message, const deploy::PublishOutcome& outcome);
};

// {"status","message","app_id","app_url","platform","host","slug"}, absent values null.
http_server::Response write_deploy_response(int status, const DeployResponse& response);

// 404 "Artifact {} has no output snapshot to deploy" unless the output is a generated app or
// carries a snapshot.
std::optional<http_server::Response> require_output_snapshot(
    std::string_view content_type, const std::optional<std::string>& output_snapshot,
    std::string_view artifact_id);

}  // namespace kestrin::handlers::artifact_deployments
