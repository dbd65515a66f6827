// The search for a free loopback port: ports held on 127.0.0.1 or on [::1] are skipped, and a
// probe that fails for a reason of the host or the process refuses no port.
#include "platform/ports.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "platform/file.hpp"
#include "support/port_range.hpp"

namespace kestrin::platform {
namespace {

// A socket bound to the loopback address of `family` at `port`; listening unless told not to.
UniqueFd hold(int family, uint16_t port, bool listen = true) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  int one = 1;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  } else {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    in6->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      (listen && ::listen(fd.get(), 8) != 0)) {
    return UniqueFd();
  }
  return fd;
}

bool has_ipv6_loopback() { return hold(AF_INET6, 0).valid(); }

// The first of `count` ports of this test's band that are all free now.
std::optional<uint16_t> free_run(uint16_t count) {
  const uint16_t band = test::own_port_range(25000);
  for (uint16_t base = band; base + count <= band + 20; ++base) {
    bool all = true;
    for (uint16_t p = base; p < base + count && all; ++p) all = loopback_port_free(p);
    if (all) return base;
  }
  return std::nullopt;
}

TEST(PortSearchTest, SkipsExactlyThePortsHeldOnEitherLoopbackAddress) {
  const bool v6 = has_ipv6_loopback();
  auto base = free_run(6);
  ASSERT_TRUE(base) << "no run of free ports in this test's band";
  const uint16_t b = *base;
  std::vector<UniqueFd> held;
  held.push_back(hold(AF_INET, b));                      // listening on 127.0.0.1
  held.push_back(hold(AF_INET, b + 1, false));           // bound on 127.0.0.1, not listening
  held.push_back(hold(v6 ? AF_INET6 : AF_INET, b + 2));  // listening on [::1] alone
  held.push_back(hold(v6 ? AF_INET6 : AF_INET, b + 3, false));
  for (const auto& fd : held) ASSERT_TRUE(fd.valid()) << "could not hold a port";

  for (uint16_t p = b; p < b + 4; ++p) EXPECT_FALSE(loopback_port_free(p)) << p;
  EXPECT_TRUE(loopback_port_free(b + 4));
  EXPECT_EQ(find_available_port(b, b + 5), std::optional<uint16_t>(b + 4));
  EXPECT_EQ(find_available_port(b, b + 3), std::nullopt);

  // Let go, the same ports are free again.
  held.clear();
  EXPECT_EQ(find_available_port(b, b + 5), std::optional<uint16_t>(b));
}

// With every descriptor of the process in use no probe can open a socket: that says nothing
// about the ports, so the search still names the first one (whose server then fails to bind
// with the real reason) instead of finding every port taken.
TEST(PortSearchTest, AProbeThatCannotOpenASocketRefusesNoPort) {
  auto base = free_run(2);
  ASSERT_TRUE(base) << "no run of free ports in this test's band";
  const uint16_t b = *base;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The lowest free descriptor is the count in use: no further one can be opened.
    const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (next < 0) ::_exit(10);
    ::close(next);
    rlimit limit{static_cast<rlim_t>(next), static_cast<rlim_t>(next)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(11);
    if (::socket(AF_INET, SOCK_STREAM, 0) >= 0) ::_exit(12);
    auto found = find_available_port(b, static_cast<uint16_t>(b + 1));
    ::_exit(found == std::optional<uint16_t>(b) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the search found no port; 10 to 12: set-up failed";
}

}  // namespace
}  // namespace kestrin::platform
