/*
 * Answers the team routes from the local database. Both handlers turn away callers without a
 * hosted account before taking a connection, then look the user up by external id; the local id
 * found there is the key for the queries that follow. An unknown user is an empty list when
 * listing but a 404 when selecting. A chosen team is checked against the caller's memberships
 * before it is stored.
 */
#include "handlers/teams.hpp"

#include <fmt/format.h>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "db/error.hpp"
#include "db/teams.hpp"
#include "db/users.hpp"
#include "handlers/request.hpp"
#include "json/record_reader.hpp"
#include "platform/local_time.hpp"

namespace kestrin::handlers::teams {
namespace {

using http_server::Request;
using http_server::Response;

constexpr std::string_view kTeamsTarget = "kestrin::handlers::teams";

Response statement_failed(const db::SqlError& e) {
  return Response::error(500, db::DbError::connection(e.message).display());
}

// Has the same three members as a full answer, so clients read one shape, and status 200 because
// having no teams is no failure.
Response empty_list() {
  nlohmann::ordered_json out;
  out["teams"] = nlohmann::ordered_json::array();
  out["selected_team_id"] = nullptr;
  out["user_id"] = nullptr;
  return Response::json(200, out);
}

// Writes an explicit null for a missing value, so the member itself stays in the reply.
nlohmann::ordered_json opt_text(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// The current local date and time without a zone, in the database's text form.
db::Timestamp local_now() {
  db::Timestamp utc = db::Timestamp::now();
  // Shifts the seconds by the offset in force at that very moment, so the value prints as local
  // time but no longer counts from the Unix epoch in UTC. With an offset of 7200, 1000 becomes
  // 8200.
  utc.unix_seconds += platform::utc_offset_at(utc.unix_seconds).count();
  return utc;
}

// The optional id as the log line shows it: None, or Some("...") with quotes, backslashes and
// control characters escaped, so that no id can break the line.
std::string debug_option(const std::optional<std::string>& v) {
  if (!v) return "None";
  return "Some(" + debug_quoted(*v) + ")";
}

}  // namespace

std::expected<SelectTeamRequest, std::string> read_select_team_request(const nlohmann::json& v) {
  SelectTeamRequest out;
  // The positional form takes exactly one element: [] is refused with length 0 and ["a", "b"] with
  // length 2, while [null] clears the selection.
  if (v.is_array()) {
    if (v.size() != 1) {
      return std::unexpected(
          fmt::format("invalid length {}, expected a team id in an array of one", v.size()));
    }
    if (auto e = json::convert(v[0], out.team_id, "team_id")) return std::unexpected(e->message);
    return out;
  }
  json::Fields<nlohmann::json> f(v, "the team selection");
  f.optional("team_id", out.team_id);
  // The reader keeps its error instead of returning it, so it has to be asked after the read;
  // otherwise a misfit would pass on as if the request were good.
  if (f.error()) return std::unexpected(f.error()->message);
  return out;
}

Response list_teams(Request& request, const handlers::ServerStatePtr& state) {
  CallerIdentity caller = caller_identity(request);
  if (!caller.is_hosted_account()) return empty_list();
  auto conn = state->global_pool.get();
  if (!conn) return Response::error(500, conn.error().display());

  auto user = db::find_user_by_external_id(conn->get(), caller.user_id, db::kHostedAuthMethod);
  if (!user) {
    log::error(kTeamsTarget, "Failed to query user: {}", user.error().message);
    return statement_failed(user.error());
  }
  // The query worked but found no user; a failed query was answered above.
  if (!*user) return empty_list();
  auto teams = db::list_user_teams(conn->get(), (*user)->id);
  if (!teams) {
    log::error(kTeamsTarget, "Failed to query teams for user {}: {}", (*user)->id,
               teams.error().message);
    return statement_failed(teams.error());
  }

  nlohmann::ordered_json out;
  out["teams"] = nlohmann::ordered_json::array();
  for (const auto& [team, membership] : *teams) {
    nlohmann::ordered_json item;
    item["id"] = team.id;
    item["external_id"] = team.external_id;
    item["name"] = team.name;
    item["description"] = opt_text(team.description);
    item["role"] = membership.role;
    out["teams"].push_back(std::move(item));
  }
  out["selected_team_id"] = opt_text((*user)->selected_team_id);
  // This is the local record's id, not the external id the caller was looked up by.
  out["user_id"] = (*user)->id;
  return Response::json(200, out);
}

Response select_team(Request& request, const handlers::ServerStatePtr& state) {
  auto body = json_value_body(request);
  if (!body) return std::move(body.error());
  // The body is checked before the caller, so a malformed one gets its own error even from a
  // caller who would otherwise get 403.
  auto selection = read_select_team_request(*body);
  if (!selection) return unprocessable_body(selection.error());

  CallerIdentity caller = caller_identity(request);
  if (!caller.is_hosted_account()) {
    return Response::error(403, "Teams are only available for Vexora Cloud users");
  }
  auto conn = state->global_pool.get();
  if (!conn) return Response::error(500, conn.error().display());

  auto user = db::find_user_by_external_id(conn->get(), caller.user_id, db::kHostedAuthMethod);
  if (!user) {
    log::error(kTeamsTarget, "Failed to query user: {}", user.error().message);
    return statement_failed(user.error());
  }
  if (!*user) return Response::error(404, fmt::format("User not found: {}", caller.user_id));
  // Both references point into `user` and `selection`, which must stay unchanged until the
  // function returns.
  const std::string& user_id = (*user)->id;
  const std::optional<std::string>& team_id = selection->team_id;

  // Clearing the selection names no team, so it skips the membership check and goes straight to
  // the update.
  if (team_id) {
    auto membership = db::find_membership(conn->get(), user_id, *team_id);
    if (!membership) {
      log::error(kTeamsTarget, "Failed to check team membership: {}", membership.error().message);
      return statement_failed(membership.error());
    }
    // An empty result means no membership, which is the caller's error and gets 403; a failed
    // query gets 500 above.
    if (!*membership) {
      return Response::error(403, fmt::format("User does not belong to team: {}", *team_id));
    }
  }
  if (auto r = db::update_selected_team(conn->get(), user_id, team_id, local_now()); !r) {
    log::error(kTeamsTarget, "Failed to update selected_team_id for user {}: {}", user_id,
               r.error().message);
    return statement_failed(r.error());
  }
  // A cleared selection is logged as None.
  log::info(kTeamsTarget, "User {} selected team {}", user_id, debug_option(team_id));
  return Response::empty(204);
}

}  // namespace kestrin::handlers::teams
