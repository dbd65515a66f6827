// The shell's one way to the backend: the gRPC service kestrin.EnvManager on 127.0.0.1. A
// KestrinClient keeps the backend's gRPC port (50051 until the backend start stores the port it
// chose) and one shared connection, made by the first get_client that manages to connect and
// then kept for the life of the client; every caller gets a handle on that one channel. Every
// call carries the backend's per-start call token as "authorization: Bearer <token>".
//
// Nothing here retries: the start-up task's health wait calls is_kestrin_running in a loop, and
// each attempt is bounded (connect and call) by the health attempt deadline, so a backend that
// accepts connections but never answers cannot hold start-up for the long call deadline.
//
// Every record is written at debug level with the target
// "vexora_studio_lib::kestrin_client::<function>".
//
// Thread-safety: every member may be called from any thread at the same time; calls over the
// shared channel run side by side.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrin/env_manager.grpc.pb.h"

namespace vexora_studio::kestrin_client {

// A failure as the caller sees it: a gRPC status (code and message), or a transport error while
// connecting (no code).
struct ClientError {
  std::optional<::grpc::StatusCode> code;
  std::string message;
  static ClientError from_status(const ::grpc::Status& status);
  std::string display() const;
};

template <class T>
using Result = std::expected<T, ClientError>;

struct ClientSettings {
  // The per-start call token; read at each call, so the backend may start after the client is
  // made. Empty: calls carry no token (and the backend refuses them).
  std::function<std::string()> token;
  // Per call on the shared channel; enforced by the client, not sent.
  std::chrono::milliseconds call_deadline{600'000};
  // How long making a connection may take before get_client gives up.
  std::chrono::milliseconds connect_timeout{10'000};
  // One attempt of the health wait, connect and call together.
  std::chrono::milliseconds health_attempt_deadline{2'000};
  std::chrono::milliseconds keepalive_interval{120'000};
  std::chrono::milliseconds keepalive_timeout{600'000};
};

// The token the backend writes to <app data>/.grpc-token; empty when the file cannot be read.
std::string read_token_file(const std::filesystem::path& app_data);

// A handle on a channel to the backend with its generated stub; copies share the channel.
class EnvManagerClient {
 public:
  EnvManagerClient(std::shared_ptr<::grpc::Channel> channel, std::function<std::string()> token,
                   std::chrono::milliseconds deadline);
  ::kestrin::EnvManager::Stub& stub() const { return *stub_; }
  const std::shared_ptr<::grpc::Channel>& channel() const { return channel_; }
  // A context carrying the call token and the call deadline.
  std::unique_ptr<::grpc::ClientContext> context(
      std::optional<std::chrono::milliseconds> deadline = std::nullopt) const;

 private:
  std::shared_ptr<::grpc::Channel> channel_;
  std::shared_ptr<::kestrin::EnvManager::Stub> stub_;
  std::function<std::string()> token_;
  std::chrono::milliseconds deadline_;
};

class KestrinClient {
 public:
  static constexpr uint16_t kDefaultPort = 50051;

  explicit KestrinClient(ClientSettings settings = {});

  // Called once by the backend start with the gRPC port it chose.
  void set_backend_grpc_port(uint16_t port);
  std::string get_kestrin_endpoint() const;

  // The shared client, connecting first when there is none yet.
  Result<EnvManagerClient> get_client();
  // Whether the backend answered HealthCheck within one health attempt; never an error.
  bool is_kestrin_running();
  // The Python executable's path; over a connection of its own, never the shared one.
  Result<std::string> ensure_python();
  Result<::kestrin::EnvironmentConnectionInformation> activate_project(
      const ::kestrin::EnvironmentConfig& config);
  // The environment's dependency specifiers, trimmed, without empty lines.
  Result<std::vector<std::string>> list_dependencies(const std::string& env_name);
  // Rewrites the environment's list without installing anything.
  Result<void> update_dependencies_no_sync(const std::string& env_name,
                                           const std::vector<std::string>& dependencies);
  Result<void> update_env_vars(const std::string& env_name, const std::string& env_vars);

  const ClientSettings& settings() const { return settings_; }

 private:
  // Connects a new channel to `endpoint`; `shared` applies the shared channel's settings.
  Result<std::shared_ptr<::grpc::Channel>> connect(const std::string& endpoint, bool shared,
                                                   std::chrono::milliseconds timeout) const;
  Result<EnvManagerClient> get_client(std::chrono::milliseconds connect_timeout);

  ClientSettings settings_;
  mutable std::mutex port_mutex_;
  uint16_t port_ = kDefaultPort;
  std::mutex client_mutex_;
  std::optional<EnvManagerClient> client_;
};

// A status as a debug line shows it: Status { code: Unavailable, message: "..." }.
std::string debug_status(const ::grpc::Status& status);

}  // namespace vexora_studio::kestrin_client
