#include "app/startup.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

#include "app/updates.hpp"
#include "commands/commands.hpp"
#include "common/logging.hpp"
#include "common/stop.hpp"
#include "common/utf8.hpp"
#include "grpc/call_token.hpp"
#include "logging/file_logger.hpp"
#include "logging/otlp_logger.hpp"
#include "logging/shell_logger.hpp"
#include "platform/memory.hpp"
#include "platform/ports.hpp"
#include "platform/system_info.hpp"
#include "preflight/runner.hpp"
#include "process/process_mgmt.hpp"
#include "process/sidecar.hpp"
#include "state/device_id.hpp"
#include "state/identity.hpp"
#include "state/start_kind.hpp"
#include "state/studio_state.hpp"
#include "venv_migrations/project_migrations.hpp"

namespace vexora_studio {

namespace {

namespace fs = std::filesystem;
namespace log = kestrin::log;

constexpr std::string_view kStartupLogTarget = "vexora_studio_lib";
constexpr std::string_view kChecksTarget = "vexora_studio_lib::installation_checks::checks";
constexpr std::string_view kInitFailed = "backend:initialization-failed";
// The database was found damaged or missing: what came back and where the damaged file is kept.
constexpr std::string_view kDatabaseDamaged = "backend:database-damaged";
constexpr std::string_view kInstallationIncomplete =
    "Vexora Studio was not properly installed. Please run the installer (.msi file) instead of "
    "running the executable directly. You can download the installer from the Vexora Studio "
    "website.";

void step(desktop::AppHandle& app, std::string_view text) {
  emit_event(app, preflight_checks::kStepEvent, text);
}

// The log facade's way to the user interface once the application handle exists.
class AppUiEvents final : public UiEvents {
 public:
  explicit AppUiEvents(desktop::AppHandle app) : app_(std::move(app)) {}
  void emit_event(std::string_view name, std::string_view payload) override {
    vexora_studio::emit_event(app_, name, payload);
  }
  void emit_backend_log_line(std::string_view message) override {
    vexora_studio::emit_backend_log_line(app_, message);
  }

 private:
  desktop::AppHandle app_;
};

ShellLogger* g_shell_logger = nullptr;

// The export first, then the daily files, then the back end; each may fail on its own and
// start-up goes on with what was set up. The console echo goes to standard error: standard
// output carries the headless front end's lines.
void setup_logging(const fs::path& app_data) {
  std::shared_ptr<TelemetryLogger> telemetry;
  const auto& collector = shell_services().environment.telemetry;
  if (!collector.collector_base_url.empty() || !collector.collector_token.empty()) {
    if (auto exporter = OtlpLogger::start(collector)) {
      telemetry = std::move(*exporter);
    } else {
      std::fprintf(stderr, "Failed to setup OTEL exporter: %s\n", exporter.error().c_str());
    }
  }
  std::unique_ptr<file_logger::FileLoggerHandle> file;
  if (auto started = file_logger::FileLoggerHandle::start(app_data / "logs")) {
    file = std::move(*started);
  } else {
    std::fprintf(stderr, "Failed to setup file logger: %s\n", started.error().c_str());
  }
  auto logger = std::make_unique<ShellLogger>(ShellLoggerParts{
      .telemetry = std::move(telemetry), .file = std::move(file), .console = stderr});
  ShellLogger* raw = logger.get();
  if (install_shell_logger(std::move(logger))) g_shell_logger = raw;
}

void log_system_info(const desktop::AppHandle& app) {
  constexpr double kGiB = 1073741824.0;
  const auto snap = kestrin::platform::system_snapshot();
  log::debug(kStartupLogTarget, "=== System Information ===");
  log::debug(kStartupLogTarget, "Operating System: {} {}",
             kestrin::platform::distribution_name().value_or("Linux"),
             kestrin::platform::kernel_release().value_or(""));
  log::debug(kStartupLogTarget, "Application Version: {}", app.context().package.version.text());
  log::debug(kStartupLogTarget, "Architecture: {}", "x86_64");
  if (!snap.processors.empty()) {
    log::debug(kStartupLogTarget, "CPU: {}", snap.processors.front().brand);
    log::debug(kStartupLogTarget, "CPU Cores: {} (physical/logical)", snap.processors.size());
    log::debug(kStartupLogTarget, "CPU Frequency: {} MHz", snap.processors.front().frequency_mhz);
  }
  log::debug(kStartupLogTarget, "Total Memory: {:.2f} GB",
             static_cast<double>(snap.total_memory_bytes) / kGiB);
  log::debug(kStartupLogTarget, "Available Memory: {:.2f} GB",
             static_cast<double>(snap.available_memory_bytes) / kGiB);
  if (snap.disk) {
    log::debug(kStartupLogTarget, "Disk Space: {:.2f} GB total, {:.2f} GB available ({}, {})",
               static_cast<double>(snap.disk->total_bytes) / kGiB,
               static_cast<double>(snap.disk->available_bytes) / kGiB, snap.disk->mount_point,
               snap.disk->kind);
  }
  log::debug(kStartupLogTarget, "========================");
}

SidecarLocation sidecar_location(const desktop::AppHandle& app) {
  return SidecarLocation{.sidecar_dir = app.launch().paths.sidecar_dir, .executable = {}};
}

bool verify_sidecars(const desktop::AppHandle& app) {
  const SidecarLocation location = sidecar_location(app);
  auto dir = sidecar_folder(location);
  if (!dir) {
    log::debug(kChecksTarget, "Failed to get sidecar directory: {}", dir.error());
    return false;
  }
  // Present means a uv there that can run: a file of that name that cannot would fail the start
  // later, with less to say.
  if (!resolve_sidecar_program("uv", location)) {
    log::debug(kChecksTarget, "Sidecar missing at {} - uv: {}", dir->string(), true);
    return false;
  }
  log::debug(kChecksTarget, "Sidecars found at {}", dir->string());
  return true;
}

void read_limit(const kestrin::platform::Environment& env, std::string_view name,
                std::chrono::milliseconds& slot) {
  auto text = env.get(name);
  if (!text) return;
  uint32_t ms = 0;
  auto [end, err] = std::from_chars(text->data(), text->data() + text->size(), ms);
  if (err != std::errc() || end != text->data() + text->size() || ms == 0) {
    log::warn(kStartupLogTarget, "Ignoring {}: not a positive number of milliseconds", name);
    return;
  }
  slot = std::chrono::milliseconds(ms);
}

// The backend did not start; its failure event has gone out.
void backend_start_failed(std::string_view failure) {
  shell_services().set_backend_start_failed();
  if (const auto& end = shell_services().end_failed_start; end) end(failure);
}

// Fails with `text`: logged and sent to the user interface, then returned.
std::unexpected<std::string> start_failure(desktop::AppHandle& app, std::string text,
                                           bool error_level = false) {
  if (error_level) {
    log::error(kStartupLogTarget, "{}", text);
  } else {
    log::debug(kStartupLogTarget, "{}", text);
  }
  emit_event(app, kInitFailed, text);
  return std::unexpected(std::move(text));
}

// Starts the backend in this process and keeps it serving until the application stops.
std::expected<void, std::string> start_kestrin_inner(desktop::AppHandle& app, bool is_upgrade,
                                                     std::stop_token stop) {
  ShellServices& services = shell_services();
  const StartupSettings& s = services.settings;
  log::debug(kStartupLogTarget, "start_kestrin_inner called");
  auto last = [&](uint16_t first) {
    return static_cast<uint16_t>(std::min<uint32_t>(65535u, uint32_t{first} + s.port_search_span));
  };
  auto grpc_port =
      kestrin::platform::find_available_port(s.grpc_port_first, last(s.grpc_port_first));
  if (!grpc_port) {
    log::debug(kStartupLogTarget, "Unable to find available port for starting Kestrin gRPC");
    emit_event(app, kInitFailed, "No available port found for starting Kestrin gRPC");
    return std::unexpected("No available port found for starting Kestrin gRPC");
  }
  log::debug(kStartupLogTarget, "Found available port for Kestrin gRPC: {}", *grpc_port);
  auto http_port =
      kestrin::platform::find_available_port(s.http_port_first, last(s.http_port_first));
  if (!http_port) {
    log::debug(kStartupLogTarget, "Unable to find available port for starting Kestrin HTTP");
    std::fputs("❌ [KESTRIN STARTUP] Unable to find available port for starting Kestrin HTTP\n",
               stderr);
    emit_event(app, kInitFailed, "No available port found for starting Kestrin HTTP");
    return std::unexpected("No available port found for starting Kestrin HTTP");
  }
  log::debug(kStartupLogTarget, "Found available port for Kestrin HTTP: {}", *http_port);
  std::fprintf(stderr, "🌐 [KESTRIN STARTUP] Found available HTTP port: %u\n", *http_port);
  services.client().set_backend_grpc_port(*grpc_port);
  log::debug(kStartupLogTarget, "Setting Kestrin HTTP port: {}", *http_port);
  std::fprintf(stderr, "🔧 [KESTRIN STARTUP] Setting HTTP port global to: %u\n", *http_port);
  const bool http_port_set = services.set_http_port(*http_port);
  if (http_port_set) {
    log::debug(kStartupLogTarget, "Successfully set KESTRIN_HTTP_PORT to {}", *http_port);
    std::fprintf(stderr, "✅ [KESTRIN STARTUP] Successfully set KESTRIN_HTTP_PORT to %u\n",
                 *http_port);
  } else {
    log::debug(kStartupLogTarget, "Warning: KESTRIN_HTTP_PORT was already set");
    std::fputs("⚠️ [KESTRIN STARTUP] Warning: KESTRIN_HTTP_PORT was already set\n", stderr);
  }

  auto sidecar = get_sidecar_path(sidecar_location(app));
  if (!sidecar) {
    return start_failure(app,
                         fmt::format("Failed to resolve sidecar directory: {}", sidecar.error()));
  }
  // The backend hands these folders on as text (to uv, to Python, in its answers), so a name
  // that is not UTF-8 would reach them mangled.
  if (!kestrin::utf8::is_valid(sidecar->native())) {
    return start_failure(app, "Sidecar path contains invalid UTF-8");
  }
  auto app_data = app.path().app_data_dir();
  if (!app_data) {
    return start_failure(app,
                         fmt::format("Failed to get app data directory: {}", app_data.error()));
  }
  if (!kestrin::utf8::is_valid(app_data->native())) {
    return start_failure(app, "App data path contains invalid UTF-8");
  }
  const fs::path resources = app.path().resource_dir();
  if (!kestrin::utf8::is_valid(resources.native())) {
    return start_failure(app, "Resource path contains invalid UTF-8");
  }

  // The backend's process-wide values come from the environment read before any thread ran; the
  // ids and the version go to the trace export in process, and the backend hands them to every
  // child it starts (the collector's address and token it keeps to itself).
  kestrin::api::KestrinConfig config;
  services.environment.apply(config);
  config.telemetry.service_version = std::string(kApplicationVersion);
  config.telemetry.session_id = session_id().value_or("");
  config.telemetry.device_id = cached_device_id() ? *cached_device_id() : session_id().value_or("");
  config.app_data_path = *app_data;
  config.data_folder_lock = services.data_folder_lock;
  config.data_folder_replaced = [](const std::string& sentence) {
    std::fprintf(stderr, "vexora-studio: %s\n", sentence.c_str());
  };
  config.sidecar_path = *sidecar;
  config.resources_path = resources;
  config.http_port = *http_port;
  config.grpc_port = *grpc_port;
  // Another program may take a port between the search above and the backend's bind; the backend
  // then binds the next free one of the same range.
  config.grpc_port_search = kestrin::api::PortSearch{last(s.grpc_port_first), s.port_bind_attempts};
  config.http_port_search = kestrin::api::PortSearch{last(s.http_port_first), s.port_bind_attempts};
  config.install_kind =
      is_upgrade ? kestrin::api::InstallKind::Upgrade : kestrin::api::InstallKind::Repeat;
  config.parent_pid = std::nullopt;
  // The readiness check may ask the service as soon as it listens, while the backend's start
  // still works on the stored sessions.
  config.on_grpc_listening = [&services](uint16_t port, const std::string& token) {
    services.set_grpc_call_token(token);
    services.client().set_backend_grpc_port(port);
  };
  // Damage met while serving is told where the start's is: the window and standard error.
  config.on_database_notice = [app](const std::string& sentence) mutable {
    std::fprintf(stderr, "⚠️ [KESTRIN] %s\n", sentence.c_str());
    emit_event(app, kDatabaseDamaged, sentence);
  };

  log::debug(kStartupLogTarget,
             "Initializing Kestrin library with config: KestrinConfig {{ app_data_path: \"{}\", "
             "sidecar_path: \"{}\", resources_path: \"{}\", grpc_host: \"127.0.0.1\", grpc_port: "
             "{}, http_port: {}, is_upgrade: {} }}",
             config.app_data_path.string(), config.sidecar_path.string(),
             config.resources_path.string(), *grpc_port, *http_port, is_upgrade);
  std::fprintf(stderr,
               "🔧 [KESTRIN STARTUP] Initializing Kestrin library with gRPC port %u and HTTP port "
               "%u\n",
               *grpc_port, *http_port);
  emit_backend_log_line(app, "Initializing Kestrin...");
  using kestrin::api::StartError;
  std::expected<std::unique_ptr<kestrin::api::Backend>, StartError> started =
      std::unexpected(StartError{StartError::Kind::Metadata, ""});
  try {
    started = kestrin::api::start_kestrin(config);
  } catch (const std::exception& e) {
    started = std::unexpected(StartError{StartError::Kind::Metadata, e.what()});
  }
  if (!started) {
    // The library is ready before its servers bind; a server that cannot start is the servers'
    // error, not the initialisation's.
    const bool servers = started.error().kind == StartError::Kind::Server;
    std::string m = servers ? fmt::format("Kestrin servers error: {}", started.error().message)
                            : started.error().display();
    log::debug(kStartupLogTarget, "✗ {}", m);
    std::fprintf(stderr, "❌ [KESTRIN STARTUP] %s\n", m.c_str());
    emit_event(app, kInitFailed, m);
    return std::unexpected(std::move(m));
  }
  std::shared_ptr<kestrin::api::Backend> backend = std::move(*started);
  if (backend->http_port() != *http_port && http_port_set &&
      services.replace_http_port(*http_port, backend->http_port())) {
    log::debug(kStartupLogTarget, "Successfully set KESTRIN_HTTP_PORT to {}", backend->http_port());
    std::fprintf(stderr, "✅ [KESTRIN STARTUP] Successfully set KESTRIN_HTTP_PORT to %u\n",
                 backend->http_port());
  }
  services.set_backend(backend);
  // Told where the user looks, not only among the log's lines: the window and standard error.
  if (const auto& notice = backend->database_notice()) {
    std::fprintf(stderr, "⚠️ [KESTRIN STARTUP] %s\n", notice->c_str());
    emit_event(app, kDatabaseDamaged, *notice);
  }
  log::debug(kStartupLogTarget, "✓ Kestrin library initialized successfully");
  std::fputs("✅ [KESTRIN STARTUP] Kestrin library initialized successfully\n", stderr);
  emit_backend_log_line(app, "Kestrin initialized, starting gRPC and HTTP servers...");
  log::debug(kStartupLogTarget,
             "→ Starting Kestrin gRPC server on port {} and HTTP server on port {}",
             backend->grpc_port(), backend->http_port());
  std::fprintf(stderr,
               "🚀 [KESTRIN STARTUP] Starting Kestrin servers - gRPC on port %u and HTTP on port "
               "%u\n",
               backend->grpc_port(), backend->http_port());
  // The servers serve from their own threads; this task holds the backend until the end, or until
  // a server stops serving by itself.
  if (auto failed = backend->wait_for_server_failure(stop); failed) {
    std::string m = fmt::format("Kestrin servers error: {}", *failed);
    log::debug(kStartupLogTarget, "✗ {}", m);
    std::fprintf(stderr, "❌ [KESTRIN STARTUP] %s\n", m.c_str());
    emit_event(app, kInitFailed, m);
    backend->stop();
    return std::unexpected(std::move(m));
  }
  backend->stop();
  log::debug(kStartupLogTarget, "Kestrin servers shut down gracefully");
  std::fputs("✅ [KESTRIN STARTUP] Kestrin servers shut down gracefully\n", stderr);
  return {};
}

void spawn_backend(desktop::AppHandle& app, bool is_upgrade) {
  auto spawned = app.spawn("kestrin", [app, is_upgrade](std::stop_token stop) mutable {
    log::debug(kStartupLogTarget, "Kestrin spawn task started");
    log::debug(kStartupLogTarget, "Kestrin start operation prepared (is_upgrade: {})", is_upgrade);
    log::debug(kStartupLogTarget, "About to await Kestrin future");
    if (auto r = start_kestrin_inner(app, is_upgrade, stop); !r) {
      log::error(kStartupLogTarget, "Kestrin task failed: {}", r.error());
      const std::string failure = fmt::format("Kestrin task failed: {}", r.error());
      emit_event(app, kInitFailed, failure);
      // A stop of the application is no failure of the start.
      if (!stop.stop_requested()) backend_start_failed(failure);
    } else {
      log::debug(kStartupLogTarget, "Kestrin future completed successfully");
    }
  });
  if (!spawned) {
    log::error(kStartupLogTarget, "Kestrin task failed: {}", spawned.error().display());
    const std::string failure = fmt::format("Kestrin task failed: {}", spawned.error().display());
    emit_event(app, kInitFailed, failure);
    backend_start_failed(failure);
  }
}

std::expected<void, std::string> wait_for_backend(desktop::AppHandle& app, std::stop_token stop) {
  ShellServices& services = shell_services();
  const StartupSettings& s = services.settings;
  uint32_t failed = 0;
  if (!kestrin::sleep_for(stop, s.health_pause)) return std::unexpected("start-up stopped");
  while (true) {
    if (services.client().is_kestrin_running()) return {};
    if (++failed >= s.health_attempts) break;
    if (!kestrin::sleep_for(stop, s.health_pause)) return std::unexpected("start-up stopped");
  }
  std::string m =
      fmt::format("kestrin failed to start: timed out after {} attempts", s.health_attempts);
  log::debug(kStartupLogTarget, "{}", m);
  emit_event(app, kInitFailed, m);
  backend_start_failed(m);
  return std::unexpected(std::move(m));
}

void run_preflight(desktop::AppHandle& app, const fs::path& app_data, std::stop_token stop) {
  ShellServices& services = shell_services();
  auto backend = services.backend();
  if (!backend) {
    log::debug(kStartupLogTarget, "Preflight checks failed: {}", "the backend is not running");
    return;
  }
  const SidecarLocation location = sidecar_location(app);
  preflight_checks::PreflightContext ctx{
      .app_data_dir = app_data,
      .resource_dir = app.path().resource_dir(),
      .sidecar_dir = [location] { return get_sidecar_path(location); },
      .emit =
          [app](std::string_view event, const nlohmann::json& payload) mutable {
            emit_event(app, event,
                       payload.is_string() ? payload.get<std::string>() : payload.dump());
          },
      .track = [app](std::string_view event,
                     std::string_view text) mutable { track_event(app, event, text); },
      .settings = services.preflight,
      .acknowledgement = services.acknowledgement,
      .children = backend->children(),
      .workers = services.workers,
      .stop = stop,
      .unattended = services.tell_failed_checks,
  };
  if (preflight_checks::run_preflight_checks(ctx) == preflight_checks::PreflightOutcome::Stopped) {
    log::debug(kStartupLogTarget, "Preflight checks failed: {}", "stopped");
  }
}

void run_migrations(desktop::AppHandle& app) {
  venv_migrations::MigrationContext ctx{
      .app_data_dir = [app] { return app.path().app_data_dir(); },
      .emit = [app](std::string_view event,
                    const nlohmann::json& payload) mutable -> std::expected<void, std::string> {
        auto sent = app.emit(event, payload);
        if (!sent) return std::unexpected(sent.error().display());
        return {};
      },
      .client = &shell_services().client(),
  };
  venv_migrations::run_project_migrations(ctx);
}

void complete_startup(desktop::AppHandle& app) {
  ShellServices& services = shell_services();
  // The environment is made in the background, after "Backend ready": its failure is a step of
  // its own, so the start-up shows what every new session would otherwise meet first.
  if (auto backend = services.backend()) {
    backend->spawn_shared_session_venv_creation([app](const std::string& failure) mutable {
      log::error(kStartupLogTarget, "{}", failure);
      step(app, failure);
    });
  }
  step(app, "Backend ready");
  auto dir = services.app_data_dir();
  if (!dir) {
    log::error(kStartupLogTarget, "Cannot write studio state: APP_DATA_DIR not initialized");
    return;
  }
  if (auto w = write_completed_studio_state(*dir, services.pending_update); w) {
    log::debug(kStartupLogTarget, "Successfully wrote studio state");
  } else {
    log::error(kStartupLogTarget, "Failed to write studio state: {}", w.error());
  }
  // What the start-up allocated and freed (the runtime's unpacking, the checks) goes back to the
  // system rather than staying with the idle program.
  kestrin::platform::release_free_memory();
}

void run_startup_sequence(desktop::AppHandle app, std::stop_token stop) {
  ShellServices& services = shell_services();
  auto app_data = app.path().app_data_dir();
  if (!app_data) return;

  const StartKindResult start = detect_start_kind(*app_data);
  const bool had_pending_update = start.record && start.record->pending_update.value_or(false);
  if (had_pending_update) services.pending_update.exchange(true);
  switch (start.kind) {
    case StartKind::FreshInstall:
      log::debug(kStartupLogTarget, "Fresh install detected");
      step(app, "Fresh install");
      break;
    case StartKind::Upgrade:
      log::debug(kStartupLogTarget, "Upgrade detected");
      step(app, "Upgrade startup");
      break;
    case StartKind::Subsequent:
      log::debug(kStartupLogTarget, "Subsequent startup detected");
      step(app, "Subsequent startup");
      break;
  }
  const bool first_of_version = start.kind != StartKind::Subsequent;

  if (!verify_sidecars(app)) {
    log::debug(kStartupLogTarget, "Sidecars missing - blocking startup");
    track_event(app, "sidecars_missing_detected", "");
    emit_event(app, "backend:installation-incomplete", kInstallationIncomplete);
    log::debug(kStartupLogTarget, "Startup blocked due to missing sidecars");
    return;
  }
  check_for_updates(app, had_pending_update, stop);
  if (stop.stop_requested()) return;

  spawn_backend(app, first_of_version);
  if (auto waited = wait_for_backend(app, stop); !waited) {
    log::debug(kStartupLogTarget, "Failed to wait for kestrin: {}", waited.error());
    return;
  }

  step(app, "Ensuring Python runtime");
  if (auto python = services.client().ensure_python(); python) {
    log::debug(kStartupLogTarget, "Python binary ready at: {}", *python);
    step(app, "Python runtime ready");
  } else {
    log::debug(kStartupLogTarget, "Failed to install bundled Python: {}", python.error().display());
    step(app, "Python install failed");
  }
  // The service answers while the backend's start may still work on the stored sessions; what
  // follows needs the backend itself.
  if (!services.await_backend(stop)) {
    log::debug(kStartupLogTarget, "Failed to wait for kestrin: {}", "the backend did not start");
    return;
  }
  if (stop.stop_requested()) return;

  if (first_of_version) {
    run_preflight(app, *app_data, stop);
    if (stop.stop_requested()) return;
    run_migrations(app);
  } else {
    log::debug(kStartupLogTarget, "Skipping preflight checks - same version already checked");
  }
  // At exit the backend stops before this task is told to: the migrations then fail at once, and
  // a start-up recorded as complete would never run them (or the checks) again for this version.
  if (auto backend = services.backend(); stop.stop_requested() || !backend || backend->stopping()) {
    log::debug(kStartupLogTarget, "Start-up cut short; the start-up record is left as it was");
    return;
  }
  complete_startup(app);
}

}  // namespace

ShellServices::ShellServices() {
  kestrin_client::ClientSettings client_settings;
  client_settings.token = [this] {
    auto b = backend();
    const auto* token = b ? b->grpc_token() : nullptr;
    return token ? token->value() : grpc_call_token();
  };
  client_ = std::make_unique<kestrin_client::KestrinClient>(std::move(client_settings));
}

bool ShellServices::set_app_data_dir(fs::path dir) {
  std::lock_guard lock(mutex_);
  if (app_data_dir_) return false;
  app_data_dir_ = std::move(dir);
  return true;
}

std::optional<fs::path> ShellServices::app_data_dir() const {
  std::lock_guard lock(mutex_);
  return app_data_dir_;
}

bool ShellServices::set_http_port(uint16_t port) {
  uint16_t unset = 0;
  return http_port_.compare_exchange_strong(unset, port);
}

bool ShellServices::replace_http_port(uint16_t from, uint16_t to) {
  return http_port_.compare_exchange_strong(from, to);
}

std::optional<uint16_t> ShellServices::http_port() const {
  uint16_t p = http_port_.load();
  if (p == 0) return std::nullopt;
  return p;
}

void ShellServices::set_backend(std::shared_ptr<kestrin::api::Backend> backend) {
  std::lock_guard lock(mutex_);
  backend_ = std::move(backend);
  backend_set_.notify_all();
}

void ShellServices::set_backend_start_failed() {
  std::lock_guard lock(mutex_);
  backend_start_failed_ = true;
  backend_set_.notify_all();
}

std::shared_ptr<kestrin::api::Backend> ShellServices::await_backend(std::stop_token stop) const {
  std::unique_lock lock(mutex_);
  backend_set_.wait(lock, stop, [&] { return backend_ != nullptr || backend_start_failed_; });
  return backend_;
}

std::shared_ptr<kestrin::api::Backend> ShellServices::backend() const {
  std::lock_guard lock(mutex_);
  return backend_;
}

void ShellServices::set_grpc_call_token(std::string token) {
  std::lock_guard lock(mutex_);
  grpc_call_token_ = std::move(token);
}

std::string ShellServices::grpc_call_token() const {
  std::lock_guard lock(mutex_);
  return grpc_call_token_;
}

void read_startup_limits(const kestrin::platform::Environment& env, StartupSettings& settings) {
  read_limit(env, "VEXORA_STUDIO_HEALTH_CHECK_PAUSE_MS", settings.health_pause);
  read_limit(env, "VEXORA_STUDIO_UPDATE_CHECK_TIMEOUT_MS", settings.update_check_limit);
  read_limit(env, "VEXORA_STUDIO_UPDATE_INSTALL_CHECK_TIMEOUT_MS", settings.install_check_limit);
}

ShellServices& shell_services() {
  // Never destroyed: threads of the backend may still log while the process ends.
  static ShellServices* services = new ShellServices();
  return *services;
}

void emit_event(desktop::AppHandle& app, std::string_view event, std::string_view payload) {
  shell_services().startup_events.append(std::string(event), std::string(payload));
  if (auto sent = app.emit(event, nlohmann::json(std::string(payload))); !sent) {
    log::debug(kStartupLogTarget, "Error emitting event `{}`: {}", event, sent.error().display());
  }
  track_event(app, event, payload);
}

void emit_backend_log_line(desktop::AppHandle& app, std::string_view line) {
  if (auto sent = app.emit("backend:log-line", nlohmann::json(std::string(line))); !sent) {
    log::debug(kStartupLogTarget, "Error emitting event `backend:log-line`: {}",
               sent.error().display());
  }
}

std::expected<void, std::string> setup_app(desktop::AppHandle& app) {
  auto dir = app.path().app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec || !fs::is_directory(*dir)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return std::unexpected(fmt::format("Failed to create app data directory: {}", ec.message()));
  }
  ShellServices& services = shell_services();
  services.set_app_data_dir(*dir);
  setup_logging(*dir);
  init_device_id(*dir);
  services.preflight = preflight_checks::settings_from_environment();
  log_system_info(app);
  app.set_app_menu(desktop::Menu{});
  if (g_shell_logger != nullptr) g_shell_logger->set_ui_events(std::make_shared<AppUiEvents>(app));
  spawn_startup_sequence(app);
  return {};
}

void spawn_startup_sequence(desktop::AppHandle& app) {
  auto spawned = app.spawn(
      "startup", [app](std::stop_token stop) mutable { run_startup_sequence(app, stop); });
  if (!spawned)
    log::error(kStartupLogTarget, "Failed to start the start-up task: {}",
               spawned.error().display());
}

void on_second_instance(desktop::AppHandle&, const desktop::SecondStart& start) {
  commands::on_second_instance(start.args);
}

std::expected<void, std::string> terminate_own_process_tree() {
  // The backend first, with the grace period its stop gives its children: an install, a code run
  // or a preview ends as it would at a stop of the backend, not in the middle of a write. A stop
  // that overruns its limit goes on alone while the rest of the tree is ended.
  if (auto backend = shell_services().backend()) {
    auto stopped = std::make_shared<std::promise<void>>();
    std::future<void> done = stopped->get_future();
    std::thread([backend = std::move(backend), stopped] {
      backend->stop();
      stopped->set_value();
    }).detach();
    const auto limit = shell_services().settings.backend_stop_limit;
    if (done.wait_for(limit) != std::future_status::ready) {
      log::warn(kStartupLogTarget, "The backend did not stop within {} ms; ending its processes",
                limit.count());
    }
  }
  // Every descendant still running goes; this process ends through the run function, so that the
  // runtime's tasks stop and its files and sockets are cleaned up.
  platform::process_mgmt::ProcessOps ops;
  ops.end_self = [] {};
  auto ended = platform::process_mgmt::kill_process_tree(static_cast<uint32_t>(::getpid()), ops);
  log::flush();
  return ended;
}

}  // namespace vexora_studio
