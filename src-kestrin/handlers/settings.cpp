/*
 * Serves and changes the settings row, and tries out tool calling with a model. Both settings
 * routes get the row through get_or_create_settings and render it with build_settings_response;
 * the update puts merge_settings in between and runs its statements on the transaction's
 * connection. Failed statements go through statement_failed, while a failure to get a connection
 * is answered with its own text. The tool test reports its failures inside the answer object, not
 * as an error status.
 */
#include "handlers/settings.hpp"

#include <variant>

#include "common/logging.hpp"
#include "db/error.hpp"
#include "handlers/runtime.hpp"

namespace kestrin::handlers::settings {
namespace {

using http_server::Request;
using http_server::Response;

constexpr std::string_view kSettingsTarget = "kestrin::handlers::settings";

// A failed statement as the database error's reply: 500 "Connection error: {}".
Response statement_failed(const db::SqlError& e) {
  return Response::error(500, db::DbError::connection(e.message).display());
}

// Reading and creating are one call, so `created` is what tells a fresh row from an existing one.
void log_created(const db::SettingsRead& read) {
  if (read.created)
    log::info(kSettingsTarget, "Inserted default settings row with id={}", read.row.id);
}

// A JSON schema for an object with one required string. It is built on the first call and shared
// by reference afterwards.
const nlohmann::json& tool_parameters() {
  static const nlohmann::json parameters = {
      {"type", "object"},
      {"properties",
       {{"message", {{"type", "string"}, {"description", "A message to echo back"}}}}},
      {"required", nlohmann::json::array({"message"})},
  };
  return parameters;
}

nlohmann::ordered_json tool_test_answer(bool success, std::string message, std::string llm_response,
                                        const std::vector<llm::ToolCall>& calls) {
  // The ordered type keeps members in the order they are set here, so moving a line changes the
  // reply's layout.
  nlohmann::ordered_json out;
  out["success"] = success;
  out["message"] = std::move(message);
  out["llm_response"] = std::move(llm_response);
  // Set to an array before the loop, so that an answer without calls shows [] and not null.
  out["tool_calls"] = nlohmann::ordered_json::array();
  for (const llm::ToolCall& c : calls) {
    nlohmann::ordered_json call;
    call["id"] = c.id;
    call["name"] = c.name;
    call["args"] = c.arguments;
    out["tool_calls"].push_back(std::move(call));
  }
  return out;
}

}  // namespace

// The row is taken by value, so the caller's copy stays as it was read. The tests ask whether a
// member is present, not what it holds: privacy_mode_enabled given as false replaces a stored
// true, and an empty address replaces a stored one.
db::SettingsRow merge_settings(db::SettingsRow row, const UpdateSettingsRequest& request) {
  if (request.fx_client_url) row.fx_client_url = request.fx_client_url;
  if (request.custom_ai_provider_url) row.custom_ai_provider_url = request.custom_ai_provider_url;
  if (request.privacy_mode_enabled) row.privacy_mode_enabled = request.privacy_mode_enabled;
  // The context is replaced as a whole, in its serialized text form; its inner members are not
  // merged one by one.
  if (request.user_context) {
    row.user_context = account::serialize_user_context_dto(*request.user_context);
  }
  return row;
}

nlohmann::ordered_json build_settings_response(const db::SettingsRow& row) {
  nlohmann::ordered_json out;
  out["fx_client_url"] = row.fx_client_url.value_or("");
  out["custom_ai_provider_url"] = row.custom_ai_provider_url.value_or("");
  // An unset flag stays null, so a client can tell it from false, whereas unset addresses become
  // empty text. The explicit conversion gives both branches of the conditional a common type.
  out["privacy_mode_enabled"] =
      row.privacy_mode_enabled ? nlohmann::ordered_json(*row.privacy_mode_enabled) : nullptr;
  // Null is the starting value, so stored text that cannot be parsed costs this member only and
  // not the whole reply.
  out["user_context"] = nullptr;
  if (row.user_context) {
    auto dto = account::deserialize_user_context_dto(*row.user_context);
    if (dto) {
      nlohmann::ordered_json ctx;
      ctx["enabled"] = dto->enabled;
      ctx["global_context"] = dto->global_context;
      out["user_context"] = std::move(ctx);
    } else {
      log::error(kSettingsTarget, "Failed to parse user_context JSON: {}", dto.error());
    }
  }
  return out;
}

nlohmann::ordered_json run_tool_call_test(const llm::LlmClient& client, const db::DbPool& pool,
                                          std::stop_token st) {
  llm::LlmRequest request(pool);
  request.model = llm::LlmModel::HaikuAlias;
  request.messages = {
      llm::SystemMessage{"You are a helpful assistant. Use the test_connection_tool to confirm "
                         "you can make tool calls.",
                         std::nullopt},
      llm::UserMessage{std::string(
          "Please use the test_connection_tool to send the message 'Hello from tool test'")},
  };
  request.tools = {llm::ToolDefinition{"test_connection_tool",
                                       "A simple test tool that returns a success message.",
                                       tool_parameters()}};
  request.max_tokens = 1024;
  request.prompt_source = llm::prompt_source::kSettingsTestToolCalls;

  llm::LlmResult result = llm::llm_complete(client, request, st);
  if (!result) return tool_test_answer(false, result.error().display(), "", {});
  // A response of the tool-call kind still fails the test when its list of calls is empty.
  if (const auto* calls = std::get_if<llm::ToolCallsResponse>(&*result)) {
    if (!calls->tool_calls.empty()) {
      return tool_test_answer(true, "Tool calls are supported.", "", calls->tool_calls);
    }
    return tool_test_answer(false, "No tool calls were detected in the response.", "", {});
  }
  // The model's text goes into the answer to show what it said in place of a call. std::get throws
  // when the result holds anything but text, so a further kind of response would need its own
  // branch before this line.
  return tool_test_answer(false, "No tool calls were detected in the response.",
                          std::get<llm::TextResponse>(*result).text, {});
}

Response get_settings(Request&, const handlers::ServerStatePtr& state) {
  auto conn = state->global_pool.get();
  if (!conn) return Response::error(500, conn.error().display());
  auto read = db::get_or_create_settings(conn->get());
  if (!read) return statement_failed(read.error());
  log_created(*read);
  return Response::json(200, build_settings_response(read->row));
}

Response update_settings(Request& request, const handlers::ServerStatePtr& state) {
  auto body = json_body<UpdateSettingsRequest>(request);
  if (!body) return std::move(body.error());
  auto conn = state->global_pool.get();
  if (!conn) return Response::error(500, conn.error().display());
  // Begun before the read, so that the row being merged is the one being replaced. The early
  // returns below leave without committing.
  auto tx = db::Transaction::begin(conn->get());
  if (!tx) return statement_failed(tx.error());
  auto read = db::get_or_create_settings(tx->connection());
  if (!read) return statement_failed(read.error());
  db::SettingsRow merged = merge_settings(read->row, *body);
  if (auto r = db::update_settings_row(tx->connection(), merged); !r) {
    return statement_failed(r.error());
  }
  if (auto c = tx->commit(); !c) return statement_failed(c.error());
  // Logged only after the commit, so that the log never reports a default row whose insert was not
  // kept.
  log_created(*read);
  log::info(kSettingsTarget, "Updated settings row id={}", merged.id);
  // Answers from the merged row without reading it again.
  return Response::json(200, build_settings_response(merged));
}

Response test_tool_calls(Request&, const handlers::ServerStatePtr& state) {
  auto rt = runtime();
  if (!rt) return error_response(ApiError::internal("The backend is not running"));
  // `rt` holds the client alive for the whole conversation, since the test only borrows it by
  // reference.
  return Response::json(200, run_tool_call_test(*rt->llm, state->global_pool, rt->stop));
}

}  // namespace kestrin::handlers::settings
