// The agent's system prompt: who the model is, the chart and code rules, how to work with the
// user, the complete grammar of the action blocks (twelve action documents and the thinking
// document, in a fixed order), where data lives, the user's standing context and today's UTC
// date. Built afresh for every step from fixed texts that are part of the program; pure apart
// from one read of the system clock. Thread-safety: safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

namespace kestrin::agent::context::system_prompt {

inline constexpr size_t kActionDocumentCount = 12;

// The action documents in prompt order: read_file, edit_file, overwrite_file, rerun_file,
// execute_python, flarn_app, ask_user, set_credential, the dependency tags, todos, done, writeup.
const std::array<std::string_view, kActionDocumentCount>& action_documents();
std::string_view thinking_document();
std::string_view base_prompt();
std::string_view data_files_text();
// The fixed sentences in front of the user's own context.
std::string_view user_context_preamble();

std::string build_system_prompt(std::string_view user_context);
// The prompt as it reads at `now` (the date note gives its UTC date).
std::string build_system_prompt_at(std::string_view user_context,
                                   std::chrono::system_clock::time_point now);

}  // namespace kestrin::agent::context::system_prompt
