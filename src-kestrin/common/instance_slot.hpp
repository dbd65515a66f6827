// InstanceSlot: where the free functions that must stay process-wide (broadcast_preview_message,
// get_access_token, llm_client, ...) find the one running instance of their service. The owner
// of the instance (the backend) installs it while it runs and removes it when it stops; the
// slot never creates an instance of its own. Readers get a counted reference, so an instance
// removed while a call still uses it lives until that call is done. Tests build private
// instances and hand them to the code under test instead of installing them.
//
// Thread-safety: safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrin {

template <class T>
class InstanceSlot {
 public:
  // Removes its instance from the slot when it goes away.
  class [[nodiscard]] Installation {
   public:
    Installation(Installation&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
    Installation& operator=(Installation&& other) noexcept {
      if (this != &other) {
        reset();
        slot_ = std::exchange(other.slot_, nullptr);
      }
      return *this;
    }
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;
    ~Installation() { reset(); }

    void reset() {
      if (slot_ != nullptr) std::exchange(slot_, nullptr)->clear();
    }

   private:
    friend class InstanceSlot;
    explicit Installation(InstanceSlot* slot) : slot_(slot) {}
    InstanceSlot* slot_;
  };

  InstanceSlot() = default;
  InstanceSlot(const InstanceSlot&) = delete;
  InstanceSlot& operator=(const InstanceSlot&) = delete;

  // Installs `instance` until the returned installation is dropped; none when the slot already
  // holds one (one backend runs in a process at a time).
  std::optional<Installation> install(std::shared_ptr<T> instance) {
    std::lock_guard lock(mu_);
    if (current_) return std::nullopt;
    current_ = std::move(instance);
    return Installation(this);
  }

  // The installed instance, or null.
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    return current_;
  }

 private:
  void clear() {
    std::shared_ptr<T> gone;
    std::lock_guard lock(mu_);
    gone = std::move(current_);  // released after the lock, in case its destructor uses the slot
  }

  mutable std::mutex mu_;
  std::shared_ptr<T> current_;  // guarded by mu_
};

}  // namespace kestrin
