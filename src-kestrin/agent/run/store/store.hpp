// The agent's step store: its database operations, shared with the sessions API: storing a step at
// the end of its session's list (the order of a session's steps is decided here), reading a session
// row and its steps, the user's standing context, the session status, and the error result step
// that every executor stores for a failed action. Each works on one connection that the caller
// holds for the call; each is blocking. Failures are AgentErrors whose message is the
// operation's own ("Failed to insert research step", ...) over the database's text; when the
// storage beneath the database failed (a full disk, a read-only file system), the message itself
// goes on with the database's text, which names the cause and the folder.
//
// Thread-safety: safe from any thread, each caller with its own connection.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/error/error.hpp"
#include "db/pool.hpp"
#include "db/research_sessions.hpp"
#include "db/research_steps.hpp"
#include "research/step_content.hpp"

namespace kestrin::agent::run::store {

using error::AgentError;
template <class T>
using AgentResult = std::expected<T, AgentError>;

namespace step_type {
inline constexpr std::string_view kHuman = "human";
inline constexpr std::string_view kAssistant = "assistant";
inline constexpr std::string_view kResult = "result";
inline constexpr std::string_view kSystem = "system";
}  // namespace step_type

// A connection from the pool; the error's message is the pool error's display text.
AgentResult<kestrin::db::PooledConnection> get_connection(const kestrin::db::DbPool& pool);

// Stores one step under the session's next sequence number (0 for the first) and returns the
// row as read back. A number taken by a concurrent writer is retried (at most three attempts in
// all, each collision logged). Messages: "Failed to query max sequence_number", "Failed to
// insert research step", "Failed to reload newly created step".
AgentResult<kestrin::db::ResearchStepRow> insert_research_step(
    kestrin::db::Connection& conn, std::string_view session_id, std::string_view step_type,
    std::string_view content_json, const kestrin::db::AppendStepSettings& settings = {});

// Stores `content` in its stored form (keys in ascending order).
AgentResult<kestrin::db::ResearchStepRow> insert_step_content(
    kestrin::db::Connection& conn, std::string_view session_id, std::string_view step_type,
    const nlohmann::json& content, const kestrin::db::AppendStepSettings& settings = {});

// The session's row, or none. Message: "Failed to load research session".
AgentResult<std::optional<kestrin::db::ResearchSessionRow>> load_research_session(
    kestrin::db::Connection& conn, std::string_view session_id);

// Every step of the session in ascending sequence order. Message: "Failed to load research
// steps".
AgentResult<std::vector<kestrin::db::ResearchStepRow>> load_session_steps(
    kestrin::db::Connection& conn, std::string_view session_id);

// Sets the status and updated_at (now, UTC). Message: "Failed to update session status".
AgentResult<void> update_session_status(kestrin::db::Connection& conn, std::string_view session_id,
                                        std::string_view status);

// The user's standing context when the settings row enables it, else the empty text. Every
// failure (no row, no column, unreadable JSON) gives the empty text.
std::string load_user_context(kestrin::db::Connection& conn);

// The content of a failed action as the model reads it: a result_execute_python error with
// `message` as its output.
nlohmann::json error_result_content(std::string_view filename, std::string_view title,
                                    std::string_view message);
// Stores error_result_content as a "result" step.
AgentResult<kestrin::db::ResearchStepRow> insert_error_result_step(
    kestrin::db::Connection& conn, std::string_view session_id, std::string_view filename,
    std::string_view title, std::string_view message,
    const kestrin::db::AppendStepSettings& settings = {});

// Over the session's steps from the newest: the first result step whose content is JSON decides;
// true when it is an object whose "status" is the string "error".
bool last_result_is_error(const std::vector<kestrin::db::ResearchStepRow>& steps);

}  // namespace kestrin::agent::run::store
