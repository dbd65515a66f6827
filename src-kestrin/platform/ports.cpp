#include "platform/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/file.hpp"

namespace kestrin::platform {

namespace {

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
};

Address loopback(int family, uint16_t port) {
  Address a;
  a.family = family;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    in6->sin6_addr = in6addr_loopback;
    a.length = sizeof(sockaddr_in6);
  }
  return a;
}

const sockaddr* raw(const Address& a) { return reinterpret_cast<const sockaddr*>(&a.storage); }

// Something accepts connections there. A connection that cannot even be tried (no such address
// on this host, no descriptor left) tells nothing about the port.
bool answers(const Address& a, std::chrono::milliseconds timeout) {
  UniqueFd fd(::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  if (::connect(fd.get(), raw(a), a.length) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  int n = 0;
  do {
    n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// 0 when a listener could be bound there, else the error of the step that failed.
int listen_errno(const Address& a) {
  UniqueFd fd(::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return errno;
  int one = 1;
  // As servers bind: connections of an earlier server that linger after their close do not make
  // the port busy, a listener does.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (a.family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd.get(), raw(a), a.length) != 0 || ::listen(fd.get(), 128) != 0) return errno;
  return 0;
}

// Only an address in use, or a port this process lacks the privilege to bind, says that the
// port is taken. Every other failure belongs to the host or to this process, not to the port: the
// family or the loopback address is missing or forbidden here, or no descriptor or memory is left.
// Counting those as taken would refuse every port of a search in turn; the server that binds the
// port later fails with the real reason instead.
bool port_taken(const Address& a) {
  const int e = listen_errno(a);
  if (e == 0) return false;
  if (e == EADDRINUSE) return true;
  // socket() gives EACCES too, for a family this process may not use at all; that is told
  // apart by a bind of a port that needs no privilege.
  if (e == EACCES) return listen_errno(loopback(a.family, 0)) != EACCES;
  return false;
}

}  // namespace

bool loopback_port_free(uint16_t port, std::chrono::milliseconds connect_timeout) {
  if (port == 0) return false;
  const Address v4 = loopback(AF_INET, port);
  const Address v6 = loopback(AF_INET6, port);
  if (answers(v4, connect_timeout) || answers(v6, connect_timeout)) return false;
  return !port_taken(v4) && !port_taken(v6);
}

std::optional<std::string> ipv4_loopback_listen_error(uint16_t port) {
  const int e = listen_errno(loopback(AF_INET, port));
  if (e == 0) return std::nullopt;
  return std::error_code(e, std::system_category()).message();
}

std::optional<uint16_t> find_available_port(uint16_t first, uint16_t last,
                                            std::chrono::milliseconds connect_timeout) {
  for (uint32_t p = first; p <= last; ++p) {
    if (loopback_port_free(static_cast<uint16_t>(p), connect_timeout)) {
      return static_cast<uint16_t>(p);
    }
  }
  return std::nullopt;
}

}  // namespace kestrin::platform
