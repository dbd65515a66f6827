// POST /api/research-projects/{project_id}/flarn-app/restart: checks that the project exists and
// restarts the preview of the project's generated app. A restart always answers 200 with a
// PreviewRestartResult; a failed one carries its reason in "error". While this backend cannot
// run app previews, every restart is such a failure ("App previews are not available").
//
// Thread-safety: plain functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/server_state.hpp"
#include "handlers/request.hpp"

namespace kestrin::handlers::research_projects {

inline constexpr std::string_view kPreviewsNotAvailable = "App previews are not available";

struct RestartFlarnAppRequestDto {
  std::string filename;
  // Absent or null: the project's stored credentials are used. An empty map is given variables.
  std::optional<std::map<std::string, std::string>> env_vars;
  void read(RecordFields& f);
};

struct PreviewRestartResult {
  std::optional<uint16_t> port;
  std::optional<std::string> error;
  std::optional<std::string> preview_log;
  bool operator==(const PreviewRestartResult&) const = default;
};

// {"port", "error", "preview_log"}, in this order, each always present.
nlohmann::ordered_json to_json(const PreviewRestartResult& result);

// Restarts the project's app preview from the request.
PreviewRestartResult restart_flarn_app(RestartFlarnAppRequestDto request,
                                       std::string_view project_id);

http_server::Response restart_project_app(http_server::Request& request,
                                          const api::ServerStatePtr& state);

}  // namespace kestrin::handlers::research_projects
