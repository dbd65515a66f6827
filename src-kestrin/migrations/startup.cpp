#include "migrations/startup.hpp"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <system_error>

#include "alembic_compat/alembic_compat.hpp"
#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "db/paths.hpp"
#include "db/sqlite.hpp"
#include "migrations/global_migrations.hpp"
#include "migrations/project_migrations.hpp"
#include "migrations/runner.hpp"
#include "platform/process_info.hpp"

namespace kestrin::db {
namespace {

constexpr std::string_view kStartupTarget = "kestrin::db";

// Opens a database file on a connection of its own, with the busy time-out and write-ahead
// logging that every migrated database keeps, and the synchronous mode of every connection.
// `listener` hears of a damaged file from the first statement on.
DbResult<Connection> open_for_migration(const std::filesystem::path& file,
                                        std::shared_ptr<CorruptionListener> listener = nullptr) {
  if (auto r = prepare_database_file(file); !r) return std::unexpected(r.error());
  auto conn = Connection::open(db_uri(file));
  if (!conn) return std::unexpected(DbError::connection(conn.error().display()));
  if (listener) conn->set_corruption_listener(std::move(listener));
  if (auto r = conn->exec("PRAGMA busy_timeout = 5000;"); !r) {
    return std::unexpected(
        DbError::connection(fmt::format("Failed to set busy_timeout: {}", r.error().display())));
  }
  if (auto r = conn->exec("PRAGMA journal_mode = WAL;"); !r) {
    return std::unexpected(
        DbError::connection(fmt::format("Failed to set WAL mode: {}", r.error().display())));
  }
  if (auto r = set_normal_synchronous(*conn); !r) {
    return std::unexpected(DbError::connection(
        fmt::format("Failed to set synchronous mode: {}", r.error().display())));
  }
  return std::move(*conn);
}

// Remembers whether a statement on the connection met a damaged file; the error keeps its text.
class CorruptionSeen final : public CorruptionListener {
 public:
  std::string corruption_met(const std::string&, const SqlError& error) override {
    seen_ = true;
    return error.message;
  }
  bool seen() const { return seen_; }

 private:
  std::atomic<bool> seen_{false};
};

DbResult<void> migrate_global_file(const std::filesystem::path& db_file,
                                   const std::shared_ptr<CorruptionSeen>& seen) {
  auto conn = open_for_migration(db_file, seen);
  // Leaves the log of a file found damaged out of it, for the file to be kept as it was found.
  struct LeaveDamaged {
    DbResult<Connection>& conn;
    const CorruptionSeen& seen;
    ~LeaveDamaged() {
      if (conn && seen.seen()) conn->leave_files_as_they_are_on_close();
    }
  } leave{conn, *seen};
  if (!conn) return std::unexpected(conn.error());
  if (auto r = alembic_compat::run_global_compat_pass(*conn); !r) {
    log::warn(kStartupTarget,
              "Global database pre-migration compatibility check failed: {}. The embedded "
              "migrations run anyway.",
              r.error().display());
  }
  auto applied = migrations::run_embedded_migrations(*conn, migrations::global_migrations());
  if (!applied) return std::unexpected(migrations::global_migration_error(applied.error()));
  return {};
}

DbResult<void> keep_aside_at_start(const std::filesystem::path& db_file) {
  auto kept = keep_damaged_file_aside(db_file);
  if (!kept) {
    std::string text = damaged_not_kept_text(db_file, kept.error().message());
    log::error(kStartupTarget, "{}", text);
    return std::unexpected(DbError::connection(std::move(text)));
  }
  log::error(kStartupTarget, "{}", damaged_at_start_text(db_file, *kept));
  return {};
}

}  // namespace

DbResult<void> run_global_migrations(const DatabaseCheckSettings& check) {
  log::info(kStartupTarget, "Running global database migrations...");
  auto path = global_db_path();
  if (!path) return std::unexpected(path.error());
  return run_global_migrations(*path, check);
}

DbResult<void> run_global_migrations(const std::filesystem::path& db_file,
                                     const DatabaseCheckSettings& check) {
  const DatabaseCheck checked = check_database_file(db_file, check);
  log::info(kStartupTarget, "Database check of {}: {} in {} ms", db_file.string(),
            checked.damage     ? "damaged"
            : checked.complete ? "sound"
                               : "sound as far as the time limit let it read",
            checked.took.count());
  if (checked.damage) {
    log::error(kStartupTarget, "The database check of {} found it damaged: {}", db_file.string(),
               *checked.damage);
    if (auto r = keep_aside_at_start(db_file); !r) return r;
  }
  auto seen = std::make_shared<CorruptionSeen>();
  auto migrated = migrate_global_file(db_file, seen);
  if (seen->seen()) {
    // Damage where the check did not read: the migrations met it. They run again on a new file.
    log::error(kStartupTarget, "The migrations of {} found it damaged{}", db_file.string(),
               migrated ? std::string() : ": " + migrated.error().display());
    if (auto r = keep_aside_at_start(db_file); !r) return r;
    migrated = migrate_global_file(db_file, std::make_shared<CorruptionSeen>());
  }
  if (!migrated) return migrated;
  log::info(kStartupTarget, "✓ Global database migrations completed successfully");
  return {};
}

DbResult<void> run_project_migrations(std::string_view project_id) {
  log::info(kStartupTarget, "Running migrations for project: {}", project_id);
  auto path = project_db_path(project_id);
  if (!path) return std::unexpected(path.error());
  auto conn = open_for_migration(*path);
  if (!conn) return std::unexpected(conn.error());
  if (auto r = alembic_compat::run_project_compat_pass(*conn, project_id); !r) {
    log::warn(kStartupTarget,
              "Project {} pre-migration compatibility check failed: {}. The embedded migrations "
              "run anyway.",
              project_id, r.error().display());
  }
  auto applied = migrations::run_embedded_migrations(*conn, migrations::project_migrations());
  if (!applied) {
    return std::unexpected(migrations::project_migration_error(project_id, applied.error()));
  }
  log::info(kStartupTarget, "Project migrations completed for: {}", project_id);
  return {};
}

static void migrate_entry(const std::filesystem::directory_entry& entry,
                          ProjectMigrationReport& rep) {
  std::error_code type_ec;
  if (!entry.is_directory(type_ec) || type_ec) return;
  std::string name = entry.path().filename().string();
  if (name.empty() || !utf8::is_valid(name)) {
    log::warn(kStartupTarget, "Invalid project directory name: {:?}", entry.path().string());
    return;
  }
  if (auto r = run_project_migrations(name); r) {
    ++rep.migrated;
  } else {
    log::error(kStartupTarget, "Failed to migrate project {}: {}", name, r.error().display());
    ++rep.errors;
  }
}

DbResult<void> migrate_all_project_databases(ProjectMigrationReport* report) {
  ProjectMigrationReport local;
  ProjectMigrationReport& rep = report != nullptr ? *report : local;
  rep = {};

  auto dir = projects_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  if (!std::filesystem::exists(*dir, ec)) {
    log::info(kStartupTarget, "Projects directory does not exist yet, skipping project migrations");
    rep.projects_dir_missing = true;
    return {};
  }

  log::info(kStartupTarget,
            "Discovering and migrating all project databases (open FDs before: {})...",
            platform::open_descriptor_count());
  std::filesystem::directory_iterator it(*dir, ec);
  if (ec) {
    return std::unexpected(
        DbError::path(fmt::format("Failed to read projects directory: {}", ec.message())));
  }
  for (const std::filesystem::directory_iterator end; it != end;) {
    const std::filesystem::directory_entry entry = *it;
    it.increment(ec);
    migrate_entry(entry, rep);
    if (ec) {
      // A directory iterator cannot step past an entry it failed to read.
      log::warn(kStartupTarget, "Failed to read directory entry: {}", ec.message());
      break;
    }
  }

  log::info(kStartupTarget, "✓ Migrated {} project databases ({} errors, open FDs after: {})",
            rep.migrated, rep.errors, platform::open_descriptor_count());
  if (rep.errors > 0) {
    return std::unexpected(
        DbError::migration(fmt::format("{} project migrations failed", rep.errors)));
  }
  return {};
}

}  // namespace kestrin::db
