#include "handlers/preview_log_routes.hpp"

#include <nlohmann/json.hpp>

namespace kestrin::handlers::preview_log_routes {

http_server::Response acknowledge_preview_ready(http_server::Request&,
                                                const handlers::ServerStatePtr&) {
  nlohmann::ordered_json out;
  out["status"] = "ok";
  return http_server::Response::json(200, out);
}

}  // namespace kestrin::handlers::preview_log_routes
