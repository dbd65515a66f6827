/*
 * Runs one compaction pass over a session. It reads the stored summary, picks the steps that lie
 * after it and before the boundary, renders them as a transcript, and has the model write a
 * summary that is stored with the sequence number of the last step covered. That number lets the
 * next pass skip what is already folded in. Steps must arrive in ascending sequence order, since
 * both the boundary and the covered number rely on position. No connection taken here is held
 * across the model call.
 */
#include "agent/run/compaction/compaction.hpp"

#include <fmt/format.h>

#include "agent/run/store/store.hpp"
#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "research/step_content.hpp"

namespace kestrin::agent::run::compaction {
namespace {

namespace kdb = kestrin::db;
constexpr std::string_view kCompactionTarget = "kestrin::agent::compaction";

constexpr std::string_view kSystemText =
    "You are summarising a data-analysis session so that the conversation history can be "
    "compressed. Write a structured narrative that covers ALL of the following:\n"
    "\n"
    "1. Data sources examined and their shape (columns, row counts, key fields).\n"
    "2. Key findings and conclusions reached.\n"
    "3. Decisions made and the reasoning behind them.\n"
    "4. Approaches that were tried and abandoned, and why.\n"
    "5. The goal the agent was working towards at the time of compaction.\n"
    "6. Any known constraints, errors, or issues discovered.\n"
    "7. The user's intent and any explicit directions or requests they gave, especially their "
    "most recent message — this must be preserved precisely.\n"
    "\n"
    "Be specific and preserve enough detail that the agent can continue seamlessly without "
    "access to the original steps. Do not include any preamble or meta-commentary — output only "
    "the narrative.";

std::string output_text(const std::optional<nlohmann::json>& output) {
  if (!output) return {};
  if (output->is_string()) return output->get<std::string>();
  // Dumps compactly; the replace handler substitutes invalid UTF-8, where the default one would
  // throw.
  return output->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Prefers the summary; an empty one counts as missing and gives way to the full output.
template <class C>
std::string run_body(const C& c) {
  if (c.summary && !c.summary->empty()) return *c.summary;
  return output_text(c.output);
}

// The transcript entry of a result content; none for read_file results and non-results.
std::optional<std::string> result_entry(const research::StepContent& content) {
  std::optional<std::string> out;
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        auto entry = [&](std::string_view status, std::string_view body) {
          out = fmt::format("[Result: {} status={}]\n{}", content.content_type(), status, body);
        };
        // The choice is made at compile time because the content types differ in their members:
        // the first group has an optional summary and JSON output, the second has output that is
        // passed on as text.
        if constexpr (std::is_same_v<T, research::ExecutePythonResultContent> ||
                      std::is_same_v<T, research::WriteupResultContent>) {
          entry(c.status, run_body(c));
        } else if constexpr (std::is_same_v<T, research::FlarnAppResultContent> ||
                             std::is_same_v<T, research::AskUserResultContent> ||
                             std::is_same_v<T, research::SetCredentialResultContent> ||
                             std::is_same_v<T, research::DependencyResultContent>) {
          entry(c.status, c.output);
        }
      },
      content.value);
  return out;
}

}  // namespace

std::string_view compaction_system_text() { return kSystemText; }

AgentError conversation_too_long_error() {
  return AgentError::other(std::string(kConversationTooLong));
}

std::expected<std::optional<kdb::SessionCompactionSummaryRow>, AgentError> load_compaction_summary(
    kdb::Connection& conn, std::string_view session_id) {
  auto row = kdb::load_compaction_summary(conn, session_id);
  if (!row) {
    return std::unexpected(
        AgentError::with_cause("Failed to load compaction summary", row.error().display()));
  }
  return std::move(*row);
}

// Walks back from the newest step, counting assistant steps. For human, assistant, result, human,
// assistant, keeping 1 turn gives index 4 and keeping 2 gives index 1. Asking for 3 also gives 1,
// the earliest assistant step there is. With no assistant step, or with 0 turns to keep, the whole
// vector is to be summarised.
size_t compaction_boundary(const std::vector<kdb::ResearchStepRow>& steps,
                           unsigned uncompressed_turns) {
  if (steps.empty() || uncompressed_turns == 0) return steps.size();
  unsigned count = 0;
  std::optional<size_t> earliest;
  // Testing before decrementing lets the unsigned index reach 0 without wrapping.
  for (size_t i = steps.size(); i-- > 0;) {
    if (steps[i].step_type != "assistant") continue;
    earliest = i;
    if (++count == uncompressed_turns) return i;
  }
  return earliest ? *earliest : steps.size();
}

// The stop token reaches the model call and the decision on restoring the phase; the database
// reads and writes do not look at it.
std::expected<bool, AgentError> compact_session(const services::AgentServices& services,
                                                const kdb::DbPool& pool,
                                                std::optional<std::string_view> team_id,
                                                std::string_view session_id,
                                                const std::vector<kdb::ResearchStepRow>& steps,
                                                unsigned uncompressed_turns, std::stop_token st) {
  std::optional<kdb::SessionCompactionSummaryRow> prior;
  {
    // The enclosing block ends this connection's life before the slow model call, so it is not
    // kept from other users of the pool.
    auto conn = pool.get();
    if (!conn) {
      return std::unexpected(AgentError::with_cause(
          "Failed to acquire DB connection for compaction reads", conn.error().display()));
    }
    auto row = compaction::load_compaction_summary(conn->get(), session_id);
    // Uses chain() because the loader has already wrapped the database error; display() would drop
    // that cause.
    if (!row) {
      return std::unexpected(AgentError::with_cause("Failed to load existing compaction summary",
                                                    row.error().chain()));
    }
    prior = std::move(*row);
  }
  log::info(kCompactionTarget,
            "Compaction triggered: session={} total_steps={} uncompressed_turns={} "
            "prior_compaction={}",
            session_id, steps.size(), uncompressed_turns, prior.has_value());

  const size_t boundary = compaction_boundary(steps, uncompressed_turns);
  // True for an empty session or when the first step is already to be kept. It also guards the
  // `boundary - 1` index below.
  if (boundary == 0) {
    log::info(kCompactionTarget, "No session steps to compact: session={}", session_id);
    return false;
  }
  const int32_t up_to = steps[boundary - 1].sequence_number;

  std::vector<const kdb::ResearchStepRow*> candidates;
  for (size_t i = 0; i < boundary; ++i) {
    // If the prior summary covers up to sequence 12 and the boundary follows sequence 20, the
    // steps numbered 13 to 20 are candidates.
    if (!prior || steps[i].sequence_number > prior->compacted_up_to_sequence) {
      candidates.push_back(&steps[i]);
    }
  }
  // With nothing new since the prior summary, the model call and the rewrite of the row are both
  // spared.
  if (candidates.empty()) {
    log::info(kCompactionTarget, "No session steps to compact: session={}", session_id);
    return false;
  }

  // The newest user message can fall before the boundary, as when one turn is kept and that
  // message came just ahead of it. It is looked up here so that the prompt can single it out.
  std::optional<std::string> recent_request;
  for (auto it = candidates.rbegin(); it != candidates.rend() && !recent_request; ++it) {
    if ((*it)->step_type != "human") continue;
    auto content = research::deserialize_step_content((*it)->content_json);
    if (!content) continue;
    auto* h = content->get_if<research::HumanStepContent>();
    // Hidden messages are passed over here but still enter the transcript below.
    if (h != nullptr && !h->hidden && !h->text.empty()) recent_request = h->text;
  }

  // A step that cannot be parsed is logged and left out, so one bad row does not block the pass.
  // `up_to` still covers it, and later passes will not return to it.
  std::vector<std::string> entries;
  for (const auto* row : candidates) {
    if (row->step_type == "human") {
      auto content = research::deserialize_step_content(row->content_json);
      if (!content) {
        log::warn(kCompactionTarget,
                  "[compaction] Skipping malformed human step {} — content_json could not be "
                  "parsed as HumanStepContent",
                  row->id);
      } else if (auto* h = content->get_if<research::HumanStepContent>()) {
        entries.push_back("[User]\n" + h->text);
      }
    } else if (row->step_type == "assistant") {
      auto content = research::deserialize_step_content(row->content_json);
      if (!content) {
        log::warn(kCompactionTarget,
                  "[compaction] Skipping malformed assistant step {} — content_json could not "
                  "be parsed as AssistantStepContent",
                  row->id);
      } else if (auto* a = content->get_if<research::AssistantStepContent>()) {
        entries.push_back("[Assistant]\n" + a->text);
      }
    } else if (row->step_type == "result") {
      auto content = research::deserialize_step_content(row->content_json);
      if (!content) {
        log::warn(kCompactionTarget, "[compaction] Skipping malformed result step {}: {}", row->id,
                  content.error().display());
      } else if (auto entry = result_entry(*content)) {
        entries.push_back(std::move(*entry));
      }
    }
  }

  std::string user;
  // The session keeps a single summary, so the earlier one has to go into the prompt; otherwise
  // the new text would lose everything it covered.
  if (prior) user = "Prior session summary:\n" + prior->summary + "\n\n";
  user += prior ? "New steps to incorporate:" : "Session steps to summarise:";
  user += '\n';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) user += "\n\n---\n\n";
    user += entries[i];
  }
  if (recent_request) {
    // This message is already in the transcript; repeating it at the end marks which one must
    // survive precisely.
    user += "\n\nMost recent user message (must be preserved precisely in the summary):\n" +
            *recent_request;
  }

  // Must be read before set_phase overwrites it.
  std::optional<std::string> remembered = services.phases->lookup_session_phase(session_id);
  // A phase that is not known is treated as if none had been set.
  if (remembered && !session_phase::is_known_phase(*remembered)) remembered.reset();
  services.set_phase(session_id, session_phase::phase::kCompacting);

  // A team that does not resolve leaves the id empty and does not stop the compaction.
  const std::string team = services.resolve_team(team_id.value_or(""), pool).value_or("");
  llm::LlmRequest request(pool);
  request.model = llm::LlmModel::Haiku;
  request.messages = {llm::SystemMessage{std::string(kSystemText), std::nullopt},
                      llm::UserMessage{std::move(user)}};
  request.prompt_source = std::string(llm::prompt_source::kSessionCompaction);
  request.conversation_id = std::string(session_id);
  request.team_id = team;
  llm::LlmResult reply = llm::llm_complete(*services.llm, request, st);

  // Put back what the call replaced, unless another writer set a phase meanwhile; a stopped
  // session gets no old phase back.
  std::optional<std::string_view> restore;
  if (remembered && !st.stop_requested()) restore = *remembered;
  // Placed ahead of the reply checks so that each return below, on failure or success, leaves the
  // compacting phase behind.
  services.phases->replace_session_phase_if(session_id, session_phase::phase::kCompacting, restore);

  // A failed call is reported as false, not as an error: nothing has been written, so the prior
  // summary still stands.
  if (!reply) {
    log::warn(kCompactionTarget, "LLM call failed during compaction for session {}: {}", session_id,
              reply.error().display());
    return false;
  }
  auto* text = std::get_if<llm::TextResponse>(&*reply);
  if (text == nullptr) {
    return std::unexpected(AgentError::other(fmt::format(
        "Unexpected tool_calls response during compaction for session {}", session_id)));
  }
  std::string summary(utf8::trim(text->text));
  // Storing an empty text would replace the prior summary and mark the steps as covered with
  // nothing to show for them.
  if (summary.empty()) {
    log::warn(kCompactionTarget, "Empty compaction summary from LLM for session {}", session_id);
    return false;
  }

  auto conn = pool.get();
  if (!conn) {
    return std::unexpected(AgentError::with_cause(
        "Failed to acquire DB connection for compaction write", conn.error().display()));
  }
  // `up_to` was fixed from the steps passed in, so steps added while the model was working stay
  // uncovered until a later pass.
  if (auto stored = kdb::store_compaction_summary(conn->get(), session_id, summary, up_to,
                                                  kdb::Timestamp::now());
      !stored) {
    return std::unexpected(
        AgentError::with_cause("Failed to persist compaction summary", stored.error().display()));
  }
  log::info(kCompactionTarget, "Compaction complete: session={} compacted_up_to_sequence={}",
            session_id, up_to);
  return true;
}

}  // namespace kestrin::agent::run::compaction
