// Mapping the program's own team id, stamped on sessions and projects, to the id that the
// hosted account service uses for the same team, which the gateway bills. Never fails: every
// failure gives none with one warning, and the caller sends an empty team id.
// Thread-safety: safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/pool.hpp"

namespace kestrin::handlers::llm_team_id {

// Blocking (one short database read); no cache, so concurrent callers each look it up.
std::optional<std::string> resolve_cloud_team_id(std::string_view internal_team_id,
                                                 const db::DbPool& pool);

}  // namespace kestrin::handlers::llm_team_id
