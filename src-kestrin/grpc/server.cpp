#include "grpc/server.hpp"

#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "common/task.hpp"
#include "grpc/blocking_pool.hpp"
#include "grpc/env_manager.hpp"
#include "grpc/wire_decode.hpp"
#include "platform/ports.hpp"

namespace kestrin::grpc {
namespace {

constexpr std::string_view kServerTarget = "kestrin::server";
constexpr std::string_view kHost = "127.0.0.1";
// A request message may be 4 MiB. The service refuses a longer one itself, in its own words: the
// framework's limit is lifted, since it would answer with its own status and text instead. The
// framework holds a message whole before handing it on, with or without its limit, so lifting
// it keeps no more of a refused request than before.
constexpr size_t kMaxRequestBytes = 4 * 1024 * 1024;
// Threads that poll the network and take the calls' steps; the methods that wait run elsewhere.
constexpr unsigned kPollers = 4;
// Calls each poller has asked for ahead, so that a burst of calls needs no round trip per call.
constexpr unsigned kCallsAskedPerPoller = 8;

// The start's and the end's lines on standard output, beside their log records, for whoever
// watches the backend's console.
void print_line(std::string_view line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

std::string_view metadata_value(const ::grpc::GenericServerContext& context, std::string_view key) {
  const auto& metadata = context.client_metadata();
  auto it = metadata.find(::grpc::string_ref(key.data(), key.size()));
  if (it == metadata.end()) return {};
  return std::string_view(it->second.data(), it->second.size());
}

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

}  // namespace

// Every call is served on completion queues of the server's own, each polled by one thread that
// also runs the steps of the calls it receives, so that a step follows the network event that
// caused it on the same thread instead of being handed to another.
struct GrpcServer::Impl {
  Impl(CallToken t, const GrpcSettings& settings)
      : token(std::move(t)),
        table(settings.methods),
        pool(settings.blocking_threads),
        context(settings.context) {
    context.stop = pool.stop_token();
  }

  void arm(::grpc::ServerCompletionQueue& cq);
  // Shuts the queues down and takes what is left in them; once no call can start another step.
  void drain_queues();

  CallToken token;
  std::span<const Method> table;
  // Declared before the server, which waits for every call at its end.
  BlockingPool pool;
  MethodContext context;
  uint16_t port = 0;
  // "127.0.0.1:PORT" with the port bound.
  std::string address;
  ::grpc::AsyncGenericService service;
  // Outlive the server, as the framework requires.
  std::vector<std::unique_ptr<::grpc::ServerCompletionQueue>> queues;
  std::vector<std::thread> pollers;
  // New calls are asked for while true.
  std::atomic<bool> serving{true};
  // Every step of a call holds this shared, and the queues are shut down under it held alone:
  // once they are, a step would start an operation on a queue that takes no more, which the
  // framework answers by ending the process. What completes afterwards is deleted unstepped.
  std::shared_mutex steps_mu;
  bool queues_closed = false;  // guarded by steps_mu
  std::unique_ptr<::grpc::Server> server;
  bool stopped = false;
  // Where this server wrote its token file, once it serves.
  std::optional<std::filesystem::path> token_dir;
};

namespace {

// What a completion queue hands back: the next step of a call, or the framework's word that a
// call is done. Once the queues take no more, a tag that comes out is dropped unstepped.
class Tag {
 public:
  virtual void step(bool ok) = 0;
  virtual void drop(bool ok) = 0;

 protected:
  ~Tag() = default;
};

// One call from its arrival to its end. At most one operation of it is pending at a time, and its
// completion is the call's next step: the token and path checks once it has arrived, every
// message checked as it is read and the first kept, and once the client has ended its stream the
// method, on the blocking pool unless it never waits. Beside that chain, the framework tells the
// call when it is done; a call that the client cancelled or whose deadline passed asks its method
// to stop, as the backend's stop does, so that nothing it started outlives a caller who has gone.
// The call deletes itself once its chain has finished and that word has come.
class Call final : public Tag {
 public:
  Call(GrpcServer::Impl& server, ::grpc::ServerCompletionQueue& cq)
      : server_(server), cq_(cq), stream_(&context_), done_(*this) {
    context_.AsyncNotifyWhenDone(&done_);
    server_.service.RequestCall(&context_, &stream_, &cq_, &cq_, this);
  }

  void step(bool ok) override {
    switch (state_) {
      case State::Requested:
        if (!ok) {
          // A call never started: the framework sends no word of its end.
          release();
          return;
        }
        refs_.fetch_add(1, std::memory_order_relaxed);  // the word that it is done
        server_.arm(cq_);
        arrived();
        return;
      case State::Reading:
        if (!ok) {
          respond();
        } else {
          read_one();
        }
        return;
      case State::Finishing:
        release();
        return;
    }
  }
  void drop(bool ok) override {
    // A call that started just as the queues closed: the word of its end is still to come, and
    // it is the last to let go.
    if (state_ == State::Requested && ok) return;
    release();
  }

 private:
  enum class State { Requested, Reading, Finishing };

  class Done final : public Tag {
   public:
    explicit Done(Call& call) : call_(call) {}
    void step(bool) override {
      if (call_.context_.IsCancelled()) call_.cancel_.request_stop();
      call_.release();
    }
    void drop(bool) override { call_.release(); }

   private:
    Call& call_;
  };

  ~Call() = default;

  // The chain and the done word each hold the call; the last to let go deletes it.
  void release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  void arrived() {
    // Nothing of the metadata is logged: it carries the call token.
    log::debug(kServerTarget, "gRPC: Incoming request POST http://{}{}", context_.host(),
               context_.method());
    if (!server_.token.accepts(metadata_value(context_, "authorization"))) {
      finish(::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "missing or invalid call token"));
      return;
    }
    method_ = find_method(server_.table, context_.method());
    if (method_ == nullptr) {
      finish(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, ""));
      return;
    }
    state_ = State::Reading;
    stream_.Read(&in_, this);
  }

  void read_one() {
    if (const size_t length = in_.Length(); length > kMaxRequestBytes) {
      in_.Clear();
      finish(::grpc::Status(
          ::grpc::StatusCode::OUT_OF_RANGE,
          fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} "
                      "bytes",
                      length, kMaxRequestBytes)));
      return;
    }
    ::grpc::Slice slice = take_slice();
    if (auto error = check_message_bytes(*method_->request_type(), view(slice))) {
      finish(::grpc::Status(::grpc::StatusCode::INTERNAL, *error));
      return;
    }
    if (!first_) first_ = std::move(slice);
    stream_.Read(&in_, this);
  }

  // The message as one slice: the received one itself when it came in one piece.
  ::grpc::Slice take_slice() {
    ::grpc::Slice slice;
    if (!in_.TrySingleSlice(&slice).ok()) (void)in_.DumpToSingleSlice(&slice);
    in_.Clear();
    return slice;
  }
  static std::string_view view(const ::grpc::Slice& slice) {
    return std::string_view(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }

  // The method stops when the backend stops or when this call's caller has gone.
  MethodResult run() {
    MethodContext context = server_.context;
    context.stop = cancel_.get_token();
    std::stop_callback backend_stops(server_.context.stop, [this] { cancel_.request_stop(); });
    return run_method(*method_, context, view(*first_));
  }

  void respond() {
    if (!first_) {
      finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "Missing request message."));
      return;
    }
    if (method_->work == Work::InCall) {
      answer(run_method(*method_, server_.context, view(*first_)));
      return;
    }
    // No operation of the call is pending meanwhile, so the job may start the last one.
    auto job = [this](bool work) {
      std::optional<MethodResult> result;
      if (work) result = run();
      std::shared_lock lock(server_.steps_mu);
      if (server_.queues_closed) {
        release();
        return;
      }
      if (!result) {
        finish(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "the backend is stopping"));
        return;
      }
      answer(std::move(*result));
    };
    if (method_->work == Work::Long) {
      server_.pool.post_long(std::move(job));
    } else {
      server_.pool.post(std::move(job));
    }
  }

  void answer(MethodResult result) {
    if (!result) {
      finish(result.error());
      return;
    }
    ::grpc::Slice slice(result->data(), result->size());
    out_ = ::grpc::ByteBuffer(&slice, 1);
    state_ = State::Finishing;
    stream_.WriteAndFinish(out_, ::grpc::WriteOptions(), ::grpc::Status::OK, this);
  }

  void finish(::grpc::Status status) {
    state_ = State::Finishing;
    stream_.Finish(status, this);
  }

  GrpcServer::Impl& server_;
  ::grpc::ServerCompletionQueue& cq_;
  ::grpc::GenericServerContext context_;
  ::grpc::GenericServerAsyncReaderWriter stream_;
  Done done_;
  std::atomic<int> refs_{1};  // the chain of operations
  // Requested once the caller has gone (cancelled, or its deadline passed).
  std::stop_source cancel_;
  State state_ = State::Requested;
  const Method* method_ = nullptr;
  ::grpc::ByteBuffer in_;
  ::grpc::ByteBuffer out_;
  std::optional<::grpc::Slice> first_;
};

void poll(GrpcServer::Impl& server, ::grpc::ServerCompletionQueue& cq) {
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
    auto* call = static_cast<Tag*>(tag);
    std::shared_lock lock(server.steps_mu);
    if (server.queues_closed) {
      call->drop(ok);  // the operation or the word it waited for has just come
      continue;
    }
    call->step(ok);
  }
}

}  // namespace

void GrpcServer::Impl::arm(::grpc::ServerCompletionQueue& cq) {
  if (serving.load(std::memory_order_acquire)) new Call(*this, cq);
}

void GrpcServer::Impl::drain_queues() {
  {
    std::unique_lock lock(steps_mu);
    queues_closed = true;
    for (auto& cq : queues) cq->Shutdown();
  }
  for (auto& t : pollers) {
    if (t.joinable()) t.join();
  }
  // Queues no thread polled (a start that failed) are emptied here.
  if (pollers.empty()) {
    for (auto& cq : queues) poll(*this, *cq);
  }
}

GrpcServer::GrpcServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GrpcServer::~GrpcServer() { stop(); }

uint16_t GrpcServer::port() const { return impl_->port; }
const CallToken& GrpcServer::token() const { return impl_->token; }

void GrpcServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->serving.store(false, std::memory_order_release);
  // The methods' work is told to end first, so that the server's wait for its calls is short;
  // the pool's threads answer the queued calls meanwhile.
  impl_->pool.request_stop();
  // A deadline in the past cancels the calls still running instead of waiting for them; the
  // pollers go on taking their steps until the last has ended.
  impl_->server->Shutdown(std::chrono::system_clock::now());
  impl_->pool.stop();
  impl_->drain_queues();
  if (impl_->token_dir) impl_->token.remove_from(*impl_->token_dir);
  log::info(kServerTarget, "Server at {} has shut down gracefully", impl_->address);
  print_line(fmt::format("✅ [GRPC SERVER] Server at {} has shut down gracefully", impl_->address));
}

void announce_start() {
  log::info(kServerTarget, "Starting Kestrin gRPC server...");
  print_line("🔧 [GRPC SERVER] Starting Kestrin gRPC server...");
}

std::expected<std::unique_ptr<GrpcServer>, GrpcStartError> GrpcServer::start(
    GrpcSettings settings) {
  log::debug(kServerTarget, "Port from global state: {}", settings.port);
  if (settings.port != 0) {
    log::info(kServerTarget, "Using supplied gRPC port: {}", settings.port);
  } else {
    // The kernel picks the port as the listener binds, so no other process can take it between
    // a search and the bind; "Found available port" follows the bind.
    log::info(kServerTarget, "No gRPC port specified, finding an available port...");
  }
  const std::string address = fmt::format("{}:{}", kHost, settings.port);
  log::debug(kServerTarget, "Parsing address: {}", address);
  log::debug(kServerTarget, "Successfully parsed address: {}", address);
  log::debug(kServerTarget, "Creating PythonEnvManager...");
  auto impl = std::make_unique<Impl>(CallToken::generate(), settings);
  log::debug(kServerTarget, "Building gRPC server...");
  ::grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort(address, ::grpc::InsecureServerCredentials(), &selected);
  builder.RegisterAsyncGenericService(&impl->service);
  for (unsigned i = 0; i < kPollers; ++i) impl->queues.push_back(builder.AddCompletionQueue());
  // A second backend must fail to bind rather than share the port and take half the calls.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(-1);
  // No content coding either way: responses go out uncompressed, and a compressed request is
  // refused by the transport (UNIMPLEMENTED) before it reaches a method.
  builder.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_NONE);
  builder.AddChannelArgument(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET,
                             1 << GRPC_COMPRESS_NONE);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             static_cast<int>(settings.min_ping_interval.count()));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  log::info(kServerTarget, "✓ Attempting to bind and serve on: {}", address);
  print_line(fmt::format("✅ [GRPC SERVER] Attempting to bind and serve on: {}", address));
  impl->server = builder.BuildAndStart();
  if (!impl->server || selected == 0) {
    if (impl->server) impl->server->Shutdown(std::chrono::system_clock::now());
    impl->drain_queues();
    // The framework logs its reason but does not return it; a bind of our own learns it.
    std::string reason = platform::ipv4_loopback_listen_error(settings.port)
                             .value_or("the gRPC framework could not listen there");
    log::error(kServerTarget, "✗ ERROR: Failed to start gRPC server on {}: {}", address, reason);
    print_line(fmt::format("❌ [GRPC SERVER] ERROR: Failed to start gRPC server on {}: {}", address,
                           reason));
    return std::unexpected(
        GrpcStartError{GrpcStartError::Kind::Bind,
                       fmt::format("Failed to start gRPC server on {}: {}", address, reason)});
  }
  // Only a backend that serves may hand out its token: a start that could not bind must leave
  // the running backend's file as it is.
  if (auto written = impl->token.write_to(settings.app_data); !written) {
    impl->server->Shutdown(std::chrono::system_clock::now());
    impl->drain_queues();
    log::error(kServerTarget, "✗ ERROR: Failed to write the gRPC call token: {}", written.error());
    return std::unexpected(GrpcStartError{GrpcStartError::Kind::Token, written.error()});
  }
  impl->token_dir = settings.app_data;
  for (auto& cq : impl->queues) {
    for (unsigned i = 0; i < kCallsAskedPerPoller; ++i) impl->arm(*cq);
    impl->pollers.emplace_back([server = impl.get(), cq = cq.get()] { poll(*server, *cq); });
  }
  impl->port = static_cast<uint16_t>(selected);
  impl->address = fmt::format("{}:{}", kHost, impl->port);
  if (settings.port == 0) log::info(kServerTarget, "Found available port: {}", impl->port);
  return std::unique_ptr<GrpcServer>(new GrpcServer(std::move(impl)));
}

}  // namespace kestrin::grpc
