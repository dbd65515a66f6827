// A stand-in for the hosted account service: the fake HTTP server with the replies of its teams
// endpoint (GET /api/teams), as the service sends them and as it fails: a teams list, an error
// status with any body, a reply that is not JSON, and a reply that stalls before its head
// until released. Every request is recorded, so tests check the method, path and headers sent.
// Safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_http_server.hpp"

namespace kestrin::fakes {

// One hosted team as the service describes it.
struct HostedTeam {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> organization_id;
};

class FakeAccountService : public FakeHttpServer {
 public:
  // One element of "teams": {"team": {...}, "role": role}, with the service's own timestamps.
  static nlohmann::json membership(const HostedTeam& team, std::string_view role);
  // 200 {"teams": memberships}.
  static FakeReply teams(const std::vector<nlohmann::json>& memberships);
  // Any status with a plain-text body.
  static FakeReply status(int status, std::string body);
  // 200 with a body that is not JSON.
  static FakeReply invalid_json();
  // No reply head until released (or the client gives up).
  static FakeReply stalled();
};

}  // namespace kestrin::fakes
