#include "startup_recovery/startup_recovery.hpp"

#include "common/logging.hpp"
#include "db/error.hpp"
#include "db/research_sessions.hpp"
#include "db/timestamp.hpp"

namespace kestrin::startup_recovery {

void reset_stale_session_statuses(const db::DbPool& pool) {
  constexpr std::string_view kTarget = "kestrin::startup_recovery";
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
