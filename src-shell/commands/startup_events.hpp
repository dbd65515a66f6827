// The events the start-up task has emitted, in emission order, for the user interface to read
// back when it loads after them. Entries are only appended while the process lives.
//
// Thread-safety: safe from any thread; readers copy under the lock.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vexora_studio::commands {

struct StartupEvent {
  std::string name;
  std::string payload;
  bool operator==(const StartupEvent&) const = default;
};

class StartupEvents {
 public:
  void append(std::string name, std::string payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::move(name), std::move(payload)});
  }
  std::vector<StartupEvent> snapshot() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<StartupEvent> events_;
};

}  // namespace vexora_studio::commands
