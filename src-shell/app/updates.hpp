// The shell's part of updates and analytics: the update check of the start-up, the command that
// downloads, installs and restarts into an update, and the tracking of product-usage events.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/startup.hpp"
#include "desktop/app.hpp"
#include "nlohmann/json.hpp"
#include "platform/process.hpp"

namespace vexora_studio {

using CheckOutcome = std::expected<std::optional<desktop::Update>, std::string>;

// The updater's check, abandoned when `limit` passes (or `stop` is stopped) before it ends:
// none then.
std::optional<CheckOutcome> check_within(const desktop::Updater& updater,
                                         std::chrono::milliseconds limit, std::stop_token stop);

// The start-up's check: announces an offered update to the user interface, or clears a deferral
// that no update stands behind any more. Never fails.
void check_for_updates(desktop::AppHandle& app, bool had_pending_update, std::stop_token stop);

// Checks again, downloads and installs the update and restarts into it. Returns only on
// failure, with the message for the user interface.
std::expected<nlohmann::json, nlohmann::json> install_update_now(desktop::AppHandle& app,
                                                                 std::stop_token stop);

// Sends the event to the analytics service on a task of its own; never waits.
void track_event(desktop::AppHandle& app, std::string_view event_type, std::string_view payload);

}  // namespace vexora_studio
