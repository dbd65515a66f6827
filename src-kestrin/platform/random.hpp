// Random bytes from the kernel's generator, for ids and names that other processes can see.
// A seeded user-space generator could be predicted from a few values it produced, and a forked
// child would repeat its parent's sequence; these bytes are neither.
//
// Thread-safety: safe from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace kestrin::platform {

// Fills `out`. Never fails: when the system call is unavailable the bytes come from the same
// kernel source through its device file.
void fill_random(std::span<uint8_t> out);

}  // namespace kestrin::platform
