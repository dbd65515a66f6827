// The backend start: runs the start-up steps in their fixed order (application data folder,
// trace export, metadata, global migrations, project migrations on a fresh install or upgrade,
// pools, recovery of sessions left running, parent watchdog) and then serves the HTTP API on
// 127.0.0.1. A failing metadata initialisation, global migration, pool or bind ends the start
// with an error and serves nothing.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "api/config.hpp"
#include "api/server_state.hpp"

namespace kestrin::api {

struct StartError {
  enum class Kind { Metadata, Migrations, Pool, Watchdog, Server };
  Kind kind;
  std::string message;
  // "Failed to initialize Kestrin: {message}"
  std::string display() const;
};

class Backend {
 public:
  ~Backend();
  uint16_t http_port() const;
  const ServerStatePtr& state() const { return state_; }
  // Stops the HTTP server and joins its threads. Idempotent.
  void stop();

 private:
  friend std::expected<std::unique_ptr<Backend>, StartError> start_kestrin(const KestrinConfig&);
  Backend() = default;
  ServerStatePtr state_;
  std::unique_ptr<http_server::HttpServer> server_;
};

std::expected<std::unique_ptr<Backend>, StartError> start_kestrin(const KestrinConfig& config);

}  // namespace kestrin::api
