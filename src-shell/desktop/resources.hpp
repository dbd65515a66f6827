// The framework's resource table: objects that the user interface holds by a number (an open
// file, an image) until it closes them with "plugin:resources|close".
//
// Thread-safety: safe from any thread.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace vexora_studio::desktop {

class ResourceTable {
 public:
  // The number of the new resource; numbers are not used twice.
  template <class T>
  uint32_t add(std::shared_ptr<T> resource) {
    std::lock_guard lock(mu_);
    const uint32_t rid = next_++;
    items_.emplace(rid, std::any(std::move(resource)));
    return rid;
  }

  // The resource of that number when it is one of type T; none else.
  template <class T>
  std::shared_ptr<T> get(uint32_t rid) const {
    std::lock_guard lock(mu_);
    auto it = items_.find(rid);
    if (it == items_.end()) return nullptr;
    const auto* held = std::any_cast<std::shared_ptr<T>>(&it->second);
    return held != nullptr ? *held : nullptr;
  }

  // False when no resource has that number.
  bool close(uint32_t rid) {
    std::any gone;
    std::lock_guard lock(mu_);
    auto it = items_.find(rid);
    if (it == items_.end()) return false;
    gone = std::move(it->second);
    items_.erase(it);
    return true;
  }

 private:
  mutable std::mutex mu_;
  uint32_t next_ = 1;                   // guarded by mu_
  std::map<uint32_t, std::any> items_;  // guarded by mu_
};

}  // namespace vexora_studio::desktop
