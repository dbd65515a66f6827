// The backend's gRPC server: the service kestrin.EnvManager on 127.0.0.1, behind one generic
// entry point so that the method dispatch, the unary pipeline, the answer to unknown paths and
// the decode-error texts are this service's own rather than the framework's.
//
// Every call first passes the call-token check (call_token.hpp), then its path is matched exactly
// against the method table; the request must be uncompressed and carry exactly one message that
// is read (later ones are decoded and dropped) before the method runs, each of at most 4 MiB; the
// method answers with one message or a trailers-only status.
//
// The calls' steps run on a few polling threads of the server's own, each with its completion
// queue, which take a step where its network event arrives; methods that wait run on the
// blocking pool, and the long ones (runs, installs, starts) on threads of their own beside it.
// Thread-safety: start() and stop() from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "grpc/call_token.hpp"
#include "grpc/env_manager.hpp"
#include "grpc/method.hpp"

namespace kestrin::grpc {

struct GrpcSettings {
  // 0 picks a free port.
  uint16_t port = 0;
  // Holds the call-token file.
  std::filesystem::path app_data;
  // The shortest interval between a client's keep-alive pings, without data, that the server
  // accepts; the desktop's client pings every 120 s during long calls.
  std::chrono::milliseconds min_ping_interval{60'000};
  // What the methods reach of the running backend; its stop token is replaced by the server's.
  MethodContext context{};
  // Threads for the methods' work that waits.
  unsigned blocking_threads = 16;
  // The methods served; tests serve tables of their own.
  std::span<const Method> methods = grpc::env_manager_methods();
};

// The first line of the service's start, logged and on standard output; the backend's start says
// it before it starts the service's side tasks (the uv cache prune, the parent watchdog).
void announce_start();

struct GrpcStartError {
  enum class Kind {
    // The listener could not be bound to the port (most often: another program holds it).
    Bind,
    // The call token could not be written.
    Token,
  };
  Kind kind = Kind::Bind;
  std::string message;
  const std::string& display() const { return message; }
};

class GrpcServer {
 public:
  // Generates the call token, writes its file, binds 127.0.0.1 and serves. The choice of port,
  // the bind and its outcome are logged and the bind's attempt and failure also go to standard
  // output; stop() reports the end the same way.
  static std::expected<std::unique_ptr<GrpcServer>, GrpcStartError> start(GrpcSettings settings);
  ~GrpcServer();
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  uint16_t port() const;
  // For the backend's own clients in this process.
  const CallToken& token() const;
  // Tells the methods' work to end, answers the calls still queued, ends every running call and
  // stops serving. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit GrpcServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrin::grpc
