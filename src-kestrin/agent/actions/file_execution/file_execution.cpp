/*
 * Stores a failure as an error result step over the connection the caller already holds, so none
 * is taken from the pool here. Only a failed insert comes back as an error.
 */
#include "agent/actions/file_execution/file_execution.hpp"

#include "agent/run/store/store.hpp"

namespace kestrin::agent::actions::file_execution {

Result store_error(const run::services::ActionContext& ctx, kestrin::db::Connection& conn,
                   std::string_view path, std::string_view title, std::string_view message) {
  auto stored = run::store::insert_error_result_step(conn, ctx.session_id, path, title, message,
                                                     ctx.services.settings.step_writes);
  if (!stored) return std::unexpected(stored.error());
  return {};
}

}  // namespace kestrin::agent::actions::file_execution
