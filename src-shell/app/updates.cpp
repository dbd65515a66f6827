/*
 * Puts a time limit on the updater's check and builds two paths on it, the start-up's check and
 * the install command, and hands usage events to a background task. Both paths take the updater
 * from the application and their limit from the shared start-up settings. After that they part:
 * the start-up path logs a failure and returns, while the command gives it back as JSON text. The
 * pending-update flag is cleared only after a check that ended well and found nothing.
 */
#include "app/updates.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "analytics/analytics.hpp"
#include "app/startup.hpp"
#include "common/logging.hpp"
#include "common/stop.hpp"
#include "preflight/runner.hpp"
#include "state/identity.hpp"
#include "state/studio_state.hpp"

namespace vexora_studio {

namespace {

namespace log = kestrin::log;
using Json = nlohmann::json;

constexpr std::string_view kUpdatesLogTarget = "vexora_studio_lib";

}  // namespace

std::optional<CheckOutcome> check_within(const desktop::Updater& updater,
                                         std::chrono::milliseconds limit, std::stop_token stop) {
  // The check runs on a thread of its own so that the limit holds whatever it waits for; an
  // abandoned check is told to stop and ends on its own.
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    // Filled by a failed check too, so empty means only that the check has not ended.
    std::optional<CheckOutcome> result;
  };
  auto outcome = std::make_shared<Outcome>();
  std::stop_source check_stop;
  // The thread owns a copy of the updater and a share of the outcome, since it may outlive this
  // call and must not refer to its locals.
  std::jthread checker([outcome, u = updater, st = check_stop.get_token()] {
    auto r = u.check(st);
    std::lock_guard lock(outcome->mu);
    outcome->result = std::move(r);
    outcome->cv.notify_all();
  });
  // Registered before the lock is taken: with `stop` already stopped it runs at once, here.
  std::stop_callback wake(stop, [outcome] {
    // Taking the mutex keeps the wake-up from falling between the waiter's test of its condition
    // and its sleep, where it would be lost.
    std::lock_guard l(outcome->mu);
    outcome->cv.notify_all();
  });
  // Declared after `wake` so that it is released first: the destructor of `wake` waits for a
  // callback running on another thread, which needs this mutex.
  std::unique_lock lock(outcome->mu);
  outcome->cv.wait_for(lock, limit,
                       [&] { return outcome->result.has_value() || stop.stop_requested(); });
  if (!outcome->result) {
    lock.unlock();
    check_stop.request_stop();
    // Without this the jthread's destructor would join, and the call would last as long as the
    // check does, whatever the limit.
    checker.detach();
    return std::nullopt;
  }
  return std::move(*outcome->result);
}

void check_for_updates(desktop::AppHandle& app, bool had_pending_update, std::stop_token stop) {
  ShellServices& services = shell_services();
  emit_event(app, preflight_checks::kStepEvent, "Checking for updates");
  auto updater = app.updater();
  if (!updater) {
    if (updater.error().kind == desktop::UpdaterError::Kind::EmptyEndpoints) {
      log::debug(kUpdatesLogTarget, "No update endpoints provided, skipping update check.");
    } else {
      log::debug(kUpdatesLogTarget, "Failed to get updater: {}", updater.error().display());
    }
    return;
  }
  // Three layers to unwrap: no outcome means the limit passed or `stop` came first, an error means
  // the check failed, and an empty update means none is offered. The first two leave a deferral as
  // it was.
  auto result = check_within(*updater, services.settings.update_check_limit, stop);
  if (!result) {
    log::debug(kUpdatesLogTarget, "Updater check timed out after 5 seconds");
    return;
  }
  if (!*result) {
    log::debug(kUpdatesLogTarget, "Updater check failed: {}", result->error());
    return;
  }
  if (const auto& found = **result) {
    if (had_pending_update) {
      log::debug(kUpdatesLogTarget,
                 "Deferred update available, notifying frontend (no defer option).");
      emit_event(app, "backend:deferred-update-ready", found->version);
    } else {
      log::debug(kUpdatesLogTarget, "Update available, notifying frontend.");
      emit_event(app, "backend:update-available", found->version);
    }
    return;
  }
  log::debug(kUpdatesLogTarget, "No update available.");
  if (!had_pending_update) return;
  // The flag in memory goes first and stays cleared even if the stored one cannot be written.
  services.pending_update.exchange(false);
  if (auto dir = services.app_data_dir()) {
    if (auto w = write_studio_state(*dir, false); !w) {
      log::debug(kUpdatesLogTarget, "Failed to clear pending_update flag after no-update-found: {}",
                 w.error());
    }
  }
}

std::expected<Json, Json> install_update_now(desktop::AppHandle& app, std::stop_token stop) {
  const StartupSettings& settings = shell_services().settings;
  auto updater = app.updater();
  if (!updater) {
    return std::unexpected(
        Json(fmt::format("Failed to get updater: {}", updater.error().display())));
  }
  auto result = check_within(*updater, settings.install_check_limit, stop);
  if (!result) return std::unexpected(Json("Update check timed out"));
  if (!*result)
    return std::unexpected(Json(fmt::format("Update check failed: {}", result->error())));
  if (!**result) return std::unexpected(Json("No update available to install"));
  const desktop::Update update = std::move(***result);

  emit_event(app, preflight_checks::kStepEvent, "Downloading update");
  // No progress reaches the user interface: only the steps around the download do.
  auto installed = updater->download_and_install(
      update, [](size_t, std::optional<uint64_t>) {}, [] {}, stop);
  if (!installed) {
    return std::unexpected(Json(fmt::format("Update install failed: {}", installed.error())));
  }
  emit_event(app, preflight_checks::kStepEvent, "Update installed. Restarting.");
  if (!kestrin::sleep_for(stop, settings.restart_pause)) {
    return std::unexpected(Json("Update installed; the restart was stopped"));
  }
  // Coming back from the restart counts as failure, so whatever it returns becomes the error.
  return std::unexpected(Json(app.restart(updater->target())));
}

void track_event(desktop::AppHandle& app, std::string_view event_type, std::string_view payload) {
  log::debug(analytics::kLogTarget, "Event `{}` with payload `{}`", event_type, payload);
  const analytics::AnalyticsSettings& settings = shell_services().analytics;
  if (settings.api_key.empty()) return;
  const Identity who = current_identity();
  analytics::AnalyticsEvent event{.event_type = std::string(event_type),
                                  .payload = std::string(payload),
                                  .device_id = who.device_id,
                                  .session_id = who.session_id,
                                  .device_id_failed = who.device_id_failed,
                                  .app_version = app.context().package.version.text()};
  // Settings and event are captured by value because the task may run after the caller's string
  // views are gone.
  auto spawned = app.spawn("analytics event", [settings, event](std::stop_token st) {
    analytics::send_amplitude_event(settings, event, st);
  });
  if (!spawned) {
    log::debug(analytics::kLogTarget, "Error sending Amplitude event `{}`: {}", event_type,
               spawned.error().display());
  }
}

}  // namespace vexora_studio
