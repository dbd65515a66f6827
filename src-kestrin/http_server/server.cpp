// Everything that touches the networking library lives in this file, so that its templates are
// compiled once.
#include "http_server/server.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "http_server/websocket.hpp"
#include "platform/file.hpp"

namespace kestrin::http_server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr std::string_view kTarget = "kestrin::http_server";

class WsSession;

struct Context {
  ServerSettings settings;
  Router router;
  net::io_context ioc;
  net::thread_pool workers;
  std::mutex ws_mu;
  std::map<uint64_t, std::weak_ptr<WsSession>> ws_sessions;
  std::atomic<uint64_t> next_ws_id{1};

  Context(ServerSettings s, Router r)
      : settings(std::move(s)),
        router(std::move(r)),
        ioc(static_cast<int>(std::max(1u, settings.io_threads))),
        workers(std::max(1u, settings.worker_threads)) {}

  bool origin_allowed(std::string_view origin) const {
    return std::find(settings.allowed_origins.begin(), settings.allowed_origins.end(), origin) !=
           settings.allowed_origins.end();
  }
};

class WsSession : public WebSocketPeer, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, Context* ctx)
      : ws_(std::move(socket)),
        write_timer_(ws_.get_executor()),
        ctx_(ctx),
        id_(ctx->next_ws_id++) {}

  uint64_t id() const override { return id_; }

  void start(http::request<http::empty_body> req, Headers headers, WebSocketOpenHandler on_open) {
    req_ = std::move(req);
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
    ws_.async_accept(
        req_, [self = shared_from_this(), on_open = std::move(on_open)](beast::error_code ec) {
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
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws_).socket().close(ec);
      self->finish();
    });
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
      log::warn(kTarget, "WebSocket connection {}: a send did not finish within {} ms; closing it",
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
  http::request<http::empty_body> req_;
  beast::flat_buffer rbuf_;
  std::mutex mu_;
  std::deque<std::string> queue_;
  size_t queued_ = 0;
  bool writing_ = false;
  bool closed_ = false;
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

// The spool usually sits in the shared temporary folder and holds what the user uploads, so it
// is created readable by this user alone (the library's own open would make it 0644), new (never
// an existing file or link), and not inherited by child processes.
beast::error_code open_spool(const std::filesystem::path& path, http::file_body::value_type& body) {
  beast::error_code ec;
  auto fd = platform::open_file(path, {.access = platform::Access::ReadWrite,
                                       .creation = platform::Creation::CreateNew,
                                       .mode = 0600});
  if (!fd) return beast::error_code(fd.error().value(), beast::system_category());
  beast::file file;
  file.native_handle(fd->release());
  body.reset(std::move(file), ec);
  return ec;
}

bool is_state_changing(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool contains_token_ci(std::string_view value, std::string_view token) {
  if (value.size() < token.size()) return false;
  for (size_t i = 0; i + token.size() <= value.size(); ++i) {
    if (ascii_iequals(value.substr(i, token.size()), token)) return true;
  }
  return false;
}

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, Context* ctx) : stream_(std::move(socket)), ctx_(ctx) {}
  ~HttpSession() { remove_spool(); }

  void run() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
  }

 private:
  void read_header() {
    string_parser_.reset();
    file_parser_.reset();
    discard_parser_.reset();
    header_parser_.emplace();
    header_parser_->header_limit(static_cast<uint32_t>(ctx_->settings.header_limit));
    header_parser_->body_limit(boost::none);  // the limit is checked below, with CORS headers
    http::async_read_header(
        stream_, buffer_, *header_parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec) {
      if (ec.category() == beast::error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        keep_alive_ = false;
        req_ = Request{};
        write(Response::text(400, "Bad request"), false);
        return;
      }
      return shutdown();
    }
    auto& h = header_parser_->get();
    req_ = Request{};
    req_.method = std::string(h.method_string());
    req_.target = std::string(h.target());
    size_t q = req_.target.find('?');
    req_.path = req_.target.substr(0, q);
    if (q != std::string::npos) req_.raw_query = req_.target.substr(q + 1);
    req_.version = h.version();
    for (const auto& f : h) req_.headers.add(std::string(f.name_string()), std::string(f.value()));
    keep_alive_ = h.keep_alive();
    head_ = false;
    endpoint_ = nullptr;
    auto length = header_parser_->content_length();
    bool has_body = header_parser_->chunked() || (length && *length > 0);

    auto origin = req_.headers.get("origin");
    allow_origin_.clear();
    if (origin && ctx_->origin_allowed(*origin)) allow_origin_ = std::string(*origin);
    auto early = [&](Response r) {
      if (has_body) keep_alive_ = false;  // the unread body would be taken for the next request
      write(std::move(r), false);
    };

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
    bool upgrade = contains_token_ci(req_.headers.get("upgrade").value_or(""), "websocket");
    if ((is_state_changing(req_.method) || upgrade) && origin && allow_origin_.empty()) {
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
    req_.query = parse_query(req_.raw_query);

    if (endpoint_->options.body != BodyMode::None && length &&
        *length > ctx_->settings.body_limit) {
      keep_alive_ = false;
      return write(Response::text(413, "Request body too large"), false);
    }
    if (!has_body || header_parser_->is_done()) return dispatch();
    if (contains_token_ci(req_.headers.get("expect").value_or(""), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         if (ec) return self->shutdown();
                         self->read_body();
                       });
      return;
    }
    read_body();
  }

  void read_body() {
    auto on_body = [self = shared_from_this()](beast::error_code ec, size_t) { self->on_body(ec); };
    if (endpoint_->options.body == BodyMode::None) {
      discard_parser_.emplace(std::move(*header_parser_));
      discard_parser_->body_limit(boost::none);
      http::async_read(stream_, buffer_, *discard_parser_, std::move(on_body));
    } else if (endpoint_->options.body == BodyMode::Streamed) {
      std::filesystem::path dir = ctx_->settings.spool_dir;
      std::error_code fec;
      if (dir.empty()) dir = std::filesystem::temp_directory_path(fec);
      spool_ = dir / ("kestrin-upload-" + new_uuid_v4());
      file_parser_.emplace(std::move(*header_parser_));
      file_parser_->body_limit(ctx_->settings.body_limit);
      beast::error_code ec = open_spool(*spool_, file_parser_->get().body());
      if (ec) {
        log::error(kTarget, "Failed to create upload spool file: {}", ec.message());
        spool_.reset();
        keep_alive_ = false;
        return write(Response::error(500, "Failed to store the request body"), false);
      }
      http::async_read(stream_, buffer_, *file_parser_, std::move(on_body));
    } else {
      string_parser_.emplace(std::move(*header_parser_));
      string_parser_->body_limit(ctx_->settings.body_limit);
      http::async_read(stream_, buffer_, *string_parser_, std::move(on_body));
    }
  }

  void on_body(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      remove_spool();
      keep_alive_ = false;
      return write(Response::text(413, "Request body too large"), false);
    }
    if (ec) {
      remove_spool();
      return shutdown();
    }
    if (string_parser_) {
      req_.body = std::move(string_parser_->get().body());
      req_.body_size = req_.body.size();
    } else if (file_parser_) {
      beast::error_code cec;
      file_parser_->get().body().close();
      std::error_code fec;
      req_.body_size = std::filesystem::file_size(*spool_, fec);
      req_.body_file = *spool_;
      (void)cec;
    }
    dispatch();
  }

  static Response invoke(const Endpoint& ep, Request& req) {
    try {
      return ep.handler(req);
    } catch (const std::exception& e) {
      log::error(kTarget, "Handler for {} {} failed: {}", req.method, req.path, e.what());
    } catch (...) {
      log::error(kTarget, "Handler for {} {} failed", req.method, req.path);
    }
    return Response::error(500, "Internal server error");
  }

  void dispatch() {
    const Endpoint* ep = endpoint_;
    if (ep->options.execution == Execution::Inline) return finish_request(invoke(*ep, req_));
    if (ep->options.watch_disconnect) watch_client();
    net::post(ctx_->workers, [self = shared_from_this(), ep]() mutable {
      Response r = invoke(*ep, self->req_);
      auto ex = self->stream_.get_executor();
      net::post(ex, [self = std::move(self), r = std::move(r)]() mutable {
        self->finish_request(std::move(r));
      });
    });
  }

  // While the handler runs nothing else reads the connection: once it turns readable, no bytes
  // waiting means the client closed it (or it failed). Bytes waiting are a pipelined request; the
  // watch ends there, since they must stay unread until the answer is written.
  void watch_client() {
    auto gone = std::make_shared<std::stop_source>();
    req_.client_gone = gone->get_token();
    uint64_t generation = watch_generation_;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), gone,
                                                         generation](beast::error_code ec) {
      if (ec == net::error::operation_aborted) return;
      std::lock_guard lock(self->watch_mu_);
      if (self->watch_generation_ != generation) return;  // answered meanwhile
      beast::error_code aec;
      size_t waiting = self->stream_.socket().available(aec);
      if (ec || aec || waiting == 0) gone->request_stop();
    });
  }

  // Ends a watch of the finished request; a completion that runs later sees the new generation.
  void end_watch() {
    std::lock_guard lock(watch_mu_);
    ++watch_generation_;
    beast::error_code ec;
    stream_.socket().cancel(ec);
  }

  void finish_request(Response r) {
    remove_spool();
    if (endpoint_ && endpoint_->options.watch_disconnect &&
        endpoint_->options.execution == Execution::Worker) {
      end_watch();
    }
    if (r.status == 101 && r.websocket_open) return upgrade(std::move(r));
    write(std::move(r), head_);
  }

  void upgrade(Response r) {
    // The handshake checks have already passed. The library checks the request again by rules of
    // its own (token lists, the key's length) and would refuse some handshakes that ours accept,
    // after the handler has answered 101, so it gets a request it always accepts; the answer still
    // carries the handler's headers, with the accept value computed from the client's own key.
    http::request<http::empty_body> req{http::verb::get, req_.target, 11};
    req.set(http::field::host, req_.headers.get("host").value_or("localhost"));
    req.set(http::field::connection, "upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(http::field::sec_websocket_version, "13");
    Headers headers = std::move(r.headers);
    add_cors(headers);
    // Its reads, writes and the sends of other threads run side by side: a strand keeps them apart.
    tcp::socket plain = stream_.release_socket();
    tcp::socket socket(net::make_strand(ctx_->ioc));
    beast::error_code ec;
    const auto protocol = plain.local_endpoint(ec).protocol();
    if (!ec) socket.assign(protocol, plain.release(ec), ec);
    if (ec) return;  // the connection is gone; nothing was registered
    auto ws = std::make_shared<WsSession>(std::move(socket), ctx_);
    ws->start(std::move(req), std::move(headers), std::move(r.websocket_open));
  }

  void add_cors(Headers& h) const {
    if (!allow_origin_.empty()) h.add("access-control-allow-origin", allow_origin_);
    h.add("access-control-allow-credentials", "true");
    h.add("vary", "origin, access-control-request-method, access-control-request-headers");
  }

  void write(Response r, bool head) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(req_.version == 10 ? 10 : 11);
    res->result(static_cast<unsigned>(r.status));
    add_cors(r.headers);
    for (const auto& h : r.headers) res->insert(h.name, h.value);
    res->keep_alive(keep_alive_);
    res->body() = std::move(r.body);
    // These answers never carry a body; the library throws on one, which would end an I/O thread.
    if (r.status < 200 || r.status == 204 || r.status == 304) res->body().clear();
    res->prepare_payload();
    // An answer to HEAD keeps its Content-Length but never carries the body, whoever answered:
    // the GET handler, an any-method route or a refusal. A body would be read as the next answer.
    if (head || req_.method == "HEAD") res->body().clear();
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, size_t) {
                        if (ec || !self->keep_alive_) return self->shutdown();
                        self->read_header();
                      });
  }

  void shutdown() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  void remove_spool() {
    if (!spool_) return;
    if (file_parser_) file_parser_->get().body().close();
    std::error_code ec;
    std::filesystem::remove(*spool_, ec);
    spool_.reset();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  Context* ctx_;
  std::optional<http::request_parser<http::empty_body>> header_parser_;
  std::optional<http::request_parser<http::string_body>> string_parser_;
  std::optional<http::request_parser<http::file_body>> file_parser_;
  std::optional<http::request_parser<DiscardBody>> discard_parser_;
  std::optional<std::filesystem::path> spool_;
  Request req_;
  const Endpoint* endpoint_ = nullptr;
  bool head_ = false;
  bool keep_alive_ = true;
  std::string allow_origin_;
  // A watch of the connection (watch_client) belongs to one request: the generation counts the
  // requests answered, so a late completion of an earlier watch does nothing.
  std::mutex watch_mu_;
  uint64_t watch_generation_ = 0;  // guarded by watch_mu_
};

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return name == "127.0.0.1" || ascii_iequals(name, "localhost") || name == "[::1]";
}

struct HttpServer::Impl {
  std::unique_ptr<Context> ctx;
  tcp::acceptor acceptor;
  std::vector<std::thread> threads;
  uint16_t port = 0;
  std::string address;
  std::once_flag stopped;

  net::steady_timer accept_retry;

  explicit Impl(std::unique_ptr<Context> c)
      : ctx(std::move(c)), acceptor(ctx->ioc), accept_retry(ctx->ioc) {}

  void accept() {
    // An HTTP connection has one operation under way at a time (a read, a handler, a write), so
    // it runs on the context itself; a WebSocket connection moves onto a strand (upgrade()).
    acceptor.async_accept(ctx->ioc, [this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) {
        beast::error_code nec;
        socket.set_option(tcp::no_delay(true), nec);
        std::make_shared<HttpSession>(std::move(socket), ctx.get())->run();
        accept();
        return;
      }
      // Out of descriptors and the like: retrying at once would spin, so
      // wait a little and let open connections finish.
      log::warn(kTarget, "accept failed: {}", ec.message());
      accept_retry.expires_after(std::chrono::milliseconds(100));
      accept_retry.async_wait([this](beast::error_code wec) {
        if (wec || !acceptor.is_open()) return;
        accept();
      });
    });
  }

  void stop() {
    std::call_once(stopped, [this] {
      net::post(ctx->ioc, [this] {
        beast::error_code ec;
        acceptor.close(ec);
        accept_retry.cancel();
      });
      ctx->ioc.stop();
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
      ctx->workers.stop();
      ctx->workers.join();
      std::vector<std::shared_ptr<WsSession>> open;
      {
        std::lock_guard lock(ctx->ws_mu);
        for (auto& [_, w] : ctx->ws_sessions) {
          if (auto s = w.lock()) open.push_back(std::move(s));
        }
      }
      for (auto& s : open) s->finish();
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
  unsigned io_threads = std::max(1u, settings.io_threads);
  auto impl =
      std::make_unique<Impl>(std::make_unique<Context>(std::move(settings), std::move(router)));
  const ServerSettings& s = impl->ctx->settings;
  beast::error_code ec;
  auto addr = net::ip::make_address(s.address, ec);
  if (ec) {
    return std::unexpected(ServerError{
        ServerError::Kind::Address, "invalid listen address " + s.address + ": " + ec.message()});
  }
  tcp::endpoint endpoint(addr, s.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(s.backlog, ec);
  if (ec) return std::unexpected(ServerError{ServerError::Kind::Bind, ec.message()});
  impl->port = impl->acceptor.local_endpoint().port();
  impl->address = s.address + ":" + std::to_string(impl->port);
  impl->accept();
  for (unsigned i = 0; i < io_threads; ++i) {
    impl->threads.emplace_back([ctx = impl->ctx.get()] { ctx->ioc.run(); });
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

}  // namespace kestrin::http_server
