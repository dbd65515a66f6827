#include "fakes/fake_http_server.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "common/text.hpp"

namespace kestrin::fakes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string reason_of(int status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  return r.empty() ? std::string("Unknown") : std::string(r);
}

std::string reply_head(const FakeReply& reply, bool keep_alive) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_of(reply.status));
  if (!reply.content_type.empty()) head += fmt::format("Content-Type: {}\r\n", reply.content_type);
  for (const auto& [k, v] : reply.headers) head += fmt::format("{}: {}\r\n", k, v);
  if (reply.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    size_t total = 0;
    for (const auto& p : reply.pieces) total += p.size();
    // A cut body promises more than it delivers.
    head += fmt::format("Content-Length: {}\r\n", total + (reply.cut ? 1 : 0));
  }
  if (!keep_alive) head += "Connection: close\r\n";
  return head + "\r\n";
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, name)) out.push_back(v);
  }
  return out;
}

FakeReply json_reply(int status, const nlohmann::json& body) {
  return FakeReply::with_body(status, body.dump(), "application/json");
}

FakeReply FakeReply::with_body(int status, std::string body, std::string content_type,
                               HeaderList headers) {
  FakeReply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.headers = std::move(headers);
  r.pieces = {std::move(body)};
  return r;
}

FakeReply FakeReply::dropped() {
  FakeReply r;
  r.drop = true;
  return r;
}

struct FakeHttpServer::Impl {
  // One accepted connection and the thread that serves it.
  struct Connection {
    std::thread thread;
    // The socket's descriptor while its thread may still use it; -1 once the thread is about to
    // close it. stop() shuts down only descriptors still listed here, under `mu`, so it never
    // touches one that is closed (or already reused for another file).
    int fd = -1;
  };

  explicit Impl(Responder r) : responder(std::move(r)) {}

  const Responder responder;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
  std::string host;  // as a URL writes it
  std::thread io_thread;

  mutable std::mutex mu;
  // Signalled when a request arrives, stalls are released, or the server stops; always with mu
  // held, as helgrind's runs of the tests that use this server require.
  mutable std::condition_variable cv;
  // Everything below is guarded by mu.
  std::deque<FakeReply> script;
  FakeReply default_reply = FakeReply::with_body(500, "no scripted reply", "text/plain");
  std::vector<RecordedRequest> requests;
  bool stopping = false;
  uint64_t release_generation = 0;
  size_t stalled = 0;
  size_t accepted = 0;
  std::list<Connection> connections;

  void accept_next() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
      if (ec) return;  // the acceptor was closed
      std::lock_guard lock(mu);
      if (stopping) return;  // `sock` closes here, unserved
      beast::error_code opt_ec;
      sock.set_option(tcp::no_delay(true), opt_ec);
      auto it = connections.emplace(connections.end());
      it->fd = sock.native_handle();
      it->thread = std::thread([this, it, id = ++accepted, s = std::move(sock)]() mutable {
        serve(s, id);
        {
          std::lock_guard done_lock(mu);
          it->fd = -1;
        }
        beast::error_code close_ec;
        s.shutdown(tcp::socket::shutdown_both, close_ec);
        s.close(close_ec);
        // Joined right away on the I/O thread, so a server that lives as long as the process
        // leaves no ended thread behind. Once stopping, stop() joins it instead.
        asio::post(ioc, [this, it] { reap(it); });
      });
      accept_next();
    });
  }

  // On the I/O thread: joins the thread of a connection that has ended.
  void reap(std::list<Connection>::iterator it) {
    std::list<Connection> ended;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      ended.splice(ended.end(), connections, it);
    }
    ended.front().thread.join();
  }

  FakeReply reply_to(const RecordedRequest& req) {
    if (responder) {
      if (auto r = responder(req)) return std::move(*r);
    }
    std::lock_guard lock(mu);
    if (script.empty()) return default_reply;
    FakeReply r = std::move(script.front());
    script.pop_front();
    return r;
  }

  // Waits until released or stopping; true when released.
  bool stall() {
    std::unique_lock lock(mu);
    uint64_t gen = release_generation;
    ++stalled;
    cv.notify_all();
    cv.wait(lock, [&] { return stopping || release_generation != gen; });
    --stalled;
    return !stopping;
  }

  // Waits for `d` unless stopping; false when stopping.
  bool pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) return true;
    std::unique_lock lock(mu);
    cv.wait_for(lock, d, [&] { return stopping; });
    return !stopping;
  }

  // Answers requests on one connection until either side ends it.
  void serve(tcp::socket& sock, size_t id) {
    beast::flat_buffer buf;
    beast::error_code ec;
    while (true) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      http::read(sock, buf, parser, ec);
      if (ec) return;
      auto& req = parser.get();
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& f : req) rec.headers.emplace_back(f.name_string(), f.value());
      rec.body = req.body();
      rec.connection = id;
      {
        std::lock_guard lock(mu);
        requests.push_back(rec);
        cv.notify_all();
      }

      FakeReply reply = reply_to(rec);
      if (reply.drop) return;
      if (reply.stall == FakeReply::Stall::BeforeHead) {
        stall();
        return;
      }
      asio::write(sock, asio::buffer(reply_head(reply, req.keep_alive())), ec);
      if (ec) return;
      for (size_t i = 0; i < reply.pieces.size(); ++i) {
        if (i > 0 && !pause(reply.piece_delay)) return;
        const std::string& p = reply.pieces[i];
        if (p.empty()) continue;
        std::string out = reply.chunked ? fmt::format("{:x}\r\n{}\r\n", p.size(), p) : p;
        asio::write(sock, asio::buffer(out), ec);
        if (ec) return;
      }
      if (reply.stall == FakeReply::Stall::AfterPieces) {
        stall();
        return;
      }
      if (reply.cut) return;
      if (reply.chunked) {
        asio::write(sock, asio::buffer(std::string_view("0\r\n\r\n")), ec);
        if (ec) return;
      }
      if (!req.keep_alive()) return;
    }
  }
};

FakeHttpServer::FakeHttpServer(Responder responder, uint16_t port, const std::string& address)
    : impl_(std::make_unique<Impl>(std::move(responder))) {
  tcp::endpoint ep(asio::ip::make_address(address), port);
  impl_->host = ep.address().is_v6() ? "[" + address + "]" : address;
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_next();
  impl_->io_thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    // Wakes the connection threads blocked reading a request or writing a reply.
    for (const auto& c : impl_->connections) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
    impl_->cv.notify_all();  // and those in a stall or a pause
  }
  asio::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  impl_->io_thread.join();
  // No thread is added once the accept loop has ended.
  std::list<Impl::Connection> connections;
  {
    std::lock_guard lock(impl_->mu);
    connections.swap(impl_->connections);
  }
  for (auto& c : connections) c.thread.join();
}

uint16_t FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::base_url() const {
  return fmt::format("http://{}:{}", impl_->host, impl_->port);
}

void FakeHttpServer::push(FakeReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->script.push_back(std::move(reply));
}

void FakeHttpServer::push(std::vector<FakeReply> replies) {
  std::lock_guard lock(impl_->mu);
  for (auto& r : replies) impl_->script.push_back(std::move(r));
}

void FakeHttpServer::set_default_reply(FakeReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->default_reply = std::move(reply);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

bool FakeHttpServer::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

bool FakeHttpServer::wait_for_stalls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->stalled >= n; });
}

void FakeHttpServer::release_stalls() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->release_generation;
    impl_->cv.notify_all();
  }
}

}  // namespace kestrin::fakes
