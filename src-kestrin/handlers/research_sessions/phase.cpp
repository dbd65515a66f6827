#include "handlers/research_sessions/phase.hpp"

#include <nlohmann/json.hpp>

#include "common/path_safety.hpp"
#include "handlers/research_sessions/utils.hpp"

namespace kestrin::handlers::research_sessions::phase {

http_server::Response get_session_phase(http_server::Request& request,
                                        const handlers::ServerStatePtr&) {
  const std::string_view session_id = request.param("session_id");
  // The map holds no phase for an unknown session, which is no error; an id that could never
  // name a session is.
  if (!is_single_path_segment(session_id)) {
    return http_server::Response::error(400, not_one_segment_message("session_id", session_id));
  }
  std::optional<std::string> phase;
  if (auto phases = utils::session_phases()) phase = phases->lookup_session_phase(session_id);
  nlohmann::ordered_json out;
  out["phase"] = phase ? nlohmann::ordered_json(*phase) : nlohmann::ordered_json(nullptr);
  return http_server::Response::json(200, out);
}

}  // namespace kestrin::handlers::research_sessions::phase
