/*
 * Looks up a team's external id by its internal id with one database query. The public function
 * turns away an empty id and catches what the lookup throws; the lookup itself logs each failed
 * step and returns none, so callers see a single kind of failure.
 */
#include "handlers/llm_team_id.hpp"

#include <exception>

#include "common/logging.hpp"

namespace kestrin::handlers::llm_team_id {
namespace {

constexpr std::string_view kLlmTeamIdTarget = "kestrin::handlers::llm_team_id";

std::optional<std::string> lookup(const std::string& id, const db::DbPool& pool) {
  auto conn = pool.get();
  if (!conn) {
    log::warn(kLlmTeamIdTarget, "resolve_cloud_team_id: DB connection failed: {}",
              conn.error().message);
    return std::nullopt;
  }
  auto st = conn->get().prepare(
      "SELECT `team`.`external_id` FROM `team` WHERE (`team`.`id` = ?) LIMIT ?");
  // Starts as an error only because the type needs a value; each branch below replaces it.
  // Prepare, bind and step failures thus meet in one check and give one warning.
  db::SqlResult<bool> has = std::unexpected(db::SqlError{});
  if (!st) {
    has = std::unexpected(st.error());
  } else if (auto bound = st->bind_all({id, int64_t{1}}); !bound) {
    has = std::unexpected(bound.error());
  } else {
    has = st->step();
  }
  if (!has) {
    log::warn(kLlmTeamIdTarget, "resolve_cloud_team_id: DB query failed: {}", has.error().message);
    return std::nullopt;
  }
  // The query worked but matched no row, which is logged apart from a database error.
  if (!*has) {
    log::warn(kLlmTeamIdTarget, "resolve_cloud_team_id: no team found for internal_team_id={}", id);
    return std::nullopt;
  }
  auto external = st->text_col("external_id");
  if (!external) {
    log::warn(kLlmTeamIdTarget, "resolve_cloud_team_id: DB query failed: {}",
              external.error().message);
    return std::nullopt;
  }
  return std::move(*external);
}

}  // namespace

std::optional<std::string> resolve_cloud_team_id(std::string_view internal_team_id,
                                                 const db::DbPool& pool) {
  // An empty id returns before the database is touched and without a warning.
  if (internal_team_id.empty()) return std::nullopt;
  std::string id(internal_team_id);
  try {
    return lookup(id, pool);
  } catch (const std::exception& e) {
    log::warn(kLlmTeamIdTarget, "resolve_cloud_team_id: spawn_blocking panicked: {}", e.what());
  } catch (...) {
    log::warn(kLlmTeamIdTarget, "resolve_cloud_team_id: spawn_blocking panicked: unknown failure");
  }
  return std::nullopt;
}

}  // namespace kestrin::handlers::llm_team_id
