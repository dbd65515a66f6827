// Start-up recovery: sessions that an earlier process left "running" cannot still be running, so
// every start marks them "interrupted". Reports by log records only; never stops the start.
// Thread-safety: safe from any thread (it uses one pooled connection).
#pragma once

#include "db/pool.hpp"

namespace kestrin::startup_recovery {

void reset_stale_session_statuses(const db::DbPool& pool);

}  // namespace kestrin::startup_recovery
