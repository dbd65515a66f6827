/*
 * Carries out one turn of the agent: it loads the session, builds the conversation, asks the
 * model, stores the reply and runs the blocks found in it. The returned outcome tells the caller
 * how the turn ended, while failures come back as errors. If the conversation is too long for the
 * model, it is compacted in up to three rounds and sent again. The steps in the database are the
 * shared state: each stage reads or adds to them through a short-lived connection, and the stop
 * token is tested between stages.
 */
#include "agent/run/step/step.hpp"

#include <fmt/format.h>

#include <array>

#include "agent/actions/code_blocks/execution.hpp"
#include "agent/actions/edit_file/execution.hpp"
#include "agent/actions/execute_dependency/execute_dependency.hpp"
#include "agent/actions/overwrite_file/execution.hpp"
#include "agent/actions/parsing/parsing.hpp"
#include "agent/actions/read_file/execution.hpp"
#include "agent/actions/rerun_file/execution.hpp"
#include "agent/context/system_prompt/system_prompt.hpp"
#include "agent/run/compaction/compaction.hpp"
#include "agent/run/llm_call/llm_call.hpp"
#include "agent/run/messages/messages.hpp"
#include "agent/run/store/store.hpp"
#include "common/logging.hpp"
#include "common/utf8.hpp"

namespace kestrin::agent::run::step {
namespace {

namespace kdb = kestrin::db;
using error::AgentError;
using research::BlockKind;
using Result = std::expected<StepOutcome, AgentError>;

constexpr std::string_view kStepTarget = "kestrin::agent::loop";
constexpr std::string_view kLadderTarget = "kestrin::agent::llm_call";
// How many recent turns each compaction round leaves uncompressed. The numbers fall so that each
// round condenses more of the conversation than the one before.
constexpr std::array<unsigned, 3> kCompactionLadder = {3, 2, 1};

// These three tests rest on the order of the BlockKind enumerators: positions 0 to 2 are code, 5
// to 11 are run as well, and 3 and 4 count as actions but are not run here. Inserting or
// reordering a kind changes the answers without a compile error.
bool needs_execution(BlockKind k) {
  auto i = static_cast<size_t>(k);
  return i <= 2 || (i >= 5 && i <= 11);
}
bool is_code(BlockKind k) { return static_cast<size_t>(k) <= 2; }
bool is_action(BlockKind k) { return static_cast<size_t>(k) <= 11; }

messages::MessageSources message_sources(const services::AgentServices& s) {
  messages::MessageSources m;
  m.workspace.scan_project_modules = s.executors.scan_project_modules;
  m.workspace.project_credential_names = s.executors.project_credential_names;
  m.summarize = s.executors.summarize_result;
  return m;
}

// A human step that the program writes itself, such as the cut-off notice or the "continue" nudge;
// it is therefore hidden and has no files or skills.
nlohmann::json human_content(std::string_view text) {
  nlohmann::json c = nlohmann::json::object();
  c["content_type"] = "human";
  c["text"] = text;
  c["hidden"] = true;
  c["uploaded_files"] = nlohmann::json::array();
  c["source"] = "typed";
  c["skill_expansions"] = nlohmann::json::array();
  return c;
}

// The parsed field records the given blocks. A cut-off reply is stored with an empty list, so the
// record lists none of its blocks.
nlohmann::json assistant_content(std::string_view text, bool premature,
                                 const std::vector<research::ParsedBlock>& blocks, bool hidden) {
  nlohmann::json c = nlohmann::json::object();
  c["content_type"] = "assistant";
  c["text"] = text;
  c["premature_done"] = premature;
  c["parsed"] = research::serialize_parsed_block(std::span<const research::ParsedBlock>(blocks));
  c["hidden"] = hidden;
  return c;
}

// The loaded state of a step: the session row, its steps and the messages built from them.
struct Loaded {
  // The ActionContext used during execution holds views of the project id and user context kept
  // here, so this struct must outlive it.
  kdb::ResearchSessionRow session;
  std::vector<kdb::ResearchStepRow> steps;
  std::string user_context;
  std::vector<llm::LlmMessage> messages;
};

// Reads the steps afresh and builds the messages again, so that the retry after a compaction
// reflects what is stored now and not the conversation that was too long. Only the project id of
// the given row is used.
std::expected<std::vector<llm::LlmMessage>, AgentError> rebuild_messages(
    const StepInputs& in, const kdb::ResearchSessionRow& session) {
  auto conn = store::get_connection(in.pool);
  if (!conn) return std::unexpected(conn.error());
  auto steps = store::load_session_steps(conn->get(), in.session_id);
  if (!steps) return std::unexpected(steps.error());
  std::optional<std::string_view> project;
  if (session.project_id) project = *session.project_id;
  return messages::build_messages(conn->get(), in.session_id, project, *steps,
                                  in.services.app_data_path, message_sources(in.services));
}

// Sends a block to the executor for its kind; last_result_was_error matters only to the code
// kinds. A kind without an executor counts as success, so a new kind that needs_execution accepts
// must also get a case here, or it would be skipped silently.
std::expected<void, AgentError> execute_block(const services::ActionContext& ctx,
                                              const research::ParsedBlock& block,
                                              bool last_result_was_error) {
  switch (block.kind()) {
    case BlockKind::ExecutePython:
    case BlockKind::Writeup:
    case BlockKind::FlarnApp:
      return actions::code_blocks::execute_code_block_action(ctx, block, last_result_was_error);
    case BlockKind::ReadFile:
      return actions::read_file::execute_read_file(ctx, block.as<BlockKind::ReadFile>());
    case BlockKind::EditFile:
      return actions::edit_file::execute_edit_file(ctx, block.as<BlockKind::EditFile>());
    case BlockKind::OverwriteFile:
      return actions::overwrite_file::execute_overwrite_file(ctx,
                                                             block.as<BlockKind::OverwriteFile>());
    case BlockKind::RerunFile:
      return actions::rerun_file::execute_rerun_file(ctx, block.as<BlockKind::RerunFile>());
    case BlockKind::InstallDependency:
    case BlockKind::RemoveDependency:
    case BlockKind::ListDependencies:
      return actions::execute_dependency::execute_dependency_block(ctx, block);
    default:
      return {};
  }
}

}  // namespace

std::string_view outcome_name(StepOutcome outcome) {
  // There is no default label, so that compiler warnings can point out a missing enumerator; the
  // return after the switch covers values outside the enum.
  switch (outcome) {
    case StepOutcome::Continue:
      return "Continue";
    case StepOutcome::Done:
      return "Done";
    case StepOutcome::Waiting:
      return "Waiting";
    case StepOutcome::Stopped:
      return "Stopped";
    case StepOutcome::Interrupted:
      return "Interrupted";
    case StepOutcome::Truncated:
      return "Truncated";
  }
  return "Continue";
}

std::string cut_off_notice(size_t chars) {
  return fmt::format(
      "Your previous response was cut off after {} characters. To avoid this in your next "
      "response:\n- Use <todos> to break your plan into small, discrete steps before writing any "
      "code.\n- Write one <execute_python> (or <flarn_app>) block per file or logical unit — never "
      "put an entire application in a single block.\n- Each block should do one thing: create a "
      "file, define a component, or run a computation.\n",
      chars);
}

Result run_next_step_body(const StepInputs& in) {
  const auto& services = in.services;
  const auto& writes = services.settings.step_writes;

  // 1. Load.
  Loaded loaded;
  {
    // The block scope ends the connection's life early. None taken here is still held during the
    // model call, which can be long.
    auto conn = store::get_connection(in.pool);
    if (!conn) return std::unexpected(conn.error());
    auto session = store::load_research_session(conn->get(), in.session_id);
    if (!session) return std::unexpected(session.error());
    // Two layers are tested: the expected is in error when loading failed, while the optional
    // inside is empty when the session does not exist.
    if (!*session) {
      return std::unexpected(AgentError::other(fmt::format("Session {} not found", in.session_id)));
    }
    loaded.session = std::move(**session);
    auto steps = store::load_session_steps(conn->get(), in.session_id);
    if (!steps) return std::unexpected(steps.error());
    loaded.steps = std::move(*steps);
    loaded.user_context = store::load_user_context(conn->get());
  }
  const std::string system_prompt =
      context::system_prompt::build_system_prompt(loaded.user_context);
  {
    auto conn = store::get_connection(in.pool);
    if (!conn) return std::unexpected(conn.error());
    std::optional<std::string_view> project;
    if (loaded.session.project_id) project = *loaded.session.project_id;
    auto built = messages::build_messages(conn->get(), in.session_id, project, loaded.steps,
                                          services.app_data_path, message_sources(services));
    if (!built) return std::unexpected(built.error());
    loaded.messages = std::move(*built);
  }

  // 2. Stopped before the call: nothing stored.
  if (in.st.stop_requested()) return StepOutcome::Interrupted;

  // 3-5. The LLM call, with the compaction ladder when the conversation is too long.
  log::info(kStepTarget, "[host-agent] calling LLM: session={} steps={} messages={}", in.session_id,
            loaded.steps.size(), loaded.messages.size());
  auto reply = llm_call::call_llm_for_step(services, in.pool, in.session_id, loaded.messages,
                                           system_prompt, in.st, in.span);
  // Tested before the error, so that a call that failed while a stop was under way ends as
  // Interrupted and not as a failure.
  if (in.st.stop_requested()) return StepOutcome::Interrupted;
  // Only an exceeded context window can be helped by compaction; other errors end the step here.
  if (!reply && reply.error().kind != llm_call::StepLlmError::Kind::ContextWindowExceeded) {
    return std::unexpected(llm_call::step_llm_error_to_error(reply.error()));
  }
  if (!reply) {
    log::warn(kLadderTarget,
              "[host-agent] context window exceeded for session {}, attempting compaction",
              in.session_id);
    bool answered = false;
    // A round that fails to compact, changes nothing, cannot rebuild the messages or is still too
    // long moves on to the next number. A stop, a failed load or another model error ends the
    // step. For example, if 3 changes nothing, 2 is still too long and 1 gets an answer, the model
    // has been asked twice more after the first call.
    for (unsigned n : kCompactionLadder) {
      if (in.st.stop_requested()) return StepOutcome::Interrupted;
      // Every return, break and continue between here and the retry clears this phase first, and
      // the retry clears it right after the call. A new exit must do the same, or the session
      // would go on showing as compacting.
      services.set_phase(in.session_id, session_phase::phase::kCompacting);
      std::optional<kdb::ResearchSessionRow> session;
      std::vector<kdb::ResearchStepRow> steps;
      {
        auto conn = store::get_connection(in.pool);
        if (!conn) {
          services.set_phase(in.session_id, std::nullopt);
          return std::unexpected(conn.error());
        }
        // Session and steps are read again in each round, because an earlier round may have
        // changed what is stored.
        auto row = store::load_research_session(conn->get(), in.session_id);
        if (!row) {
          services.set_phase(in.session_id, std::nullopt);
          return std::unexpected(row.error());
        }
        session = std::move(*row);
        if (session) {
          auto loaded_steps = store::load_session_steps(conn->get(), in.session_id);
          if (!loaded_steps) {
            services.set_phase(in.session_id, std::nullopt);
            return std::unexpected(loaded_steps.error());
          }
          steps = std::move(*loaded_steps);
        }
      }
      if (!session) {
        services.set_phase(in.session_id, std::nullopt);
        break;
      }
      std::optional<std::string_view> team;
      // A view into this round's session row, which stays alive until the round ends.
      if (session->team_id) team = *session->team_id;
      auto changed =
          compaction::compact_session(services, in.pool, team, in.session_id, steps, n, in.st);
      if (!changed) {
        log::warn(kLadderTarget,
                  "[host-agent] compaction failed for session {} (uncompressed_turns={}): {}",
                  in.session_id, n, changed.error().display());
        services.set_phase(in.session_id, std::nullopt);
        continue;
      }
      // Without a change the retry would send the same conversation and fail in the same way, so
      // the call is saved.
      if (!*changed) {
        log::info(kLadderTarget,
                  "[host-agent] compaction with uncompressed_turns={} produced no change, "
                  "skipping retry",
                  n);
        services.set_phase(in.session_id, std::nullopt);
        continue;
      }
      auto rebuilt = rebuild_messages(in, *session);
      if (!rebuilt) {
        log::warn(kLadderTarget, "[host-agent] failed to rebuild messages after compaction: {}",
                  rebuilt.error().display());
        services.set_phase(in.session_id, std::nullopt);
        continue;
      }
      log::info(kLadderTarget,
                "[host-agent] retrying LLM call after compaction (uncompressed_turns={})", n);
      // Replaces the failed reply, so the code after the loop reads the answer from the same
      // variable whether or not compaction was needed. The system prompt stays as it was.
      reply = llm_call::call_llm_for_step(services, in.pool, in.session_id, *rebuilt, system_prompt,
                                          in.st, in.span);
      services.set_phase(in.session_id, std::nullopt);
      if (in.st.stop_requested()) return StepOutcome::Interrupted;
      if (reply) {
        answered = true;
        break;
      }
      if (reply.error().kind == llm_call::StepLlmError::Kind::ContextWindowExceeded) {
        log::warn(kLadderTarget,
                  "[host-agent] still context window exceeded after compaction with "
                  "uncompressed_turns={}",
                  n);
        continue;
      }
      return std::unexpected(llm_call::step_llm_error_to_error(reply.error()));
    }
    // Past this check reply holds a value: either the first call succeeded or a round was
    // answered. The code below reads it without testing again.
    if (!answered) {
      log::warn(kLadderTarget,
                "[host-agent] context window exceeded even after maximum compaction for session {}",
                in.session_id);
      return std::unexpected(compaction::conversation_too_long_error());
    }
  }

  // 6. The reply.
  const std::string& text = reply->text;
  log::info(kStepTarget, "[host-agent] LLM response: session={} chars={} truncated={}",
            in.session_id, text.size(), reply->truncated);
  // A stop that arrives by now discards the reply before any of it has been stored.
  if (in.st.stop_requested()) return StepOutcome::Interrupted;

  // 7. Parse.
  const std::vector<research::ParsedBlock> blocks = actions::parsing::parse_blocks(text);
  // Stored with the assistant step, and used at the end to keep a Done block from finishing the
  // session too early.
  const bool premature = research::is_premature_done(blocks);
  {
    auto s = research::summarize_blocks(blocks);
    log::info(kStepTarget,
              "[host-agent] parsed blocks: session={} count={} types=[{}] executable={} "
              "interactive={} read_file={} artifact_write={} rerun_file={} done={} todos={}",
              in.session_id, s.count, s.types, s.executable, s.interactive, s.read_file,
              s.artifact_write, s.rerun_file, s.done, s.todos);
  }

  // 8. A cut-off reply: nothing of it is carried out.
  if (reply->truncated) {
    // Three steps are written in this order: the partial reply, hidden; the notice that tells the
    // model how to split its work, also hidden, which must follow the reply it speaks of; and a
    // system message for the user. The blocks parsed above are neither recorded nor run, since the
    // last one may be incomplete.
    auto conn = store::get_connection(in.pool);
    if (!conn) return std::unexpected(conn.error());
    auto hidden =
        store::insert_step_content(conn->get(), in.session_id, store::step_type::kAssistant,
                                   assistant_content(text, false, {}, true), writes);
    if (!hidden) return std::unexpected(hidden.error());
    auto notice =
        store::insert_step_content(conn->get(), in.session_id, store::step_type::kHuman,
                                   human_content(cut_off_notice(utf8::count(text))), writes);
    if (!notice) return std::unexpected(notice.error());
    nlohmann::json info = nlohmann::json::object();
    info["content_type"] = "system";
    info["event"] = "info";
    info["message"] = kTruncatedUserNotice;
    info["title"] = nullptr;
    // The whole partial text goes here because the assistant step that holds it is hidden.
    info["details"] = text;
    auto user = store::insert_step_content(conn->get(), in.session_id, store::step_type::kSystem,
                                           info, writes);
    if (!user) return std::unexpected(user.error());
    return StepOutcome::Truncated;
  }

  // 9. The assistant step.
  {
    // Stored before any block runs, so that the results come after the reply that asked for them,
    // and the reply stays on record if an executor fails.
    auto conn = store::get_connection(in.pool);
    if (!conn) return std::unexpected(conn.error());
    auto stored =
        store::insert_step_content(conn->get(), in.session_id, store::step_type::kAssistant,
                                   assistant_content(text, premature, blocks, false), writes);
    if (!stored) return std::unexpected(stored.error());
  }

  // 10-11. Execution.
  bool any_execution = false, any_code = false, any_action = false, any_question = false,
       any_done = false, any_todos = false;
  for (const auto& b : blocks) {
    any_execution |= needs_execution(b.kind());
    any_code |= is_code(b.kind());
    any_action |= is_action(b.kind());
    any_question |= b.kind() == BlockKind::AskUser || b.kind() == BlockKind::SetCredential;
    any_done |= b.kind() == BlockKind::Done;
    any_todos |= b.kind() == BlockKind::Todos;
  }
  if (any_execution) {
    if (any_code) services.set_phase(in.session_id, session_phase::phase::kWritingCode);
    // A project is needed only to run blocks. A session without one can still get replies that
    // just talk or ask.
    if (!loaded.session.project_id) {
      return std::unexpected(
          AgentError::other(fmt::format("Session {} has no associated project_id", in.session_id)));
    }
    bool last_error = false;
    {
      auto conn = store::get_connection(in.pool);
      if (!conn) return std::unexpected(conn.error());
      // Loaded again because loaded.steps dates from before the model call. The flag is worked out
      // once, before the first block runs, so a failure among this reply's own blocks does not
      // change it for the later ones.
      auto steps = store::load_session_steps(conn->get(), in.session_id);
      if (!steps) return std::unexpected(steps.error());
      last_error = store::last_result_is_error(*steps);
    }
    // Needs a named string: ActionContext keeps only a view, and the temporary from value_or would
    // be gone before the blocks run.
    const std::string team = loaded.session.team_id.value_or("");
    services::ActionContext ctx{
        services, in.pool, in.session_id, *loaded.session.project_id, team, loaded.user_context,
        in.st};
    // Blocks run one after another in the order of the reply, and the first error ends the step
    // with the later blocks not run.
    for (const auto& b : blocks) {
      if (!needs_execution(b.kind())) continue;
      if (auto done = execute_block(ctx, b, last_error); !done) {
        return std::unexpected(done.error());
      }
      // The block just run has finished by itself; a stop skips the ones after it.
      if (in.st.stop_requested()) return StepOutcome::Interrupted;
    }
    services.set_phase(in.session_id, std::nullopt);
  }

  // 12. The outcome.
  if (any_question) {
    auto conn = store::get_connection(in.pool);
    if (!conn) return std::unexpected(conn.error());
    if (auto r = store::update_session_status(conn->get(), in.session_id, "waiting_for_answer");
        !r) {
      return std::unexpected(r.error());
    }
    return StepOutcome::Waiting;
  }
  // A premature Done falls through to the tests below; next to an action, for instance, the
  // outcome is Continue.
  if (any_done && !premature) return StepOutcome::Done;
  // A plan without an action yields no result for the model to go on from, so a hidden human turn
  // is stored to move it to the next step.
  if (any_todos && !any_action) {
    auto conn = store::get_connection(in.pool);
    if (!conn) return std::unexpected(conn.error());
    auto nudge = store::insert_step_content(conn->get(), in.session_id, store::step_type::kHuman,
                                            human_content("continue"), writes);
    if (!nudge) return std::unexpected(nudge.error());
    return StepOutcome::Continue;
  }
  // Reached without a question, an accepted Done or a lone plan: a reply of plain prose ends as
  // Stopped, while one with a file read, say, goes on to another turn.
  if (!any_action) return StepOutcome::Stopped;
  return StepOutcome::Continue;
}

}  // namespace kestrin::agent::run::step
