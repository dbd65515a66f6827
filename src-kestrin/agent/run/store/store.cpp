#include "agent/run/store/store.hpp"

#include "account/user_context.hpp"
#include "db/query.hpp"
#include "db/settings.hpp"
#include "json/json.hpp"

namespace kestrin::agent::run::store {

namespace kdb = kestrin::db;

namespace {

// A failed statement under its operation's message. When the storage beneath the database failed
// (a full disk, a read-only file system) the message itself names why and where: the error step
// and the answers show only the message.
AgentError statement_failure(std::string_view message, const kdb::SqlError& e) {
  if (!kdb::is_storage_fault(e)) return AgentError::with_cause(std::string(message), e.display());
  return AgentError::other(fmt::format("{}: {}", message, e.display()));
}

}  // namespace

AgentResult<kdb::PooledConnection> get_connection(const kdb::DbPool& pool) {
  auto conn = pool.get();
  if (!conn) return std::unexpected(AgentError::other(conn.error().display()));
  return std::move(*conn);
}

AgentResult<kdb::ResearchStepRow> insert_research_step(kdb::Connection& conn,
                                                       std::string_view session_id,
                                                       std::string_view step_type,
                                                       std::string_view content_json,
                                                       const kdb::AppendStepSettings& settings) {
  auto row = kdb::append_research_step(conn, session_id, step_type, content_json, settings);
  if (row) return std::move(*row);
  std::string_view message;
  switch (row.error().stage) {
    case kdb::AppendStepStage::MaxSequence:
      message = "Failed to query max sequence_number";
      break;
    case kdb::AppendStepStage::Insert:
      message = "Failed to insert research step";
      break;
    case kdb::AppendStepStage::Reload:
      message = "Failed to reload newly created step";
      break;
  }
  return std::unexpected(statement_failure(message, row.error().error));
}

AgentResult<kdb::ResearchStepRow> insert_step_content(kdb::Connection& conn,
                                                      std::string_view session_id,
                                                      std::string_view step_type,
                                                      const nlohmann::json& content,
                                                      const kdb::AppendStepSettings& settings) {
  return insert_research_step(conn, session_id, step_type, json::dump_sorted(content), settings);
}

AgentResult<std::optional<kdb::ResearchSessionRow>> load_research_session(
    kdb::Connection& conn, std::string_view session_id) {
  auto row = kdb::load_session_by_id(conn, session_id);
  if (row) return std::optional<kdb::ResearchSessionRow>(std::move(*row));
  if (kdb::is_not_found(row.error())) return std::optional<kdb::ResearchSessionRow>();
  return std::unexpected(statement_failure("Failed to load research session", row.error()));
}

AgentResult<std::vector<kdb::ResearchStepRow>> load_session_steps(kdb::Connection& conn,
                                                                  std::string_view session_id) {
  auto rows = kdb::load_session_steps(conn, session_id);
  if (!rows) {
    return std::unexpected(statement_failure("Failed to load research steps", rows.error()));
  }
  return std::move(*rows);
}

AgentResult<void> update_session_status(kdb::Connection& conn, std::string_view session_id,
                                        std::string_view status) {
  auto r = kdb::update_session_status(conn, session_id, status, kdb::Timestamp::now());
  if (!r) {
    return std::unexpected(statement_failure("Failed to update session status", r.error()));
  }
  return {};
}

std::string load_user_context(kdb::Connection& conn) {
  auto row = kdb::query_settings_row(conn);
  if (!row || !*row || !(*row)->user_context) return {};
  auto dto = account::deserialize_user_context_dto(*(*row)->user_context);
  if (!dto || !dto->enabled) return {};
  return dto->global_context;
}

nlohmann::json error_result_content(std::string_view filename, std::string_view title,
                                    std::string_view message) {
  nlohmann::json c = nlohmann::json::object();
  c["content_type"] = "result_execute_python";
  c["status"] = "error";
  c["title"] = title;
  c["code"] = "";
  c["filename"] = filename;
  c["output"] = message;
  c["summary"] = "";
  c["elapsed_ms"] = nullptr;
  c["exit_code"] = -1;
  c["notes"] = nlohmann::json::array();
  c["chart_review"] = nullptr;
  return c;
}

AgentResult<kdb::ResearchStepRow> insert_error_result_step(
    kdb::Connection& conn, std::string_view session_id, std::string_view filename,
    std::string_view title, std::string_view message, const kdb::AppendStepSettings& settings) {
  return insert_step_content(conn, session_id, step_type::kResult,
                             error_result_content(filename, title, message), settings);
}

bool last_result_is_error(const std::vector<kdb::ResearchStepRow>& steps) {
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (it->step_type != step_type::kResult) continue;
    auto doc = json::parse_strict(it->content_json);
    if (!doc) continue;
    if (!doc->is_object()) return false;
    auto status = doc->find("status");
    return status != doc->end() && status->is_string() && status->get<std::string>() == "error";
  }
  return false;
}

}  // namespace kestrin::agent::run::store
