// The user's acknowledgement of failed start-up checks: a flag that starts false, is set once by
// the desktop command and is never reset, and that the runner waits on. The set-up hook makes
// one per process and hands it to both.
//
// Thread-safety: safe from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace vexora_studio::preflight_checks {

class PreflightAcknowledgement {
 public:
  // Wakes every waiter; later calls change nothing.
  void acknowledge();
  bool acknowledged() const;
  // Returns true once acknowledged (at once when it already is), false when `stop` came first.
  bool wait(std::stop_token stop) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool acknowledged_ = false;
};

}  // namespace vexora_studio::preflight_checks
