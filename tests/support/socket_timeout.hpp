// Time limits for test sockets, so that a client waiting for an answer that never comes fails the
// test instead of hanging it.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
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

// Runs `ioc` until `done` holds or `limit` passes; true when it holds. Blocking reads cannot be
// given a time limit: asio answers the socket's receive time-out by waiting again. Tests that
// must not hang start an asynchronous read and wait for it with this.
template <class Done>
bool run_until(boost::asio::io_context& ioc, Done&& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    ioc.restart();
    ioc.run_one_for(deadline - now);
  }
  return true;
}

}  // namespace kestrin::test
