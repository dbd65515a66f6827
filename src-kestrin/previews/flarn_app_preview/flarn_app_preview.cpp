#include "previews/flarn_app_preview/flarn_app_preview.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "common/stop.hpp"
#include "http_client/http_client.hpp"
#include "http_client/status_text.hpp"
#include "previews/preview_process/preview_process.hpp"
#include "previews/texts.hpp"
#include "telemetry/telemetry.hpp"

namespace kestrin::previews::flarn_app_preview {

namespace {

using Clock = std::chrono::steady_clock;
using preview_state::PreviewDesiredState;
using preview_state::PreviewStatus;

uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

template <class V>
void record(std::string_view key, V value) {
  if (auto* span = telemetry::current_span()) span->set(key, value);
}

std::string failed_health_checks(uint16_t port) {
  return fmt::format("Flarn app process started but failed health checks on port {}", port);
}

bool answers_ok(const std::expected<http_client::HttpResponse, http_client::HttpError>& r) {
  return r && r->head.status >= 200 && r->head.status <= 299;
}

std::expected<uint16_t, std::string> run_steps(preview_state::PreviewStateRegistry& registry,
                                               const FlarnAppRun& run,
                                               const AppUtilsWriter& write_app_utils,
                                               std::stop_token st) {
  const auto& settings = registry.processes().settings();
  if (write_app_utils) write_app_utils(run.project_dir, run.credential_scope);

  // The name becomes a path here and code in the shim, so it is checked before either.
  if (auto checked = check_app_filename(run.filename); !checked) {
    return std::unexpected(checked.error());
  }
  std::error_code ec;
  const auto app_file = run.session_dir / std::filesystem::path(run.filename);
  if (!std::filesystem::exists(app_file, ec) || ec) {
    return std::unexpected(fmt::format("File not found: {}", run.filename));
  }
  if (auto written = write_app_shim(run.project_dir, run.session_dir.string(), run.filename);
      !written) {
    return std::unexpected(written.error());
  }
  if (auto stored = registry.set_preview_env_vars(run.env_id, run.env_vars); !stored) {
    return std::unexpected(stored.error());
  }
  const bool running = registry.get_preview_state(run.env_id).kind == PreviewStatus::Kind::Running;
  const auto entry = registry.preview_state_entry(run.env_id);
  uint64_t failed_before = 0;
  uint64_t started_before = 0;
  {
    std::lock_guard lock(entry->mu);
    failed_before = entry->failed_starts;
    started_before = entry->started;
  }
  registry.set_desired_state(
      run.env_id, running ? PreviewDesiredState::Restarting : PreviewDesiredState::Running);

  auto restart_pending = [&] {
    std::lock_guard lock(entry->mu);
    return entry->desired == PreviewDesiredState::Restarting;
  };
  // The process is gone and nothing is about to start another: it ended on its own, or it was
  // stopped and no reconciler works on the project any more. A reconciler still at work after a
  // stop may be between the stop and the start of a restart that another run asked for, whose
  // wish a later run's may have replaced. REQUIRES: entry->mu held.
  auto gone_for_good_locked = [&] {
    if (entry->current.kind != PreviewStatus::Kind::Stopped ||
        entry->desired == PreviewDesiredState::Restarting) {
      return false;
    }
    return entry->ended_on_its_own || !entry->reconciling;
  };
  auto gone_for_good = [&] {
    (void)registry.get_preview_state(run.env_id);  // settles a process that has ended
    std::lock_guard lock(entry->mu);
    return gone_for_good_locked();
  };
  // The port of a process started since the wish that is gone for good: it ended before the wait
  // saw it running (an app that fails at its imports is gone within the first tick) and will
  // answer no health check.
  auto ended_since_wish = [&]() -> std::optional<uint16_t> {
    (void)registry.get_preview_state(run.env_id);
    std::lock_guard lock(entry->mu);
    if (entry->started == started_before || !gone_for_good_locked()) return std::nullopt;
    return entry->last_started_port;
  };
  // The error of a start that failed since the wish, which ends the wait at once.
  auto start_failure = [&]() -> std::optional<std::string> {
    std::lock_guard lock(entry->mu);
    if (entry->failed_starts == failed_before) return std::nullopt;
    return entry->last_start_error;
  };

  // A Stopped status alone does not end the wait: a restart passes through it. A process started
  // for the wish that is gone again does.
  const auto spawn_started = Clock::now();
  std::chrono::milliseconds waited{0};
  uint16_t port = 0;
  while (true) {
    if (!sleep_for(st, settings.run_tick)) return std::unexpected(std::string(kStopping));
    waited += settings.run_tick;
    if (auto failed = start_failure()) return std::unexpected(std::move(*failed));
    const PreviewStatus status = registry.get_preview_state(run.env_id);
    // Until the reconciler has taken up a restart, Running still names the old process, which
    // is about to be ended and whose port the new one need not get.
    if (status.kind == PreviewStatus::Kind::Running && !(running && restart_pending())) {
      port = status.port;
      break;
    }
    if (auto ended = ended_since_wish()) return std::unexpected(failed_health_checks(*ended));
    if (waited >= settings.run_wait_limit) return std::unexpected(std::string(kNotStartedInTime));
  }

  http_client::HttpClientSettings client_settings;
  client_settings.connect_timeout = settings.http_timeout;
  client_settings.overall_timeout = settings.http_timeout;
  const http_client::HttpClient client(client_settings);
  record("flarn.spawn_ms", elapsed_ms(spawn_started));

  auto get = [&](std::string_view path, uint16_t on) {
    // At the app's own address: an answer from another program on the port's other family is
    // never taken for the app's.
    const std::string url =
        fmt::format("http://{}:{}{}", preview_process::kAppListenAddress, on, path);
    http_client::HttpRequest request;
    request.method = "GET";
    request.url = url;
    return client.fetch(request, st);
  };

  const auto health_started = Clock::now();
  bool healthy = false;
  for (int attempt = 1; attempt <= settings.health_attempts; ++attempt) {
    record("flarn.health_attempts", attempt);
    if (answers_ok(get("/_resources", port))) {
      healthy = true;
      break;
    }
    // A process that is gone for good will not answer: the checks end now and the run says so
    // as when they run out.
    if (gone_for_good()) break;
    if (!sleep_for(st, settings.health_pause)) return std::unexpected(std::string(kStopping));
  }
  record("flarn.health_ms", elapsed_ms(health_started));

  if (healthy) {
    auto layout = get("/_flarn-layout", port);
    if (!layout) {
      return std::unexpected(fmt::format("Flarn app started but layout endpoint unreachable: {}",
                                         layout.error().display()));
    }
    if (!answers_ok(layout)) {
      return std::unexpected(fmt::format("Flarn app started but layout failed to load (HTTP {})",
                                         http_client::status_text(layout->head.status)));
    }
    return port;
  }
  // A restart may have moved the app to another port while the checks ran.
  const PreviewStatus now = registry.get_preview_state(run.env_id);
  if (now.kind == PreviewStatus::Kind::Running && answers_ok(get("/_resources", now.port))) {
    return now.port;
  }
  return std::unexpected(failed_health_checks(port));
}

}  // namespace

std::expected<uint16_t, std::string> run_flarn_app_preview(
    preview_state::PreviewStateRegistry& registry, const FlarnAppRun& run,
    const AppUtilsWriter& write_app_utils, std::stop_token st) {
  const auto started = Clock::now();
  auto result = run_steps(registry, run, write_app_utils, std::move(st));
  record("latency_ms", elapsed_ms(started));
  if (!result) {
    record("otel.status_code", "ERROR");
    record("error", result.error());
  }
  return result;
}

std::expected<uint16_t, std::string> run_flarn_app_restart(
    preview_state::PreviewStateRegistry& registry, const FlarnAppRun& run,
    const AppUtilsWriter& write_app_utils, std::stop_token st) {
  telemetry::ScopedSpan span("flarn_app.restart", std::string(kTarget));
  span.set("flarn.filename", run.filename);
  return run_flarn_app_preview(registry, run, write_app_utils, std::move(st));
}

}  // namespace kestrin::previews::flarn_app_preview
