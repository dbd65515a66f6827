// Waits that end early when their task is asked to stop.
#pragma once

#include <chrono>
#include <stop_token>

namespace kestrin {

// Sleeps for `d` or until `st` is stopped; returns false when stopped.
bool sleep_for(std::stop_token st, std::chrono::steady_clock::duration d);

}  // namespace kestrin
