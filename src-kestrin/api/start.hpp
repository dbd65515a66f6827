// The backend start: runs the start-up steps in their fixed order (the application data folder's
// lock, which the backend holds until it has stopped and without which the start ends at once
// with FolderInUse, having touched nothing; the folder, made this user's alone, trace export, the
// end of child process groups an earlier backend left and the guardian that ends this backend's
// groups should it die, metadata, global migrations, pools,
// recovery of sessions left running, the process-wide services, parent watchdog, project
// migrations on a fresh install or upgrade) and then serves the HTTP API on 127.0.0.1. A failing
// metadata initialisation, global migration, pool or bind ends the start with an error and serves
// nothing; a bind refused where the configuration allows a port search (PortSearch) is tried on
// the next free port first. An address file an ended backend left is removed right after the
// folder is made private; once the HTTP server listens, its address, this process and a key made
// for this start are written to "<app data>/.http-address" (api/http_address.hpp) until the server
// stops, and /health proves the key to a script that reads the file. With a gRPC port
// configured the gRPC server, on database pools of its own, starts before the project migrations,
// the work on the stored sessions (the examples of a first start, the move of sessions into
// projects) and the HTTP server, so that the desktop's readiness check is answered however long
// that work takes; the parent watchdog starts with it: its start begins the background prune of
// uv's cache, then the watchdog, then binds. If the HTTP server cannot start after it, the start
// fails and the gRPC server is stopped again. A failed accept or connection is retried or dropped;
// a fault that ends the HTTP server's serving is reported to wait_for_server_failure().
//
// The Backend owns everything the running backend shares across requests: the services of the
// handlers' runtime (session tasks, preview state, preview sockets, the access-token cache, the
// LLM client, the telemetry proxy, the connectivity tests, the hosted teams client, background
// tasks, the registry of child processes), the parent watchdog and the HTTP server. It builds them
// in start order and stops them in reverse; while it runs it installs them for the process-wide
// free functions (handlers::runtime(), get_access_token(), llm_client(),
// broadcast_preview_message(), ...). One backend runs in a process at a time. Thread-safety: stop()
// may be called from any thread.
//
// The credential store and the sign-in token store come first among the runtime's services; the
// access-token cache reads the token store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "api/config.hpp"
#include "api/http_address.hpp"
#include "db/recovery/damage.hpp"
#include "handlers/runtime.hpp"
#include "handlers/server_state.hpp"

namespace kestrin::grpc {
class CallToken;
class GrpcServer;
}  // namespace kestrin::grpc

namespace kestrin::api {

using handlers::ApiHandler;
using handlers::Request;
using handlers::Response;
using handlers::ServerState;
using handlers::ServerStatePtr;

struct StartError {
  // FolderInUse: another process holds the data folder, and the message is the sentence that
  // says which; DataFolder: the folder's lock could not be taken at all.
  enum class Kind {
    AlreadyRunning,
    FolderInUse,
    DataFolder,
    Metadata,
    Migrations,
    Pool,
    Watchdog,
    Server
  };
  Kind kind;
  std::string message;
  // "Failed to initialize Kestrin: {message}"
  std::string display() const;
};

class Backend {
 public:
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  uint16_t http_port() const;
  // 0 when the gRPC server was not asked for (no gRPC port in the configuration).
  uint16_t grpc_port() const;
  // The gRPC server's call token, for the backend's own clients; nullptr without the server.
  const grpc::CallToken* grpc_token() const;
  // The HTTP server's pools; the gRPC server has pools of its own (nullptr without that server).
  const ServerStatePtr& state() const { return state_; }
  const ServerStatePtr& grpc_state() const { return grpc_state_; }
  // Every process-wide object of this backend, as the handlers see it.
  const handlers::Runtime& runtime() const { return *runtime_; }
  // Every child process the backend's services start is registered here.
  platform::ChildRegistry& children() { return *runtime_->children; }
  // Stops in reverse start order: long handler work is told to end, the gRPC server ends its
  // calls and stops, the HTTP server stops and
  // joins its threads, the tasks are stopped and waited for (at most the configured limit
  // each), every child still running is ended, the access-token cache lets go of the token
  // store, and the services are removed from the process-wide functions. Idempotent; a call
  // while another thread stops the backend returns once that stop is done.
  void stop();
  // True from the moment stop() begins: whatever was asked of the backend since may have been cut
  // short.
  bool stopping() const { return stop_source_.stop_requested(); }
  // Told, from the background task, why the shared session environment could not be made ready
  // (or refreshed): one plain sentence, "Failed to create the shared session environment: ...".
  using SharedEnvFailureReport = std::function<void(const std::string& failure)>;
  // In the background, stopped with the backend: ensures the shared session environment (rebuilt
  // on a fresh install or an upgrade, healed when its file is stale or its last sync failed) and
  // warms up image export in it. For hosts that prepare Python through their own calls instead of
  // KestrinConfig::prepare_python.
  void spawn_shared_session_venv_creation(SharedEnvFailureReport report = {});
  // Blocks until a server stops serving by itself, then answers why; none once `stop` is
  // requested first. The backend should then be stopped.
  std::optional<std::string> wait_for_server_failure(std::stop_token stop) const;
  // The sentence the start has to tell the user where they look (the window, standard error):
  // the database found damaged or missing, what came back and where the damaged file is kept.
  // None when the database was sound.
  const std::optional<std::string>& database_notice() const { return database_notice_; }

 private:
  friend std::expected<std::unique_ptr<Backend>, StartError> start_kestrin(const KestrinConfig&);
  friend struct BackendStart;
  Backend() = default;

  using RuntimeInstallation = InstanceSlot<const handlers::Runtime>::Installation;
  using SocketsInstallation = InstanceSlot<preview_ws::PreviewSocketList>::Installation;
  using TokensInstallation = InstanceSlot<llm::AccessTokenCache>::Installation;
  using ClientInstallation = InstanceSlot<const llm::LlmClient>::Installation;
  using AgentInstallation = InstanceSlot<agent::run::session_agent::SessionAgent>::Installation;

  // The first reason a server gave for ending; filled from the server's own thread.
  struct ServerFailure {
    mutable std::mutex mu;
    mutable std::condition_variable_any cv;
    std::optional<std::string> reason;
    bool failed() const {
      std::lock_guard lock(mu);
      return reason.has_value();
    }
  };

  std::chrono::milliseconds task_stop_limit_{5'000};
  std::shared_ptr<ServerFailure> server_failure_ = std::make_shared<ServerFailure>();
  std::chrono::milliseconds child_stop_grace_{0};
  environments::WarmupSettings python_warmup_;
  // Held for the whole of stop(): a second caller returns once the first one's stop is done.
  std::mutex stop_mu_;
  bool stopped_ = false;  // guarded by stop_mu_
  ServerStatePtr state_;
  ServerStatePtr grpc_state_;
  std::optional<std::string> database_notice_;
  // The watch of the global database, whose repair runs while the backend serves.
  std::shared_ptr<db::recovery::DamageWatch> database_watch_;
  // Requested first when the backend stops.
  std::stop_source stop_source_;
  std::shared_ptr<const handlers::Runtime> runtime_;
  // Installed while the backend runs; removed by stop(), in reverse order.
  std::optional<TokensInstallation> tokens_installed_;
  std::optional<ClientInstallation> client_installed_;
  std::optional<SocketsInstallation> sockets_installed_;
  std::optional<AgentInstallation> agent_installed_;
  std::optional<RuntimeInstallation> runtime_installed_;
  // The parent watchdog, the uv cache prune and the Python set-up.
  std::unique_ptr<TaskGroup> process_tasks_;
  std::unique_ptr<http_server::HttpServer> server_;
  // Written once the HTTP server listens; removed as it stops.
  std::optional<HttpAddressFile> http_address_;
  // Held from the first step of the start to the end of stop().
  std::shared_ptr<const data_folder::FolderLock> folder_lock_;
  // Ends the process once the folder's path names another folder; stopped first by stop().
  std::unique_ptr<data_folder::ReplacementWatch> folder_watch_;
  std::unique_ptr<grpc::GrpcServer> grpc_server_;
};

std::expected<std::unique_ptr<Backend>, StartError> start_kestrin(const KestrinConfig& config);

}  // namespace kestrin::api
