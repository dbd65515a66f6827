#include "platform/local_time.hpp"

#include <ctime>

namespace kestrin::platform {

std::chrono::seconds utc_offset_at(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace kestrin::platform
