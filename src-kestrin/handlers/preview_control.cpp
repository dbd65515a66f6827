/*
 * Handles requests to start, stop, restart and query app previews by writing desired states to the
 * registry and reading its status. Only the start call waits: it stores the variables, notes the
 * failure count and the current status, sets the wish, then polls until the preview runs, a new
 * failure is counted, the limit passes or a stop comes. The other calls return at once, and the
 * ports route reads the registry from the running backend.
 */
#include "handlers/preview_control.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "common/stop.hpp"
#include "handlers/runtime.hpp"

namespace kestrin::handlers::preview_control {

namespace {

using previews::preview_state::PreviewDesiredState;
using previews::preview_state::PreviewStatus;
using Kind = PreviewStatus::Kind;

// The port is used only in the Running state; port 5173 then gives "localhost:5173".
std::optional<std::string> url_of(const PreviewStatus& status) {
  if (status.kind != Kind::Running) return std::nullopt;
  return fmt::format("localhost:{}", status.port);
}

std::string status_name(Kind kind) {
  switch (kind) {
    case Kind::Stopped:
      return "stopped";
    case Kind::Starting:
      return "starting";
    case Kind::Running:
      return "running";
    case Kind::Stopping:
      return "stopping";
  }
  // Reached only by a value outside the four enumerators; it gives such a value a defined result.
  return "stopped";
}

}  // namespace

StartPreviewResponse start_preview(PreviewStateRegistry& registry, const std::string& project_id,
                                   std::map<std::string, std::string> env_vars,
                                   std::stop_token st) {
  log::info("kestrin::handlers::start_preview", "Start preview requested for project: {}",
            project_id);
  // Comes before the wish, so a start it triggers finds the new variables, and a refusal leaves
  // the desired state as it was.
  if (auto stored = registry.set_preview_env_vars(project_id, std::move(env_vars)); !stored) {
    return {.url = std::nullopt, .error = stored.error()};
  }
  // A start that fails while this call waits is answered with its reason, not as a plain
  // "not running yet": the failures counted before the wish are not this call's.
  const auto entry = registry.preview_state_entry(project_id);
  // Must be read before the wish is set; a start that failed quickly would otherwise already be in
  // the count and go unnoticed.
  const uint64_t failed_before = [&] {
    std::lock_guard lock(entry->mu);
    return entry->failed_starts;
  }();
  // Count and message are read under one lock, so the text belongs to the failures counted.
  const auto failed_since = [&]() -> std::optional<std::string> {
    std::lock_guard lock(entry->mu);
    if (entry->failed_starts == failed_before) return std::nullopt;
    return entry->last_start_error;
  };
  // Also taken before the wish: read later, Starting could be the effect of this very call and end
  // the wait at once.
  const PreviewStatus before = registry.get_preview_state(project_id);
  registry.set_desired_state(project_id, PreviewDesiredState::Running);
  const auto& settings = registry.processes().settings();
  // A start already under way when the call came is answered at once.
  if (before.kind == Kind::Starting) return {};
  PreviewStatus status = registry.get_preview_state(project_id);
  // The counted pauses, not the clock, bound the wait.
  std::chrono::milliseconds counted{0};
  while (status.kind != Kind::Running) {
    // Checked ahead of the limit, so a failure during the last pause is still reported.
    if (auto failed = failed_since()) return {.url = std::nullopt, .error = std::move(*failed)};
    // The comparison is strict, so one more pause follows when the limit is met: with a limit of
    // 1000 ms and a poll of 250 ms, it pauses at 0, 250, 500, 750 and 1000 and gives up at 1250.
    // The empty answer carries neither url nor error.
    if (counted > settings.start_wait_limit || !sleep_for(st, settings.start_poll)) return {};
    counted += settings.start_poll;
    status = registry.get_preview_state(project_id);
  }
  return {.url = url_of(status), .error = std::nullopt};
}

StopPreviewResponse stop_preview(PreviewStateRegistry& registry, const std::string& project_id) {
  log::info("kestrin::handlers::stop_preview", "Stop preview requested for project: {}",
            project_id);
  registry.set_desired_state(project_id, PreviewDesiredState::Stopped);
  // The default answer has success set to true, which means that the wish was stored, not that the
  // preview has ended.
  return {};
}

RestartPreviewResponse restart_preview(PreviewStateRegistry& registry,
                                       const std::string& project_id) {
  log::info("kestrin::handlers::restart_preview", "Restart preview requested for project: {}",
            project_id);
  registry.set_desired_state(project_id, PreviewDesiredState::Restarting);
  return {};
}

GetPreviewStatusResponse get_preview_status(PreviewStateRegistry& registry,
                                            const std::string& project_id) {
  log::info("kestrin::handlers::get_preview_status", "Get preview status requested for project: {}",
            project_id);
  const PreviewStatus status = registry.get_preview_state(project_id);
  return {.url = url_of(status), .status = status_name(status.kind), .error = std::nullopt};
}

TriggerPreviewRestartResponse trigger_preview_restart(PreviewStateRegistry& registry,
                                                      const std::string& project_id,
                                                      const std::string& operation_description) {
  log::info("kestrin::handlers::trigger_preview_restart",
            "Trigger preview restart requested for project: {} ({})", project_id,
            operation_description);
  registry.set_desired_state(project_id, PreviewDesiredState::Restarting);
  return {};
}

http_server::Response get_active_preview_ports(http_server::Request&,
                                               const handlers::ServerStatePtr&) {
  nlohmann::ordered_json ports = nlohmann::ordered_json::array();
  // Without a runtime or a registry the answer is still 200 with an empty array.
  if (auto rt = runtime(); rt && rt->preview_state) {
    for (const auto& [id, status] : rt->preview_state->statuses()) {
      if (status.kind == Kind::Running) ports.push_back(status.port);
    }
  }
  return http_server::Response::json(200, ports);
}

}  // namespace kestrin::handlers::preview_control
