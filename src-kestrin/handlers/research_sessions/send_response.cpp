/*
 * Turns the user's answer to a waiting agent into a stored result step and sets the session
 * running again, or ends the session when `done` is set. On the way to resuming, the handler finds
 * the pending block in the stored steps, lets that block's kind decide how the answer is read,
 * records step and status together, builds the reply and only then starts the task. Failures
 * inside a credential answer become error steps for the agent rather than ending the request. The
 * pooled connection is given back before the agent's task is stopped or started.
 */
#include "handlers/research_sessions/send_response.hpp"

#include <fmt/format.h>

#include "agent/actions/parsing/parsing.hpp"
#include "agent/run/store/store.hpp"
#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "credentials/scope.hpp"
#include "db/users.hpp"
#include "handlers/research_sessions/responses.hpp"
#include "handlers/research_sessions/stop.hpp"
#include "handlers/research_sessions/utils.hpp"
#include "handlers/runtime.hpp"
#include "json/json.hpp"

namespace kestrin::handlers::research_sessions::send_response {
namespace {

using research::BlockKind;

constexpr std::string_view kSendResponseTarget =
    "kestrin::handlers::research_sessions::send_response";
// Starts with a space because format_credential_summary appends it straight after the last name.
constexpr std::string_view kNotSavedToAccount =
    " for this session, but could not be saved to your account for reuse";

// The strict parser runs only on text the fast one refuses, so content counts as unreadable only
// when both refuse it. The strict parser's reason is dropped, as the callers here only need to
// know that there is no document.
std::optional<nlohmann::json> read_json(std::string_view text) {
  if (auto doc = json::parse_fast(text)) return doc;
  if (auto doc = json::parse_strict(text)) return std::move(*doc);
  return std::nullopt;
}

// A string gives its bare characters, without quotes, and any other value its JSON text: "abc"
// gives abc, while the number 5 gives 5 and null gives null.
std::string text_or_json(const nlohmann::json& v) {
  return v.is_string() ? v.get<std::string>() : json::dump_sorted(v);
}

std::string result_step(std::string_view content_type, std::string_view status,
                        std::string output) {
  nlohmann::json content;
  content["content_type"] = content_type;
  content["output"] = std::move(output);
  content["status"] = status;
  return json::dump_sorted(content);
}

// `message` is written as an explicit null, so the key is present in the stored text even though
// these steps carry only a title.
std::string system_step(std::string_view event, std::string_view title) {
  nlohmann::json content;
  content["content_type"] = "system";
  content["event"] = event;
  content["message"] = nullptr;
  content["title"] = title;
  return json::dump_sorted(content);
}

// Steps and statuses that only record what happened: a failed write changes nothing that
// follows.
void record_step(db::Connection& conn, std::string_view session_id, std::string_view type,
                 const std::string& content) {
  (void)agent::run::store::insert_research_step(conn, session_id, type, content);
}

// The answer's step (when there is one) and the session's new status, in one write transaction
// that first confirms the session's row: a deletion that committed first leaves nothing to write
// to, and one that waits for the transaction removes what it wrote with the rows. False when the
// row is gone. A failed transaction or read writes unconfirmed, as the writes only record.
bool record_answer(db::Connection& conn, std::string_view session_id,
                   std::optional<std::pair<std::string_view, std::string>> step,
                   std::string_view status) {
  auto tx = db::Transaction::begin(conn);
  if (tx) {
    auto sessions = db::count_session_by_id(conn, session_id);
    // Nothing has been written at this point, so leaving without a commit loses nothing. A failed
    // count does not end here: only a count that succeeded and found no row does.
    if (sessions && *sessions == 0) return false;
  }
  if (step) record_step(conn, session_id, step->first, step->second);
  (void)agent::run::store::update_session_status(conn, session_id, status);
  if (tx) (void)tx->commit();
  // True means that the row was not found to be missing; it does not report whether the writes
  // themselves succeeded.
  return true;
}

// The reply of every path: the session as it now stands.
Response session_reply(db::Connection& conn, std::string_view session_id) {
  // The result has two layers: an outer failure means that the read went wrong (500), an empty
  // inner value that there is no such row (404).
  auto row = utils::load_session_row(conn, session_id);
  if (!row) return Response::error(500, row.error().display());
  // Deleted since its answer was recorded.
  if (!*row) return Response::error(404, "Session not found");
  auto session = utils::build_session_response(conn, std::move(**row));
  if (!session) return responses::no_project_response(session.error().session_id);
  return responses::session_response_json(*session);
}

// The caller's `user` row exists for both identity headers.
bool identified_user(db::Connection& conn, const CallerIdentity& caller) {
  if (caller.user_id.empty() || caller.auth_method.empty()) return false;
  auto user = db::find_user_by_external_id(conn, caller.user_id, caller.auth_method);
  // A failed lookup counts as no user, so the caller is then treated like one without identity
  // headers.
  return user && *user;
}

// The credential name as stored: white space at the ends and every line break removed.
std::string credential_name(std::string_view key) {
  std::string out;
  // Trimming deals with the ends, the loop with breaks inside the name: " API\nKEY " is trimmed to
  // "API\nKEY" and stored as "APIKEY". A name made only of white space comes out empty, which
  // answer_credentials refuses.
  for (char c : utf8::trim(key)) {
    if (c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// What an answered credential request leaves behind. `empty_key` marks the one outcome that also
// changes the HTTP reply: the handler still records the step and restarts the agent, then answers
// 400.
struct CredentialOutcome {
  std::string content;  // the result step
  bool empty_key = false;
};

// Gathers the credentials first, from a saved secret of the user or from the values sent, then
// writes them to the project's record and, if asked, to the user's. Every way out returns a result
// step, so the agent learns of a failure as well as of a success.
CredentialOutcome answer_credentials(db::Connection& conn, const handlers::Runtime& rt,
                                     std::string_view session_id,
                                     const research::SetCredentialBlock& block,
                                     const nlohmann::json& responses,
                                     const CallerIdentity& caller) {
  // `r` may refer to `empty`, so `empty` has to be a local that lives as long as the function. An
  // answer that is not an object is thereby read like one without members and ends as "No
  // credentials provided".
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& r = responses.is_object() ? responses : empty;
  // Only a JSON true asks for the save; the string "true" or the number 1 counts as no.
  const bool save_to_user =
      r.contains("save_to_user") && r["save_to_user"].is_boolean() && r["save_to_user"].get<bool>();
  std::optional<std::string> user_key;
  // An empty key name counts as none given, so the answer's `values` are looked at instead.
  if (auto it = r.find("user_credential_key");
      it != r.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    user_key = it->get<std::string>();
  }
  // Empty means not looked up yet, which is different from a lookup that said no. The user table
  // is therefore read at most once per answer, and only when the user's record is involved.
  std::optional<bool> identified;
  auto is_identified = [&] {
    if (!identified) identified = identified_user(conn, caller);
    return *identified;
  };

  std::map<std::string, std::string> credentials;
  // A named saved secret takes precedence over `values`: if it cannot be found, values sent along
  // with it are not tried and the answer ends as an error step.
  if (user_key) {
    std::optional<std::string> secret;
    if (is_identified()) {
      secret = rt.credentials->get_credential(
          credentials::kUserService, credentials::user_credential_scope(caller.user_id), *user_key);
    }
    if (secret) {
      // The secret is filed under the name the agent asked for, not the one the user saved it
      // under: a secret saved as "my_token" answers a request for "API_KEY" as "API_KEY".
      credentials.emplace(block.key, std::move(*secret));
    } else {
      log::warn(kSendResponseTarget,
                "[send_response] Referenced user secret '{}' not found for session {}", *user_key,
                session_id);
    }
  } else if (auto values = r.find("values"); values != r.end() && values->is_object()) {
    for (auto it = values->begin(); it != values->end(); ++it) {
      std::string name = credential_name(it.key());
      // One empty name refuses the whole answer. The stores are written only further down, so none
      // of the other values has been saved by then.
      if (name.empty())
        return {result_step("result_set_credential", "error", "Credential key must not be empty"),
                true};
      // Names that differ only in what credential_name removes fall together, and the later one
      // wins. Keys arrive in ascending order, so with "A" and "A\n" the value of "A\n" is kept.
      credentials[std::move(name)] = text_or_json(it.value());
    }
  }
  if (credentials.empty()) {
    return {result_step("result_set_credential", "error",
                        user_key ? fmt::format("Saved secret '{}' was not found", *user_key)
                                 : std::string("No credentials provided"))};
  }

  auto project = utils::load_session_project_id(conn, session_id);
  if (!project || project->kind != utils::SessionProject::Kind::Project) {
    log::warn(kSendResponseTarget,
              "[send_response] Session {} has no associated project_id; cannot save credentials",
              session_id);
    return {result_step("result_set_credential", "error",
                        "Session has no associated project; credentials could not be saved")};
  }
  // The project's record is written first and decides the outcome: if this fails, the user's
  // record is not touched and the step reports an error.
  if (auto saved = rt.credentials->set_credential(
          credentials::kProjectService, credentials::project_credential_scope(project->project_id),
          credentials);
      !saved) {
    log::warn(kSendResponseTarget, "[send_response] Failed to save credentials for session {}: {}",
              session_id, saved.error().display());
    return {
        result_step("result_set_credential", "error",
                    fmt::format("Credentials could not be saved: {}", saved.error().display()))};
  }
  // Stays true when no save to the account was asked for, so the summary carries its extra remark
  // only after a wanted save did not happen.
  bool saved_to_user = true;
  if (save_to_user) {
    if (!is_identified()) {
      saved_to_user = false;
    } else if (auto saved = rt.credentials->set_credential(
                   credentials::kUserService, credentials::user_credential_scope(caller.user_id),
                   credentials);
               !saved) {
      log::warn(kSendResponseTarget,
                "[send_response] Failed to save credential to user keyring for session {}",
                session_id);
      saved_to_user = false;
    }
  }
  // Still a success when only the save to the account failed, because the project's record already
  // holds the credentials; the summary's text tells the difference.
  return {result_step("result_set_credential", "success",
                      format_credential_summary(credentials, saved_to_user))};
}

}  // namespace

void PromptResponseDto::read(RecordFields& f) {
  std::optional<bool> given_done;
  // `responses` is kept raw, whatever its JSON type, because its shape depends on the pending
  // block, which is known only once the steps have been read.
  f.with("responses", false, [this](const nlohmann::json& v) {
     responses = v;
     return json::FieldResult{};
   }).optional("done", given_done);
  done = given_done.value_or(false);
}

std::optional<research::ParsedBlock> find_pending_block(
    const std::vector<db::ResearchStepRow>& steps) {
  // `at` ends one past the newest assistant step, so 0 can mean that there is none. With human,
  // assistant, system it goes from 3 to 2: the assistant step is steps[1] and the scan below
  // starts at steps[2]. This relies on the steps being in ascending order.
  size_t at = steps.size();
  while (at > 0 && steps[at - 1].step_type != "assistant") --at;
  if (at == 0) return std::nullopt;
  const db::ResearchStepRow& assistant = steps[at - 1];
  for (size_t i = at; i < steps.size(); ++i) {
    // A result after the reply means that its block has been answered already, which makes a
    // repeated answer find nothing pending. Steps of other types, such as a system step, do not
    // close the question.
    if (steps[i].step_type == "result") return std::nullopt;
  }
  std::string text;
  // Unreadable content, or content without a string `text`, raises no error; `text` just stays
  // empty.
  if (auto doc = read_json(assistant.content_json); doc && doc->is_object()) {
    if (auto it = doc->find("text"); it != doc->end() && it->is_string())
      text = it->get<std::string>();
  }
  for (research::ParsedBlock& block : agent::actions::parsing::parse_blocks(text)) {
    // The first interactive block wins; a later one in the same reply is not looked at.
    if (block.kind() == BlockKind::AskUser || block.kind() == BlockKind::SetCredential) {
      return std::move(block);
    }
  }
  return std::nullopt;
}

// Takes both shapes a client may send, a list of {"id", "value"} objects or an object keyed by id;
// anything else gives an empty text. The shapes treat a list of choices differently: ["a", "b"]
// under id q1 becomes "- q1: a, b" in the list form, but its JSON text in the object form.
std::string format_ask_user_answers(const nlohmann::json& responses) {
  std::vector<std::string> lines;
  if (responses.is_array()) {
    for (const nlohmann::json& item : responses) {
      if (!item.is_object()) continue;
      auto id = item.find("id");
      auto value = item.find("value");
      // An item without a string id or without a value is left out, and the remaining answers
      // still count.
      if (id == item.end() || !id->is_string() || value == item.end()) continue;
      std::string text;
      if (value->is_string()) {
        text = value->get<std::string>();
      } else if (value->is_array()) {
        for (const nlohmann::json& v : *value) {
          if (!v.is_string()) continue;
          // The separator depends on the text so far, not on the position, so ["", "a"] gives "a"
          // without a leading comma.
          if (!text.empty()) text += ", ";
          text += v.get<std::string>();
        }
      } else {
        text = json::dump_sorted(*value);
      }
      lines.push_back(fmt::format("- {}: {}", id->get<std::string>(), text));
    }
  } else if (responses.is_object()) {
    for (auto it = responses.begin(); it != responses.end(); ++it) {
      lines.push_back(fmt::format("- {}: {}", it.key(), text_or_json(it.value())));
    }
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

nlohmann::json stored_responses(const nlohmann::json& responses) {
  if (responses.is_array()) return responses;
  nlohmann::json list = nlohmann::json::array();
  if (responses.is_null()) return list;
  if (!responses.is_object()) {
    list.push_back(responses);
    return list;
  }
  for (auto it = responses.begin(); it != responses.end(); ++it) {
    // Two pairs that each start with a string make nlohmann build an object here, not a nested
    // list: {"q1": "yes"} becomes [{"id": "q1", "value": "yes"}].
    list.push_back({{"id", it.key()}, {"value", it.value()}});
  }
  return list;
}

// Only the names are used, in the map's ascending order; the secrets never enter the text. For A
// and B with `saved_to_user` false it gives "✓ A set, ✓ B set for this session, but could not be
// saved to your account for reuse".
std::string format_credential_summary(const std::map<std::string, std::string>& credentials,
                                      bool saved_to_user) {
  std::string out;
  for (const auto& [name, secret] : credentials) {
    if (!out.empty()) out += ", ";
    out += fmt::format("\u2713 {} set", name);
  }
  if (!saved_to_user) out += kNotSavedToAccount;
  return out;
}

Response send_response(Request& request, const handlers::ServerStatePtr& state) {
  auto body = json_body<PromptResponseDto>(request);
  if (!body) return std::move(body.error());
  const std::string session_id(request.param("session_id"));
  auto rt = runtime();
  if (!rt) return Response::error(500, "The backend is not running");

  auto pooled = state->global_pool.get();
  if (!pooled) return utils::db_error_response(pooled.error());
  // An optional, so that reset() can give the connection back before the function ends.
  std::optional<db::PooledConnection> conn(std::move(*pooled));
  auto count = utils::count_sessions_with_id(conn->get(), session_id);
  if (!count || *count < 1) return Response::error(404, "Session not found");

  if (body->done) {
    // The wait for the task holds no connection.
    conn.reset();
    // The closing step and the status are written only after this returns, when the task has ended
    // or the wait has run out. The session can be deleted during the wait, which record_answer
    // then notices.
    rt->agent->stop_session_task(session_id, stop::kStopTimeoutSeconds);
    auto again = state->global_pool.get();
    if (!again) return utils::db_error_response(again.error());
    if (!record_answer(again->get(), session_id,
                       std::pair{"system", system_step("done", "Ended by user")}, "done")) {
      return Response::error(404, "Session not found");
    }
    Response reply = session_reply(again->get(), session_id);
    log::info(kSendResponseTarget, "[send_response] Ended session {} by user (done=true)",
              session_id);
    return reply;
  }

  // The answer resumes the agent, whose next code run needs the project's environment entry,
  // which an earlier version may have let a restart drop.
  if (auto project = utils::load_session_project_id(conn->get(), session_id);
      project && project->kind == utils::SessionProject::Kind::Project) {
    // Done before anything of the answer is stored: if it fails, the question is still pending and
    // the same answer can be sent again.
    auto registered = utils::register_session_project_environment(
        conn->get(), session_id, project->project_id, rt->registration_wait);
    if (!registered) return std::move(registered.error());
    if (*registered == utils::SessionEnvironment::SessionGone) {
      return Response::error(404, "Session not found");
    }
  }

  auto steps = agent::run::store::load_session_steps(conn->get(), session_id);
  std::optional<research::ParsedBlock> pending;
  if (steps) pending = find_pending_block(*steps);
  std::optional<std::string> result;
  bool empty_key = false;
  // Also reached when the steps could not be read. No step is written then, yet the status is
  // still set to "running" and the task started.
  if (!pending) {
    log::info(kSendResponseTarget,
              "[send_response] No interactive block is pending for session {}; the answer is "
              "treated as a no-op",
              session_id);
  } else if (pending->kind() == BlockKind::AskUser) {
    // The same answer is kept twice: `output` as plain text with one line per answer, `responses`
    // as structured data.
    nlohmann::json content;
    content["content_type"] = "result_ask_user";
    content["output"] = format_ask_user_answers(body->responses);
    content["responses"] = stored_responses(body->responses);
    content["status"] = "success";
    result = json::dump_sorted(content);
  } else {
    // find_pending_block returns only the two interactive kinds, so what is not AskUser must be
    // SetCredential. A third kind added there needs its own branch here.
    CredentialOutcome outcome =
        answer_credentials(conn->get(), *rt, session_id, pending->as<BlockKind::SetCredential>(),
                           body->responses, caller_identity(request));
    result = std::move(outcome.content);
    empty_key = outcome.empty_key;
  }

  std::optional<std::pair<std::string_view, std::string>> step;
  // The type "result" is also what find_pending_block looks for, so storing this step is what
  // closes the pending block.
  if (result) step.emplace("result", std::move(*result));
  // Recorded before the task starts, so the answer is already among the stored steps when the
  // agent resumes. If the session is gone, no task is started.
  if (!record_answer(conn->get(), session_id, std::move(step), "running")) {
    return Response::error(404, "Session not found");
  }
  std::optional<Response> reply;
  // Built before the task starts, so the record is not yet affected by what the resumed agent
  // does. An error reply does not hold back the start. For an empty key no reply is needed, as the
  // 400 below replaces it.
  if (!empty_key) reply = session_reply(conn->get(), session_id);
  conn.reset();
  if (!utils::start_session_task_confirmed(state->global_pool, session_id)) {
    return Response::error(404, "Session not found");
  }
  // The refusal comes this late on purpose of order: the error step is stored and the agent is
  // running again before the client gets its 400.
  if (empty_key) {
    log::warn(kSendResponseTarget,
              "[send_response] set_credential called with empty key for session {}", session_id);
    return Response::error(400, "empty credential key");
  }
  log::info(kSendResponseTarget, "[send_response] Resumed session {} (done={})", session_id, false);
  // Filled whenever this line is reached, because the empty key case, the only one that leaves it
  // unset, has returned above.
  return std::move(*reply);
}

}  // namespace kestrin::handlers::research_sessions::send_response
