// The live state of a deployed app as its target reports it: the self-hosted platform's builds
// and deployments of an app, the rule that turns them into one status text, and the reply of
// GET /api/research-projects/artifacts/{artifact_id}/deployment/status.
//
// Thread-safety: plain values and functions.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_server/http_types.hpp"
#include "json/record_reader.hpp"

namespace kestrin::handlers::artifact_deployments {

inline constexpr std::string_view kRunningWithFailedBuild = "RUNNING_WITH_FAILED_BUILD";

struct FxBuildInfo {
  std::string status;
  std::string created_at;
};

struct FxDeploymentInfo {
  std::string status;
  std::string created_at;
  std::optional<std::string> updated_at;
  bool workspace = false;
};

struct FxAppInfo {
  std::vector<FxBuildInfo> builds;
  std::vector<FxDeploymentInfo> deployments;
};

// The data of the status document's reply; no app: the platform has none with the slug.
struct AppInfoData {
  std::optional<FxAppInfo> app;
};

// The status document asked of the self-hosted platform, with the variable `slug`.
extern const std::string_view kFxAppStatusDocument;

// The reply records, read by the GraphQL client's rules: members not named are ignored, a
// missing required member or one of the wrong type fails.
json::FieldResult convert(const nlohmann::json& v, FxBuildInfo& out, std::string_view key);
json::FieldResult convert(const nlohmann::json& v, FxDeploymentInfo& out, std::string_view key);
json::FieldResult convert(const nlohmann::json& v, FxAppInfo& out, std::string_view key);
json::FieldResult convert(const nlohmann::json& v, AppInfoData& out, std::string_view key);

// Milliseconds since 1970 in UTC of an RFC 3339 date-time ("T", "t" or a blank between date and
// time, an optional fraction, "Z", "z" or a numeric offset); 0 for a text that is not one.
int64_t rfc3339_millis(std::string_view text);

// The build that counts is the newer of the list's two ends, the deployment the first one that
// is not a workspace's. A build in progress wins; otherwise the newer of the two, where a failed
// or cancelled build newer than a running deployment reads RUNNING_WITH_FAILED_BUILD.
std::optional<std::string> derive_fx_deployment_status(const FxAppInfo& app);

// 200 {"status": text or null, "reconciled": bool}.
http_server::Response write_deployment_status_response(const std::optional<std::string>& status,
                                                       bool reconciled);

}  // namespace kestrin::handlers::artifact_deployments
