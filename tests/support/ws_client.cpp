#include "support/ws_client.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>

#include "support/socket_timeout.hpp"

namespace kestrin::test {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

}  // namespace

// Reads are asynchronous on the client's own io_context, run for at most the caller's limit: a
// blocking read would wait for ever, as asio answers a receive time-out of the socket by waiting
// again. A read that times out stays pending, so the next call takes up the same message (a
// cancelled read would leave the stream unusable).
struct WsClient::Impl {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  bool closed = false;
  bool reading = false;  // an asynchronous read is pending
  beast::flat_buffer buffer;
  std::optional<beast::error_code> read_result;  // set once the pending read completed

  // Runs the context until `done` holds or `limit` passes; true when it holds.
  template <class Done>
  bool run_until(Done&& done, std::chrono::milliseconds limit) {
    return test::run_until(ioc, std::forward<Done>(done), limit);
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsClient::~WsClient() {
  // Closing the socket ends the connection at once; a pending read is dropped with the context.
  beast::error_code ec;
  impl_->ws.next_layer().close(ec);
}

std::unique_ptr<WsClient> WsClient::connect(uint16_t port, const HeaderList& headers,
                                            HttpReply* handshake) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  impl->ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return nullptr;
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  std::optional<beast::error_code> shaken;
  impl->ws.async_handshake(res, "127.0.0.1:" + std::to_string(port), "/ws",
                           [&shaken](beast::error_code e) { shaken = e; });
  if (!impl->run_until([&] { return shaken.has_value(); }, std::chrono::seconds(10))) {
    impl->ws.next_layer().close(ec);
    impl->run_until([&] { return shaken.has_value(); }, std::chrono::seconds(10));
    return nullptr;
  }
  if (handshake) {
    handshake->status = static_cast<int>(res.result_int());
    handshake->headers.clear();
    for (const auto& f : res) handshake->headers.emplace_back(f.name_string(), f.value());
    handshake->body = res.body();
  }
  if (*shaken) return nullptr;
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

bool WsClient::send_text(std::string_view text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(net::buffer(text.data(), text.size()), ec);
  return !ec;
}

std::optional<std::string> WsClient::read_text(std::chrono::milliseconds timeout) {
  Impl& impl = *impl_;
  if (impl.closed) return std::nullopt;
  if (!impl.reading) {
    impl.reading = true;
    impl.buffer.clear();
    impl.read_result.reset();
    impl.ws.async_read(impl.buffer,
                       [&impl](beast::error_code ec, std::size_t) { impl.read_result = ec; });
  }
  if (!impl.run_until([&] { return impl.read_result.has_value(); }, timeout)) return std::nullopt;
  impl.reading = false;
  if (*impl.read_result) {
    impl.closed = true;
    return std::nullopt;
  }
  return beast::buffers_to_string(impl.buffer.data());
}

bool WsClient::closed() const { return impl_->closed; }

}  // namespace kestrin::test
