// The first of twenty loopback ports of a test process's own, for servers whose port the code
// under test chooses itself (app previews). Each test program passes its own band of 5,000 ports
// below the kernel's ephemeral range (32768 and up), so that neither another test process nor a
// client socket of one takes a port between its choice and the server's bind.
#pragma once

#include <unistd.h>

#include <cstdint>

namespace kestrin::test {

inline uint16_t own_port_range(uint16_t band_start) {
  return static_cast<uint16_t>(band_start + (::getpid() % 250) * 20);
}

}  // namespace kestrin::test
