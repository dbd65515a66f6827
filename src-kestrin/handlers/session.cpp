/*
 * Runs the hosted caller's team sync in a fixed order: token, fetch, database. Each step hands its
 * failure on as text, and init_session turns that text into a status. The database connection is
 * taken only after the outbound call has returned, so a slow fetch does not hold one.
 */
#include "handlers/session.hpp"

#include <fmt/format.h>

#include <exception>
#include <nlohmann/json.hpp>

#include "account/team_sync.hpp"
#include "common/logging.hpp"
#include "handlers/request.hpp"
#include "handlers/runtime.hpp"

namespace kestrin::handlers::session {
namespace {

using http_server::Request;
using http_server::Response;

constexpr std::string_view kSessionTarget = "kestrin::handlers::session";

std::expected<size_t, std::string> sync(const handlers::ServerStatePtr& state,
                                        const CallerIdentity& caller,
                                        const account::CloudTeamsListResponse& reply) {
  // Exceptions become the same kind of text error as a failed connection, so init_session answers
  // them with its own 500 as well.
  try {
    auto conn = state->global_pool.get();
    if (!conn) {
      return std::unexpected(fmt::format("Database connection error: {}", conn.error().display()));
    }
    return account::sync_user_teams(conn->get(), caller.user_id, reply.teams, caller.org_override);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Sync task failed: {}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("Sync task failed: unknown failure"));
  }
}

}  // namespace

std::expected<Secret, std::string> read_access_token(const llm::AccessTokenCache& tokens) {
  auto reply = tokens.get();
  // The outer result fails when the store fails; the inner token is empty when the store answered
  // but holds none.
  if (!reply) return std::unexpected(fmt::format("Keyring error: {}", reply.error().display()));
  if (!reply->token) return std::unexpected(std::string("No access token found in keyring"));
  return *reply->token;
}

Response init_session(Request& request, const handlers::ServerStatePtr& state) {
  CallerIdentity caller = caller_identity(request);
  // Checked before the user id, so a caller with another sign-in method and no id gets 204, not
  // 400.
  if (caller.auth_method != "VEXORA_CLOUD") return Response::empty(204);
  if (caller.user_id.empty()) return Response::error(400, "X-User-Id header required");
  // This shared reference keeps the runtime and its services alive until the reply is built.
  auto rt = runtime();
  if (!rt) return error_response(ApiError::internal("The backend is not running"));

  log::info(kSessionTarget, "Initializing session for user {}", caller.user_id);
  auto token = read_access_token(*rt->access_tokens);
  // A missing token takes the place of a failed fetch, so the one check below covers both and
  // nothing is sent without a token. The stop token lets the fetch end when the backend stops.
  auto teams = token ? rt->cloud_teams->fetch(*token, rt->stop)
                     : std::expected<account::CloudTeamsListResponse, std::string>(
                           std::unexpected(std::move(token.error())));
  if (!teams) {
    log::error(kSessionTarget, "Failed to fetch teams from Vexora Cloud: {}", teams.error());
    return Response::error(502, "Cloud API error: " + teams.error());
  }

  auto synced = sync(state, caller, *teams);
  if (!synced) {
    log::error(kSessionTarget, "Failed to sync teams for user {}: {}", caller.user_id,
               synced.error());
    return Response::error(500, "Sync error: " + synced.error());
  }
  log::info(kSessionTarget, "Session initialized for user {}: {} teams synced", caller.user_id,
            *synced);
  nlohmann::ordered_json out;
  out["synced_teams"] = *synced;
  return Response::json(200, out);
}

}  // namespace kestrin::handlers::session
