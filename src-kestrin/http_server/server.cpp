// Everything that touches the networking library lives in this file, so that its templates are
// compiled once.
#include "http_server/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "http_server/websocket.hpp"
#include "platform/file.hpp"
#include "platform/memory.hpp"

namespace kestrin::http_server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Every I/O thread runs an io_context of its own, and a connection stays on the thread that
// accepted it into its context. All of a connection's handlers so run on one thread: no strand, no
// hand-over between threads per request, and the sweep that enforces the time limits may touch the
// sockets of its own thread directly.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;

constexpr std::string_view kServerTarget = "kestrin::http_server";
// After an answer that closes the connection, what the client still sends is read and dropped for
// a while, so that closing never resets the connection before the client has read the answer.
constexpr uint64_t kLingerBytes = 1u << 20;
constexpr std::chrono::milliseconds kLingerLimit{2'000};

// After an answer this large, the memory freed by building and sending it is given back to the
// system; the allocator would otherwise keep it in the arena of the worker that built it.
constexpr size_t kReleaseMemoryAfter = 4u << 20;

class WsSession;
class HttpSession;
struct LaterGate;

struct Context {
  ServerSettings settings;
  Router router;
  SpoolSettings buffered_spool;
  SpoolSettings streamed_spool;
  net::thread_pool* workers = nullptr;
  // Set while a release of free memory waits for a worker, so that a burst of large answers
  // asks for one.
  std::atomic<bool> release_queued{false};
  std::mutex ws_mu;
  std::map<uint64_t, std::weak_ptr<WsSession>> ws_sessions;  // guarded by ws_mu
  std::atomic<uint64_t> next_ws_id{1};
  // Connections whose handler answers later; shared with the answers, which may outlive the
  // server.
  std::shared_ptr<LaterGate> later;

  Context(ServerSettings s, Router r) : settings(std::move(s)), router(std::move(r)) {
    auto budget = std::make_shared<BodyMemoryBudget>(settings.body_memory_total);
    buffered_spool = SpoolSettings{settings.body_memory_limit, settings.spool_dir, budget};
    streamed_spool = SpoolSettings{0, settings.spool_dir, nullptr};
  }

  // On a worker: the release walks every arena and is no work for an I/O thread.
  void release_memory_soon() {
    if (release_queued.exchange(true)) return;
    net::post(*workers, [this] {
      release_queued.store(false);
      platform::release_free_memory();
    });
  }

  bool origin_allowed(std::string_view origin) const {
    return std::find(settings.allowed_origins.begin(), settings.allowed_origins.end(), origin) !=
           settings.allowed_origins.end();
  }
};

// One network I/O thread with its context and the HTTP connections that live on it. The members
// are declared so that the context, whose destruction drops the connections' last handlers, goes
// before the list they leave.
struct IoThread {
  std::mutex mu;
  std::list<std::weak_ptr<HttpSession>> sessions;  // guarded by mu
  net::io_context ioc{1};
  net::executor_work_guard<Executor> work{ioc.get_executor()};
  net::steady_timer sweep{ioc};
  std::thread thread;
};

class WsSession : public WebSocketPeer, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, Context* ctx)
      : ws_(std::move(socket)),
        write_timer_(ws_.get_executor()),
        ctx_(ctx),
        id_(ctx->next_ws_id++) {}

  uint64_t id() const override { return id_; }

  // `handshake` is a request the library accepts, followed by whatever the client sent after its
  // own handshake: those bytes stay in the stream's buffer and are read as WebSocket frames.
  void start(const std::string& handshake, Headers headers, WebSocketOpenHandler on_open) {
    const WebSocketLimits& limits = ctx_->settings.websocket;
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(limits.max_message);
    ws_.write_buffer_bytes(limits.write_buffer);
    ws_.set_option(websocket::stream_base::decorator(
        [headers = std::move(headers)](websocket::response_type& res) {
          // Without a Server value of our own the library adds its name and version.
          res.set(http::field::server, "kestrin");
          for (const auto& h : headers) res.set(h.name, h.value);
        }));
    ws_.async_accept(net::buffer(handshake), [self = shared_from_this(),
                                              on_open = std::move(on_open)](beast::error_code ec) {
      if (ec) return;  // the client went away before switching; nothing was registered
      {
        std::lock_guard lock(self->ctx_->ws_mu);
        self->ctx_->ws_sessions[self->id_] = self;
      }
      if (on_open) on_open(self);
      self->read_loop();
    });
  }

  std::expected<void, std::string> send_text(std::string text) override {
    std::unique_lock lock(mu_);
    if (closed_) return std::unexpected(std::string("connection closed"));
    if (queued_ + text.size() > ctx_->settings.websocket.max_queued_bytes) {
      lock.unlock();
      close();
      return std::unexpected(std::string("send queue full"));
    }
    queued_ += text.size();
    queue_.push_back(std::move(text));
    if (!writing_) {
      writing_ = true;
      net::post(ws_.get_executor(), [self = shared_from_this()] { self->write_next(); });
    }
    return {};
  }

  void close() override {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->abort(); });
  }

  // Closes the socket at once. On the connection's own thread, or once the I/O threads are gone.
  void abort() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    finish();
  }

  void on_closed(std::function<void()> callback) override {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      if (callback) callback();
      return;
    }
    closed_cb_ = std::move(callback);
  }

  // Ends the session's bookkeeping: runs the closed callback once.
  void finish() {
    std::function<void()> cb;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      cb = std::move(closed_cb_);
    }
    {
      std::lock_guard lock(ctx_->ws_mu);
      ctx_->ws_sessions.erase(id_);
    }
    if (cb) cb();
  }

 private:
  // Messages are read in pieces of at most the read buffer's size, each dropped before the next
  // is read (clients send nothing we act on), so an incoming message never holds more than the
  // read buffer in memory; the stream still refuses messages over the largest message size.
  void read_loop() {
    ws_.async_read_some(rbuf_, ctx_->settings.websocket.read_buffer,
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->finish();
                          self->rbuf_.consume(self->rbuf_.size());
                          self->read_loop();
                        });
  }

  void write_next() {
    std::string* front = nullptr;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() || closed_) {
        writing_ = false;
        return;
      }
      front = &queue_.front();  // stays put: a deque keeps references on push_back
    }
    ws_.text(true);
    // A client that stops reading must not keep a frame (and every frame queued behind it)
    // pending forever: a write that does not finish in time ends the connection, and the next
    // send to it fails, which drops it from its broadcast list.
    write_timer_.expires_after(ctx_->settings.websocket.send_timeout);
    write_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;  // the write finished first
      log::warn(kServerTarget,
                "WebSocket connection {}: a send did not finish within {} ms; closing it",
                self->id_,
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    self->ctx_->settings.websocket.send_timeout)
                    .count());
      self->close();
    });
    ws_.async_write(net::buffer(*front), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->write_timer_.cancel();
      {
        std::lock_guard lock(self->mu_);
        if (!self->queue_.empty()) {
          self->queued_ -= self->queue_.front().size();
          self->queue_.pop_front();
        }
      }
      if (ec) {
        std::lock_guard lock(self->mu_);
        self->writing_ = false;
        self->queue_.clear();
        self->queued_ = 0;
      }
      if (ec) return self->finish();
      self->write_next();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer write_timer_;
  Context* ctx_;
  uint64_t id_;
  beast::flat_buffer rbuf_;
  std::mutex mu_;
  std::deque<std::string> queue_;  // guarded by mu_
  size_t queued_ = 0;              // guarded by mu_
  bool writing_ = false;           // guarded by mu_
  bool closed_ = false;            // guarded by mu_
  std::function<void()> closed_cb_;
};

// The body of a route that reads none: read and dropped as it arrives, so that the connection
// stays usable for the next request without the body ever being held.
struct DiscardBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      return net::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

// The body of a route that reads one: kept by a RequestBody, in memory or in a spool file.
struct SpoolTarget {
  RequestBody body;
  const SpoolSettings* settings = nullptr;
  // Set when the body could not be stored (the spool file could not be made or written).
  std::error_code failure;
};

struct SpoolBody {
  using value_type = SpoolTarget;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& target) : t_(target) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (length) failed(t_.body.expect(*length, *t_.settings), ec);
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      size_t n = 0;
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
           ++it) {
        net::const_buffer b = *it;
        if (failed(t_.body.append({static_cast<const char*>(b.data()), b.size()}, *t_.settings),
                   ec)) {
          return n;
        }
        n += b.size();
      }
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    bool failed(std::error_code e, beast::error_code& ec) {
      if (!e) return false;
      t_.failure = e;
      ec = beast::error_code(e.value(), boost::system::generic_category());
      return true;
    }
    value_type& t_;
  };
};

bool is_http_error(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_target).category();
}

bool contains_token_ci(std::string_view value, std::string_view token) {
  if (value.size() < token.size()) return false;
  for (size_t i = 0; i + token.size() <= value.size(); ++i) {
    if (ascii_iequals(value.substr(i, token.size()), token)) return true;
  }
  return false;
}

void append_number(std::string& out, uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// A header the server writes itself: the answer's framing and the connection's fate.
bool is_framing_header(std::string_view name) {
  return ascii_iequals(name, "content-length") || ascii_iequals(name, "transfer-encoding") ||
         ascii_iequals(name, "connection");
}

// A line break or NUL in a header would end the header early and let the rest pass as headers or
// a body of its own.
bool is_writable_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (std::string_view part : {name, value}) {
    if (part.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  }
  return true;
}

class HttpSession : public std::enable_shared_from_this<HttpSession> {
  friend struct LaterGate;

 public:
  HttpSession(Socket&& socket, Context* ctx, IoThread* io)
      : socket_(std::move(socket)), ctx_(ctx), io_(io), since_(Clock::now()) {}

  ~HttpSession() {
    if (registered_) {
      std::lock_guard lock(io_->mu);
      io_->sessions.erase(entry_);
    }
  }

  void start() {
    {
      std::lock_guard lock(io_->mu);
      entry_ = io_->sessions.insert(io_->sessions.end(), weak_from_this());
      registered_ = true;
    }
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->begin_request(); });
  }

  // Run by the sweep of the connection's own thread.
  bool overdue(Clock::time_point now) const {
    std::chrono::milliseconds limit = limit_of(phase_);
    return limit.count() > 0 && now - since_ > limit;
  }
  // Ends the connection: the operation under way completes with an error and nothing follows it.
  // On the connection's own thread, or once the I/O threads are gone.
  void close() {
    phase_ = Phase::Closed;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  // What the connection waits for; each phase but Handler has a time limit.
  enum class Phase { Idle, Header, Body, Handler, Write, Linger, Closed };

  std::chrono::milliseconds limit_of(Phase p) const {
    const ServerSettings& s = ctx_->settings;
    switch (p) {
      case Phase::Idle:
        return s.idle_timeout;
      case Phase::Header:
        return s.header_timeout;
      case Phase::Body:
        return s.body_timeout;
      case Phase::Write:
        return s.write_timeout;
      case Phase::Linger:
        return s.idle_timeout.count() > 0 ? std::min(s.idle_timeout, kLingerLimit) : kLingerLimit;
      case Phase::Handler:
      case Phase::Closed:
        break;
    }
    return std::chrono::milliseconds(0);
  }

  void enter(Phase p) {
    phase_ = p;
    since_ = Clock::now();
  }
  void progressed() { since_ = Clock::now(); }

  void begin_request() {
    if (phase_ == Phase::Closed) return;
    spool_parser_.reset();
    discard_parser_.reset();
    header_parser_.emplace();
    header_parser_->header_limit(static_cast<uint32_t>(ctx_->settings.header_limit));
    header_parser_->body_limit(boost::none);  // the limit is checked below, with CORS headers
    req_.method.clear();
    req_.target.clear();
    req_.path.clear();
    req_.raw_query.clear();
    req_.version = 11;
    req_.headers.clear();
    req_.path_params.clear();
    req_.query.clear();
    req_.body = RequestBody();
    req_.body_mode = BodyMode::Buffered;
    endpoint_ = nullptr;
    head_ = false;
    if (buffer_.size() > 0) {
      enter(Phase::Header);  // pipelined: the next request has begun already
      return parse_head();
    }
    enter(Phase::Idle);
    read_head();
  }

  void read_head() {
    socket_.async_read_some(buffer_.prepare(8192),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->buffer_.commit(n);
                              self->on_head_bytes(ec);
                            });
  }

  void on_head_bytes(beast::error_code ec) {
    if (ec) return close();
    // The head's time starts with its first byte: a kept-alive connection waits idle until then.
    if (phase_ == Phase::Idle) enter(Phase::Header);
    parse_head();
  }

  void parse_head() {
    beast::error_code ec;
    size_t used = header_parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_more) return read_head();
    if (ec) {
      keep_alive_ = false;
      return write(Response::text(400, "Bad request"), false);
    }
    if (!header_parser_->is_header_done()) {
      return used > 0 && buffer_.size() > 0 ? parse_head() : read_head();
    }
    on_header();
  }

  void on_header() {
    auto& h = header_parser_->get();
    req_.method.assign(h.method_string());
    req_.target.assign(h.target());
    size_t q = req_.target.find('?');
    req_.path.assign(req_.target, 0, q);
    if (q != std::string::npos) req_.raw_query.assign(req_.target, q + 1);
    req_.version = h.version();
    size_t hosts = 0;
    for (const auto& f : h) {
      if (f.name() == http::field::host) ++hosts;
      req_.headers.add(std::string(f.name_string()), std::string(f.value()));
    }
    keep_alive_ = h.keep_alive();
    auto length = header_parser_->content_length();
    bool has_body = header_parser_->chunked() || (length && *length > 0);

    auto origin = req_.headers.get("origin");
    allow_origin_.clear();
    if (origin && ctx_->origin_allowed(*origin)) allow_origin_.assign(*origin);
    auto early = [&](Response r) {
      if (has_body) keep_alive_ = false;  // the unread body would be taken for the next request
      write(std::move(r), false);
    };

    // Two Host headers could be judged by one and served by the other.
    if (hosts > 1) return early(Response::error(400, "More than one Host header"));
    auto host = req_.headers.get("host");
    if (!host || !is_loopback_host(*host)) return early(Response::error(403, "Host not allowed"));
    if (req_.method == "OPTIONS") {
      Response r = Response::empty(200);
      if (auto m = req_.headers.get("access-control-request-method")) {
        r.headers.add("access-control-allow-methods", std::string(*m));
      }
      if (auto hs = req_.headers.get("access-control-request-headers")) {
        r.headers.add("access-control-allow-headers", std::string(*hs));
      }
      return early(std::move(r));
    }
    // Only GET and HEAD, spelled exactly so, are read-only; every other method (any spelling,
    // any extension method) may change state and is refused from a foreign origin.
    bool read_only = req_.method == "GET" || req_.method == "HEAD";
    bool upgrade = contains_token_ci(req_.headers.get("upgrade").value_or(""), "websocket");
    if ((!read_only || upgrade) && origin && allow_origin_.empty()) {
      return early(Response::error(403, "Origin not allowed"));
    }
    RouteMatch m = ctx_->router.match(req_.method, req_.path);
    if (m.kind == RouteMatch::Kind::NotFound) return early(Response::empty(404));
    if (m.kind == RouteMatch::Kind::MethodNotAllowed) {
      Response r = Response::empty(405);
      r.headers.add("allow", m.allow);
      return early(std::move(r));
    }
    endpoint_ = m.endpoint;
    head_ = m.head_from_get;
    req_.body_mode = endpoint_->options.body;
    for (auto& [name, raw] : m.params) req_.path_params.emplace_back(name, percent_decode(raw));
    if (!req_.raw_query.empty()) req_.query = parse_query(req_.raw_query);

    if (endpoint_->options.body != BodyMode::None && length &&
        *length > ctx_->settings.body_limit) {
      keep_alive_ = false;
      return write(Response::text(413, "Request body too large"), false);
    }
    if (!has_body || header_parser_->is_done()) return dispatch();
    if (contains_token_ci(req_.headers.get("expect").value_or(""), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      enter(Phase::Write);
      net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         if (ec) return self->close();
                         self->read_body();
                       });
      return;
    }
    read_body();
  }

  void read_body() {
    enter(Phase::Body);
    if (endpoint_->options.body == BodyMode::None) {
      discard_parser_.emplace(std::move(*header_parser_));
      discard_parser_->body_limit(boost::none);
      return read_body_some(*discard_parser_);
    }
    spool_parser_.emplace(std::move(*header_parser_));
    spool_parser_->body_limit(ctx_->settings.body_limit);
    spool_parser_->get().body().settings = endpoint_->options.body == BodyMode::Streamed
                                               ? &ctx_->streamed_spool
                                               : &ctx_->buffered_spool;
    read_body_some(*spool_parser_);
  }

  // The body is read piece by piece, so that its time limit counts the pauses between pieces
  // rather than the whole transfer.
  template <class Parser>
  void read_body_some(Parser& parser) {
    http::async_read_some(socket_, buffer_, parser,
                          [self = shared_from_this(), &parser](beast::error_code ec, size_t) {
                            if (ec || parser.is_done()) return self->on_body(ec);
                            self->progressed();
                            self->read_body_some(parser);
                          });
  }

  void on_body(beast::error_code ec) {
    if (phase_ == Phase::Closed) return;
    if (ec == http::error::body_limit) {
      keep_alive_ = false;
      return write(Response::text(413, "Request body too large"), false);
    }
    if (ec && spool_parser_ && spool_parser_->get().body().failure) {
      // The answer names why and where (a full disk, a read-only folder), which only the user
      // can mend.
      const SpoolTarget& target = spool_parser_->get().body();
      auto folder = spool_folder(*target.settings);
      std::string reason = folder
                               ? fmt::format("{} in {}", target.failure.message(), folder->string())
                               : target.failure.message();
      log::error(kServerTarget, "Failed to store the body of {} {}: {}", req_.method, req_.path,
                 reason);
      keep_alive_ = false;
      return write(
          Response::error(500, fmt::format("Failed to store the request body: {}", reason)), false);
    }
    if (ec) {
      // A body the parser refuses (a malformed chunk, say) gets an answer; a client that went
      // away or was cut off by a time limit does not.
      if (is_http_error(ec) && ec != http::error::partial_message &&
          ec != http::error::end_of_stream) {
        keep_alive_ = false;
        return write(Response::text(400, "Bad request"), false);
      }
      return close();
    }
    if (spool_parser_) req_.body = std::move(spool_parser_->get().body().body);
    dispatch();
  }

  static Response invoke(const Endpoint& ep, Request& req) {
    try {
      return ep.handler(req);
    } catch (const std::exception& e) {
      log::error(kServerTarget, "Handler for {} {} failed: {}", req.method, req.path, e.what());
    } catch (...) {
      log::error(kServerTarget, "Handler for {} {} failed", req.method, req.path);
    }
    return Response::error(500, "Internal server error");
  }

  void dispatch() {
    const Endpoint* ep = endpoint_;
    enter(Phase::Handler);
    if (ep->options.execution == Execution::Inline) return finish_request(invoke(*ep, req_));
    if (ep->options.watch_disconnect) watch_client();
    net::post(*ctx_->workers, [self = shared_from_this(), ep]() mutable {
      Response r = invoke(*ep, self->req_);
      if (r.later_state) return wait_for_later(std::move(self), std::move(r.later_state));
      auto ex = self->socket_.get_executor();
      net::post(ex, [self = std::move(self), r = std::move(r)]() mutable {
        self->finish_request(std::move(r));
      });
    });
  }

  // The worker is free again at once; the connection stays in the Handler phase until the answer
  // arrives, kept alive by the gate rather than by the worker's task.
  static void wait_for_later(std::shared_ptr<HttpSession> self,
                             std::shared_ptr<detail::LaterState> state);

  // Writes an answer that was given later; on the connection's own thread.
  void answer_later(Response r) {
    auto ex = socket_.get_executor();
    net::post(ex, [self = shared_from_this(), r = std::move(r)]() mutable {
      self->finish_request(std::move(r));
    });
  }

  // While the handler runs nothing else reads the connection: once it turns readable, no bytes
  // waiting means the client closed it (or it failed). Bytes waiting are a pipelined request; the
  // watch ends there, since they must stay unread until the answer is written.
  void watch_client() {
    auto gone = std::make_shared<std::stop_source>();
    req_.client_gone = gone->get_token();
    uint64_t generation = watch_generation_;
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this(), gone, generation](beast::error_code ec) {
                         if (ec == net::error::operation_aborted) return;
                         std::lock_guard lock(self->watch_mu_);
                         if (self->watch_generation_ != generation) return;  // answered meanwhile
                         beast::error_code aec;
                         size_t waiting = self->socket_.available(aec);
                         if (ec || aec || waiting == 0) gone->request_stop();
                       });
  }

  // Ends a watch of the finished request; a completion that runs later sees the new generation.
  void end_watch() {
    std::lock_guard lock(watch_mu_);
    ++watch_generation_;
    beast::error_code ec;
    socket_.cancel(ec);
  }

  void finish_request(Response r) {
    if (endpoint_ && endpoint_->options.watch_disconnect &&
        endpoint_->options.execution == Execution::Worker) {
      end_watch();
    }
    if (phase_ == Phase::Closed) return;
    req_.body = RequestBody();  // a spool file goes once the handler has returned
    if (r.status == 101 && r.websocket_open) return upgrade(std::move(r));
    write(std::move(r), head_);
  }

  void upgrade(Response r) {
    // The handshake checks have already passed. The library checks the request again by rules of
    // its own (token lists, the key's length) and would refuse some handshakes that ours accept,
    // after the handler has answered 101, so it gets a request it always accepts; the answer still
    // carries the handler's headers, with the accept value computed from the client's own key.
    std::string handshake =
        "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // What the client sent after its handshake (an early ping, the start of a frame) arrived with
    // it and is the WebSocket's to read.
    auto pending = buffer_.data();
    handshake.append(static_cast<const char*>(pending.data()), pending.size());
    buffer_.consume(buffer_.size());
    Headers headers = std::move(r.headers);
    add_cors(headers);
    phase_ = Phase::Closed;  // this session ends here; the WebSocket owns the connection
    beast::error_code ec;
    const auto protocol = socket_.local_endpoint(ec).protocol();
    if (ec) return close();
    tcp::socket socket(io_->ioc);
    socket.assign(protocol, socket_.release(ec), ec);
    if (ec) return;  // the connection is gone; nothing was registered
    auto ws = std::make_shared<WsSession>(std::move(socket), ctx_);
    ws->start(handshake, std::move(headers), std::move(r.websocket_open));
  }

  void add_cors(Headers& h) const {
    if (!allow_origin_.empty()) h.add("access-control-allow-origin", allow_origin_);
    h.add("access-control-allow-credentials", "true");
    h.add("vary", "origin, access-control-request-method, access-control-request-headers");
  }

  void write(Response r, bool head) {
    const int status = r.status;
    // These answers never carry a body or its length, whatever the handler gave.
    const bool bodyless = status < 200 || status == 204 || status == 304;
    if (bodyless) {
      r.body.clear();
      r.pieces.reset();
    }
    // An answer to HEAD keeps its framing headers but never carries the body, whoever answered:
    // the GET handler, an any-method route or a refusal. A body would be read as the next answer.
    const bool no_body = head || req_.method == "HEAD";
    if (r.pieces && !no_body) return start_pieces(std::move(r), head);
    out_.clear();
    put_head(r, bodyless);
    if (no_body) r.body.clear();
    body_ = std::move(r.body);
    tail_.clear();
    written_ = 0;
    enter(Phase::Write);
    write_some();
  }

  // The status line and headers into out_. The body's length goes with them, or, for a body in
  // pieces, the chunked framing (nothing over HTTP/1.0, which has the pieces gathered first).
  void put_head(const Response& r, bool bodyless) {
    const int status = r.status;
    const bool v10 = req_.version == 10;
    out_ += v10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    append_number(out_, static_cast<uint64_t>(std::clamp(status, 0, 999)));
    out_ += ' ';
    out_ += http::obsolete_reason(static_cast<http::status>(status));
    out_ += "\r\n";
    for (const auto& h : r.headers) {
      if (is_framing_header(h.name) || !is_writable_header(h.name, h.value)) continue;
      out_ += h.name;
      out_ += ": ";
      out_ += h.value;
      out_ += "\r\n";
    }
    if (!allow_origin_.empty()) {
      out_ += "access-control-allow-origin: ";
      out_ += allow_origin_;
      out_ += "\r\n";
    }
    out_ +=
        "access-control-allow-credentials: true\r\n"
        "vary: origin, access-control-request-method, access-control-request-headers\r\n";
    if (!bodyless && !r.pieces) {
      out_ += "Content-Length: ";
      append_number(out_, r.body.size());
      out_ += "\r\n";
    } else if (!bodyless && !v10) {
      out_ += "Transfer-Encoding: chunked\r\n";
    }
    if (!v10 && !keep_alive_) out_ += "Connection: close\r\n";
    if (v10 && keep_alive_) out_ += "Connection: keep-alive\r\n";
    out_ += "\r\n";
  }

  // On a worker: the next piece that is not empty (an empty chunk would end the body), or the
  // last one. A body that throws fails as a handler that throws does.
  static std::expected<bool, Response> next_piece_of(BodyPieces& pieces, std::string& out,
                                                     size_t room, const Request& req) {
    try {
      while (true) {
        auto more = pieces.next(out, room);
        if (!more || !*more || !out.empty()) return more;
      }
    } catch (const std::exception& e) {
      log::error(kServerTarget, "Body of the answer to {} {} failed: {}", req.method, req.path,
                 e.what());
    } catch (...) {
      log::error(kServerTarget, "Body of the answer to {} {} failed", req.method, req.path);
    }
    return std::unexpected(Response::error(500, "Internal server error"));
  }

  // The first piece is made before the head is written, so that a body failing at once still
  // gets its own answer. An HTTP/1.0 client gets every piece gathered into one body.
  void start_pieces(Response r, bool head) {
    enter(Phase::Handler);
    r.pieces->run_ahead_with([workers = ctx_->workers](std::function<void()> work) {
      net::post(*workers, std::move(work));
    });
    net::post(*ctx_->workers, [self = shared_from_this(), r = std::move(r), head]() mutable {
      const bool whole = self->req_.version == 10;
      const size_t room = self->ctx_->settings.answer_piece_bytes;
      std::string piece;
      auto more = next_piece_of(*r.pieces, piece, room, self->req_);
      while (whole && more && *more) more = next_piece_of(*r.pieces, piece, room, self->req_);
      auto ex = self->socket_.get_executor();
      net::post(ex, [self = std::move(self), r = std::move(r), head, more = std::move(more),
                     piece = std::move(piece)]() mutable {
        self->on_first_piece(std::move(r), head, std::move(more), std::move(piece));
      });
    });
  }

  void on_first_piece(Response r, bool head, std::expected<bool, Response> more,
                      std::string piece) {
    if (phase_ == Phase::Closed) return;
    if (!more) return write(std::move(more.error()), head);
    if (req_.version == 10) {
      r.pieces.reset();
      r.body = std::move(piece);
      return write(std::move(r), head);
    }
    out_.clear();
    put_head(r, false);
    pieces_ = std::move(r.pieces);
    put_chunk(std::move(piece), *more);
  }

  // Asks a worker for the piece after the one being written, so that making it overlaps the
  // write: a connection holds two pieces at most.
  void make_next_piece() {
    std::string piece = std::move(next_body_);
    piece.clear();
    net::post(*ctx_->workers, [self = shared_from_this(), pieces = pieces_,
                               piece = std::move(piece)]() mutable {
      auto more =
          next_piece_of(*pieces, piece, self->ctx_->settings.answer_piece_bytes, self->req_);
      auto ex = self->socket_.get_executor();
      net::post(
          ex, [self = std::move(self), more = std::move(more), piece = std::move(piece)]() mutable {
            self->on_piece(std::move(more), std::move(piece));
          });
    });
  }

  void on_piece(std::expected<bool, Response> more, std::string piece) {
    if (phase_ == Phase::Closed) return;
    next_body_ = std::move(piece);
    next_result_ = std::move(more);
    if (awaiting_piece_) send_next_piece();
  }

  // Once the piece before it is written and it is made.
  void send_next_piece() {
    awaiting_piece_ = false;
    std::expected<bool, Response> more = std::move(*next_result_);
    next_result_.reset();
    if (!more) {
      // The head and part of the body are out: ending the connection without the body's last
      // chunk is the only way left to tell the client that the answer is not whole.
      log::warn(kServerTarget,
                "The answer to {} {} failed after it began ({}: {}); closing the connection",
                req_.method, req_.path, more.error().status, more.error().body);
      pieces_.reset();
      return close();
    }
    std::string piece = std::move(next_body_);
    next_body_ = std::move(body_);  // the written piece's room serves the one after
    out_.clear();
    put_chunk(std::move(piece), *more);
  }

  // Writes `piece` as one chunk after whatever out_ holds, and the body's end after the last.
  void put_chunk(std::string piece, bool more) {
    more_pieces_ = more;
    tail_.clear();
    if (!piece.empty()) {
      char hex[20];
      auto [end, ec] = std::to_chars(hex, hex + sizeof hex, piece.size(), 16);
      out_.append(hex, end);
      out_ += "\r\n";
      tail_ = "\r\n";
    }
    if (!more) tail_ += "0\r\n\r\n";
    body_ = std::move(piece);
    written_ = 0;
    enter(Phase::Write);
    write_some();
    if (more) make_next_piece();
  }

  // Written piece by piece, so that the write's time limit counts the time without progress.
  void write_some() {
    std::array<net::const_buffer, 3> parts{net::buffer(out_), net::buffer(body_),
                                           net::buffer(tail_)};
    size_t skip = written_;
    for (auto& p : parts) {
      const size_t n = std::min(skip, p.size());
      p += n;
      skip -= n;
    }
    socket_.async_write_some(parts, [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->close();
      self->written_ += n;
      if (self->written_ < self->out_.size() + self->body_.size() + self->tail_.size()) {
        self->progressed();
        return self->write_some();
      }
      if (self->pieces_) {
        if (self->more_pieces_) {
          // Making the next piece is the server's time, not the client's: the write's limit
          // starts again once it is there.
          self->awaiting_piece_ = true;
          if (self->next_result_) return self->send_next_piece();
          return self->enter(Phase::Handler);
        }
        self->pieces_.reset();
        self->next_body_ = std::string();
      }
      if (self->body_.capacity() > (64u << 10)) {
        const bool large = self->body_.size() >= kReleaseMemoryAfter;
        self->body_ = std::string();
        if (large) self->ctx_->release_memory_soon();
      }
      if (!self->keep_alive_) return self->linger();
      self->begin_request();
    });
  }

  void linger() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    enter(Phase::Linger);
    lingered_ = 0;
    buffer_.consume(buffer_.size());
    drain();
  }

  void drain() {
    socket_.async_read_some(buffer_.prepare(16384),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->lingered_ += n;
                              self->buffer_.consume(self->buffer_.size());
                              if (ec || self->lingered_ >= kLingerBytes) return self->close();
                              self->drain();
                            });
  }

  Socket socket_;
  beast::flat_buffer buffer_;
  Context* ctx_;
  IoThread* io_;
  std::list<std::weak_ptr<HttpSession>>::iterator entry_;  // guarded by io_->mu
  bool registered_ = false;                                // guarded by io_->mu
  Phase phase_ = Phase::Idle;
  Clock::time_point since_;  // when the phase began or last made progress
  std::optional<http::request_parser<http::empty_body>> header_parser_;
  std::optional<http::request_parser<SpoolBody>> spool_parser_;
  std::optional<http::request_parser<DiscardBody>> discard_parser_;
  Request req_;
  const Endpoint* endpoint_ = nullptr;
  bool head_ = false;
  bool keep_alive_ = true;
  std::string allow_origin_;
  std::string out_;   // the answer's head
  std::string body_;  // the answer's body, or the piece of it being written
  std::string tail_;  // what follows a piece: its chunk's end, and the body's after the last
  // The body of an answer given in pieces while it is written; whether pieces follow the one
  // being written.
  std::shared_ptr<BodyPieces> pieces_;
  bool more_pieces_ = false;
  // The piece after the one being written, made on a worker: its room, and once it is made,
  // the outcome; whether the piece before it is written.
  bool awaiting_piece_ = false;
  std::string next_body_;
  std::optional<std::expected<bool, Response>> next_result_;
  size_t written_ = 0;
  uint64_t lingered_ = 0;
  // A watch of the connection (watch_client) belongs to one request: the generation counts the
  // requests answered, so a late completion of an earlier watch does nothing.
  std::mutex watch_mu_;
  uint64_t watch_generation_ = 0;  // guarded by watch_mu_
};

bool is_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

// Holds the connections whose answers come later. An answer takes its connection out and writes
// it; once the server stops, the gate is closed, the connections it held are let go while their
// I/O contexts still exist, and answers sent afterwards go nowhere.
struct LaterGate {
  std::mutex mu;
  bool open = true;                                          // guarded by mu
  uint64_t next_id = 1;                                      // guarded by mu
  std::map<uint64_t, std::shared_ptr<HttpSession>> waiting;  // guarded by mu

  std::optional<uint64_t> hold(std::shared_ptr<HttpSession> session) {
    std::lock_guard lock(mu);
    if (!open) return std::nullopt;
    uint64_t id = next_id++;
    waiting.emplace(id, std::move(session));
    return id;
  }

  void answer(uint64_t id, Response r) {
    // Posting under the lock: close() cannot come between the check and the post, so nothing
    // is posted to a context that is being torn down.
    std::lock_guard lock(mu);
    if (!open) return;
    auto it = waiting.find(id);
    if (it == waiting.end()) return;
    std::shared_ptr<HttpSession> session = std::move(it->second);
    waiting.erase(it);
    session->answer_later(std::move(r));
  }

  void close() {
    std::map<uint64_t, std::shared_ptr<HttpSession>> dropped;
    {
      std::lock_guard lock(mu);
      open = false;
      dropped.swap(waiting);
    }
  }
};

void HttpSession::wait_for_later(std::shared_ptr<HttpSession> self,
                                 std::shared_ptr<detail::LaterState> state) {
  std::shared_ptr<LaterGate> gate = self->ctx_->later;
  std::optional<uint64_t> id = gate->hold(std::move(self));
  if (!id) return;  // stopping: the connection is closed with the others
  detail::on_later_answer(state, [gate, id = *id](Response r) { gate->answer(id, std::move(r)); });
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  std::optional<std::string_view> port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  if (port && !is_port(*port)) return false;
  return name == "127.0.0.1" || ascii_iequals(name, "localhost") || name == "[::1]";
}

struct HttpServer::Impl {
  // Declared so that whatever may still hold a connection (the workers' queue, then the I/O
  // contexts) goes before what the connections point to.
  std::unique_ptr<Context> ctx;
  std::vector<std::unique_ptr<IoThread>> io;
  std::unique_ptr<net::thread_pool> workers;
  std::optional<tcp::acceptor> acceptor;  // on the first I/O thread
  std::optional<net::steady_timer> accept_retry;
  size_t next_io = 0;
  std::chrono::milliseconds sweep_period{1000};
  bool accept_failure_logged = false;
  Clock::time_point last_accept_log;
  uint16_t port = 0;
  std::string address;
  std::once_flag stopped;
  std::atomic<bool> stopping{false};
  std::once_flag failure_reported;

  // The body of an I/O thread. Its context runs until stop(); should it end any other way (a
  // fault thrown out of a connection's handler), the failure is logged and reported once.
  void run_io(IoThread& t) {
    std::string reason;
    try {
      t.ioc.run();
      if (stopping.load()) return;
      reason = "the server stopped serving";
    } catch (const std::exception& e) {
      reason = e.what();
    } catch (...) {
      reason = "an unknown fault";
    }
    if (stopping.load()) return;
    log::error(kServerTarget, "Kestrin HTTP server on {} failed: {}", address, reason);
    std::call_once(failure_reported, [&] {
      if (ctx->settings.on_failure) ctx->settings.on_failure(reason);
    });
  }

  void accept() {
    IoThread* target = io[next_io++ % io.size()].get();
    acceptor->async_accept(
        target->ioc.get_executor(), [this, target](beast::error_code ec, Socket socket) {
          if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
          if (!ec) {
            beast::error_code nec;
            // The library opens its sockets without close-on-exec: a program this process
            // starts in its own place (the restart after an update) would hold them open.
            platform::set_close_on_exec(socket.native_handle());
            socket.set_option(tcp::no_delay(true), nec);
            std::make_shared<HttpSession>(std::move(socket), ctx.get(), target)->start();
            accept();
            return;
          }
          // Out of descriptors and the like: retrying at once would spin, so wait a little and
          // let open connections finish (the time limits close idle ones).
          log_accept_failure(ec);
          accept_retry->expires_after(std::chrono::milliseconds(100));
          accept_retry->async_wait([this](beast::error_code wec) {
            if (wec || !acceptor->is_open()) return;
            accept();
          });
        });
  }

  // Once per interval at most: a full descriptor table makes every retry fail the same way.
  void log_accept_failure(const beast::error_code& ec) {
    auto now = Clock::now();
    if (accept_failure_logged && now - last_accept_log < ctx->settings.accept_error_log_interval) {
      return;
    }
    accept_failure_logged = true;
    last_accept_log = now;
    log::warn(kServerTarget, "accept failed: {}", ec.message());
  }

  void arm_sweep(IoThread& t) {
    t.sweep.expires_after(sweep_period);
    t.sweep.async_wait([this, &t](beast::error_code ec) {
      if (ec) return;
      sweep(t);
      arm_sweep(t);
    });
  }

  // Closes the connections of one I/O thread that are past their phase's time limit.
  static void sweep(IoThread& t) {
    std::vector<std::shared_ptr<HttpSession>> live;
    {
      std::lock_guard lock(t.mu);
      live.reserve(t.sessions.size());
      for (auto& w : t.sessions) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
    }
    const auto now = Clock::now();
    for (auto& s : live) {
      if (s->overdue(now)) s->close();
    }
  }

  void stop() {
    std::call_once(stopped, [this] {
      stopping.store(true);
      for (auto& t : io) t->ioc.stop();
      for (auto& t : io) {
        if (t->thread.joinable()) t->thread.join();
      }
      beast::error_code ec;
      acceptor->close(ec);
      accept_retry->cancel();
      workers->stop();
      workers->join();
      ctx->later->close();
      // Nothing runs any more. Connections still open (waiting for a request, or for an answer
      // that a stopped handler will never give) are closed now, so no client is left waiting
      // until the server object goes away.
      for (auto& t : io) {
        std::vector<std::shared_ptr<HttpSession>> open;
        {
          std::lock_guard lock(t->mu);
          for (auto& w : t->sessions) {
            if (auto s = w.lock()) open.push_back(std::move(s));
          }
        }
        for (auto& s : open) s->close();
      }
      std::vector<std::shared_ptr<WsSession>> sockets;
      {
        std::lock_guard lock(ctx->ws_mu);
        for (auto& [_, w] : ctx->ws_sessions) {
          if (auto s = w.lock()) sockets.push_back(std::move(s));
        }
      }
      for (auto& s : sockets) s->abort();
    });
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  if (impl_) impl_->stop();
}

uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::local_address() const { return impl_->address; }

std::expected<std::unique_ptr<HttpServer>, ServerError> HttpServer::start(ServerSettings settings,
                                                                          Router router) {
  const unsigned io_threads = std::max(1u, settings.io_threads);
  const unsigned worker_threads = std::max(1u, settings.worker_threads);
  auto impl = std::make_unique<Impl>();
  impl->ctx = std::make_unique<Context>(std::move(settings), std::move(router));
  impl->ctx->later = std::make_shared<LaterGate>();
  const ServerSettings& s = impl->ctx->settings;
  for (unsigned i = 0; i < io_threads; ++i) impl->io.push_back(std::make_unique<IoThread>());
  impl->workers = std::make_unique<net::thread_pool>(worker_threads);
  impl->ctx->workers = impl->workers.get();
  impl->acceptor.emplace(impl->io[0]->ioc);
  impl->accept_retry.emplace(impl->io[0]->ioc);

  // Spool files of earlier processes that ended without removing them (a crash).
  std::filesystem::path spool = s.spool_dir;
  if (spool.empty()) {
    std::error_code ec;
    spool = std::filesystem::temp_directory_path(ec);
  } else {
    (void)platform::create_private_dirs(spool);
  }
  if (!spool.empty()) {
    if (size_t n = remove_stale_spool_files(spool, s.spool_dir_held && !s.spool_dir.empty());
        n > 0) {
      log::info(kServerTarget, "Removed {} request body file(s) left behind in {}", n,
                spool.string());
    }
  }

  beast::error_code ec;
  auto addr = net::ip::make_address(s.address, ec);
  if (ec) {
    return std::unexpected(ServerError{
        ServerError::Kind::Address, "invalid listen address " + s.address + ": " + ec.message()});
  }
  tcp::endpoint endpoint(addr, s.port);
  impl->acceptor->open(endpoint.protocol(), ec);
  // Not inherited across an exec: the restarted program would hold the port with nobody
  // accepting.
  if (!ec) platform::set_close_on_exec(impl->acceptor->native_handle());
  if (!ec) impl->acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(endpoint, ec);
  if (!ec) impl->acceptor->listen(s.backlog, ec);
  if (ec) return std::unexpected(ServerError{ServerError::Kind::Bind, ec.message()});
  impl->port = impl->acceptor->local_endpoint().port();
  impl->address = s.address + ":" + std::to_string(impl->port);

  // The sweep runs a few times within the shortest limit, at most once a second.
  std::chrono::milliseconds shortest{0};
  for (auto limit : {s.header_timeout, s.idle_timeout, s.body_timeout, s.write_timeout}) {
    if (limit.count() > 0 && (shortest.count() == 0 || limit < shortest)) shortest = limit;
  }
  impl->accept();
  if (shortest.count() > 0) {
    impl->sweep_period =
        std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    for (auto& t : impl->io) impl->arm_sweep(*t);
  }
  for (auto& t : impl->io) {
    t->thread = std::thread([impl = impl.get(), io = t.get()] { impl->run_io(*io); });
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

}  // namespace kestrin::http_server
