// A stand-in for an identity server's form endpoint, on the fake HTTP server: POSTs to
// token_url() get the next scripted answer (any status, body and content type, a redirect, or
// no answer at all until released), and every request is recorded with its headers and form
// body. Safe from any thread.
#pragma once

#include <string>

#include "fakes/fake_http_server.hpp"

namespace kestrin::fakes {

class FakeIdentityServer : public FakeHttpServer {
 public:
  std::string token_url() const { return base_url() + "/token"; }

  void answer(int status, std::string body, std::string content_type = "application/json");
  void redirect(int status, std::string location);
  // The next request gets no answer until release_stalls().
  void stall();
};

}  // namespace kestrin::fakes
