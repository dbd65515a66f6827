/*
 * Tells whether the caller has accepted the current terms, and records an acceptance. Both
 * handlers take the user id from the request, get a connection from the global pool and leave the
 * stored record to the `account` functions. They differ when the id is missing: the status query
 * answers 200 with `false`, while accepting is refused with 401, as there is nobody to record it
 * for.
 */
#include "handlers/eula.hpp"

#include <nlohmann/json.hpp>

#include "account/terms.hpp"
#include "common/logging.hpp"
#include "handlers/request.hpp"

namespace kestrin::handlers::eula {
namespace {

using account::kCurrentEulaVersion;
using http_server::Request;
using http_server::Response;

constexpr std::string_view kEulaTarget = "kestrin::handlers::eula";
constexpr std::string_view kStatusFailed = "Internal server error while checking EULA status";
constexpr std::string_view kAcceptFailed = "Internal server error while accepting EULA";

Response status_answer(bool accepted) {
  nlohmann::ordered_json out;
  out["current_version"] = kCurrentEulaVersion;
  out["user_has_accepted"] = accepted;
  return Response::json(200, out);
}

Response accepted_answer() {
  nlohmann::ordered_json out;
  out["success"] = true;
  out["version"] = kCurrentEulaVersion;
  return Response::json(200, out);
}

}  // namespace

Response get_eula_status(Request& request, const handlers::ServerStatePtr& state) {
  const std::string user_id = caller_identity(request).user_id;
  // Answered before the pool is touched, so a caller without an id gets a status even while the
  // database is down.
  if (user_id.empty()) return status_answer(false);
  auto conn = state->global_pool.get();
  if (!conn) {
    log::error(kEulaTarget, "Failed to get DB connection for EULA status: {}",
               conn.error().display());
    return Response::error(500, kStatusFailed);
  }
  // The result has two levels: `!accepted` means the query failed, while `*accepted` is the actual
  // yes or no.
  auto accepted = account::has_accepted_terms(conn->get(), user_id);
  if (!accepted) {
    log::error(kEulaTarget, "Failed to query EULA acceptance for user {}: {}", user_id,
               accepted.error().message);
    return Response::error(500, kStatusFailed);
  }
  return status_answer(*accepted);
}

Response accept_eula(Request& request, const handlers::ServerStatePtr& state) {
  const std::string user_id = caller_identity(request).user_id;
  if (user_id.empty()) {
    return Response::error(401, "Authentication required. User ID not found in request headers.");
  }
  auto conn = state->global_pool.get();
  if (!conn) {
    log::error(kEulaTarget, "Failed to get DB connection for EULA accept: {}",
               conn.error().display());
    return Response::error(500, kAcceptFailed);
  }
  auto accepted = account::accept_terms(conn->get(), user_id);
  if (!accepted) {
    // The stage only picks the log text; the client gets the same 500 for a failed lookup and a
    // failed insert.
    if (accepted.error().stage == account::TermsFailure::Stage::Lookup) {
      log::error(kEulaTarget, "Failed to query existing EULA acceptance for user {}: {}", user_id,
                 accepted.error().error.message);
    } else {
      log::error(kEulaTarget, "Failed to insert EULA acceptance for user {}: {}", user_id,
                 accepted.error().error.message);
    }
    return Response::error(500, kAcceptFailed);
  }
  // Both branches lead to the same reply, so a client that lost the first answer can simply send
  // the request again. Only the log tells a repeat from a first acceptance.
  if (accepted->already_accepted) {
    log::info(kEulaTarget, "User {} has already accepted EULA version {}", user_id,
              kCurrentEulaVersion);
  } else {
    log::info(kEulaTarget, "User {} accepted EULA version {} at {}", user_id, kCurrentEulaVersion,
              db::format_timestamp(accepted->accepted_at));
  }
  return accepted_answer();
}

}  // namespace kestrin::handlers::eula
