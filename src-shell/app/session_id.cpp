#include "app/session_id.hpp"

#include <atomic>

namespace vexora_studio {

namespace {
std::string g_session_id;
std::atomic<bool> g_set{false};    // claimed
std::atomic<bool> g_ready{false};  // written
}  // namespace

bool set_session_id(std::string id) {
  bool expected = false;
  if (!g_set.compare_exchange_strong(expected, true)) return false;
  g_session_id = std::move(id);
  g_ready.store(true, std::memory_order_release);
  return true;
}

std::optional<std::string> session_id() {
  if (!g_ready.load(std::memory_order_acquire)) return std::nullopt;
  return g_session_id;
}

}  // namespace vexora_studio
