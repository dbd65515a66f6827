#include "handlers/research_sessions/phase.hpp"

#include <nlohmann/json.hpp>

#include "handlers/research_sessions/utils.hpp"

namespace kestrin::handlers::research_sessions::phase {

http_server::Response get_session_phase(http_server::Request& request,
                                        const handlers::ServerStatePtr&) {
  std::optional<std::string> phase;
  if (auto phases = utils::session_phases()) {
    phase = phases->lookup_session_phase(request.param("session_id"));
  }
  nlohmann::ordered_json out;
  out["phase"] = phase ? nlohmann::ordered_json(*phase) : nlohmann::ordered_json(nullptr);
  return http_server::Response::json(200, out);
}

}  // namespace kestrin::handlers::research_sessions::phase
