/*
 * Makes the model call for one agent step and passes its streamed pieces to the thinking broadcast
 * as they arrive. All attempts build up one reply: truncated text goes back as prefill and the
 * next attempt's text is appended to it. Two kinds of task run beside the call, one per step that
 * drains the thinking channel and one per attempt that forwards the gateway's pieces into it. The
 * forwarder is awaited before the result is looked at, the drain once the last sender has been
 * released.
 */
#include "agent/run/llm_call/llm_call.hpp"

#include <fmt/format.h>

#include "agent/actions/content_blocks/content_blocks.hpp"
#include "agent/actions/continuation/continuation.hpp"
#include "agent/run/messages/messages.hpp"
#include "agent/run/store/store.hpp"
#include "common/logging.hpp"
#include "common/task.hpp"
#include "llm/reply_channel.hpp"

namespace kestrin::agent::run::llm_call {
namespace {

namespace thinking = actions::thinking;
constexpr std::string_view kLlmCallTarget = "kestrin::agent::llm_call";
// One call plus up to two continuations. Only a truncated reply leads to another attempt; errors
// end the loop.
constexpr int kAttempts = 3;

// The team id the request carries: the hosted id of the session's team when it resolves, else
// the stored id; empty without one.
std::expected<std::string, StepLlmError> request_team_id(const services::AgentServices& services,
                                                         const kestrin::db::DbPool& pool,
                                                         std::string_view session_id) {
  // Copied out so that the connection is given up before resolve_team, which is handed the pool
  // itself.
  std::optional<std::string> stored;
  {
    auto conn = store::get_connection(pool);
    if (!conn) return std::unexpected(StepLlmError::failed(conn.error()));
    auto row = store::load_research_session(conn->get(), session_id);
    if (!row) return std::unexpected(StepLlmError::failed(row.error()));
    if (!*row) {
      return std::unexpected(
          StepLlmError::failed(AgentError::other(fmt::format("Session {} not found", session_id))));
    }
    stored = (*row)->team_id;
  }
  if (!stored || stored->empty()) return std::string();
  return services.resolve_team(*stored, pool).value_or(*stored);
}

}  // namespace

// Only exhausted credits keep a kind of their own. A context overflow becomes a plain error with
// the gateway's text in its message, so a caller that must tell it apart has to check the
// StepLlmError first.
AgentError step_llm_error_to_error(const StepLlmError& e) {
  switch (e.kind) {
    case StepLlmError::Kind::ContextWindowExceeded:
      return AgentError::other(fmt::format("Context window exceeded: {}", e.gateway_text));
    case StepLlmError::Kind::InsufficientCredits:
      return AgentError::insufficient_credits();
    case StepLlmError::Kind::Other:
      break;
  }
  return e.other;
}

std::expected<StepReply, StepLlmError> call_llm_for_step(
    const services::AgentServices& services, const kestrin::db::DbPool& pool,
    std::string_view session_id, const std::vector<llm::LlmMessage>& messages,
    std::string_view system_prompt, std::stop_token st, telemetry::ScopedSpan* step_span) {
  auto team = request_team_id(services, pool, session_id);
  if (!team) return std::unexpected(team.error());

  const llm::LlmMessage system = llm::SystemMessage{std::string(system_prompt), std::nullopt};
  StepReply gathered;

  auto [thinking_tx, thinking_rx] = thinking::thinking_channel();
  // A capacity above 0 replaces both ends of the default channel. This has to happen before the
  // receiver is moved into the task below.
  if (services.settings.thinking_channel_capacity > 0) {
    auto bounded =
        make_channel<thinking::ThinkingStreamMessage>(services.settings.thinking_channel_capacity);
    thinking_tx = std::move(bounded.first);
    thinking_rx = std::move(bounded.second);
  }
  thinking::ThinkingBroadcast broadcast =
      services.broadcast ? services.broadcast
                         : thinking::ThinkingBroadcast(&thinking::broadcast_thinking_delta);
  // The task owns its copy of the session id and ignores its stop token; it is ended by closing
  // the channel, not by a stop.
  Task<void> stream = spawn(
      fmt::format("thinking {}", session_id),
      [id = std::string(session_id), rx = std::move(thinking_rx), broadcast = std::move(broadcast),
       interval = services.settings.thinking_interval](std::stop_token) mutable {
        thinking::run_thinking_stream(std::move(id), std::move(rx), broadcast, interval);
      });

  // Built once for all attempts; only the messages change from one to the next.
  llm::LlmRequest request(pool);
  request.model = services.settings.model;
  request.max_tokens = services.settings.max_tokens;
  request.prompt_source = std::string(llm::prompt_source::kAgentEngineLoop);
  request.conversation_id = std::string(session_id);
  request.team_id = *team;

  std::optional<StepLlmError> failure;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    request.messages =
        messages::messages_with_prefill(system, messages, gathered.text, attempt != 0);

    // The gateway call's pieces reach the thinking stream through a channel of this attempt; the
    // forwarding ends when the call releases its sender, so the commit below follows them.
    auto [reply_tx, reply_rx] = llm::reply_channel();
    Task<void> forward = spawn("thinking forward", [rx = std::move(reply_rx), tx = thinking_tx,
                                                    st](std::stop_token) mutable {
      // An empty outer optional means the channel is closed and ends the loop; an empty inner one
      // is passed on as a Reset.
      while (auto item = rx.recv()) {
        thinking::ThinkingStreamMessage m =
            *item ? thinking::ThinkingStreamMessage(thinking::Chunk{std::move(**item)})
                  : thinking::ThinkingStreamMessage(thinking::Reset{});
        // A failed send alone does not end the loop: the pieces are still drained, so the gateway
        // call is not left writing to a channel nobody reads.
        if (!tx.send(std::move(m), st) && st.stop_requested()) return;
      }
    });
    llm::LlmResult result = llm::traced_llm_call(*services.llm, request, std::move(reply_tx), st);
    // A forwarder that threw fails the step even when the model call itself succeeded.
    if (auto forwarded = forward.await(); !forwarded) {
      failure = StepLlmError::failed(AgentError::other(forwarded.error().display()));
      break;
    }

    if (result) {
      if (auto* text = std::get_if<llm::TextResponse>(&*result)) {
        thinking_tx.send(thinking::Commit{}, st);
        gathered.text += actions::content_blocks::unwrap_content_block_text(text->text);
        // Holds the state of the latest attempt, so a continuation that finishes normally clears
        // the flag.
        gathered.truncated = text->was_truncated;
        // On the last attempt or after a stop, the partial text is returned with `truncated` still
        // set.
        if (text->was_truncated && attempt < kAttempts - 1 && !st.stop_requested()) {
          log::warn(kLlmCallTarget,
                    "[host-agent] truncated LLM response for session {}, retrying with prefill "
                    "(attempt {})",
                    session_id, attempt + 1);
          continue;
        }
        break;
      }
      log::warn(kLlmCallTarget,
                "[host-agent] unexpected tool-call response in agent loop for session {}",
                session_id);
      // Not treated as a failure: the step returns what was gathered so far, which is empty text
      // on the first attempt.
      break;
    }

    const llm::LlmError& e = result.error();
    // These two kinds are tested first, so they fail the step even if partial text from an earlier
    // attempt exists.
    if (e.kind == llm::LlmError::Kind::ContextWindowExceeded) {
      failure = StepLlmError::context_window_exceeded(e.message);
    } else if (e.kind == llm::LlmError::Kind::InsufficientCredits) {
      failure = StepLlmError::insufficient_credits(e.message);
    } else if (attempt != 0 && !gathered.text.empty() && e.kind != llm::LlmError::Kind::Cancelled) {
      log::warn(kLlmCallTarget,
                "[host-agent] continuation retry failed for session {} (attempt {}): {}. Falling "
                "back to partial truncated response.",
                session_id, attempt + 1, e.display());
      actions::continuation::record_continuation_rejected(
          step_span, actions::continuation::kRunNextStepSpanFields);
      gathered.truncated = true;
    } else {
      failure =
          StepLlmError::failed(AgentError::other(fmt::format("LLM call failed: {}", e.display())));
    }
    break;
  }

  // Releases the last sender, the forwarders' copies being gone by now; without this the await
  // below would not return.
  thinking_tx.reset();
  // A helper that threw fails the step like any other error, rather than being passed over.
  if (auto streamed = stream.await(); !streamed && !failure) {
    failure = StepLlmError::failed(AgentError::other(streamed.error().display()));
  }
  if (failure) return std::unexpected(std::move(*failure));
  return gathered;
}

}  // namespace kestrin::agent::run::llm_call
