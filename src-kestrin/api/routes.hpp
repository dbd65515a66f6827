// The HTTP API's route table and the router built from it. Every (method, path) pair of the API
// is one row of the table in routes.cpp; a row whose handler is not built yet points to
// `not_implemented`, which answers 501 {"error": "Not implemented"}. Wiring a route means
// replacing that pointer with the real handler (an ApiHandler from handlers/) on its row, and
// giving the row the body mode its handler reads: a row without options reads no body (any body
// sent is dropped and never refused for its size). Thread-safety: the table is immutable.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "api/http_address.hpp"
#include "handlers/server_state.hpp"
#include "http_server/router.hpp"

namespace kestrin::api {

using handlers::ApiHandler;
using handlers::Request;
using handlers::Response;
using handlers::ServerState;
using handlers::ServerStatePtr;

struct RouteEntry {
  std::string_view method;  // "GET", ..., or "*" for every method
  std::string_view path;
  std::string_view name;  // the handler's name, for logs and tests
  ApiHandler handler;
  http_server::RouteOptions options = {http_server::BodyMode::None, http_server::Execution::Worker};
};

// The rows in registration order.
std::span<const RouteEntry> route_table();

// The router of the table; every handler invocation receives a counted reference to `state`. With
// `address_key`, /health answers a request's "Kestrin-Address-Challenge" with the key's proof of
// it in "Kestrin-Address-Proof" (api/http_address.hpp).
http_server::Router build_router(ServerStatePtr state,
                                 std::shared_ptr<const HttpAddressKey> address_key = nullptr);

// 501 {"error": "Not implemented"}
Response not_implemented(Request& request, const ServerStatePtr& state);
// 200 {"service":"kestrin-http","status":"ok"}
Response health_handler(Request& request, const ServerStatePtr& state);
// The WebSocket handshake of /ws; accepted connections join the preview broadcast list.
Response ws_route(Request& request, const ServerStatePtr& state);

}  // namespace kestrin::api
