/*
 * Sends requests to a server on the loopback address and collects what comes back, parsed or as
 * plain bytes. Each call makes its own io_context and connection, writes the whole request
 * blocking, then reads asynchronously so that a wait can be cut short. A failed connect or write
 * throws, while a failed read shows in the result: status 0, fewer replies, or only the bytes
 * received so far.
 */
#include "support/http_client.hpp"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>

#include "common/text.hpp"
#include "support/socket_timeout.hpp"

namespace kestrin::test {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// How long a test waits for each answer (or piece of one) before giving up on it: long enough
// for a large answer on a slow machine that runs other tests beside it.
constexpr std::chrono::seconds kReadLimit{120};

// A connection to the server with `raw` already written to it.
tcp::socket send_raw(net::io_context& ioc, uint16_t port, std::string_view raw) {
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  net::write(socket, net::buffer(raw.data(), raw.size()));
  return socket;
}

// Waits for the read that sets `result`; past the limit the socket is closed, the read ends
// with it, and the outcome is a time-out.
beast::error_code wait_for_read(net::io_context& ioc, tcp::socket& socket,
                                std::optional<beast::error_code>& result) {
  auto done = [&] { return result.has_value(); };
  if (run_until(ioc, done, kReadLimit)) return *result;
  beast::error_code ignored;
  socket.close(ignored);
  // Closing only cancels the read; its handler still has to run here, because it writes through
  // references to the callers' locals.
  run_until(ioc, done, kReadLimit);
  return net::error::timed_out;
}

// One answer read from `socket`.
beast::error_code read_answer(net::io_context& ioc, tcp::socket& socket, beast::flat_buffer& buffer,
                              http::response_parser<http::string_body>& parser) {
  std::optional<beast::error_code> result;
  http::async_read(socket, buffer, parser, [&](beast::error_code ec, size_t) { result = ec; });
  return wait_for_read(ioc, socket, result);
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  // Names match without regard to case, and the first of several equal headers wins.
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

size_t HttpReply::header_count(std::string_view name) const {
  size_t n = 0;
  for (const auto& [k, v] : headers) n += ascii_iequals(k, name) ? 1 : 0;
  return n;
}

HttpReply raw_request(uint16_t port, std::string_view raw, bool head) {
  net::io_context ioc;
  tcp::socket socket = send_raw(ioc, port, raw);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Beast's default body limit would otherwise turn a large answer into an error.
  parser.body_limit(boost::none);
  // An answer to HEAD may give a Content-Length with no body after it; without the skip the parser
  // would wait for those bytes.
  parser.skip(head);
  const beast::error_code ec = read_answer(ioc, socket, buffer, parser);
  HttpReply reply;
  // An answer that breaks off midway is dropped as well, even if its status line was parsed.
  if (ec) return reply;  // status 0: no answer
  auto& res = parser.get();
  reply.status = static_cast<int>(res.result_int());
  for (const auto& f : res) reply.headers.emplace_back(f.name_string(), f.value());
  reply.body = res.body();
  return reply;
}

std::string raw_bytes(uint16_t port, std::string_view raw) {
  net::io_context ioc;
  tcp::socket socket = send_raw(ioc, port, raw);
  std::string out;
  char chunk[4096];
  while (true) {
    std::optional<beast::error_code> result;
    size_t n = 0;
    socket.async_read_some(net::buffer(chunk), [&](beast::error_code ec, size_t got) {
      result = ec;
      n = got;
    });
    const beast::error_code ec = wait_for_read(ioc, socket, result);
    // Append before looking at `ec`: the end of the stream arrives as an error too, and is the
    // usual way out. The time limit starts anew for each piece.
    out.append(chunk, n);
    if (ec) break;
  }
  return out;
}

std::vector<HttpReply> raw_exchange(uint16_t port, std::string_view raw, size_t count) {
  net::io_context ioc;
  tcp::socket socket = send_raw(ioc, port, raw);
  // Shared by all the reads, since one read may already take in the start of the next answer; a
  // parser, however, serves a single message.
  beast::flat_buffer buffer;
  std::vector<HttpReply> out;
  for (size_t i = 0; i < count; ++i) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    if (read_answer(ioc, socket, buffer, parser)) break;
    HttpReply reply;
    reply.status = static_cast<int>(parser.get().result_int());
    for (const auto& f : parser.get()) reply.headers.emplace_back(f.name_string(), f.value());
    reply.body = parser.get().body();
    out.push_back(std::move(reply));
  }
  return out;
}

HttpReply request(uint16_t port, std::string_view method, std::string_view target,
                  const HeaderList& headers, std::string_view body) {
  std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [k, v] : headers) has_host = has_host || ascii_iequals(k, "host");
  if (!has_host) raw += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
  // For a body "abc" this adds "Content-Length: 3". A caller that passes its own Content-Length
  // with a body sends the header twice.
  if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "Connection: close\r\n\r\n";
  raw += body;
  return raw_request(port, raw, method == "HEAD");
}

}  // namespace kestrin::test
