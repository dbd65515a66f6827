/*
 * Forwards a non-empty team id to the configured resolver; an empty id or an unset resolver gives
 * none without a call.
 */
#include "agent/run/services/services.hpp"

namespace kestrin::agent::run::services {

std::optional<std::string> AgentServices::resolve_team(std::string_view team_id,
                                                       const kestrin::db::DbPool& pool) const {
  if (team_id.empty() || !resolve_team_id) return std::nullopt;
  return resolve_team_id(team_id, pool);
}

}  // namespace kestrin::agent::run::services
