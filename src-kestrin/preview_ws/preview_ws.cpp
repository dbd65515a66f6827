#include "preview_ws/preview_ws.hpp"

#include <map>
#include <mutex>
#include <vector>

#include "common/logging.hpp"

namespace kestrin::preview_ws {
namespace {

constexpr std::string_view kTarget = "kestrin::preview_ws";

struct Registry {
  std::mutex mu;
  std::map<uint64_t, std::shared_ptr<PreviewSocket>> sockets;
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives every connection, also at process exit
  return *r;
}

}  // namespace

void handle_preview_socket(std::shared_ptr<PreviewSocket> socket) {
  size_t total;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.sockets[socket->id()] = std::move(socket);
    total = r.sockets.size();
  }
  log::info(kTarget, "[preview_ws] client connected — {} total connections", total);
}

void preview_socket_closed(uint64_t id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.sockets.erase(id);
}

void broadcast_preview_message(std::string_view message) {
  Registry& r = registry();
  std::vector<std::shared_ptr<PreviewSocket>> sockets;
  {
    std::lock_guard lock(r.mu);
    for (auto& [_, s] : r.sockets) sockets.push_back(s);
  }
  // Sends happen outside the lock: a send only queues, but a failing one closes its socket,
  // whose closed callback takes the lock again.
  std::vector<uint64_t> failed;
  for (auto& s : sockets) {
    if (auto sent = s->send_text(std::string(message)); !sent) {
      log::warn(kTarget, "[preview_ws] send failed on connection {}: {}", s->id(), sent.error());
      failed.push_back(s->id());
    }
  }
  size_t remaining;
  {
    std::lock_guard lock(r.mu);
    for (uint64_t id : failed) r.sockets.erase(id);
    remaining = r.sockets.size();
  }
  for (auto& s : sockets) {
    for (uint64_t id : failed) {
      if (s->id() == id) s->close();
    }
  }
  log::debug(kTarget, "[preview_ws] broadcast complete — {} active connections", remaining);
}

size_t preview_connection_count() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.sockets.size();
}

}  // namespace kestrin::preview_ws
