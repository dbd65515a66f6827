// POST /api/research-sessions: opens a research session from a multipart form (`prompt`,
// `project_id`, `files`). Without a project id the session gets a new research project. In one
// transaction: that project, the session row, and the first human step, so that a create cut short
// leaves the whole session or none of it. The files wait in the request's staging folder until
// that commit, beside a mark (written before it) that says where they go; only then are they
// moved into the project's uploads folder and the project's environment registered in the metadata
// file when it has none, under the database's write lock, so that a deletion meanwhile finds
// them all or none. Then the agent loop starts, and a naming task gives the session a title (and
// passes it on to a project made here). Answers 201 with the session's record. A refused form, a
// project id that names no project (404), a failed transaction, or files or an entry that cannot
// be placed leaves nothing behind: no file, no row, no metadata entry. A session deleted (with its
// project or alone) before the answer answers 404 and starts nothing.
//
// A kill at any moment leaves the session whole or nothing of it: the next start hands the staging
// folder of a cut create to finish_cut_creates, which places its files and registers its
// environment when the session's row was committed, and else removes the folder; a create without
// files that was cut after its commit gets its entry from the start's check of every project
// (utils::register_missing_project_environments). Nothing outside the staging folders is removed.
//
// Thread-safety: plain functions; safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "data_folder/data_folder_lock.hpp"
#include "db/pool.hpp"
#include "db/research_sessions.hpp"
#include "handlers/request.hpp"
#include "handlers/server_state.hpp"
#include "platform/file_lock.hpp"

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

struct CutCreates {
  size_t finished = 0;  // creates whose files were placed
  size_t removed = 0;   // staging folders removed with what they held
};

// For the start, once it holds the data folder (`held`) and before the server takes requests:
// every upload staging folder in the folder. The folder's lock shuts out every other program that
// could write there, and this one has taken no upload yet, so each folder found is what a cut
// create left, whatever process id its name holds. One with the mark of a create whose session row
// stands gets its files moved into place and its project's environment registered; any other goes
// with everything in it. A folder whose create cannot be finished now (the database or the
// metadata file not answering) stays for the next start, logged.
CutCreates finish_cut_creates(const db::DbPool& pool, const data_folder::FolderLock& held,
                              const platform::LockSchedule& wait);

}  // namespace kestrin::handlers::research_sessions::create
