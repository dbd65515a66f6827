// DELETE /api/research-projects/{project_id} and the operation behind it, which the classic
// project migration also uses to remove a research project left by an unfinished attempt.
//
// A deletion removes what the project owns and nothing else, strictly one step after another:
//  1. the project id must be one path segment, or nothing is touched;
//  2. in one transaction: the project's sessions (with their steps), the snapshot members and
//     deployment records of its artifacts, and the project row (with its artifacts, versions,
//     outputs and version events); a failure rolls all of it back and ends the deletion;
//  3. the agent tasks of the removed sessions are stopped, and the project's running preview and
//     the previews of its artifact versions (with their snapshot folders, environment records
//     and preview logs), so that nothing writes into the project's folders once they are gone;
//  4. the project's entry in the environment metadata, the credential records of the project
//     and of its sessions, and the project's database pool;
//  5. the project folder (a failure here ends the deletion with an error), then the preview log
//     folder and the folders of the removed sessions (failures there are logged only).
// Steps 3 to 5 run also when the project had no row, so a retried deletion finishes the
// cleanup. What later steps cannot undo stays done: nothing is restored after a failure.
//
// A deletion cut short (the backend killed after step 2) is finished at the next start: before
// step 2 commits, a mark naming the project and its sessions is written whole to
// <app data>/pending_deletions/<project id> and flushed to disk, and it is removed only once
// step 5 is done. The start runs the deletion again for every mark it finds, also when the rows
// are still there (the kill came before the commit: the deletion was asked for). Only what a mark
// names is ever removed at the start: a project folder without a row and without a mark (data a
// damaged or replaced database no longer lists, say) is left alone.
//
// Thread-safety: safe from any thread; two deletions of one project are not serialised (the
// second finds nothing left and counts 0).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/run/task_registry/task_registry.hpp"
#include "credentials/credentials.hpp"
#include "handlers/artifact_preview.hpp"
#include "handlers/server_state.hpp"
#include "http_server/http_types.hpp"
#include "previews/preview_state/preview_state.hpp"

namespace kestrin::handlers::research_projects {

// The failure of a deletion: the database's own message, or a message of the deletion itself.
struct QueryError {
  std::string message;
  const std::string& display() const { return message; }
  bool operator==(const QueryError&) const = default;
};

// What a deletion reaches beyond the database and the folders. An unset service counts as not
// available: the step that needs it is logged as not done and the deletion goes on.
struct DeletionServices {
  // The records of the project and of its sessions go, with their chunk entries, under their
  // account keys.
  const credentials::CredentialStore* credentials = nullptr;
  previews::preview_state::PreviewStateRegistry* previews = nullptr;
  // The previews of the project's artifact versions, stopped with the project's own preview.
  artifact_preview::ArtifactPreviews* artifact_previews = nullptr;
  agent::run::task_registry::SessionTaskRegistry* session_tasks = nullptr;
  // How long a running agent task of a removed session is waited for.
  std::chrono::milliseconds session_stop_timeout{5'000};
};

// The services of the running backend (those it has), or none when no backend runs.
DeletionServices running_deletion_services();

// The folder of the deletion marks, below the application data folder.
inline constexpr std::string_view kDeletionMarksFolder = "pending_deletions";

// The number of research_projects rows removed (0 or 1), or why the deletion stopped.
std::expected<uint64_t, QueryError> delete_research_project_data(
    const handlers::ServerState& state, const std::filesystem::path& data_dir,
    std::string_view project_id, const DeletionServices& services);

// Finishes every deletion whose mark a cut left, at the start before the servers take requests.
// A deletion that fails again keeps its mark for the next start (logged). How many were finished.
size_t finish_cut_deletions(const handlers::ServerState& state,
                            const std::filesystem::path& data_dir,
                            const DeletionServices& services);

// 204 with an empty body; 400 "invalid project_id {}: must be a single path segment" for an id
// that is not one path segment (nothing touched); 404 "Project not found" when no row was removed
// (the cleanup has run all the same); 500 with the QueryError's text.
http_server::Response delete_research_project(http_server::Request& request,
                                              const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::research_projects
