// The start-up system checks, run once per installed version: the seven checks in their fixed
// order, each reported to the user interface as a step, the failures gathered into one summary
// step, and then a hold of the start-up until the user acknowledges them (or, with nobody there to
// acknowledge, a report of them instead of the hold). A failed check never ends the run.
//
// Thread-safety: one run at a time per context; the acknowledgement may be given from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "preflight/acknowledgement.hpp"
#include "preflight/check_result.hpp"
#include "preflight/runtime_checks.hpp"
#include "preflight/settings.hpp"

namespace vexora_studio::preflight_checks {

// Takes each desktop event the runner emits: its name and its payload.
using EventSink = std::function<void(std::string_view event, const nlohmann::json& payload)>;
// Takes the analytics event of the run's end: its name and its text.
using TrackSink = std::function<void(std::string_view event, std::string_view text)>;
// The sidecar folder, or the lookup's error.
using SidecarLookup = std::function<std::expected<std::filesystem::path, std::string>()>;

inline constexpr std::string_view kStepEvent = "backend:step-complete";

struct PreflightContext {
  std::filesystem::path app_data_dir;
  // The framework's resource folder: its "sidecars" folder stands in when the lookup fails.
  std::filesystem::path resource_dir;
  SidecarLookup sidecar_dir;
  EventSink emit;
  TrackSink track;  // may be empty
  PreflightSettings settings;
  const PreflightAcknowledgement& acknowledgement;
  kestrin::platform::ChildRegistry& children;
  WorkerThreads& workers;
  // Ends the run: between checks, inside a running check's child process or request, and in
  // the wait for the acknowledgement.
  std::stop_token stop = {};
  // Set where nobody is there to acknowledge (a start without a window): it is told the failure
  // list, and the run goes on instead of waiting for an answer that would never come.
  std::function<void(const std::vector<std::string>& failures)> unattended = {};
};

enum class PreflightOutcome {
  // Every check ran and, where some failed, the user acknowledged them or the run was unattended.
  Completed,
  Stopped,  // the stop token ended the run first
};

// "System checks failed: {entries}. The application will continue, but you may experience
// issues." with the entries ("{id}: {message}") joined by ", ".
std::string failure_summary(const std::vector<std::string>& failures);

PreflightOutcome run_preflight_checks(const PreflightContext& ctx);

}  // namespace vexora_studio::preflight_checks
