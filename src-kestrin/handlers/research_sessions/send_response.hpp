// POST /api/research-sessions/{session_id}/response: the user's answer to the question or the
// credential request the agent is waiting on, or the end of the session (`done`). The pending
// block is found in the newest assistant step's reply (the first ask_user or set_credential block
// there, unless a result step follows it). An answer to a question becomes a "result_ask_user"
// step; credentials go into the project's record of the credential store (and, on request, the
// user's own record) and a "result_set_credential" step names them, never their values. Then the
// session runs again. With `done` the session's task is stopped, a closing system step written
// and the status set to "done".
//
// The user's own record is read or written only for a caller the identity headers name in full
// (X-User-Id and X-Auth-Method) and whose `user` row exists; any other caller's answer is treated
// as not saved to (or not found in) the user's record. Neither the body nor any secret is ever
// logged.
//
// Thread-safety: plain functions; safe from any thread.
#pragma once

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/research_steps.hpp"
#include "handlers/request.hpp"
#include "handlers/server_state.hpp"
#include "research/parsed_block.hpp"

namespace kestrin::handlers::research_sessions::send_response {

struct PromptResponseDto {
  static constexpr std::string_view body_name = "struct PromptResponseDto";
  static constexpr std::array<std::string_view, 2> positional_fields{"responses", "done"};
  nlohmann::json responses;  // null when absent
  bool done = false;
  void read(RecordFields& f);
};

// The block a session waits on; none when nothing is pending.
std::optional<research::ParsedBlock> find_pending_block(
    const std::vector<db::ResearchStepRow>& steps);

// The answer text of a question: one "- {id}: {value}" line per answer.
std::string format_ask_user_answers(const nlohmann::json& responses);

// `responses` in the stored form of an answer step, a list: a list stays as it is, an object of
// answers becomes the list of {"id", "value"} objects in ascending key order, null the empty
// list, any other value a list of that one value.
nlohmann::json stored_responses(const nlohmann::json& responses);

// "✓ {name} set" per name, joined by ", ".
std::string format_credential_summary(const std::map<std::string, std::string>& credentials,
                                      bool saved_to_user);

Response send_response(Request& request, const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::research_sessions::send_response
