// The dependency blocks of a step (install_dependency, remove_dependency, list_dependencies):
// the block becomes a dependency operation of the Python-environment subsystem, whose outcome is
// stored as a result step; a failed operation (or a missing executor) is stored as the failure
// result "Dependency operation failed: {}" and the step goes on. The session's phase reads
// "updating_dependencies" (install, remove) or "running_code" (list) while it runs and is
// cleared afterwards. Thread-safety: safe from any thread.
#pragma once

#include <expected>
#include <optional>

#include "agent/code_steps/executors/executors.hpp"
#include "agent/run/error/error.hpp"
#include "agent/run/services/services.hpp"
#include "research/parsed_block.hpp"

namespace kestrin::agent::actions::execute_dependency {

// The operation of a dependency block; none for any other block.
std::optional<code_steps::executors::DependencyOperation> dependency_operation_for(
    const research::ParsedBlock& block);

// Only a failure to store the failure result fails the step.
std::expected<void, run::error::AgentError> execute_dependency_block(
    const run::services::ActionContext& ctx, const research::ParsedBlock& block);

}  // namespace kestrin::agent::actions::execute_dependency
