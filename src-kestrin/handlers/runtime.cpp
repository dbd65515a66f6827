/*
 * Keeps the runtime in one process-wide slot that both installing and reading go through.
 */
#include "handlers/runtime.hpp"

namespace kestrin::handlers {
namespace {

InstanceSlot<const Runtime>& slot() {
  // Built on first use, which the language makes thread-safe.
  static InstanceSlot<const Runtime> s;
  return s;
}

}  // namespace

std::optional<InstanceSlot<const Runtime>::Installation> install_runtime(
    std::shared_ptr<const Runtime> runtime) {
  return slot().install(std::move(runtime));
}

std::shared_ptr<const Runtime> runtime() { return slot().get(); }

}  // namespace kestrin::handlers
