// ServerState: the shared state every HTTP handler receives, created once at backend start and
// read-only afterwards. ApiHandler is the signature of a route's handler: a plain function of the
// request and a counted reference to the state; it runs on the server's worker pool, so it may
// block (database, disk, outbound HTTP). The process-wide objects beyond these two pools are in
// the handlers' runtime (handlers/runtime.hpp). This header holds plain types only, so that the
// handlers include it without depending on the rest of the api area.
// Thread-safety: the state is immutable; the pools are safe from any thread.
#pragma once

#include <memory>

#include "db/registry.hpp"
#include "http_server/http_types.hpp"

namespace kestrin::handlers {

struct ServerState {
  // Pool of connections to the global database (a shared handle).
  db::DbPool global_pool;
  // Project id -> pool of that classic project's database (a shared handle).
  db::ProjectPoolRegistry project_pools;
};

using ServerStatePtr = std::shared_ptr<const ServerState>;

using http_server::Request;
using http_server::Response;

using ApiHandler = Response (*)(Request& request, const ServerStatePtr& state);

}  // namespace kestrin::handlers
