/*
 * Builds values only: membership() makes one element, teams() wraps such elements into a 200
 * reply, and the rest make failure replies, none of which reaches a client until a test hands it
 * to the server.
 */
#include "fakes/fake_account_service.hpp"

namespace kestrin::fakes {

nlohmann::json FakeAccountService::membership(const HostedTeam& team, std::string_view role) {
  nlohmann::json t = {{"id", team.id},
                      {"name", team.name},
                      {"created_at", "2026-01-02T03:04:05.123456Z"},
                      {"updated_at", nullptr}};
  // An unset description or organization_id leaves its key out altogether, unlike updated_at,
  // which is present as null.
  if (team.description) t["description"] = *team.description;
  if (team.organization_id) t["organization_id"] = *team.organization_id;
  return {{"team", t}, {"role", std::string(role)}};
}

FakeReply FakeAccountService::teams(const std::vector<nlohmann::json>& memberships) {
  nlohmann::json body = {{"teams", memberships}};
  return FakeReply::with_body(200, body.dump(), "application/json");
}

FakeReply FakeAccountService::status(int status, std::string body) {
  return FakeReply::with_body(status, std::move(body), "text/plain");
}

FakeReply FakeAccountService::invalid_json() {
  return FakeReply::with_body(200, "<html>teams</html>", "text/html");
}

FakeReply FakeAccountService::stalled() {
  FakeReply r;
  r.stall = FakeReply::Stall::BeforeHead;
  return r;
}

}  // namespace kestrin::fakes
