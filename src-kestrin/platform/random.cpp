/*
 * Fills the buffer by repeated system calls and draws only the bytes still lacking from
 * std::random_device.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace kestrin::platform {

void fill_random(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == out.size()) return;
  std::random_device rd;  // reads the kernel source through the device file
  // Each draw gives four bytes, lowest first; with 6 bytes lacking, the second draw gives only
  // two.
  for (size_t i = got; i < out.size(); i += 4) {
    uint32_t v = rd();
    for (size_t k = 0; k < 4 && i + k < out.size(); ++k) {
      out[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
  }
}

}  // namespace kestrin::platform
