/*
 * Each route runs one token store operation, and success and failure alike pass through a single
 * function that maps the result to an HTTP reply. The POST routes read the body, refuse a blank
 * token and only then reach the store; the others go straight to it. The store is looked up in the
 * running backend on each request, and its absence is reported as a keyring error like one from
 * the store itself.
 */
#include "handlers/auth_tokens.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "handlers/runtime.hpp"
#include "handlers/store_unavailable.hpp"

namespace kestrin::handlers::auth_tokens {

Response token_reply(const auth::TokenResult& result) {
  if (!result) {
    const auth::AuthError& e = result.error();
    // Tested before the message is searched, so an unavailable store is answered 503 even if its
    // text contains "not found".
    if (e.store_unavailable) {
      log::warn("kestrin::handlers::auth_tokens", "No credential store answers: {}", e.display());
      return Response::error(kStoreUnavailableStatus, store_unavailable_text());
    }
    // Both conditions must hold: the same words in an error of another kind still give 500.
    bool not_found = e.kind == auth::AuthError::Kind::KeyringError &&
                     e.message.find("not found") != std::string::npos;
    return Response::error(not_found ? 404 : 500, e.display());
  }
  nlohmann::ordered_json body;
  body["status"] = result->status;
  // Absent fields are left out of the object, not written as null.
  if (result->message) body["message"] = *result->message;
  if (result->token) body["token"] = result->token->expose();
  return Response::json(200, body);
}

namespace {

// Runs `op` on the running backend's token store.
template <class F>
Response with_tokens(F&& op) {
  auto rt = runtime();
  if (!rt || !rt->tokens) {
    // This text lacks "not found", so the reply cannot be mistaken for the 404 of a missing token.
    return token_reply(
        std::unexpected(auth::AuthError::keyring("the token store is not available")));
  }
  return token_reply(op(*rt->tokens));
}

// A token of nothing but white space signs no one in: storing it would only turn the next LLM
// call into an authentication failure far from its cause.
std::optional<Response> refuse_blank(const TokenRequest& body, std::string_view kind) {
  // Trimming serves the test only; the callers store the token exactly as it was sent, outer
  // blanks included.
  if (!utf8::trim(body.token).empty()) return std::nullopt;
  return Response::error(
      400, fmt::format("The {} token is empty or only blanks; nothing was stored", kind));
}

}  // namespace

Response store_access_token(Request& request, const handlers::ServerStatePtr&) {
  auto body = json_body<TokenRequest>(request);
  if (!body) return std::move(body.error());
  if (auto refused = refuse_blank(*body, "access")) return std::move(*refused);
  return with_tokens([&](const auth::TokenStore& t) { return t.store_access_token(body->token); });
}

Response store_refresh_token(Request& request, const handlers::ServerStatePtr&) {
  auto body = json_body<TokenRequest>(request);
  if (!body) return std::move(body.error());
  if (auto refused = refuse_blank(*body, "refresh")) return std::move(*refused);
  return with_tokens([&](const auth::TokenStore& t) { return t.store_refresh_token(body->token); });
}

Response get_access_token_handler(Request&, const handlers::ServerStatePtr&) {
  return with_tokens([](const auth::TokenStore& t) { return t.get_access_token(); });
}

Response get_refresh_token_handler(Request&, const handlers::ServerStatePtr&) {
  return with_tokens([](const auth::TokenStore& t) { return t.get_refresh_token(); });
}

Response delete_access_token(Request&, const handlers::ServerStatePtr&) {
  return with_tokens([](const auth::TokenStore& t) { return t.delete_access_token(); });
}

Response delete_refresh_token(Request&, const handlers::ServerStatePtr&) {
  return with_tokens([](const auth::TokenStore& t) { return t.delete_refresh_token(); });
}

}  // namespace kestrin::handlers::auth_tokens
