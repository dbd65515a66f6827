#include "api/start.hpp"

#include <cstdio>

#include "api/otel_proxy.hpp"
#include "api/routes.hpp"
#include "api/startup_recovery.hpp"
#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/redact.hpp"
#include "db/registry.hpp"
#include "metadata/init.hpp"
#include "metadata/store.hpp"
#include "migrations/startup.hpp"
#include "parent_monitor/parent_monitor.hpp"

namespace kestrin::api {
namespace {

constexpr std::string_view kTarget = "kestrin::api";

}  // namespace

std::optional<InstallKind> parse_install_kind(std::string_view text) {
  if (text == "fresh") return InstallKind::Fresh;
  if (text == "upgrade") return InstallKind::Upgrade;
  if (text == "repeat") return InstallKind::Repeat;
  return std::nullopt;
}

std::string_view install_kind_name(InstallKind kind) {
  switch (kind) {
    case InstallKind::Fresh:
      return "fresh";
    case InstallKind::Upgrade:
      return "upgrade";
    case InstallKind::Repeat:
      return "repeat";
  }
  return "repeat";
}

std::string StartError::display() const { return "Failed to initialize Kestrin: " + message; }

Backend::~Backend() { stop(); }

uint16_t Backend::http_port() const { return server_ ? server_->port() : 0; }

void Backend::stop() {
  if (server_) {
    // Workers are joined by the stop; a proxied exchange must not keep one busy.
    begin_otel_proxy_shutdown();
    server_->stop();
    end_otel_proxy_shutdown();
  }
  children_->shutdown(child_stop_grace_);
}

std::expected<std::unique_ptr<Backend>, StartError> start_kestrin(const KestrinConfig& config) {
  using Kind = StartError::Kind;
  set_app_data_path(config.app_data_path.string());

  log::info(kTarget, "=== Kestrin Library Initialization ===");
  log::info(kTarget, "App data path: {}", config.app_data_path.string());
  log::info(kTarget, "HTTP port: {}", config.http_port.value_or(kDefaultHttpPort));
  if (config.grpc_port) log::info(kTarget, "gRPC port: {}", *config.grpc_port);
  log::info(kTarget, "Install kind: {}", install_kind_name(config.install_kind));
  if (!config.telemetry.collector_base_url.empty()) {
    log::info(kTarget, "Telemetry collector: {}", redact_url(config.telemetry.collector_base_url));
  }

  // Trace export comes first so that the start-up's own spans can reach the collector. It never
  // stops the start.
  try {
    telemetry::init_telemetry(config.telemetry);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Kestrin tracing init panicked: %s\n", e.what());
  }
  configure_otel_proxy(CollectorSettings{config.telemetry.collector_base_url,
                                         config.telemetry.collector_token, config.otel_proxy});

  std::optional<std::string> metadata_error;
  try {
    if (auto r = metadata::initialize_metadata(config.app_data_path); !r) {
      metadata_error = r.error().display();
    }
  } catch (const metadata::MetadataFault& e) {
    metadata_error = e.what();
  }
  if (metadata_error) {
    log::error(kTarget, "Failed to initialize Kestrin metadata file: {}", *metadata_error);
    return std::unexpected(StartError{Kind::Metadata, *metadata_error});
  }

  log::info(kTarget, "Initializing database migrations...");
  if (auto r = db::run_global_migrations(); !r) {
    std::string text = "Failed to run global migrations: " + r.error().display();
    log::error(kTarget, "{}", text);
    return std::unexpected(StartError{Kind::Migrations, std::move(text)});
  }
  log::info(kTarget, "Global database migrations completed");
  if (config.install_kind != InstallKind::Repeat) {
    log::info(kTarget, "Upgrade or fresh install detected — running project migrations...");
    if (auto r = db::migrate_all_project_databases(); !r) {
      log::error(kTarget, "Failed to migrate project databases: {}", r.error().display());
      log::warn(kTarget, "Some project database migrations failed, but continuing with startup");
    } else {
      log::info(kTarget, "Project database migrations completed");
    }
  } else {
    log::info(kTarget, "Subsequent startup — skipping project migrations");
  }
  log::info(kTarget, "Database initialized successfully");

  auto pools = db::init_global_pool();
  if (!pools) {
    log::error(kTarget, "Failed to initialize the global database pool: {}",
               pools.error().display());
    return std::unexpected(StartError{Kind::Pool, pools.error().display()});
  }
  auto state = std::make_shared<const ServerState>(
      ServerState{std::move(pools->first), std::move(pools->second)});

  reset_stale_session_statuses(state->global_pool);

  // Normally part of the gRPC server's start; that server is not built yet, so the watchdog is
  // started here, where the parent process id arrives.
  if (auto r = parent_monitor::start_parent_watchdog(config.parent_pid, config.watchdog); !r) {
    return std::unexpected(StartError{Kind::Watchdog, r.error()});
  }

  http_server::ServerSettings server = config.server;
  server.address = "127.0.0.1";
  server.port = config.http_port.value_or(kDefaultHttpPort);
  server.allowed_origins = config.allowed_origins;
  std::string address = server.address + ":" + std::to_string(server.port);
  log::info("kestrin::http_server", "Starting Kestrin HTTP server on {}", address);
  auto started = http_server::HttpServer::start(std::move(server), build_router(state));
  if (!started) {
    log::error(kTarget, "Kestrin HTTP server error: {}", started.error());
    return std::unexpected(StartError{Kind::Server, started.error()});
  }
  log::info("kestrin::http_server", "Kestrin HTTP server listening on {}",
            (*started)->local_address());

  auto backend = std::unique_ptr<Backend>(new Backend());
  backend->child_stop_grace_ = config.child_stop_grace;
  backend->state_ = std::move(state);
  backend->server_ = std::move(*started);
  return backend;
}

}  // namespace kestrin::api
