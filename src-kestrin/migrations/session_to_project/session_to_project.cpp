#include "migrations/session_to_project/session_to_project.hpp"

#include <fmt/format.h>

#include <map>

#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "common/utf8.hpp"
#include "credentials/scope.hpp"
#include "db/research_projects.hpp"
#include "db/research_sessions.hpp"
#include "metadata/store.hpp"
#include "migrations/session_to_project/convert_step.hpp"
#include "platform/file.hpp"
#include "platform/file_stream.hpp"

namespace kestrin::migrations::session_to_project {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSessionToProjectTarget = "kestrin::migrations::session_to_project";
// As every artifact file is written.
constexpr uint32_t kFileMode = 0644;

struct Folders {
  fs::path session;    // below the application data folder
  fs::path project;    // below the application data folder
  fs::path artifacts;  // below the application data folder
};

// The project row, the session's project and the artifact rows, in one transaction.
std::expected<ConversionCounts, std::string> migrate_rows(db::Connection& conn,
                                                          const db::ResearchSessionRow& session,
                                                          const db::ResearchProjectRow& project,
                                                          const std::vector<MigratedFile>& files) {
  auto tx = db::Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error().display());
  auto fail = [&](const db::SqlError& error) -> std::unexpected<std::string> {
    // A failed statement may have ended the transaction already; a rollback then has nothing
    // to say about the failure.
    const bool open = db::in_transaction(conn);
    auto rolled_back = tx->rollback();
    if (!rolled_back && open) return std::unexpected(rolled_back.error().display());
    return std::unexpected(error.display());
  };
  if (auto n = db::execute_research_project_insert(conn, project); !n) return fail(n.error());
  if (auto n = db::update_session_project(conn, session.id, project.id); !n) {
    return fail(n.error());
  }
  auto counts = convert_session_step(conn, project.id, session.id, files);
  if (!counts) return fail(counts.error());
  log::info(kSessionToProjectTarget,
            "Created project {} for session {} ({} artifact(s), {} output(s))", project.id,
            session.id, counts->artifacts, counts->outputs);
  if (auto done = tx->commit(); !done) return std::unexpected(done.error().display());
  return *counts;
}

std::string system_text(const std::error_code& ec) { return ec.message(); }

// Empties the session folder into the project folder: "uploads" becomes the project's uploads,
// a converted file is written with its patched text, everything else is renamed into artifacts
// as it is. The first failure ends the move.
std::expected<void, std::string> move_entries(const fs::path& app_data, const Folders& folders,
                                              const std::vector<MigratedFile>& files) {
  if (auto made = platform::create_directories_beneath(app_data, folders.artifacts); !made) {
    return std::unexpected(system_text(made.error()));
  }
  std::map<std::string, const MigratedFile*, std::less<>> converted;
  for (const MigratedFile& f : files) converted.emplace(f.name, &f);
  auto entries = platform::list_directory_beneath(app_data, folders.session);
  if (!entries) return std::unexpected(system_text(entries.error()));
  for (const auto& entry : *entries) {
    if (is_skipped_session_entry(entry.name)) continue;
    const fs::path source = folders.session / entry.name;
    const fs::path destination =
        entry.name == "uploads" ? folders.project / "uploads" : folders.artifacts / entry.name;
    auto it = entry.name == "uploads" ? converted.end() : converted.find(utf8::repair(entry.name));
    if (it != converted.end()) {
      if (auto w = platform::write_file_atomic_beneath(app_data, destination, it->second->content,
                                                       kFileMode, platform::Flush::No);
          !w) {
        return std::unexpected(system_text(w.error()));
      }
      if (auto r = platform::remove_beneath(app_data, source); !r) {
        return std::unexpected(system_text(r.error()));
      }
      continue;
    }
    if (auto r = platform::rename_beneath(app_data / source, app_data, destination); !r) {
      return std::unexpected(fmt::format("rename {} -> {}: {}", (app_data / source).string(),
                                         (app_data / destination).string(),
                                         system_text(r.error())));
    }
  }
  std::error_code ec;
  // remove_all takes a link itself away, never what it points to.
  fs::remove_all(app_data / folders.session, ec);
  if (ec) {
    log::warn(kSessionToProjectTarget, "Could not remove session dir {}: {}",
              (app_data / folders.session).string(), ec.message());
  }
  return {};
}

void move_files(const MigrationServices& services, const db::ResearchSessionRow& session,
                const std::string& project_id, const std::vector<MigratedFile>& files) {
  const Folders folders{fs::path("sessions") / session.id, fs::path("projects") / project_id,
                        fs::path("projects") / project_id / "artifacts"};
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(services.app_data / folders.session, ec))) return;
  if (auto moved = move_entries(services.app_data, folders, files); !moved) {
    log::warn(kSessionToProjectTarget, "Failed to move files for session {}: {}", session.id,
              moved.error());
    return;
  }
  if (auto failed = metadata::register_research_project_environment(services.app_data, project_id,
                                                                    services.metadata_lock)) {
    log::warn(kSessionToProjectTarget, "Failed to register environment {}: {}", project_id,
              *failed);
  }
  log::info(kSessionToProjectTarget, "Moved files for session {} into project {}", session.id,
            project_id);
}

void move_credentials(const credentials::CredentialStore& store, const std::string& session_id,
                      const std::string& project_id) {
  const std::string session_account = credentials::session_credential_scope(session_id);
  const auto names = store.list_credential_names(credentials::kSessionService, session_account);
  if (names.empty()) return;
  std::map<std::string, std::string> secrets;
  for (const std::string& name : names) {
    if (auto secret = store.get_credential(credentials::kSessionService, session_account, name)) {
      secrets.emplace(name, std::move(*secret));
    }
  }
  if (auto stored = store.set_credential(
          credentials::kProjectService, credentials::project_credential_scope(project_id), secrets);
      !stored) {
    log::warn(kSessionToProjectTarget, "Failed to write project credentials for {}: {}", project_id,
              stored.error().display());
    return;
  }
  store.delete_credential_entry(credentials::kSessionService, session_account);
  log::info(kSessionToProjectTarget, "Migrated {} credential(s) from session {} to project {}",
            names.size(), session_id, project_id);
}

}  // namespace

std::expected<void, std::string> migrate_sessions_to_projects(const db::DbPool& pool,
                                                              const MigrationServices& services) {
  auto conn = pool.get();
  if (!conn) return std::unexpected(conn.error().display());
  auto sessions = db::load_sessions_without_project(conn->get());
  if (!sessions) {
    return std::unexpected(fmt::format("Failed to load sessions: {}", sessions.error().display()));
  }
  if (sessions->empty()) return {};
  log::info(kSessionToProjectTarget, "Migrating {} session(s) to projects...", sessions->size());
  for (const db::ResearchSessionRow& session : *sessions) {
    const auto project =
        db::new_research_project_row(session.name.value_or("Untitled Project"), session.team_id);
    // The session id names its folder: one that cannot be a single folder name has no folder.
    const bool has_folder = !services.app_data.empty() && is_single_path_segment(session.id);
    const std::vector<MigratedFile> files =
        has_folder ? collect_session_files(services.app_data, fs::path("sessions") / session.id)
                   : std::vector<MigratedFile>{};
    if (auto rows = migrate_rows(conn->get(), session, project, files); !rows) {
      return std::unexpected(fmt::format("Failed to migrate session {} to project {}: {}",
                                         session.id, project.id, rows.error()));
    }
    if (services.app_data.empty()) continue;
    if (has_folder) {
      move_files(services, session, project.id, files);
    } else {
      log::warn(kSessionToProjectTarget,
                "Session id {} cannot name a folder; no files of it were moved", session.id);
    }
    if (services.credentials) move_credentials(*services.credentials, session.id, project.id);
  }
  return {};
}

}  // namespace kestrin::migrations::session_to_project
