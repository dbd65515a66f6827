/*
 * Turns each scripted answer into a FakeReply and hands it to the push() of the HTTP fake beneath;
 * a stall is an ordinary 200 reply marked to wait before its head.
 */
#include "fakes/fake_identity_server.hpp"

namespace kestrin::fakes {

void FakeIdentityServer::answer(int status, std::string body, std::string content_type) {
  push(FakeReply::with_body(status, std::move(body), std::move(content_type)));
}

void FakeIdentityServer::redirect(int status, std::string location) {
  push(FakeReply::with_body(status, "", "text/plain", {{"Location", std::move(location)}}));
}

void FakeIdentityServer::stall() {
  FakeReply r = FakeReply::with_body(200, "{}", "application/json");
  r.stall = FakeReply::Stall::BeforeHead;
  push(std::move(r));
}

}  // namespace kestrin::fakes
