#include "handlers/artifact_deployments/status.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "db/timestamp.hpp"

namespace kestrin::handlers::artifact_deployments {
namespace {

bool digits(std::string_view s, size_t from, size_t count) {
  if (from + count > s.size()) return false;
  for (size_t i = from; i < from + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// "YYYY-MM-DD?HH:MM:SS[.f+](Z|+HH:MM|-HH:MM)", the zone required.
bool rfc3339_shape(std::string_view s) {
  if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' ||
      !digits(s, 8, 2) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2) ||
      s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) {
    return false;
  }
  size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return false;
  }
  std::string_view zone = s.substr(at);
  if (zone == "Z" || zone == "z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2) &&
         zone[3] == ':' && digits(zone, 4, 2);
}

}  // namespace

const std::string_view kFxAppStatusDocument = R"(
    query($slug: String!) {
        app(slug: $slug) {
            builds {
                status
                created_at
            }
            deployments {
                status
                created_at
                updated_at
                workspace
            }
        }
    }
)";

json::FieldResult convert(const nlohmann::json& v, FxBuildInfo& out, std::string_view) {
  return json::Fields(v, "struct FxBuildInfo")
      .required("status", out.status)
      .required("created_at", out.created_at)
      .error();
}

json::FieldResult convert(const nlohmann::json& v, FxDeploymentInfo& out, std::string_view) {
  return json::Fields(v, "struct FxDeploymentInfo")
      .required("status", out.status)
      .required("created_at", out.created_at)
      .optional("updated_at", out.updated_at)
      .required("workspace", out.workspace)
      .error();
}

json::FieldResult convert(const nlohmann::json& v, FxAppInfo& out, std::string_view) {
  return json::Fields(v, "struct FxAppInfo")
      .required("builds", out.builds)
      .required("deployments", out.deployments)
      .error();
}

json::FieldResult convert(const nlohmann::json& v, AppInfoData& out, std::string_view) {
  return json::Fields(v, "struct AppInfoData").optional("app", out.app).error();
}

int64_t rfc3339_millis(std::string_view text) {
  if (!rfc3339_shape(text)) return 0;
  std::string normal(text);
  normal[10] = 'T';
  if (normal.back() == 'z') normal.back() = 'Z';
  auto t = db::parse_timestamp(normal);
  if (!t) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->to_sys().time_since_epoch())
      .count();
}

std::optional<std::string> derive_fx_deployment_status(const FxAppInfo& app) {
  const FxBuildInfo* build = nullptr;
  if (!app.builds.empty()) {
    build = &app.builds.front();
    if (rfc3339_millis(app.builds.back().created_at) > rfc3339_millis(build->created_at)) {
      build = &app.builds.back();
    }
  }
  const FxDeploymentInfo* deployment = nullptr;
  for (const auto& d : app.deployments) {
    if (!d.workspace) {
      deployment = &d;
      break;
    }
  }
  if (build &&
      (build->status == "BUILDING" || build->status == "STARTING" || build->status == "QUEUED")) {
    return build->status;
  }
  if (build && deployment) {
    const int64_t built = rfc3339_millis(build->created_at);
    const std::string& deployed_text = deployment->updated_at && !deployment->updated_at->empty()
                                           ? *deployment->updated_at
                                           : deployment->created_at;
    if (built > rfc3339_millis(deployed_text)) {
      if ((build->status == "FAILED" || build->status == "CANCELLED") &&
          deployment->status == "RUNNING") {
        return std::string(kRunningWithFailedBuild);
      }
      return build->status;
    }
    return deployment->status;
  }
  if (build) return build->status;
  if (deployment) return deployment->status;
  return std::nullopt;
}

http_server::Response write_deployment_status_response(const std::optional<std::string>& status,
                                                       bool reconciled) {
  nlohmann::ordered_json body;
  body["status"] = status ? nlohmann::ordered_json(*status) : nlohmann::ordered_json(nullptr);
  body["reconciled"] = reconciled;
  return http_server::Response::json(200, body);
}

}  // namespace kestrin::handlers::artifact_deployments
