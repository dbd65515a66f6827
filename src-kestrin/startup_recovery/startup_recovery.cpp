/*
 * Tidies database rows that an earlier process left behind: deployment reservations are deleted,
 * and sessions still marked running become interrupted. Each function borrows a pooled connection,
 * runs one database step, logs the outcome and returns normally on failure. Neither call is told
 * which process a row belongs to, so both have to run before this process starts sessions or
 * deployments of its own; later they could hit live rows.
 */
#include "startup_recovery/startup_recovery.hpp"

#include "common/logging.hpp"
#include "db/error.hpp"
#include "db/query.hpp"
#include "db/research_sessions.hpp"
#include "db/table_names.hpp"
#include "db/timestamp.hpp"

namespace kestrin::startup_recovery {
namespace {

constexpr std::string_view kStartupRecoveryTarget = "kestrin::startup_recovery";
// The app id of a first deployment's placeholder row begins with it.
constexpr std::string_view kReservationMarker = "__pending_deploy__:";

}  // namespace

// A return of 0 means either that nothing matched or that the step failed; only the warning in the
// log tells the two apart.
size_t clear_abandoned_deployment_reservations(const db::DbPool& pool) {
  auto conn = pool.get();
  if (!conn) {
    log::warn(kStartupRecoveryTarget,
              "Could not get global DB connection — skipping the removal of deployment "
              "reservations left by an earlier run: {}",
              conn.error().display());
    return 0;
  }
  // Comparing with substr keeps the match literal, whereas in a LIKE pattern each underscore of
  // the marker would match any character. The marker is 19 ASCII characters, so its byte size is
  // also the character count that substr takes.
  const db::Query q{
      "DELETE FROM " + db::quote_ident(db::tables::kArtifactDeployments) +
          " WHERE substr(app_id, 1, ?) = ?",
      {static_cast<int64_t>(kReservationMarker.size()), std::string(kReservationMarker)}};
  auto removed = db::execute(conn->get(), q);
  if (!removed) {
    log::warn(kStartupRecoveryTarget,
              "Could not remove deployment reservations left by an earlier run: {}",
              removed.error().display());
    return 0;
  }
  if (*removed > 0) {
    log::info(kStartupRecoveryTarget,
              "Removed {} deployment reservation(s) left by an earlier run; their deployments "
              "did not finish and can be started again",
              *removed);
  }
  return static_cast<size_t>(*removed);
}

void reset_stale_session_statuses(const db::DbPool& pool) {
  constexpr std::string_view kTarget = kStartupRecoveryTarget;
  auto conn = pool.get();
  if (!conn) {
    log::warn(kTarget,
              "Could not get global DB connection — skipping stale session status reset: {}",
              conn.error().display());
    return;
  }
  auto changed = db::mark_running_sessions_interrupted(conn->get(), "interrupted",
                                                       db::Timestamp::now(), "running");
  if (changed) {
    log::info(kTarget, "Marked {} running session(s) as interrupted on startup", *changed);
  } else {
    log::warn(kTarget,
              "Could not reset interrupted session statuses on startup — skipping. Error: {}",
              changed.error().display());
  }
}

}  // namespace kestrin::startup_recovery
