#include "support/ws_client.hpp"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "support/socket_timeout.hpp"

namespace kestrin::test {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

}  // namespace

struct WsClient::Impl {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  bool closed = false;
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsClient::~WsClient() {
  beast::error_code ec;
  if (!impl_->closed) impl_->ws.next_layer().close(ec);
}

std::unique_ptr<WsClient> WsClient::connect(uint16_t port, const HeaderList& headers,
                                            HttpReply* handshake) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  impl->ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return nullptr;
  set_read_timeout(impl->ws.next_layer(), std::chrono::seconds(10));
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  impl->ws.handshake(res, "127.0.0.1:" + std::to_string(port), "/ws", ec);
  if (handshake) {
    handshake->status = static_cast<int>(res.result_int());
    handshake->headers.clear();
    for (const auto& f : res) handshake->headers.emplace_back(f.name_string(), f.value());
    handshake->body = res.body();
  }
  if (ec) return nullptr;
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

bool WsClient::send_text(std::string_view text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(net::buffer(text.data(), text.size()), ec);
  return !ec;
}

std::optional<std::string> WsClient::read_text(std::chrono::milliseconds timeout) {
  if (impl_->closed) return std::nullopt;
  set_read_timeout(impl_->ws.next_layer(), timeout);
  beast::flat_buffer buffer;
  beast::error_code ec;
  impl_->ws.read(buffer, ec);
  if (ec) {
    if (ec != net::error::would_block && ec != net::error::try_again &&
        ec != net::error::timed_out) {
      impl_->closed = true;
    }
    return std::nullopt;
  }
  return beast::buffers_to_string(buffer.data());
}

bool WsClient::closed() const { return impl_->closed; }

}  // namespace kestrin::test
