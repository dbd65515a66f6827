#include "agent/run/loop/loop.hpp"

#include <chrono>

#include "agent/run/step/step.hpp"
#include "agent/run/store/store.hpp"
#include "common/logging.hpp"
#include "common/task.hpp"
#include "db/research_sessions.hpp"
#include "db/unrecorded_endings.hpp"
#include "json/json.hpp"

namespace kestrin::agent::run::loop {
namespace {

namespace kdb = kestrin::db;
using error::AgentError;
using step::StepOutcome;

constexpr std::string_view kLoopTarget = "kestrin::agent::loop";

// Where the loop stands in its session's registry entry when it ends.
enum class Standing { Current, Removed, Replaced };

Standing standing(const LoopInputs& in) {
  if (!in.current_generation) return Standing::Current;
  auto now = in.current_generation();
  if (!now) return Standing::Removed;
  return *now == in.generation ? Standing::Current : Standing::Replaced;
}

void store_system(kdb::Connection& conn, const LoopInputs& in, const nlohmann::json& content) {
  (void)store::insert_step_content(conn, in.session_id, store::step_type::kSystem, content,
                                   in.services.settings.step_writes);
}

// The closing step and the status of a run, on `conn` (none: the pool gave no connection). What
// the database refuses (a full disk) is kept to be written once it takes writes again, so that
// the session shows why the run ended.
void store_ending(kdb::Connection* conn, const services::AgentServices& services,
                  std::string_view session_id, const nlohmann::json& content,
                  std::string_view status) {
  kdb::UnrecordedEnding ending{std::string(store::step_type::kSystem), json::dump_sorted(content),
                               std::string(status), {}};
  if (conn == nullptr) {
    kdb::keep_unrecorded_ending(session_id, std::move(ending));
    return;
  }
  // An ending kept earlier comes first, as it happened first; while the database still refuses
  // it, this one waits behind it.
  if (!kdb::write_unrecorded_ending(*conn, session_id)) {
    log::error(kLoopTarget,
               "Agent loop: the ending of session {} is kept, after the one kept before it, until "
               "it can be written",
               session_id);
    kdb::keep_unrecorded_ending(session_id, std::move(ending));
    return;
  }
  auto stored = store::insert_research_step(*conn, session_id, ending.step_type,
                                            ending.content_json, services.settings.step_writes);
  if (stored) ending.step_type.clear();
  if (!stored || !store::update_session_status(*conn, session_id, status)) {
    // A session deleted while its agent ran refuses nothing: it has no ending left to show.
    if (auto session = kdb::load_session_by_id(*conn, session_id);
        !session && kdb::is_not_found(session.error())) {
      log::info(kLoopTarget, "Agent loop: session {} was deleted; its ending goes with it",
                session_id);
      return;
    }
    log::error(kLoopTarget, "Agent loop: the ending of session {} is kept until it can be written",
               session_id);
    kdb::keep_unrecorded_ending(session_id, std::move(ending));
  }
}

void clear_phase_unless_replaced(const LoopInputs& in) {
  if (standing(in) != Standing::Replaced) in.services.set_phase(in.session_id, std::nullopt);
}

// Whether the session's row is gone; a failed look-up counts as the row being there.
bool session_deleted(kdb::Connection& conn, std::string_view session_id) {
  auto sessions = kdb::count_session_by_id(conn, session_id);
  return sessions && *sessions == 0;
}

void end_with_error(const LoopInputs& in, const AgentError& e) {
  auto conn = in.pool.get();
  // A session deleted while its agent ran refuses the loop's writes (its steps have no session to
  // belong to) and has nothing left to show: whatever the step failed at, the run ends without a
  // word to the session.
  if (conn && session_deleted(conn->get(), in.session_id)) {
    clear_phase_unless_replaced(in);
    log::info(kLoopTarget, "Agent loop ended for session {}, which was deleted while it ran: {}",
              in.session_id, e.display());
    return;
  }
  if (standing(in) == Standing::Current) {
    const nlohmann::json content =
        e.is_insufficient_credits()
            ? system_step("insufficient_credits", error::kInsufficientCreditsText, std::nullopt)
            : system_step("error", e.display(), std::nullopt);
    if (!conn) {
      log::error(kLoopTarget, "Agent loop: failed to get DB connection for error: {}",
                 conn.error().display());
      store_ending(nullptr, in.services, in.session_id, content, "error");
      in.services.set_phase(in.session_id, std::nullopt);
      return;
    }
    store_ending(&conn->get(), in.services, in.session_id, content, "error");
  }
  clear_phase_unless_replaced(in);
  log::error(kLoopTarget, "Agent loop error for session {}: {}", in.session_id, e.display());
}

// One step inside its "agent.run_next_step" span.
std::expected<StepOutcome, AgentError> run_next_step(const LoopInputs& in) {
  telemetry::ScopedSpan span("agent.run_next_step", std::string(kLoopTarget));
  span.set("research_session_id", in.session_id);
  const auto started = std::chrono::steady_clock::now();
  auto outcome =
      step::run_next_step_body(step::StepInputs{in.services, in.pool, in.session_id, in.st, &span});
  span.set("latency_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count());
  if (!outcome) {
    span.set("otel.status_code", "ERROR");
    span.set("error", outcome.error().display());
  }
  return outcome;
}

}  // namespace

nlohmann::json system_step(std::string_view event, std::optional<std::string_view> message,
                           std::optional<std::string_view> title) {
  nlohmann::json c = nlohmann::json::object();
  c["content_type"] = "system";
  c["event"] = event;
  c["message"] = message ? nlohmann::json(*message) : nlohmann::json(nullptr);
  c["title"] = title ? nlohmann::json(*title) : nlohmann::json(nullptr);
  return c;
}

void finalize_session_done(const services::AgentServices& services, const kdb::DbPool& pool,
                           std::string_view session_id) {
  const nlohmann::json content = system_step("done", std::nullopt, "Analysis complete");
  auto conn = pool.get();
  if (!conn) {
    log::error(kLoopTarget,
               "Agent loop: failed to get DB connection to finalize session as done: {}",
               conn.error().display());
    store_ending(nullptr, services, session_id, content, "done");
    services.set_phase(session_id, std::nullopt);
    return;
  }
  store_ending(&conn->get(), services, session_id, content, "done");
  services.set_phase(session_id, std::nullopt);
}

namespace {

void run_loop_body(const LoopInputs& in) {
  log::info(kLoopTarget, "[host-agent] Agent loop starting: session={} gen={}", in.session_id,
            in.generation);

  if (const auto& ensure = in.services.executors.ensure_shared_session_venv) {
    if (auto ready = ensure(in.st); !ready) {
      log::error(kLoopTarget, "[host-agent] shared session venv not ready for {}: {}",
                 in.session_id, ready.error().display());
      if (standing(in) == Standing::Current) {
        const std::string text = "Failed to start session: " + ready.error().display();
        auto conn = in.pool.get();
        store_ending(conn ? &conn->get() : nullptr, in.services, in.session_id,
                     system_step("error", text, std::nullopt), "error");
      }
      clear_phase_unless_replaced(in);
      return;
    }
  }

  unsigned truncations = 0;
  StepOutcome ending = StepOutcome::Interrupted;
  while (true) {
    if (in.st.stop_requested()) {
      ending = StepOutcome::Interrupted;
      break;
    }
    auto outcome = run_next_step(in);
    if (!outcome) return end_with_error(in, outcome.error());
    log::info(kLoopTarget, "[host-agent] step outcome: session={} outcome={}", in.session_id,
              step::outcome_name(*outcome));
    if (*outcome == StepOutcome::Continue) {
      truncations = 0;
      continue;
    }
    if (*outcome == StepOutcome::Truncated) {
      if (++truncations <= 1) continue;
      auto conn = in.pool.get();
      if (!conn) return end_with_error(in, AgentError::other(conn.error().display()));
      if (standing(in) == Standing::Current) {
        store_system(conn->get(), in, system_step("error", kRepeatedTruncation, std::nullopt));
      }
      ending = StepOutcome::Done;
      break;
    }
    ending = *outcome;
    break;
  }

  switch (ending) {
    case StepOutcome::Done:
    case StepOutcome::Stopped: {
      const Standing s = standing(in);
      if (s == Standing::Current) {
        finalize_session_done(in.services, in.pool, in.session_id);
      } else if (s == Standing::Removed) {
        in.services.set_phase(in.session_id, std::nullopt);
      }
      if (ending == StepOutcome::Done) {
        log::info(kLoopTarget, "Agent loop done for session {}", in.session_id);
      } else {
        log::info(kLoopTarget, "Agent loop stopped (text-only finish) for session {}",
                  in.session_id);
      }
      break;
    }
    case StepOutcome::Waiting:
      clear_phase_unless_replaced(in);
      log::info(kLoopTarget, "Agent loop waiting for user input — session {}", in.session_id);
      break;
    default:
      clear_phase_unless_replaced(in);
      log::info(kLoopTarget, "Agent loop interrupted — session {}", in.session_id);
      break;
  }
}

}  // namespace

void run_loop(const LoopInputs& in) {
  // Nothing a step throws may end the task with the session left "running" in its phase and no
  // word of why: it ends the loop as a failed step does.
  try {
    run_loop_body(in);
  } catch (...) {
    const TaskError panic{TaskError::Kind::Panicked, "agent", detail::current_exception_text()};
    try {
      end_with_error(in, AgentError::other(panic.display()));
    } catch (...) {
      log::error(kLoopTarget, "Agent loop error for session {}: {}; recording it failed: {}",
                 in.session_id, panic.display(), detail::current_exception_text());
      clear_phase_unless_replaced(in);
    }
  }
}

}  // namespace kestrin::agent::run::loop
