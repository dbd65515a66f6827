// The settings routes: GET /api/settings (the row, created with its defaults on an empty table),
// PATCH /api/settings (a merge: every member given with a value replaces the stored one, a member
// left out or given as null keeps it, so nothing is ever set back to NULL), and POST
// /api/settings/test-tool-calls (one short conversation offering one tool, sent through the
// backend's LLM client to whichever provider the settings name; always 200 with the outcome).
// Both settings routes answer with the same object; PATCH reads, merges and writes in one
// IMMEDIATE transaction, so concurrent changes of different members never undo each other.
//
// Thread-safety: the functions are safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "account/user_context.hpp"
#include "db/settings.hpp"
#include "handlers/request.hpp"
#include "handlers/server_state.hpp"
#include "http_server/http_types.hpp"
#include "llm/client.hpp"

namespace kestrin::handlers::settings {

// Members left out and null members both give none.
struct UpdateSettingsRequest {
  std::optional<std::string> fx_client_url;
  std::optional<std::string> custom_ai_provider_url;
  std::optional<bool> privacy_mode_enabled;
  std::optional<account::UserContextDto> user_context;
  void read(RecordFields& f) {
    f.optional("fx_client_url", fx_client_url)
        .optional("custom_ai_provider_url", custom_ai_provider_url)
        .optional("privacy_mode_enabled", privacy_mode_enabled)
        .optional("user_context", user_context);
  }
};

// The row with every member the request gives replacing its field.
db::SettingsRow merge_settings(db::SettingsRow row, const UpdateSettingsRequest& request);

// {"fx_client_url", "custom_ai_provider_url", "privacy_mode_enabled", "user_context"}: the
// addresses as empty text when NULL; a stored context that cannot be read shows as null (and is
// logged as an error each time).
nlohmann::ordered_json build_settings_response(const db::SettingsRow& row);

// {"success", "message", "llm_response", "tool_calls": [{"id", "name", "args"}]} of one tool
// test through `client`.
nlohmann::ordered_json run_tool_call_test(const llm::LlmClient& client, const db::DbPool& pool,
                                          std::stop_token st = {});

http_server::Response get_settings(http_server::Request& request,
                                   const handlers::ServerStatePtr& state);
http_server::Response update_settings(http_server::Request& request,
                                      const handlers::ServerStatePtr& state);
http_server::Response test_tool_calls(http_server::Request& request,
                                      const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::settings
