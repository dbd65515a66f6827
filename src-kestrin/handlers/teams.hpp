// The team routes of hosted-account callers: GET /api/teams lists the caller's teams with the
// caller's role in each, the selected team and the caller's local user id (every other caller,
// and a caller no sync has recorded yet, gets the empty answer); POST /api/teams/select sets or
// clears the caller's selected team, and refuses a team the caller is not a member of. The
// selection's `updated_at` is written in the machine's local time (the team sync writes UTC;
// readers accept both).
//
// Thread-safety: safe from any thread.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "handlers/server_state.hpp"
#include "http_server/http_types.hpp"

namespace kestrin::handlers::teams {

// The selection request: {"team_id": text or null} (a missing key is null; other keys ignored)
// or the positional form [text or null].
struct SelectTeamRequest {
  std::optional<std::string> team_id;
};

// The request read from a body value, or the reason it does not fit.
std::expected<SelectTeamRequest, std::string> read_select_team_request(const nlohmann::json& v);

http_server::Response list_teams(http_server::Request& request,
                                 const handlers::ServerStatePtr& state);
http_server::Response select_team(http_server::Request& request,
                                  const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::teams
