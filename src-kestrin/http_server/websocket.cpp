/*
 * Answers WebSocket handshakes as an ordinary route handler. The first check a request fails
 * decides its error status. One that passes gets a 101 response carrying the accept value derived
 * from its key, plus the open callback for the switched connection.
 */
#include "http_server/websocket.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

#include "common/text.hpp"

namespace kestrin::http_server {

std::string websocket_accept_value(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input += kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // Base64 writes 4 characters per started group of 3 bytes: the 20-byte digest needs 4 * 7 = 28,
  // plus one for the NUL that EVP_EncodeBlock appends but leaves out of n.
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

Handler ws_handler(WebSocketOpenHandler on_open) {
  return [on_open = std::move(on_open)](Request& req) -> Response {
    if (req.method != "GET") return Response::text(405, "Request method must be `GET`");
    std::string connection(req.headers.get("connection").value_or(""));
    // Connection can list several options in any letter case, such as "keep-alive, Upgrade", so it
    // is lowercased and searched, not compared whole.
    std::transform(connection.begin(), connection.end(), connection.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (connection.find("upgrade") == std::string::npos) {
      return Response::text(400, "Connection header did not include 'upgrade'");
    }
    if (!ascii_iequals(req.headers.get("upgrade").value_or(""), "websocket")) {
      return Response::text(400, "`Upgrade` header did not include 'websocket'");
    }
    auto key = req.headers.get("sec-websocket-key");
    if (!key) return Response::text(400, "`Sec-WebSocket-Key` header missing");
    if (req.headers.get("sec-websocket-version").value_or("") != "13") {
      return Response::text(400, "`Sec-WebSocket-Version` header did not include '13'");
    }
    if (req.version != 11) {
      return Response::text(
          426, "WebSocket request couldn't be upgraded since no upgrade state was present");
    }
    Response res = Response::empty(101);
    res.headers.add("connection", "upgrade");
    res.headers.add("upgrade", "websocket");
    res.headers.add("sec-websocket-accept", websocket_accept_value(*key));
    // Copied, not moved, because the same handler answers later handshakes too.
    res.websocket_open = on_open;
    return res;
  };
}

}  // namespace kestrin::http_server
