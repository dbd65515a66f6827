/*
 * Keeps two process-wide write-once texts and derives from them the pair of ids that a caller
 * reports. A setter fills its cell under a mutex and publishes it through an atomic flag; a getter
 * tests that flag and copies the text without locking. This works only because a filled cell is
 * never written again.
 */
#include "state/identity.hpp"

#include <atomic>
#include <mutex>

namespace vexora_studio {
namespace {

// A write-once text: readers that see `set` true read `value`, which never changes again.
struct OnceCell {
  std::mutex write_mu;
  std::atomic<bool> set{false};
  std::string value;

  bool fill(std::string v) {
    std::lock_guard lock(write_mu);
    if (set.load(std::memory_order_acquire)) return false;
    value = std::move(v);
    // Must come after the assignment: the release store pairs with the acquire load in get(), so a
    // reader that sees true also sees the whole text.
    set.store(true, std::memory_order_release);
    return true;
  }
  std::optional<std::string> get() const {
    if (!set.load(std::memory_order_acquire)) return std::nullopt;
    return value;
  }
};

OnceCell& session_cell() {
  static OnceCell* cell = new OnceCell();  // read by loggers during static destruction
  return *cell;
}

OnceCell& device_cell() {
  static OnceCell* cell = new OnceCell();
  return *cell;
}

}  // namespace

bool set_session_id(std::string id) { return session_cell().fill(std::move(id)); }
bool set_cached_device_id(std::string id) { return device_cell().fill(std::move(id)); }
std::optional<std::string> session_id() { return session_cell().get(); }
std::optional<std::string> cached_device_id() { return device_cell().get(); }

Identity current_identity() { return identity_from(session_id(), cached_device_id()); }

Identity identity_from(const std::optional<std::string>& session,
                       const std::optional<std::string>& device) {
  Identity out;
  out.session_id = session.value_or("unknown");
  out.device_id = device ? *device : out.session_id;
  out.device_id_failed = out.device_id == out.session_id;
  return out;
}

}  // namespace vexora_studio
