// edit_file in a step: the read-before-write guard, then one exact replacement (or every
// occurrence with replace_all) in the artifact's current code, written as its next version and
// run again. Every refusal is an error result addressed to the model; only database failures and
// errors of the write fail the step. Thread-safety: safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "agent/actions/file_execution/file_execution.hpp"
#include "research/parsed_block.hpp"

namespace kestrin::agent::actions::edit_file {

// The code with the edit applied, or the message for the model (checked in this order: empty
// old text, old text not found, identical texts, several matches without replace_all).
std::expected<std::string, std::string> apply_edit_file(std::string_view code,
                                                        std::string_view old_string,
                                                        std::string_view new_string,
                                                        bool replace_all);

file_execution::Result execute_edit_file(const run::services::ActionContext& ctx,
                                         const research::EditFileBlock& block);

}  // namespace kestrin::agent::actions::edit_file
