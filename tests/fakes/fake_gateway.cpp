#include "fakes/fake_gateway.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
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

}  // namespace

GatewayReply GatewayReply::stream(std::vector<std::string> pieces) {
  GatewayReply r;
  r.pieces = std::move(pieces);
  return r;
}

GatewayReply GatewayReply::with_status(int status, std::string body, std::string content_type) {
  GatewayReply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.pieces = {std::move(body)};
  r.chunked = false;
  return r;
}

GatewayReply GatewayReply::dropped() {
  GatewayReply r;
  r.drop = true;
  return r;
}

namespace sse {

std::string event(const nlohmann::json& chunk) { return fmt::format("data: {}\n\n", chunk.dump()); }

std::string text(std::string_view t) {
  return event({{"choices", {{{"index", 0}, {"delta", {{"content", std::string(t)}}}}}}});
}

std::string usage(uint32_t input, uint32_t output) {
  return event({{"choices", nlohmann::json::array()},
                {"usage", {{"prompt_tokens", input}, {"completion_tokens", output}}}});
}

std::string finish(std::string_view reason) {
  return event({{"choices",
                 {{{"index", 0},
                   {"delta", nlohmann::json::object()},
                   {"finish_reason", std::string(reason)}}}}});
}

std::string tool_call(uint32_t index, std::string_view id, std::string_view name,
                      std::string_view arguments) {
  nlohmann::json fn = {{"arguments", std::string(arguments)}};
  if (!name.empty()) fn["name"] = std::string(name);
  nlohmann::json call = {{"index", index}, {"function", fn}};
  if (!id.empty()) call["id"] = std::string(id);
  return event({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}});
}

std::vector<std::string> split_every(std::string_view body, size_t size) {
  std::vector<std::string> out;
  for (size_t i = 0; i < body.size(); i += size) out.emplace_back(body.substr(i, size));
  return out;
}

}  // namespace sse

std::optional<std::string> GatewayRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

struct FakeGateway::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
  std::thread io_thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<GatewayReply> script;
  GatewayReply default_reply = GatewayReply::with_status(500, "no scripted reply", "text/plain");
  std::vector<GatewayRequest> requests;
  bool stopping = false;
  uint64_t release_generation = 0;
  size_t connections = 0;
  std::vector<std::thread> workers;
  std::set<int> open_fds;

  void accept_next() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
      if (ec) return;
      std::lock_guard lock(mu);
      if (stopping) return;
      size_t id = ++connections;
      beast::error_code opt_ec;
      sock.set_option(tcp::no_delay(true), opt_ec);
      open_fds.insert(sock.native_handle());
      workers.emplace_back([this, id, s = std::move(sock)]() mutable { serve(std::move(s), id); });
      accept_next();
    });
  }

  GatewayReply next_reply() {
    std::lock_guard lock(mu);
    if (script.empty()) return default_reply;
    GatewayReply r = std::move(script.front());
    script.pop_front();
    return r;
  }

  // Waits until released or stopping; true when released.
  bool stall() {
    std::unique_lock lock(mu);
    uint64_t gen = release_generation;
    cv.wait(lock, [&] { return stopping || release_generation != gen; });
    return !stopping;
  }

  // Waits for `d` unless stopping; false when stopping.
  bool pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) return true;
    std::unique_lock lock(mu);
    cv.wait_for(lock, d, [&] { return stopping; });
    return !stopping;
  }

  void serve(tcp::socket sock, size_t id) {
    beast::flat_buffer buf;
    beast::error_code ec;
    while (true) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      http::read(sock, buf, parser, ec);
      if (ec) break;
      auto& req = parser.get();
      GatewayRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& f : req) rec.headers.emplace_back(f.name_string(), f.value());
      rec.body = req.body();
      rec.connection = id;
      {
        std::lock_guard lock(mu);
        requests.push_back(std::move(rec));
      }
      cv.notify_all();

      GatewayReply reply = next_reply();
      if (reply.drop) break;
      if (reply.stall == GatewayReply::Stall::BeforeHead) {
        stall();
        break;
      }
      size_t total = 0;
      for (const auto& p : reply.pieces) total += p.size();
      std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_of(reply.status));
      if (!reply.content_type.empty())
        head += fmt::format("Content-Type: {}\r\n", reply.content_type);
      for (const auto& [k, v] : reply.headers) head += fmt::format("{}: {}\r\n", k, v);
      if (reply.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
      } else {
        // A cut body promises more than it delivers.
        head += fmt::format("Content-Length: {}\r\n", total + (reply.cut ? 1 : 0));
      }
      head += "\r\n";
      asio::write(sock, asio::buffer(head), ec);
      if (ec) break;
      bool alive = true;
      for (size_t i = 0; i < reply.pieces.size() && alive; ++i) {
        if (i > 0 && !pause(reply.piece_delay)) {
          alive = false;
          break;
        }
        const std::string& p = reply.pieces[i];
        if (p.empty()) continue;
        std::string out = reply.chunked ? fmt::format("{:x}\r\n{}\r\n", p.size(), p) : p;
        asio::write(sock, asio::buffer(out), ec);
        if (ec) alive = false;
      }
      if (!alive) break;
      if (reply.stall == GatewayReply::Stall::AfterPieces) {
        stall();
        break;
      }
      if (reply.cut) break;
      if (reply.chunked) {
        asio::write(sock, asio::buffer(std::string_view("0\r\n\r\n")), ec);
        if (ec) break;
      }
      if (!req.keep_alive()) break;
    }
    {
      std::lock_guard lock(mu);
      open_fds.erase(sock.native_handle());
    }
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
};

FakeGateway::FakeGateway() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_next();
  impl_->io_thread = std::thread([this] { impl_->ioc.run(); });
}

FakeGateway::~FakeGateway() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    // Wakes workers blocked reading a request.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  asio::post(impl_->ioc, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
  });
  impl_->io_thread.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
}

std::string FakeGateway::base_url() const {
  return fmt::format("http://127.0.0.1:{}", impl_->port);
}
uint16_t FakeGateway::port() const { return impl_->port; }

void FakeGateway::push(GatewayReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->script.push_back(std::move(reply));
}

void FakeGateway::push(std::vector<GatewayReply> replies) {
  std::lock_guard lock(impl_->mu);
  for (auto& r : replies) impl_->script.push_back(std::move(r));
}

void FakeGateway::set_default_reply(GatewayReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->default_reply = std::move(reply);
}

std::vector<GatewayRequest> FakeGateway::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t FakeGateway::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

bool FakeGateway::wait_for_requests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

void FakeGateway::release_stalls() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->release_generation;
  }
  impl_->cv.notify_all();
}

}  // namespace kestrin::fakes
