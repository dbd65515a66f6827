// read_file in a step: the project artifact's current code shown to the model as a read result
// (status "success" with the code and version number, or "error" with the reason). Reading
// changes and runs nothing. Thread-safety: safe from any thread.
#pragma once

#include "agent/actions/file_execution/file_execution.hpp"
#include "research/parsed_block.hpp"

namespace kestrin::agent::actions::read_file {

file_execution::Result execute_read_file(const run::services::ActionContext& ctx,
                                         const research::ReadFileBlock& block);

}  // namespace kestrin::agent::actions::read_file
