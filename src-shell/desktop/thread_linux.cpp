#include <pthread.h>

#include <cstring>

#include "desktop/thread.hpp"

namespace vexora_studio::desktop {

namespace {

void* trampoline(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

std::expected<void, std::string> run_on_thread(const std::string& name, size_t stack_size,
                                               std::function<void()> fn) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return std::unexpected(std::strerror(e));
  int e = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  if (e == 0) e = pthread_create(&thread, &attr, trampoline, &fn);
  pthread_attr_destroy(&attr);
  if (e != 0) return std::unexpected(std::string(std::strerror(e)));
  pthread_setname_np(thread, name.substr(0, 15).c_str());
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace vexora_studio::desktop
