// Waits for a condition that must come true, with a bound generous enough that a slow machine
// never fails a test by it: a test asserts the outcome, never how long it took.
#pragma once

#include <chrono>
#include <thread>

namespace kestrin::test {

template <class F>
bool eventually(F done, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  for (auto until = std::chrono::steady_clock::now() + bound;
       std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace kestrin::test
