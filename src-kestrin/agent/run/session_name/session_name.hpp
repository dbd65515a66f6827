// Naming a new research session: a short title written by the LLM from the prompt and the names
// of the uploaded files, stored as the session's name. Runs in the background beside the
// session's agent loop; every failure is logged and leaves the session without a generated
// name. A name the user has set meanwhile is never replaced: the title is written only while the
// session still has no name. Thread-safety: safe from any thread.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/services/services.hpp"

namespace kestrin::agent::run::session_name {

std::string_view session_name_system_text();

// The prompt (as given, when not blank) and "Uploaded files: a, b", joined by a line feed.
std::string session_name_user_text(std::string_view prompt,
                                   const std::vector<std::string>& filenames);

// The reply cleaned into a title: content blocks unwrapped, white space and surrounding quote
// characters (" and ') removed. May be empty.
std::string clean_session_name(std::string_view reply);

void generate_session_name(const services::AgentServices& services, const kestrin::db::DbPool& pool,
                           std::string_view session_id, std::string_view prompt,
                           const std::vector<std::string>& filenames, std::string_view team_id,
                           std::stop_token st = {});

}  // namespace kestrin::agent::run::session_name
