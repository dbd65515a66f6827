#include "common/stop.hpp"

#include <condition_variable>
#include <mutex>

namespace kestrin {

bool sleep_for(std::stop_token st, std::chrono::steady_clock::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, st, d, [] { return false; });
  return !st.stop_requested();
}

}  // namespace kestrin
