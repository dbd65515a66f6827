/*
 * Sends text messages to the open preview sockets. The free functions look up the installed list
 * at each call and pass the work on to it. The list holds shared ownership of its sockets, and a
 * broadcast works on a copy of them, so sockets may come and go during a round.
 */
#include "preview_ws/preview_ws.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "common/logging.hpp"
#include "json/json.hpp"

namespace kestrin::preview_ws {
namespace {

constexpr std::string_view kPreviewWsTarget = "kestrin::preview_ws";

// A function-local static is built on first use, so it is ready even for a call made during static
// initialisation.
InstanceSlot<PreviewSocketList>& slot() {
  static InstanceSlot<PreviewSocketList> s;
  return s;
}

}  // namespace

void PreviewSocketList::add(std::shared_ptr<PreviewSocket> socket) {
  size_t total;
  {
    std::lock_guard lock(mu_);
    sockets_[socket->id()] = std::move(socket);
    total = sockets_.size();
  }
  log::info(kPreviewWsTarget, "[preview_ws] client connected — {} total connections", total);
}

void PreviewSocketList::closed(uint64_t id) {
  std::lock_guard lock(mu_);
  // Erasing an unknown id does nothing, so a socket that a broadcast has already dropped may still
  // report its closing.
  sockets_.erase(id);
}

void PreviewSocketList::broadcast(std::string_view message) {
  // Held for the whole round, sends and closes included. Nothing that send_text or close calls on
  // this thread may broadcast to the same list, or it would deadlock.
  std::lock_guard order(broadcast_mu_);
  std::vector<std::shared_ptr<PreviewSocket>> sockets;
  {
    std::lock_guard lock(mu_);
    // The copied pointers keep each socket alive through the round even if closed() removes it
    // meanwhile. A socket added after this point misses the message.
    for (auto& [_, s] : sockets_) sockets.push_back(s);
  }
  // Sends happen outside the lock: a send only queues, but a failing one closes its socket,
  // whose closed callback takes the lock again.
  std::vector<uint64_t> failed;
  for (auto& s : sockets) {
    if (auto sent = s->send_text(std::string(message)); !sent) {
      log::warn(kPreviewWsTarget, "[preview_ws] send failed on connection {}: {}", s->id(),
                sent.error());
      failed.push_back(s->id());
    }
  }
  size_t remaining;
  {
    std::lock_guard lock(mu_);
    // With sockets 1 and 2 listed and 2 failing, 2 is erased and remaining is 1.
    for (uint64_t id : failed) sockets_.erase(id);
    remaining = sockets_.size();
  }
  for (auto& s : sockets) {
    for (uint64_t id : failed) {
      // Closing comes after erasing and without mu_, so the closed callback can take that lock and
      // finds the id already gone.
      if (s->id() == id) s->close();
    }
  }
  log::debug(kPreviewWsTarget, "[preview_ws] broadcast complete — {} active connections",
             remaining);
}

size_t PreviewSocketList::count() const {
  std::lock_guard lock(mu_);
  return sockets_.size();
}

std::optional<InstanceSlot<PreviewSocketList>::Installation> install_preview_sockets(
    std::shared_ptr<PreviewSocketList> list) {
  return slot().install(std::move(list));
}

void handle_preview_socket(std::shared_ptr<PreviewSocket> socket) {
  if (auto list = slot().get()) {
    list->add(std::move(socket));
  } else {
    socket->close();  // no backend runs to broadcast to it
  }
}

void preview_socket_closed(uint64_t id) {
  if (auto list = slot().get()) list->closed(id);
}

void broadcast_preview_message(std::string_view message) {
  if (auto list = slot().get()) list->broadcast(message);
}

std::string thinking_delta_message(std::string_view session_id, std::string_view text, bool done) {
  nlohmann::json m = nlohmann::json::object();
  m["done"] = done;
  m["event"] = "thinking/delta";
  m["session_id"] = session_id;
  m["text"] = text;
  return json::dump_sorted(m);
}

void broadcast_thinking_delta(std::string_view session_id, std::string_view text, bool done) {
  broadcast_preview_message(thinking_delta_message(session_id, text, done));
}

size_t preview_connection_count() {
  auto list = slot().get();
  return list ? list->count() : 0;
}

}  // namespace kestrin::preview_ws
