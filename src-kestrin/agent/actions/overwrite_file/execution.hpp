// overwrite_file in a step: the read-before-write guard, then the block's whole body (exactly as
// written) as the artifact's next version, run again. An empty body is refused with a message
// for the model. Thread-safety: safe from any thread.
#pragma once

#include "agent/actions/file_execution/file_execution.hpp"
#include "research/parsed_block.hpp"

namespace kestrin::agent::actions::overwrite_file {

file_execution::Result execute_overwrite_file(const run::services::ActionContext& ctx,
                                              const research::OverwriteFileBlock& block);

}  // namespace kestrin::agent::actions::overwrite_file
