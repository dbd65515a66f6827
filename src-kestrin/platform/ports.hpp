// Which TCP ports of the loopback interface are free for a server of ours. A port is free when
// nothing answers a connection on 127.0.0.1 or on [::1] and neither address has the port in use.
// A probe that fails for a reason of the host or the process, not of the port (a host without an
// IPv6 loopback address, a family this process may not use, no descriptor left), does not make
// the port taken: a server that binds it later fails with that reason. The probe reserves nothing:
// the port is let go before the answer returns, so callers that hand ports out keep their own
// reservations.
//
// Thread-safety: safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kestrin::platform {

bool loopback_port_free(uint16_t port,
                        std::chrono::milliseconds connect_timeout = std::chrono::milliseconds(100));

// Why no listener can be bound on 127.0.0.1:port, in the system's words ("Address already in
// use"); none when one can. For the log line of a server that failed to bind without saying why.
std::optional<std::string> ipv4_loopback_listen_error(uint16_t port);

// The first free port from `first` to `last` (both included); none when every one is taken.
std::optional<uint16_t> find_available_port(
    uint16_t first, uint16_t last,
    std::chrono::milliseconds connect_timeout = std::chrono::milliseconds(100));

}  // namespace kestrin::platform
