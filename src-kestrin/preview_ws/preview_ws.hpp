// The list of open preview sockets (the user interface's live-notification connections) and the
// broadcast that sends one text message to each of them. A connection whose send fails is
// dropped once the broadcast round is over.
//
// One PreviewSocketList is owned by the backend, which installs it for the process-wide free
// functions below while it runs; without an installed list they keep no socket and send
// nothing. Tests build private lists. Thread-safety: safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/instance_slot.hpp"

namespace kestrin::preview_ws {

// What the list needs of a connection; implemented by the WebSocket server.
class PreviewSocket {
 public:
  virtual ~PreviewSocket() = default;
  virtual uint64_t id() const = 0;
  virtual std::expected<void, std::string> send_text(std::string text) = 0;
  virtual void close() = 0;
};

class PreviewSocketList {
 public:
  PreviewSocketList() = default;
  PreviewSocketList(const PreviewSocketList&) = delete;
  PreviewSocketList& operator=(const PreviewSocketList&) = delete;

  // Registers an upgraded connection for broadcasts. The connection stays registered until
  // `closed` is called with its id or a send to it fails.
  void add(std::shared_ptr<PreviewSocket> socket);
  // Called by the connection when the client closed it or it failed.
  void closed(uint64_t id);
  // Sends `message` as a text frame to every registered connection in turn. Broadcasts do not
  // overlap, so every connection receives the messages in one order. A send only queues the
  // frame (a write that cannot finish in time ends its connection); a failed send drops the
  // connection once the round is over.
  void broadcast(std::string_view message);
  size_t count() const;

 private:
  std::mutex broadcast_mu_;  // one broadcast at a time; taken before mu_
  mutable std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<PreviewSocket>> sockets_;  // guarded by mu_
};

// Installs the backend's list for the free functions below.
std::optional<InstanceSlot<PreviewSocketList>::Installation> install_preview_sockets(
    std::shared_ptr<PreviewSocketList> list);

// The free functions over the installed list.
void handle_preview_socket(std::shared_ptr<PreviewSocket> socket);
void preview_socket_closed(uint64_t id);
void broadcast_preview_message(std::string_view message);

// The thinking event: the compact JSON {"done","event":"thinking/delta","session_id","text"}.
std::string thinking_delta_message(std::string_view session_id, std::string_view text, bool done);
// Builds the thinking event and broadcasts it to every connection.
void broadcast_thinking_delta(std::string_view session_id, std::string_view text, bool done);
size_t preview_connection_count();

}  // namespace kestrin::preview_ws
