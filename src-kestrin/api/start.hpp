// The backend start: runs the start-up steps in their fixed order (application data folder,
// trace export, metadata, global migrations, project migrations on a fresh install or upgrade,
// pools, recovery of sessions left running, parent watchdog) and then serves the HTTP API on
// 127.0.0.1. A failing metadata initialisation, global migration, pool or bind ends the start
// with an error and serves nothing.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "api/config.hpp"
#include "api/server_state.hpp"
#include "platform/process.hpp"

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
  // Every child process the backend's services start is registered here.
  platform::ChildRegistry& children() { return *children_; }
  // Stops the HTTP server and joins its threads, then ends every child still running.
  // Idempotent.
  void stop();

 private:
  friend std::expected<std::unique_ptr<Backend>, StartError> start_kestrin(const KestrinConfig&);
  Backend() = default;
  // Created first, so stopped last: handlers may start children until the server has stopped.
  std::unique_ptr<platform::ChildRegistry> children_ = std::make_unique<platform::ChildRegistry>();
  std::chrono::milliseconds child_stop_grace_{0};
  ServerStatePtr state_;
  std::unique_ptr<http_server::HttpServer> server_;
};

std::expected<std::unique_ptr<Backend>, StartError> start_kestrin(const KestrinConfig& config);

}  // namespace kestrin::api
