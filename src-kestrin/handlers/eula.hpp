// The terms-of-use routes: GET /api/eula/status tells the current terms version and whether the
// caller's user id (X-User-Id) has accepted it; POST /api/eula/accept records the acceptance once
// (a second acceptance, also one at the same moment, answers the same success and keeps the
// first time). The sign-in method plays no part. Failures answer fixed texts; their causes go
// only to the log.
//
// Thread-safety: safe from any thread.
#pragma once

#include "handlers/server_state.hpp"
#include "http_server/http_types.hpp"

namespace kestrin::handlers::eula {

http_server::Response get_eula_status(http_server::Request& request,
                                      const handlers::ServerStatePtr& state);
http_server::Response accept_eula(http_server::Request& request,
                                  const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::eula
