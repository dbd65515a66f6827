// What the four file actions (read_file, edit_file, overwrite_file, rerun_file) share when they
// run: storing the error result a failed request of the model gets, and the connection each
// action takes for its checks. Thread-safety: safe from any thread.
#pragma once

#include <expected>
#include <string_view>

#include "agent/run/error/error.hpp"
#include "agent/run/services/services.hpp"

namespace kestrin::agent::actions::file_execution {

using Result = std::expected<void, run::error::AgentError>;

// Stores an error result (file name `path`) on `conn`.
Result store_error(const run::services::ActionContext& ctx, kestrin::db::Connection& conn,
                   std::string_view path, std::string_view title, std::string_view message);

}  // namespace kestrin::agent::actions::file_execution
