/*
 * Runs one function on a pthread with a chosen stack size and joins it, so the caller's locals,
 * which the new thread uses by pointer, outlive it.
 */
#include <pthread.h>

#include <cstring>

#include "desktop/thread.hpp"

namespace vexora_studio::desktop {

namespace {

struct ThreadStart {
  std::string name;
  std::function<void()>* fn;
};

// Names the thread before its work begins, so that the work sees its own name.
void* trampoline(void* arg) {
  auto* start = static_cast<ThreadStart*>(arg);
  pthread_setname_np(pthread_self(), start->name.c_str());
  (*start->fn)();
  return nullptr;
}

}  // namespace

std::expected<void, std::string> run_on_thread(const std::string& name, size_t stack_size,
                                               std::function<void()> fn) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return std::unexpected(std::strerror(e));
  // An error here is carried in `e`, so that the attributes are destroyed on one path for success
  // and failure.
  int e = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  // Linux refuses names above 15 characters, so a longer one is cut instead of losing the name.
  ThreadStart start{name.substr(0, 15), &fn};
  if (e == 0) e = pthread_create(&thread, &attr, trampoline, &start);
  pthread_attr_destroy(&attr);
  if (e != 0) return std::unexpected(std::string(std::strerror(e)));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace vexora_studio::desktop
