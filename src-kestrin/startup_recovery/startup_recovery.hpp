// Start-up recovery: sessions that an earlier process left "running" cannot still be running, so
// every start marks them "interrupted"; and a deployment reservation (the placeholder row a first
// deployment holds while it publishes) lives only as long as the backend that made it, so every
// start removes those an earlier process left. Reports by log records only; never stops the start.
// Thread-safety: safe from any thread (it uses one pooled connection).
#pragma once

#include <cstddef>

#include "db/pool.hpp"

namespace kestrin::startup_recovery {

void reset_stale_session_statuses(const db::DbPool& pool);

// Deletes every artifact_deployment row whose app id is a reservation marker; the count removed.
size_t clear_abandoned_deployment_reservations(const db::DbPool& pool);

}  // namespace kestrin::startup_recovery
