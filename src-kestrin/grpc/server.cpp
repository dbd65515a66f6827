#include "grpc/server.hpp"

#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <optional>

#include "common/logging.hpp"
#include "grpc/env_manager.hpp"
#include "grpc/wire_decode.hpp"

namespace kestrin::grpc {
namespace {

constexpr std::string_view kTarget = "kestrin::server";
constexpr std::string_view kHost = "127.0.0.1";
// The framework's own default, stated so that it cannot drift: a request message may be 4 MiB.
constexpr int kMaxRequestBytes = 4 * 1024 * 1024;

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

// One unary call: every message is checked as it arrives, the first is kept, and the method runs
// once the client has ended its stream.
class UnaryCall : public ::grpc::ServerGenericBidiReactor {
 public:
  explicit UnaryCall(const Method& method) : method_(method) { StartRead(&in_); }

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
    MethodResult result = method_.handle(method_, *first_);
    if (!result) {
      Finish(result.error());
      return;
    }
    ::grpc::Slice slice(result->data(), result->size());
    out_ = ::grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&out_, ::grpc::WriteOptions(), ::grpc::Status::OK);
  }

  const Method& method_;
  ::grpc::ByteBuffer in_;
  ::grpc::ByteBuffer out_;
  std::optional<std::string> first_;
};

}  // namespace

struct GrpcServer::Impl : ::grpc::CallbackGenericService {
  explicit Impl(CallToken t) : token(std::move(t)) {}

  ::grpc::ServerGenericBidiReactor* CreateReactor(
      ::grpc::GenericCallbackServerContext* context) override {
    // Nothing of the metadata is logged: it carries the call token.
    log::debug(kTarget, "gRPC: Incoming request POST http://{}{}", context->host(),
               context->method());
    if (!token.accepts(metadata_value(*context, "authorization"))) {
      return new Refusal(
          ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "missing or invalid call token"));
    }
    const Method* method = find_method(context->method());
    if (method == nullptr) {
      return new Refusal(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, ""));
    }
    return new UnaryCall(*method);
  }

  CallToken token;
  uint16_t port = 0;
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
  // A deadline in the past cancels the calls still running instead of waiting for them.
  impl_->server->Shutdown(std::chrono::system_clock::now());
  impl_->server->Wait();
}

std::expected<std::unique_ptr<GrpcServer>, std::string> GrpcServer::start(GrpcSettings settings) {
  auto impl = std::make_unique<Impl>(CallToken::generate());
  if (auto written = impl->token.write_to(settings.app_data); !written) {
    return std::unexpected(written.error());
  }
  std::string address = fmt::format("{}:{}", kHost, settings.port);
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
  log::info(kTarget, "Attempting to bind and serve on: {}", address);
  impl->server = builder.BuildAndStart();
  if (!impl->server || selected == 0) {
    if (impl->server) impl->server->Shutdown(std::chrono::system_clock::now());
    log::error(kTarget, "Failed to start gRPC server on {}", address);
    return std::unexpected(fmt::format("Failed to start gRPC server on {}", address));
  }
  impl->port = static_cast<uint16_t>(selected);
  return std::unique_ptr<GrpcServer>(new GrpcServer(std::move(impl)));
}

}  // namespace kestrin::grpc
