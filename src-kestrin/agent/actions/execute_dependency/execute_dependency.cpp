/*
 * Turns a dependency block into an operation, runs it through the executor callback and stores the
 * outcome as one result step. run() and store() both hand problems back as values, so
 * execute_dependency_block can join a failed operation and a failed store into one error result
 * and store that instead. The session's phase is set before the run and cleared after the last
 * attempt to store.
 */
#include "agent/actions/execute_dependency/execute_dependency.hpp"

#include <exception>

#include "agent/run/store/store.hpp"
#include "common/logging.hpp"

namespace kestrin::agent::actions::execute_dependency {
namespace {

using research::BlockKind;
using Op = code_steps::executors::DependencyOperation;
constexpr std::string_view kExecuteDependencyTarget = "kestrin::agent::execute_dependency";

std::expected<research::DependencyResultContent, run::error::AgentError> run(
    const run::services::ActionContext& ctx, const Op& op) {
  const auto& fn = ctx.services.executors.execute_dependency_operation;
  // An unset executor becomes an ordinary error here, which the caller stores like a failed
  // operation.
  if (!fn) {
    return std::unexpected(
        run::error::AgentError::other(code_steps::executors::dependency_executor_unavailable()));
  }
  // Exceptions stop here. If one escaped, the caller would skip both the storing of the failure
  // and the call that clears the phase.
  try {
    return fn(std::string(ctx.project_id), op, ctx.st);
  } catch (const std::exception& e) {
    return std::unexpected(run::error::AgentError::other(
        std::string("dependency operation task panicked: ") + e.what()));
  } catch (...) {
    return std::unexpected(
        run::error::AgentError::other("dependency operation task panicked: unknown failure"));
  }
}

std::expected<void, run::error::AgentError> store(const run::services::ActionContext& ctx,
                                                  research::DependencyResultContent content) {
  // The connection is taken after the operation has ended, so a long install does not hold one
  // from the pool meanwhile.
  auto conn = run::store::get_connection(ctx.pool);
  if (!conn) return std::unexpected(conn.error());
  auto stored = run::store::insert_step_content(
      conn->get(), ctx.session_id, run::store::step_type::kResult,
      research::step_content_stored_json(research::StepContent{std::move(content)}),
      ctx.services.settings.step_writes);
  if (!stored) return std::unexpected(stored.error());
  return {};
}

}  // namespace

std::optional<Op> dependency_operation_for(const research::ParsedBlock& block) {
  if (auto* b = block.get_if<BlockKind::InstallDependency>()) {
    return Op{Op::Kind::Install, b->packages, b->find_links};
  }
  if (auto* b = block.get_if<BlockKind::RemoveDependency>()) {
    // Only an install passes find_links on; a remove leaves the third field empty, and a list has
    // no packages either.
    return Op{Op::Kind::Remove, b->packages, {}};
  }
  if (block.get_if<BlockKind::ListDependencies>()) return Op{Op::Kind::List, {}, {}};
  return std::nullopt;
}

std::expected<void, run::error::AgentError> execute_dependency_block(
    const run::services::ActionContext& ctx, const research::ParsedBlock& block) {
  auto op = dependency_operation_for(block);
  // A block of another kind counts as success: no step is stored and the phase stays untouched.
  if (!op) return {};
  const std::string_view name = code_steps::executors::operation_name(op->kind);
  ctx.services.set_phase(ctx.session_id, op->kind == Op::Kind::List
                                             ? run::session_phase::phase::kRunningCode
                                             : run::session_phase::phase::kUpdatingDependencies);

  // Starts as success and is changed only by storing the failure result. A failed install whose
  // error result is stored therefore returns success.
  std::expected<void, run::error::AgentError> outcome;
  auto result = run(ctx, *op);
  std::optional<run::error::AgentError> failure;
  if (result) {
    // A result that cannot be stored takes the same path as a failed operation, so an error result
    // is tried in its place.
    if (auto stored = store(ctx, std::move(*result)); !stored) failure = stored.error();
  } else {
    failure = result.error();
  }
  if (failure) {
    log::warn(kExecuteDependencyTarget,
              "[execute_dependency] {} failed for session {}, recording as an error result "
              "instead of crashing the session: {}",
              name, ctx.session_id, failure->display());
    research::DependencyResultContent failed{"error",
                                             std::string(name),
                                             "Dependency operation failed: " + failure->display(),
                                             {},
                                             std::nullopt};
    outcome = store(ctx, std::move(failed));
  }
  ctx.services.set_phase(ctx.session_id, std::nullopt);
  return outcome;
}

}  // namespace kestrin::agent::actions::execute_dependency
