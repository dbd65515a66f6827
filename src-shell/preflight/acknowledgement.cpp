/*
 * Guards a one-way flag with a mutex; acknowledge() sets it before notifying, so a wait() that
 * starts late finds it set and misses nothing.
 */
#include "preflight/acknowledgement.hpp"

namespace vexora_studio::preflight_checks {

void PreflightAcknowledgement::acknowledge() {
  {
    std::lock_guard lock(mu_);
    acknowledged_ = true;
  }
  cv_.notify_all();
}

bool PreflightAcknowledgement::acknowledged() const {
  std::lock_guard lock(mu_);
  return acknowledged_;
}

bool PreflightAcknowledgement::wait(std::stop_token stop) const {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, stop, [&] { return acknowledged_; });
}

}  // namespace vexora_studio::preflight_checks
