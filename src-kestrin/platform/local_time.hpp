// The machine's time zone: the offset of local time from UTC in force at a given moment,
// daylight saving included. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace kestrin::platform {

// Local time minus UTC at `unix_seconds`; zero when the zone cannot be read.
std::chrono::seconds utc_offset_at(int64_t unix_seconds);

}  // namespace kestrin::platform
