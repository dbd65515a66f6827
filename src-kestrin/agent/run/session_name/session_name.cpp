/*
 * Asks a small model for a session title and stores it if the session is still unnamed.
 * generate_session_name runs the steps in order: build the user text, resolve the team to bill,
 * call the model, clean the reply, then write the name. It returns nothing, so a failure shows
 * only in the log, and each one ends the work before the write. The text building and the cleaning
 * are pure functions that can be used on their own.
 */
#include "agent/run/session_name/session_name.hpp"

#include <fmt/format.h>

#include "agent/actions/content_blocks/content_blocks.hpp"
#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "db/query.hpp"

namespace kestrin::agent::run::session_name {
namespace {

namespace kdb = kestrin::db;
constexpr std::string_view kSessionNameTarget = "kestrin::agent::session_name";

constexpr std::string_view kSystemText =
    "You generate short titles for data analysis sessions. The user's prompt is a request to an "
    "analysis agent — summarize what they want done in a title (maximum 6 words). If only "
    "filenames are given, base the title on them. Respond with ONLY the title: no quotes, no "
    "trailing punctuation, no explanation. Always output a title, never ask for clarification.";

// Renders an unexpected tool-call reply for the warning in generate_session_name. The doubled
// braces are fmt's escape for literal ones.
std::string debug_text(const llm::ToolCallsResponse& r) {
  std::string calls;
  for (size_t i = 0; i < r.tool_calls.size(); ++i) {
    if (i) calls += ", ";
    calls +=
        fmt::format("ToolCall {{ id: \"{}\", name: \"{}\", arguments: {} }}", r.tool_calls[i].id,
                    r.tool_calls[i].name, r.tool_calls[i].arguments.dump());
  }
  return fmt::format(
      "ToolCalls {{ tool_calls: [{}], usage: LlmUsage {{ input_tokens: {}, output_tokens: {} }}, "
      "was_truncated: {} }}",
      calls, r.usage.input_tokens, r.usage.output_tokens, r.was_truncated);
}

// Sets the name only while the session has none, so a name the user gave is kept.
kdb::SqlResult<int64_t> store_name_if_unnamed(kdb::Connection& conn, std::string_view session_id,
                                              std::string_view name) {
  // The NULL test is part of the UPDATE itself, so no name set during the model call can slip in
  // between a check and the write. When no row matches, the result is 0 and not an error, and
  // updated_at stays as it was.
  kdb::Query q{
      "UPDATE `research_sessions` SET `name` = ?, `updated_at` = ? WHERE "
      "(`research_sessions`.`id` = ?) AND (`research_sessions`.`name` IS NULL)",
      {std::string(name), kdb::timestamp_value(kdb::Timestamp::now()), std::string(session_id)}};
  return kdb::execute(conn, q);
}

}  // namespace

std::string_view session_name_system_text() { return kSystemText; }

std::string session_name_user_text(std::string_view prompt,
                                   const std::vector<std::string>& filenames) {
  std::string text;
  // Trimming only decides whether the prompt is blank; the text keeps the prompt's own white
  // space. "Plot sales" with a.csv and b.csv gives "Plot sales", a line feed and "Uploaded files:
  // a.csv, b.csv"; a blank prompt leaves just the file line, without the line feed.
  if (!utf8::trim(prompt).empty()) text = std::string(prompt);
  if (!filenames.empty()) {
    if (!text.empty()) text += '\n';
    text += "Uploaded files: ";
    for (size_t i = 0; i < filenames.size(); ++i) {
      if (i) text += ", ";
      text += filenames[i];
    }
  }
  return text;
}

std::string clean_session_name(std::string_view reply) {
  std::string unwrapped = actions::content_blocks::unwrap_content_block_text(reply);
  // Outer white space has to go first, or it would hide the quotes from the two loops. The ends
  // are stripped independently, so the quotes need not match, and those inside the title stay.
  std::string_view t = utf8::trim(unwrapped);
  while (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '"' || t.back() == '\'')) t.remove_suffix(1);
  // The second trim removes white space that stood inside the quotes: "Sales by region " in quotes
  // loses the quotes above and the last space here.
  return std::string(utf8::trim(t));
}

void generate_session_name(const services::AgentServices& services, const kdb::DbPool& pool,
                           std::string_view session_id, std::string_view prompt,
                           const std::vector<std::string>& filenames, std::string_view team_id,
                           std::stop_token st) {
  const std::string user = session_name_user_text(prompt, filenames);
  // Empty only when the prompt is blank and there are no files; then there is nothing to base a
  // title on and no model call is made.
  if (user.empty()) {
    log::warn(kSessionNameTarget,
              "[session_name] Skipping session name generation for {} — no prompt or filenames",
              session_id);
    return;
  }
  log::info(kSessionNameTarget, "[session_name] Generating session name for {}…", session_id);
  const std::string team = services.resolve_team(team_id, pool).value_or("");

  llm::LlmRequest request(pool);
  request.model = llm::LlmModel::Haiku;
  request.max_tokens = 30;
  request.messages = {llm::SystemMessage{std::string(kSystemText), std::nullopt},
                      llm::UserMessage{user}};
  request.prompt_source = std::string(llm::prompt_source::kGenerateSessionName);
  request.conversation_id = std::string(session_id);
  request.team_id = team;
  auto reply = llm::llm_complete(*services.llm, request, st);
  if (!reply) {
    log::warn(kSessionNameTarget, "[session_name] Failed to generate session name for {}: {}",
              session_id, reply.error().display());
    return;
  }
  auto* text = std::get_if<llm::TextResponse>(&*reply);
  if (text == nullptr) {
    // std::get throws on a wrong alternative, so this rests on ToolCallsResponse being the only
    // other kind of reply.
    log::warn(kSessionNameTarget,
              "[session_name] Failed to generate session name for {}: unexpected LLM response "
              "variant {}",
              session_id, debug_text(std::get<llm::ToolCallsResponse>(*reply)));
    return;
  }
  const std::string title = clean_session_name(text->text);
  if (title.empty()) {
    log::warn(kSessionNameTarget, "[session_name] Empty name generated for session {}", session_id);
    return;
  }
  // Taken only now, so that this function holds no connection of its own while the model answers.
  auto conn = pool.get();
  if (!conn) {
    log::warn(kSessionNameTarget, "[session_name] Failed to get DB connection for {}: {}",
              session_id, conn.error().display());
    return;
  }
  auto stored = store_name_if_unnamed(conn->get(), session_id, title);
  if (!stored) {
    log::warn(kSessionNameTarget, "[session_name] Failed to persist generated name for {}: {}",
              session_id, stored.error().display());
    return;
  }
  if (*stored == 0) {
    log::debug(kSessionNameTarget,
               "[session_name] Session {} has a name already or is gone; nothing changed",
               session_id);
  }
  log::info(kSessionNameTarget, "[session_name] Generated session name for {}: {}", session_id,
            title);
}

}  // namespace kestrin::agent::run::session_name
