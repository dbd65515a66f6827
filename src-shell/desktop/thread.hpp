// A thread with a stack of a chosen size, for work that needs more than a default thread has.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace vexora_studio::desktop {

// Runs `fn` on a new thread named `name` (cut to the system's 15 characters) with a stack of
// `stack_size` bytes and waits for it to end. Fails only when the thread cannot be created; `fn`
// must not throw.
std::expected<void, std::string> run_on_thread(const std::string& name, size_t stack_size,
                                               std::function<void()> fn);

}  // namespace vexora_studio::desktop
