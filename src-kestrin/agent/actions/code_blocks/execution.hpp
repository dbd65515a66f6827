// Carrying out the code blocks of a step (execute_python, writeup, flarn_app): the step type,
// the title (a retry title after a failed run), the file name (the block's, or the default), and
// the hand-over to code execution or the app preview, which store the result step. The file name
// is handed over as written; it is refused before anything touches disk only when the artifact
// path made of it would not be a plain relative path, and a missing executor is answered with an
// error result; both let the step go on. Only an error that the executor returns fails the step.
// Thread-safety: safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "agent/run/error/error.hpp"
#include "agent/run/services/services.hpp"
#include "research/parsed_block.hpp"

namespace kestrin::agent::actions::code_blocks {

// The title unchanged when it already names a fix ("fix", "debug", "correct", "repair",
// "error", any letter case), else "Fixing code: {title}".
std::string fix_step_title(std::string_view title);

// "script.py" for execute_python and writeup, "app.py" for flarn_app.
std::string_view default_filename(research::BlockKind kind);

// REQUIRES: `block` is of kind execute_python, writeup or flarn_app.
std::expected<void, run::error::AgentError> execute_code_block_action(
    const run::services::ActionContext& ctx, const research::ParsedBlock& block,
    bool last_result_was_error);

}  // namespace kestrin::agent::actions::code_blocks
