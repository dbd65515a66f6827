// The process-wide list of open preview sockets (the user interface's live-notification
// connections) and the broadcast that sends one text message to each of them. A connection
// whose send fails is dropped once the broadcast round is over.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kestrin::preview_ws {

// What the registry needs of a connection; implemented by the WebSocket server.
class PreviewSocket {
 public:
  virtual ~PreviewSocket() = default;
  virtual uint64_t id() const = 0;
  virtual std::expected<void, std::string> send_text(std::string text) = 0;
  virtual void close() = 0;
};

// Registers an upgraded connection for broadcasts. The connection stays registered until
// `preview_socket_closed` is called with its id or a send to it fails.
void handle_preview_socket(std::shared_ptr<PreviewSocket> socket);
// Called by the connection when the client closed it or it failed.
void preview_socket_closed(uint64_t id);

// Sends `message` as a text frame to every registered connection in turn.
void broadcast_preview_message(std::string_view message);

size_t preview_connection_count();

}  // namespace kestrin::preview_ws
