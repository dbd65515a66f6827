// A receive time-out on a blocking test socket, so that a client waiting for an answer that
// never comes fails the test instead of hanging it.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>

namespace kestrin::test {

// Blocking reads on `s` give up after `t` (with would_block / timed_out).
inline void set_read_timeout(boost::asio::ip::tcp::socket& s, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<long>(t.count() / 1000);
  tv.tv_usec = static_cast<long>((t.count() % 1000) * 1000);
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace kestrin::test
