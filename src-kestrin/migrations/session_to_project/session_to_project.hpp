// The start-up migration of research sessions that an earlier backend left without a project:
// each gets a research project of its own, its files and result steps become the project's
// artifacts, its folder's contents move into the project folder, the project folder is registered
// as an environment and the session's stored credentials move to the project.
//
// Promises:
// - A session's database part (project row, the session's project, artifact rows) is all or
//   nothing, in one transaction; a session counts as migrated once that commits, so a later start
//   selects only the sessions still without a project and nothing is done twice.
// - The first session whose transaction fails ends the run with its error; the sessions before it
//   stay migrated, it and the ones after it are tried again at the next start.
// - File and credential moves follow the commit; their failures are logged and never undo it.
//   Files are moved below the application data folder without following a link at any segment,
//   and a session id that cannot be one folder name is never used as one.
//
// Thread-safety: runs on the start-up path before any request is served; it holds one pooled
// connection for the whole run.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "credentials/credentials.hpp"
#include "db/pool.hpp"
#include "platform/file_lock.hpp"

namespace kestrin::migrations::session_to_project {

struct MigrationServices {
  // Empty: only the rows are migrated; no files, environments or credentials move.
  std::filesystem::path app_data;
  // None: credentials stay where they are.
  std::shared_ptr<const credentials::CredentialStore> credentials;
  platform::LockSchedule metadata_lock;
};

// Success, or the error that ended the run: the pool's, "Failed to load sessions: {}", or
// "Failed to migrate session {} to project {}: {}".
std::expected<void, std::string> migrate_sessions_to_projects(const db::DbPool& pool,
                                                              const MigrationServices& services);

}  // namespace kestrin::migrations::session_to_project
