// Steering a project's app preview from a local client: start, stop, restart, status and the
// restart another tool asks for. None of these touches the preview process: each stores a wish in
// the preview registry (whose reconciler does the work in the background) or reads the current
// status. The preview key is the request's project id as it comes. The list of running previews'
// ports is an HTTP route (GET /api/preview/active-ports).
//
// Thread-safety: plain functions; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include "handlers/server_state.hpp"
#include "http_server/http_types.hpp"
#include "previews/preview_state/preview_state.hpp"

namespace kestrin::handlers::preview_control {

using previews::preview_state::PreviewStateRegistry;

struct StartPreviewResponse {
  // "localhost:{port}" once the preview runs.
  std::optional<std::string> url;
  // Only for variables a request may not set on a preview; nothing is stored then.
  std::optional<std::string> error;
  bool operator==(const StartPreviewResponse&) const = default;
};
struct StopPreviewResponse {
  bool success = true;
  std::optional<std::string> error;
  bool operator==(const StopPreviewResponse&) const = default;
};
struct RestartPreviewResponse {
  std::optional<std::string> url;
  std::optional<std::string> error;
  bool operator==(const RestartPreviewResponse&) const = default;
};
struct GetPreviewStatusResponse {
  std::optional<std::string> url;
  // "stopped", "starting", "running" or "stopping".
  std::optional<std::string> status;
  std::optional<std::string> error;
  bool operator==(const GetPreviewStatusResponse&) const = default;
};
struct TriggerPreviewRestartResponse {
  std::optional<std::string> error;
  bool operator==(const TriggerPreviewRestartResponse&) const = default;
};

// Replaces the key's variables and wishes it running; then reads the status for a short while
// (the settings' start poll and limit) and answers its url when it runs by then, or the reason
// of a start that failed meanwhile in `error`. A start already under way when the call came
// answers at once, without url.
StartPreviewResponse start_preview(PreviewStateRegistry& registry, const std::string& project_id,
                                   std::map<std::string, std::string> env_vars,
                                   std::stop_token st = {});
StopPreviewResponse stop_preview(PreviewStateRegistry& registry, const std::string& project_id);
RestartPreviewResponse restart_preview(PreviewStateRegistry& registry,
                                       const std::string& project_id);
GetPreviewStatusResponse get_preview_status(PreviewStateRegistry& registry,
                                            const std::string& project_id);
// As restart_preview; the description only goes to the log.
TriggerPreviewRestartResponse trigger_preview_restart(PreviewStateRegistry& registry,
                                                      const std::string& project_id,
                                                      const std::string& operation_description);

// 200 with the JSON array of the ports of every running preview, in no particular order.
http_server::Response get_active_preview_ports(http_server::Request& request,
                                               const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::preview_control
