#include "fake_collector.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/redact.hpp"
#include "common/text.hpp"
#include "telemetry/telemetry.hpp"

namespace kestrin::fakes {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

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

struct FakeCollector::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread accept_thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> requests;
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Connection threads run detached and count themselves out, so a collector that lives as long
  // as the process leaves no finished thread unjoined.
  size_t active_workers = 0;
  std::condition_variable workers_done;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  bool stopping = false;

  void serve(std::shared_ptr<tcp::socket> socket) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (true) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      http::read(*socket, buffer, parser, ec);
      if (ec) break;
      auto& req = parser.get();
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& f : req) rec.headers.emplace_back(f.name_string(), f.value());
      rec.body = req.body();
      http::response<http::string_body> res;
      {
        std::lock_guard lock(mu);
        requests.push_back(std::move(rec));
        res.result(static_cast<unsigned>(status));
        for (const auto& [k, v] : headers) res.insert(k, v);
        res.body() = body;
      }
      cv.notify_all();
      res.version(11);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(*socket, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    socket->shutdown(tcp::socket::shutdown_both, ec);
  }
};

FakeCollector::FakeCollector() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    while (true) {
      auto socket = std::make_shared<tcp::socket>(impl->ioc);
      beast::error_code ec;
      impl->acceptor.accept(*socket, ec);
      std::lock_guard lock(impl->mu);
      if (impl->stopping) return;
      if (ec) continue;
      impl->sockets.push_back(socket);
      ++impl->active_workers;
      std::thread([impl, socket]() mutable {
        impl->serve(socket);
        socket.reset();  // nothing of the collector may be touched once it is counted out
        std::lock_guard done(impl->mu);
        if (--impl->active_workers == 0) impl->workers_done.notify_all();
      }).detach();
    }
  });
}

FakeCollector::~FakeCollector() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  beast::error_code ec;
  // Wake the blocking accept with a connection of our own.
  {
    tcp::socket poke(impl_->ioc);
    poke.connect(impl_->acceptor.local_endpoint(), ec);
  }
  impl_->accept_thread.join();
  impl_->acceptor.close(ec);
  {
    // Shutting down wakes a worker blocked in a read; closing waits until every worker has
    // returned, since a socket must not be closed while another thread uses it.
    std::unique_lock lock(impl_->mu);
    for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
    impl_->workers_done.wait(lock, [&] { return impl_->active_workers == 0; });
  }
  for (auto& s : impl_->sockets) s->close(ec);
}

uint16_t FakeCollector::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeCollector::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeCollector::set_reply(int status, std::string body,
                              std::vector<std::pair<std::string, std::string>> headers) {
  std::lock_guard lock(impl_->mu);
  impl_->status = status;
  impl_->body = std::move(body);
  impl_->headers = std::move(headers);
}

std::vector<RecordedRequest> FakeCollector::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool FakeCollector::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

std::vector<otlp::ExportTraceServiceRequest> FakeCollector::trace_exports() const {
  std::vector<otlp::ExportTraceServiceRequest> out;
  for (const RecordedRequest& r : requests()) {
    if (!r.target.ends_with("/v1/traces")) continue;
    otlp::ExportTraceServiceRequest msg;
    if (msg.ParseFromString(r.body)) out.push_back(std::move(msg));
  }
  return out;
}

FakeCollector& exporting_collector() {
  static FakeCollector* c = [] {
    auto* fc = new FakeCollector();
    telemetry::ExportSettings s;
    s.collector_base_url = fc->base_url();
    s.collector_token = Secret(std::string("collector-token"));
    s.schedule_delay = std::chrono::milliseconds(20);
    if (!telemetry::init_telemetry(s)) {
      throw std::runtime_error("span export was already set up in this process");
    }
    return fc;
  }();
  return *c;
}

std::map<std::string, otlp::AnyValue> span_attributes(const otlp::Span& span) {
  std::map<std::string, otlp::AnyValue> out;
  for (const auto& kv : span.attributes()) out[kv.key()] = kv.value();
  return out;
}

}  // namespace kestrin::fakes
