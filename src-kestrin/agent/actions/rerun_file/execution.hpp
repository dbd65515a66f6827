// rerun_file in a step: the artifact's current code run again by its kind, unchanged; no
// version is written and no prior read is needed. Thread-safety: safe from any thread.
#pragma once

#include "agent/actions/file_execution/file_execution.hpp"
#include "research/parsed_block.hpp"

namespace kestrin::agent::actions::rerun_file {

file_execution::Result execute_rerun_file(const run::services::ActionContext& ctx,
                                          const research::RerunFileBlock& block);

}  // namespace kestrin::agent::actions::rerun_file
