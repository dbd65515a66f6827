/*
 * Joins the agent loop to the task registry: a start hands the registry a callable that runs the
 * loop inside a telemetry span, while stops and lookups go to the registry by session id. The free
 * functions take the same path through a process-wide slot that stays empty until
 * install_session_agent fills it, so those that use an agent test for null first.
 */
#include "agent/run/session_agent/session_agent.hpp"

#include <limits>

#include "agent/run/loop/loop.hpp"
#include "common/logging.hpp"
#include "telemetry/telemetry.hpp"

namespace kestrin::agent::run::session_agent {
namespace {

constexpr std::string_view kSessionAgentTarget = "kestrin::agent::task_registry";
constexpr std::string_view kRunLoopSpanTarget = "kestrin::agent::loop";

InstanceSlot<SessionAgent>& slot() {
  static InstanceSlot<SessionAgent> s;
  return s;
}

}  // namespace

SessionAgent::SessionAgent(std::shared_ptr<const services::AgentServices> services,
                           std::shared_ptr<task_registry::SessionTaskRegistry> registry)
    : services_(std::move(services)), registry_(std::move(registry)) {}

uint64_t SessionAgent::start_session_task(std::string session_id, kestrin::db::DbPool pool) {
  auto* registry = registry_.get();  // outlives its tasks: it joins them when it goes
  // The callable can outlast this call, so it owns its services pointer, pool and id. The id is
  // copied, not moved, because the first argument reads session_id too and the order in which
  // arguments are evaluated is not fixed.
  return registry_->start(
      session_id, [services = services_, pool = std::move(pool), id = session_id, registry](
                      std::stop_token st, uint64_t generation) {
        telemetry::ScopedSpan span("agent.run_loop", std::string(kRunLoopSpanTarget));
        span.set("research_session_id", id);
        loop::run_loop(loop::LoopInputs{*services, pool, id, generation,
                                        [registry, id] { return registry->lookup(id); }, st});
      });
}

StopOutcome SessionAgent::stop_session_task(std::string_view session_id, uint64_t timeout_seconds) {
  // A limit too far to represent means no limit.
  using Seconds = std::chrono::duration<uint64_t>;
  // The cap is 876,000 hours, or 3,153,600,000 seconds. It is applied while still in seconds
  // because the conversion to the clock's finer ticks could overflow: in nanoseconds the cap is
  // about 3.15e18, which still fits a signed 64-bit count.
  const auto max = std::chrono::duration_cast<Seconds>(std::chrono::hours(24 * 365 * 100));
  const Seconds limit(std::min<uint64_t>(timeout_seconds, max.count()));
  return stop_session_task_for(
      session_id, std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
}

StopOutcome SessionAgent::stop_session_task_for(std::string_view session_id,
                                                std::chrono::steady_clock::duration timeout) {
  return registry_->stop(session_id, timeout);
}

std::optional<uint64_t> SessionAgent::lookup_session_entry(std::string_view session_id) const {
  return registry_->lookup(session_id);
}

std::optional<InstanceSlot<SessionAgent>::Installation> install_session_agent(
    std::shared_ptr<SessionAgent> agent) {
  return slot().install(std::move(agent));
}

std::shared_ptr<SessionAgent> session_agent() { return slot().get(); }

void start_session_task(std::string session_id, kestrin::db::DbPool pool) {
  // The local shared_ptr keeps the agent alive during the call, whatever happens to the slot
  // meanwhile.
  if (auto agent = slot().get()) {
    agent->start_session_task(std::move(session_id), std::move(pool));
  } else {
    log::warn(kSessionAgentTarget, "no backend runs: the agent task of session {} was not started",
              session_id);
  }
}

StopOutcome stop_session_task(std::string_view session_id, uint64_t timeout_seconds) {
  auto agent = slot().get();
  return agent ? agent->stop_session_task(session_id, timeout_seconds) : StopOutcome::NoTask;
}

std::optional<uint64_t> lookup_session_entry(std::string_view session_id) {
  auto agent = slot().get();
  return agent ? agent->lookup_session_entry(session_id) : std::nullopt;
}

}  // namespace kestrin::agent::run::session_agent
