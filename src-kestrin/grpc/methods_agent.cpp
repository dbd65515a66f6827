/*
 * Answers the RPCs that run or feed the agent: summarising results, expanding skills, compacting
 * sessions, running code and Flarn app blocks, and building the system prompt. Each method decodes
 * its request, reads what it needs from the global database, calls the agent code and copies the
 * outcome into a response message. Failures of decoding, of the database or of the compaction end
 * the call with a gRPC status, while a failed block execution is reported inside a normal
 * response. Connections come from one shared pool, so the helpers and scopes here give them back
 * before long work such as a compaction or a block starts.
 */
#include <fmt/format.h>

#include "agent/actions/execute_flarn_app/execute_flarn_app.hpp"
#include "agent/code_steps/code_execution/code_execution.hpp"
#include "agent/code_steps/result_summary/result_summary.hpp"
#include "agent/context/skills/skills.hpp"
#include "agent/context/system_prompt/system_prompt.hpp"
#include "agent/run/compaction/compaction.hpp"
#include "agent/run/store/store.hpp"
#include "grpc/methods.hpp"
#include "kestrin/env_manager.pb.h"

namespace kestrin::grpc::methods {

using namespace ::kestrin;  // the generated messages

namespace {

namespace store = agent::run::store;
namespace code_execution = agent::code_steps::code_execution;

::grpc::Status internal(std::string text) {
  return status(::grpc::StatusCode::INTERNAL, std::move(text));
}

// What the execute methods learn of the session before they run its block. A session without a
// row is no failure: its block runs with no team and decides for itself.
struct SessionLookup {
  // Empty both for a session without a row and for a row without a team, so the block cannot tell
  // the two apart.
  std::string team_id;
  // Stays empty unless the caller asked look_up_session for it.
  std::string user_context;
};

// A connection of the global database, or INTERNAL with `what` over the pool's reason.
std::expected<db::PooledConnection, ::grpc::Status> take_connection(const MethodContext& context,
                                                                    std::string_view what) {
  // The caller owns the connection and holds it for as long as the returned object lives. On
  // failure the text reads as "DB connection failed: " followed by the pool's reason.
  auto conn = context.state->global_pool.get();
  if (!conn) return std::unexpected(internal(fmt::format("{}: {}", what, conn.error().display())));
  return std::move(*conn);
}

// Keeps three outcomes apart: an INTERNAL status when the query failed, an empty optional when the
// session has no row, and the row itself. Whether a missing row is an error is left to the caller:
// compact_session answers NOT_FOUND, look_up_session carries on.
std::expected<std::optional<db::ResearchSessionRow>, ::grpc::Status> read_session(
    db::Connection& conn, std::string_view session_id) {
  auto row = store::load_research_session(conn, session_id);
  if (!row) {
    return std::unexpected(
        internal(fmt::format("Session lookup failed: {}", row.error().display())));
  }
  return std::move(*row);
}

// Takes one connection for both reads and gives it back on return, so the execute methods hold
// none from here while their block runs.
std::expected<SessionLookup, ::grpc::Status> look_up_session(const MethodContext& context,
                                                             std::string_view session_id,
                                                             bool with_user_context) {
  auto conn = take_connection(context, "DB connection failed");
  if (!conn) return std::unexpected(conn.error());
  auto row = read_session(conn->get(), session_id);
  if (!row) return std::unexpected(row.error());
  SessionLookup found;
  // The first test is for a row, the second for a team in it; the order matters because the row
  // may be absent.
  if (*row && (*row)->team_id) found.team_id = *(*row)->team_id;
  // The settings keep the context as the record the settings routes write; it reaches the block
  // only when the user enabled it, as it does for the agent's own blocks.
  if (with_user_context) found.user_context = store::load_user_context(conn->get());
  return found;
}

// Checked before anything is read: an absent and an empty project are refused alike.
template <class Request>
bool has_project(const Request& request) {
  // Both tests are needed to refuse a field that was sent but left empty as well as one that was
  // never sent.
  return request.has_project_id() && !request.project_id().empty();
}

::grpc::Status project_required() {
  return status(::grpc::StatusCode::INVALID_ARGUMENT, "project_id is required");
}

}  // namespace

// Needs neither the database nor the runtime: the summary is computed from the request's JSON text
// alone.
MethodResult summarize_result(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<SummarizeResultRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  SummarizeResultResponse response;
  response.set_summary(agent::code_steps::result_summary::summarize_result(request->output_json()));
  return reply(response);
}

// The same connection stays taken for the whole expansion, since custom skills are looked up in
// the database. One failed lookup fails the call, so a partial list of expansions is never sent.
MethodResult expand_skills(const MethodContext& context, std::string_view bytes) {
  auto request = decode_request<ExpandSkillsRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  auto conn = take_connection(context, "DB connection failed");
  if (!conn) return std::unexpected(conn.error());
  auto expanded = agent::context::skills::expand_inline_skills(request->text(), conn->get());
  if (!expanded) {
    return std::unexpected(
        internal(fmt::format("custom skills DB query failed: {}", expanded.error().display())));
  }
  ExpandSkillsResponse response;
  for (const auto& e : *expanded) {
    ExpandedSkill* skill = response.add_expansions();
    skill->set_skill_key(e.skill_key);
    skill->set_prompt_snapshot(e.prompt_snapshot);
    skill->set_builtin(e.builtin);
  }
  return reply(response);
}

// Runs in three stages: read the session and its steps, compact without holding a connection from
// here, then read the stored summary back on a fresh connection. Unlike the execute methods, it
// refuses a session that has no row.
MethodResult compact_session(const MethodContext& context, std::string_view bytes) {
  auto request = decode_request<CompactSessionRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  const std::string& session_id = request->session_id();
  const auto& pool = context.state->global_pool;

  // Declared outside the scope below so that the row and the steps outlive the connection they
  // were read with.
  std::optional<db::ResearchSessionRow> session;
  std::vector<db::ResearchStepRow> steps;
  {
    // Returned before the compaction, which takes its own connections while the model writes.
    auto conn = take_connection(context, "DB connection failed");
    if (!conn) return std::unexpected(conn.error());
    auto row = read_session(conn->get(), session_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(status(::grpc::StatusCode::NOT_FOUND, "Session not found"));
    session = std::move(*row);
    auto loaded = store::load_session_steps(conn->get(), session_id);
    if (!loaded) {
      return std::unexpected(
          internal(fmt::format("Steps lookup failed: {}", loaded.error().display())));
    }
    steps = std::move(*loaded);
  }

  // This is a view into the session row, so `session` must stay alive and unchanged until the
  // compaction returns. A session without a team passes an empty optional here, not an empty
  // string as the execute methods do.
  std::optional<std::string_view> team;
  if (session->team_id) team = *session->team_id;
  auto compacted = agent::run::compaction::compact_session(
      context.runtime->agent->services(), pool, team, session_id, steps,
      request->num_uncompressed_turns(), context.stop);
  if (!compacted) {
    return std::unexpected(
        internal(fmt::format("Compaction failed: {}", compacted.error().display())));
  }
  CompactSessionResponse response;
  // The compaction succeeded but had nothing to compact: the answer is a plain success with
  // `compacted` left false and no summary.
  if (!*compacted) return reply(response);

  response.set_compacted(true);
  // The compaction has already finished at this point, so an error status from here on concerns
  // only reading the summary back and does not mean that the session was left uncompacted.
  auto conn = take_connection(context, "DB connection for summary");
  if (!conn) return std::unexpected(conn.error());
  auto summary = agent::run::compaction::load_compaction_summary(conn->get(), session_id);
  if (!summary) {
    return std::unexpected(
        internal(fmt::format("Summary lookup failed: {}", summary.error().display())));
  }
  // A summary that is not found is no failure; the caller then sees `compacted` true with the
  // summary unset.
  if (*summary) response.set_summary((*summary)->summary);
  return reply(response);
}

// The project is checked before the session lookup, so a request without one is refused without
// taking a connection. The call then blocks until the code has run or failed, and context.stop is
// handed on to the execution.
MethodResult execute_code_block(const MethodContext& context, std::string_view bytes) {
  auto request = decode_request<ExecuteCodeBlockRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  if (!has_project(*request)) return std::unexpected(project_required());
  auto session = look_up_session(context, request->session_id(), true);
  if (!session) return std::unexpected(session.error());

  // The request's texts are passed on as sent. The team and user context are moved out of
  // `session`, which must not be read after this.
  code_execution::CodeBlock block{.session_id = request->session_id(),
                                  .project_id = request->project_id(),
                                  .step_type = request->step_type(),
                                  .title = request->title(),
                                  .code = request->code(),
                                  .filename = request->filename(),
                                  .app_data_path = context.app_data.string(),
                                  .team_id = std::move(session->team_id),
                                  .user_context = std::move(session->user_context)};
  auto ran = code_execution::execute_code_block(*context.runtime->code_execution,
                                                context.state->global_pool, block, context.stop);
  // The block's own failures are stored as its result step; only a step that could not even
  // store that is answered as a failure.
  ExecuteCodeBlockResponse response;
  response.set_success(ran.has_value());
  if (!ran) response.set_error(ran.error().display());
  return reply(response);
}

// Follows the path of execute_code_block, but a success carries the port returned by the app's
// start, and the block has neither a step type nor a user context.
MethodResult execute_flarn_app_block(const MethodContext& context, std::string_view bytes) {
  auto request = decode_request<ExecuteFlarnAppBlockRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  if (!has_project(*request)) return std::unexpected(project_required());
  // False because AppBlock takes no user context here, which also spares the settings read.
  auto session = look_up_session(context, request->session_id(), false);
  if (!session) return std::unexpected(session.error());

  agent::actions::execute_flarn_app::AppBlock block{.session_id = request->session_id(),
                                                    .project_id = request->project_id(),
                                                    .title = request->title(),
                                                    .code = request->code(),
                                                    .filename = request->filename(),
                                                    .app_data_path = context.app_data.string(),
                                                    .team_id = std::move(session->team_id)};
  auto port = agent::actions::execute_flarn_app::execute_flarn_app_block(
      *context.runtime->code_execution, context.state->global_pool, block, context.stop);
  ExecuteFlarnAppBlockResponse response;
  response.set_success(port.has_value());
  // Exactly one of port and error is set, matching `success`; in both cases the call itself ends
  // without an error status.
  if (port) {
    response.set_port(*port);
  } else {
    response.set_error(port.error().display());
  }
  return reply(response);
}

// The user context comes from the request, not from the stored settings that look_up_session
// reads, so the caller decides what the prompt contains.
MethodResult get_system_prompt(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<GetSystemPromptRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  GetSystemPromptResponse response;
  response.set_system_prompt(
      agent::context::system_prompt::build_system_prompt(request->user_context()));
  return reply(response);
}

}  // namespace kestrin::grpc::methods
