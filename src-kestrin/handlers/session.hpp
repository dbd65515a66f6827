// POST /api/session: brings a hosted-account user's local record up to date with the hosted
// account service. For a caller whose sign-in method is exactly "VEXORA_CLOUD" it reads the
// stored access token, fetches the user's teams and hands them to the team sync; it answers
// {"synced_teams": n}. Any other caller gets 204 and nothing else happens (no token read, no
// outbound call). The token never reaches a log line or a reply.
//
// Replies: 204; 400 {"error": "X-User-Id header required"}; 502 {"error": "Cloud API error: ..."}
// when the token or the fetch fails (nothing is written then); 500 {"error": "Sync error: ..."}
// when the database work fails; 200 {"synced_teams": n}.
//
// Thread-safety: safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "account/cloud_teams.hpp"
#include "handlers/server_state.hpp"
#include "http_server/http_types.hpp"
#include "llm/access_token.hpp"

namespace kestrin::handlers::session {

// The stored access token as the fetch needs it, or the fetch's message: "Keyring error: {}"
// around the token store's error, "No access token found in keyring" without a token.
std::expected<Secret, std::string> read_access_token(const llm::AccessTokenCache& tokens);

http_server::Response init_session(http_server::Request& request,
                                   const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::session
