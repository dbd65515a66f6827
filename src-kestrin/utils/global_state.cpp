/*
 * Keeps three texts and one flag for the whole process, each in a function-local static that is
 * built on first use, so no initialisation order between source files matters. Every setter and
 * getter takes only its own slot's lock, so values read one after another may come from different
 * moments.
 */
#include "utils/global_state.hpp"

#include <mutex>

namespace kestrin::utils {
namespace {

template <class T>
class Slot {
 public:
  void set(T v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }
  T get() {
    std::lock_guard lock(mu_);
    // The copy is made before the lock is released, because the return value is built before local
    // objects are destroyed.
    return value_;
  }

 private:
  std::mutex mu_;
  T value_{};
};

Slot<std::string>& sidecar() {
  static Slot<std::string> s;
  return s;
}
Slot<std::string>& python_binary() {
  static Slot<std::string> s;
  return s;
}
Slot<std::string>& resources() {
  static Slot<std::string> s;
  return s;
}
Slot<bool>& resync() {
  static Slot<bool> s;
  return s;
}

}  // namespace

void set_global_sidecar_path(std::string path) { sidecar().set(std::move(path)); }
std::string global_sidecar_path() { return sidecar().get(); }
void set_global_python_binary_path(std::string path) { python_binary().set(std::move(path)); }
std::string global_python_binary_path() { return python_binary().get(); }
void set_global_resources_path(std::string path) { resources().set(std::move(path)); }
std::string global_resources_path() { return resources().get(); }
void set_force_resync(bool force) { resync().set(force); }
bool force_resync() { return resync().get(); }

}  // namespace kestrin::utils
