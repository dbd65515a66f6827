// FakeProxy: an HTTP proxy stand-in on an ephemeral 127.0.0.1 port. It records the request line
// and headers of every request it hears. A host name it is told to forward stands for a server on
// a 127.0.0.1 port: a request in absolute form ("GET http://name/path") goes there in origin
// form, with "Connection: close" so that each exchange has a connection of its own, and a CONNECT
// to the name is tunnelled to it. Every other request is refused with the refusal set (a 403 by
// default), as a proxy that cannot reach the address would, and the connection is closed.
//
// stop() (and the destructor) ends every connection and joins every thread it started; every
// other member is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_http_server.hpp"

namespace kestrin::fakes {

struct ProxiedRequest {
  std::string method;
  std::string target;  // the absolute URL, or host:port of a CONNECT
  HeaderList headers;
};

class FakeProxy {
 public:
  // BadGatewayPage: a 502 with the kind of HTML page (about 3 kB, a style sheet included) that
  // office proxies answer when they cannot reach a server; its title is kBadGatewayTitle.
  enum class Refusal { Forbidden, EmptyBadGateway, AuthenticationRequired, BadGatewayPage };
  static constexpr const char* kBadGatewayTitle = "ERROR: The requested URL could not be retrieved";

  explicit FakeProxy(Refusal refusal = Refusal::Forbidden);
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string url() const;

  // Requests for `host` (any port) go to 127.0.0.1:`port` from now on.
  void forward(const std::string& host, uint16_t port);

  std::vector<ProxiedRequest> heard() const;
  size_t heard_count() const;

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrin::fakes
