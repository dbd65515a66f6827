#include "grpc/server.hpp"

#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <optional>

#include "common/logging.hpp"
#include "common/task.hpp"
#include "grpc/blocking_pool.hpp"
#include "grpc/env_manager.hpp"
#include "grpc/wire_decode.hpp"
#include "platform/ports.hpp"

namespace kestrin::grpc {
namespace {

constexpr std::string_view kTarget = "kestrin::server";
constexpr std::string_view kHost = "127.0.0.1";
// The framework's own default, stated so that it cannot drift: a request message may be 4 MiB.
constexpr int kMaxRequestBytes = 4 * 1024 * 1024;

// The start's and the end's lines on standard output, beside their log records, for whoever
// watches the backend's console.
void print_line(std::string_view line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

std::string_view metadata_value(const ::grpc::GenericCallbackServerContext& context,
                                std::string_view key) {
  const auto& metadata = context.client_metadata();
  auto it = metadata.find(::grpc::string_ref(key.data(), key.size()));
  if (it == metadata.end()) return {};
  return std::string_view(it->second.data(), it->second.size());
}

// Answers at once with a status; the request is never read.
class Refusal : public ::grpc::ServerGenericBidiReactor {
 public:
  explicit Refusal(::grpc::Status status) { Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

// Runs the method and turns an exception into INTERNAL with the method's text.
MethodResult run_method(const Method& method, const MethodContext& context,
                        std::string_view request) {
  try {
    return method.handle(context, request);
  } catch (...) {
    return std::unexpected(
        status(::grpc::StatusCode::INTERNAL,
               fmt::format(fmt::runtime(method.failure_text), detail::current_exception_text())));
  }
}

// One unary call: every message is checked as it arrives, the first is kept, and the method runs
// once the client has ended its stream, on the blocking pool unless it never waits.
class UnaryCall : public ::grpc::ServerGenericBidiReactor {
 public:
  UnaryCall(const Method& method, const MethodContext& context, BlockingPool& pool)
      : method_(method), context_(context), pool_(pool) {
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      respond();
      return;
    }
    std::string bytes = take_bytes();
    if (auto error = check_message_bytes(*method_.request_type(), bytes)) {
      Finish(::grpc::Status(::grpc::StatusCode::INTERNAL, *error));
      return;
    }
    if (!first_) first_ = std::move(bytes);
    StartRead(&in_);
  }

  void OnWriteDone(bool) override {}
  void OnDone() override { delete this; }

 private:
  std::string take_bytes() {
    std::string bytes;
    ::grpc::Slice slice;
    if (in_.TrySingleSlice(&slice).ok()) {
      bytes.assign(reinterpret_cast<const char*>(slice.begin()), slice.size());
    } else if (in_.DumpToSingleSlice(&slice).ok()) {
      bytes.assign(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
    in_.Clear();
    return bytes;
  }

  void respond() {
    if (!first_) {
      Finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "Missing request message."));
      return;
    }
    if (method_.work == Work::InCall) {
      answer(run_method(method_, context_, *first_));
      return;
    }
    // The call stays alive until it is finished, so the job may hold it.
    pool_.post([this](bool work) {
      if (!work) {
        Finish(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "the backend is stopping"));
        return;
      }
      answer(run_method(method_, context_, *first_));
    });
  }

  void answer(MethodResult result) {
    if (!result) {
      Finish(result.error());
      return;
    }
    ::grpc::Slice slice(result->data(), result->size());
    out_ = ::grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&out_, ::grpc::WriteOptions(), ::grpc::Status::OK);
  }

  const Method& method_;
  const MethodContext& context_;
  BlockingPool& pool_;
  ::grpc::ByteBuffer in_;
  ::grpc::ByteBuffer out_;
  std::optional<std::string> first_;
};

}  // namespace

struct GrpcServer::Impl : ::grpc::CallbackGenericService {
  Impl(CallToken t, const GrpcSettings& settings)
      : token(std::move(t)),
        table(settings.methods),
        pool(settings.blocking_threads),
        context(settings.context) {
    context.stop = pool.stop_token();
  }

  ::grpc::ServerGenericBidiReactor* CreateReactor(
      ::grpc::GenericCallbackServerContext* context) override {
    // Nothing of the metadata is logged: it carries the call token.
    log::debug(kTarget, "gRPC: Incoming request POST http://{}{}", context->host(),
               context->method());
    if (!token.accepts(metadata_value(*context, "authorization"))) {
      return new Refusal(
          ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "missing or invalid call token"));
    }
    const Method* method = find_method(table, context->method());
    if (method == nullptr) {
      return new Refusal(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, ""));
    }
    return new UnaryCall(*method, this->context, pool);
  }

  CallToken token;
  std::span<const Method> table;
  // Declared before the server, which waits for every call at its end.
  BlockingPool pool;
  MethodContext context;
  uint16_t port = 0;
  // "127.0.0.1:PORT" with the port bound.
  std::string address;
  std::unique_ptr<::grpc::Server> server;
  bool stopped = false;
};

GrpcServer::GrpcServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GrpcServer::~GrpcServer() { stop(); }

uint16_t GrpcServer::port() const { return impl_->port; }
const CallToken& GrpcServer::token() const { return impl_->token; }

void GrpcServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  // The methods' work is told to end first, so that the server's wait for its calls is short;
  // the pool's threads answer the queued calls meanwhile.
  impl_->pool.request_stop();
  // A deadline in the past cancels the calls still running instead of waiting for them.
  impl_->server->Shutdown(std::chrono::system_clock::now());
  impl_->server->Wait();
  impl_->pool.stop();
  log::info(kTarget, "Server at {} has shut down gracefully", impl_->address);
  print_line(fmt::format("✅ [GRPC SERVER] Server at {} has shut down gracefully", impl_->address));
}

void announce_start() {
  log::info(kTarget, "Starting Kestrin gRPC server...");
  print_line("🔧 [GRPC SERVER] Starting Kestrin gRPC server...");
}

std::expected<std::unique_ptr<GrpcServer>, std::string> GrpcServer::start(GrpcSettings settings) {
  log::debug(kTarget, "Port from global state: {}", settings.port);
  if (settings.port != 0) {
    log::info(kTarget, "Using supplied gRPC port: {}", settings.port);
  } else {
    // The kernel picks the port as the listener binds, so no other process can take it between
    // a search and the bind; "Found available port" follows the bind.
    log::info(kTarget, "No gRPC port specified, finding an available port...");
  }
  const std::string address = fmt::format("{}:{}", kHost, settings.port);
  log::debug(kTarget, "Parsing address: {}", address);
  log::debug(kTarget, "Successfully parsed address: {}", address);
  log::debug(kTarget, "Creating PythonEnvManager...");
  auto impl = std::make_unique<Impl>(CallToken::generate(), settings);
  if (auto written = impl->token.write_to(settings.app_data); !written) {
    return std::unexpected(written.error());
  }
  log::debug(kTarget, "Building gRPC server...");
  ::grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort(address, ::grpc::InsecureServerCredentials(), &selected);
  builder.RegisterCallbackGenericService(impl.get());
  // A second backend must fail to bind rather than share the port and take half the calls.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(kMaxRequestBytes);
  // No content coding either way: responses go out uncompressed, and a compressed request is
  // refused by the transport (UNIMPLEMENTED) before it reaches a method.
  builder.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_NONE);
  builder.AddChannelArgument(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET,
                             1 << GRPC_COMPRESS_NONE);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             static_cast<int>(settings.min_ping_interval.count()));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  log::info(kTarget, "✓ Attempting to bind and serve on: {}", address);
  print_line(fmt::format("✅ [GRPC SERVER] Attempting to bind and serve on: {}", address));
  impl->server = builder.BuildAndStart();
  if (!impl->server || selected == 0) {
    if (impl->server) impl->server->Shutdown(std::chrono::system_clock::now());
    // The framework logs its reason but does not return it; a bind of our own learns it.
    std::string reason = platform::ipv4_loopback_listen_error(settings.port)
                             .value_or("the gRPC framework could not listen there");
    log::error(kTarget, "✗ ERROR: Failed to start gRPC server on {}: {}", address, reason);
    print_line(fmt::format("❌ [GRPC SERVER] ERROR: Failed to start gRPC server on {}: {}", address,
                           reason));
    return std::unexpected(fmt::format("Failed to start gRPC server on {}: {}", address, reason));
  }
  impl->port = static_cast<uint16_t>(selected);
  impl->address = fmt::format("{}:{}", kHost, impl->port);
  if (settings.port == 0) log::info(kTarget, "Found available port: {}", impl->port);
  return std::unique_ptr<GrpcServer>(new GrpcServer(std::move(impl)));
}

}  // namespace kestrin::grpc
