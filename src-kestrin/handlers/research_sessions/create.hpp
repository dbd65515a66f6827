// POST /api/research-sessions: opens a research session from a multipart form (`prompt`,
// `project_id`, `files`). Without a project id the session gets a new research project. In one
// transaction: that project, the session row, and the first human step (the files moved from
// their staging folder into the project's uploads folder with it), so that a create cut short
// leaves the whole session or none of it. Then the project's environment is registered in the
// metadata file when it has none (a create cut before that is mended by the session's next
// message, which registers it the same way), the agent loop starts, and a naming task gives the
// session a title (and passes it on to a project made here). Answers 201 with the session's
// record. A refused form, a project id that names no project (404), or a failed
// transaction leaves nothing behind: no file, no row, no metadata entry. A session deleted (with
// its project or alone) before the answer answers 404 and starts nothing.
//
// Thread-safety: plain functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/research_sessions.hpp"
#include "handlers/request.hpp"
#include "handlers/server_state.hpp"

namespace kestrin::handlers::research_sessions::create {

// The team the caller selected: the `user` row of this external id and sign-in method; none when
// there is no row or no selection.
db::SqlResult<std::optional<std::string>> load_selected_team_id(db::Connection& conn,
                                                                std::string_view external_id,
                                                                std::string_view auth_method);

// The name of a project made for a session: "New Analysis" for a blank prompt, the prompt itself
// up to 50 characters, else its first 50 characters and "...".
std::string project_name_for(std::string_view prompt);

Response create_session(Request& request, const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::research_sessions::create
