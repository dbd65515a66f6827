#include "migrations/startup.hpp"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <system_error>

#include "alembic_compat/alembic_compat.hpp"
#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "common/path_safety.hpp"
#include "db/paths.hpp"
#include "db/settings.hpp"
#include "db/timestamp.hpp"
#include "platform/file.hpp"
#include "platform/memory.hpp"
#include "db/sqlite.hpp"
#include "migrations/global_migrations.hpp"
#include "migrations/project_migrations.hpp"
#include "migrations/runner.hpp"
#include "platform/process_info.hpp"

namespace kestrin::db {
namespace {

constexpr std::string_view kStartupTarget = "kestrin::db";
constexpr const char* kNewFilePageSize = "PRAGMA page_size = 16384;";

// The pages a file the migrations make is laid out in: SQLite's own, or the main database's.
enum class NewFilePages { Default, Large };

// Opens a database file on a connection of its own, with the busy time-out and write-ahead
// logging that every migrated database keeps, and the synchronous mode of every connection.
// `listener` hears of a damaged file from the first statement on.
DbResult<Connection> open_for_migration(const std::filesystem::path& file,
                                        std::shared_ptr<CorruptionListener> listener = nullptr,
                                        NewFilePages pages = NewFilePages::Large) {
  if (auto r = prepare_database_file(file); !r) return std::unexpected(r.error());
  auto conn = Connection::open(db_uri(file));
  if (!conn) return std::unexpected(DbError::connection(conn.error().display()));
  if (listener) conn->set_corruption_listener(std::move(listener));
  if (auto r = conn->exec("PRAGMA busy_timeout = 5000;"); !r) {
    return std::unexpected(
        DbError::connection(fmt::format("Failed to set busy_timeout: {}", r.error().display())));
  }
  // A new main database is laid out in pages of 16 KiB before its first write. A stored step runs
  // to about 10 kB: in such a page it sits whole and reads in place, where pages of 4 KiB spread
  // it over a chain of overflow pages, each read and copied out in turn. A project's database
  // holds no steps and keeps SQLite's pages: each of its tables and indexes takes a page at least,
  // and a library has a database for each project. A file that holds pages keeps their size
  // (SQLite changes it only on a VACUUM, and never in a write-ahead log's file).
  if (pages == NewFilePages::Large) {
    if (auto r = conn->exec(kNewFilePageSize); !r) {
      return std::unexpected(
          DbError::connection(fmt::format("Failed to set the page size: {}", r.error().display())));
    }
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

// Answers where the file went.
DbResult<std::filesystem::path> keep_aside_at_start(const std::filesystem::path& db_file) {
  auto kept = recovery::keep_damaged_file_aside(db_file);
  if (!kept) {
    std::string text = recovery::damaged_not_kept_text(db_file, kept.error().message());
    log::error(kStartupTarget, "{}", text);
    return std::unexpected(DbError::connection(std::move(text)));
  }
  return *kept;
}

constexpr std::string_view kCompanions[] = {"-wal", "-shm", "-journal"};

// Removes what a salvage cut short left of the new database it was making.
DbResult<void> remove_unfinished(const std::filesystem::path& folder, const std::string& name) {
  for (std::string_view suffix : {std::string_view(), kCompanions[0], kCompanions[1],
                                  kCompanions[2]}) {
    const std::string entry = name + std::string(suffix);
    if (auto r = platform::remove_from_folder(folder, entry); !r) {
      return std::unexpected(DbError::path(fmt::format(
          "Failed to remove {}: {}", (folder / entry).string(), r.error().message())));
    }
  }
  return {};
}

void tell(GlobalDatabaseStart& out, std::string sentence) {
  log::error(kStartupTarget, "{}", sentence);
  out.notice = std::move(sentence);
}

// The examples were seeded when the data folder was new: a library that came back in part, or
// whose project folders stay, does not get them again beside what it holds.
SqlResult<void> keep_examples_from_coming_back(Connection& conn) {
  if (auto settings = get_or_create_settings(conn); !settings) {
    return std::unexpected(settings.error());
  }
  if (auto r = update_sample_session_seeded(conn, true); !r) return std::unexpected(r.error());
  return {};
}

std::vector<std::string> project_folders(const std::filesystem::path& db_file);
int64_t list_projects_again(const std::filesystem::path& db_file,
                            const std::vector<std::string>& ids);

// What the salvage knows of the tables' history: a row written before a column was added holds
// fewer values.
recovery::SalvageSettings salvage_settings() {
  recovery::SalvageSettings settings;
  settings.columns_added_later.added =
      migrations::columns_added_by(migrations::global_migrations());
  settings.columns_added_later.added_to_earlier = alembic_compat::global_columns_added();
  return settings;
}

// Makes the new database beside `db_file`, carries what reads of `kept` into it, and renames it
// into place. When nothing of `kept` reads, a new, empty database takes the place. When the new
// database cannot be written (a full disk), what was made of it goes and the mark stays, so that
// the next start with room carries `kept`; the start stops with the sentence that says so.
DbResult<void> salvage_into(const std::filesystem::path& db_file,
                            const std::filesystem::path& kept, GlobalDatabaseStart& out) {
  const std::filesystem::path folder = db_file.parent_path();
  const std::string name = db_file.filename().string() + ".salvage";
  const std::filesystem::path made = folder / name;
  if (auto r = remove_unfinished(folder, name); !r) return r;
  auto not_written = [&](const std::string& entry, const std::string& reason) -> DbResult<void> {
    (void)remove_unfinished(folder, entry);
    std::string text = recovery::salvage_not_written_text(db_file, kept, reason);
    log::error(kStartupTarget, "{}", text);
    return std::unexpected(DbError::connection(std::move(text)));
  };
  log::info(kStartupTarget, "Carrying what still reads of {} into a new database...",
            kept.string());
  std::optional<recovery::SalvageReport> report;
  {
    if (auto r = migrate_global_file(made, std::make_shared<CorruptionSeen>()); !r) {
      return not_written(name, r.error().display());
    }
    auto conn = open_for_migration(made);
    if (!conn) return not_written(name, conn.error().display());
    // Nothing reads the new database before it is whole and in place, and a cut one is made
    // again: it is written once, without a log and without waiting for the disk, and flushed at
    // the end, when it takes up its log again.
    if (auto r = conn->exec(
            "PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF; PRAGMA cache_size = -65536;");
        !r) {
      return not_written(name, r.error().display());
    }
    recovery::SalvageSettings settings = salvage_settings();
    settings.projects_folder = folder.parent_path() / "projects";
    auto salvaged = recovery::salvage_database(kept, *conn, settings);
    if (!salvaged && salvaged.error().cause == recovery::SalvageError::Cause::Unwritable) {
      *conn = Connection();
      return not_written(name, salvaged.error().display());
    }
    if (!salvaged && salvaged.error().cause == recovery::SalvageError::Cause::NotReadNow) {
      // Nothing is made of a file that did not read for a cause that may pass: the mark stays.
      *conn = Connection();
      (void)remove_unfinished(folder, name);
      std::string text = recovery::salvage_not_read_text(db_file, kept, salvaged.error().display());
      log::error(kStartupTarget, "{}", text);
      return std::unexpected(DbError::connection(std::move(text)));
    }
    if (!salvaged) {
      log::error(kStartupTarget, "Nothing of {} could be carried: {}", kept.string(),
                 salvaged.error().display());
    } else {
      bool anything = salvaged->carried() > 0;
      for (const auto& t : salvaged->tables) anything = anything || t.placeholders > 0;
      if (anything || !project_folders(db_file).empty()) {
        if (auto r = keep_examples_from_coming_back(*conn); !r) {
          *conn = Connection();
          return not_written(name, r.error().display());
        }
      }
      if (auto r = conn->exec("PRAGMA synchronous = FULL; PRAGMA journal_mode = WAL;"); !r) {
        *conn = Connection();
        return not_written(name, r.error().display());
      }
      report = std::move(*salvaged);
    }
  }
  // The salvage's connections and page caches are gone: what they held goes back to the system.
  platform::release_free_memory();
  if (report) {
    // The log stays with its file should the close have left one.
    std::error_code ec;
    if (std::filesystem::file_size(folder / (name + "-wal"), ec) > 0 && !ec) {
      if (auto r = platform::rename_in_folder(folder, name + "-wal",
                                              db_file.filename().string() + "-wal");
          !r) {
        return std::unexpected(DbError::path(r.error().message()));
      }
    }
    if (auto r = platform::rename_in_folder(folder, name, db_file.filename().string()); !r) {
      return std::unexpected(DbError::path(fmt::format("Failed to put the new database at {}: {}",
                                                       db_file.string(), r.error().message())));
    }
    (void)remove_unfinished(folder, name);
    recovery::forget_salvage(kept);
    // A project whose row did not come still has its folder: it is listed again.
    if (auto projects = project_folders(db_file); !projects.empty()) {
      const int64_t listed = list_projects_again(db_file, projects);
      for (auto& t : report->tables) {
        if (t.table == "research_projects") t.placeholders += listed;
      }
    }
    log::info(kStartupTarget, "Salvage of {} took {} ms", kept.string(), report->took.count());
    tell(out, recovery::salvaged_at_start_text(db_file, kept, *report));
    out.salvage = std::move(report);
    return {};
  }
  if (auto r = remove_unfinished(folder, name); !r) return r;
  auto migrated = migrate_global_file(db_file, std::make_shared<CorruptionSeen>());
  if (!migrated) return not_written(db_file.filename().string(), migrated.error().display());
  if (auto projects = project_folders(db_file); !projects.empty()) {
    list_projects_again(db_file, projects);
  }
  recovery::forget_salvage(kept);
  tell(out, recovery::damaged_at_start_text(db_file, kept));
  return {};
}

// The project folders of the data folder that holds `db_file` (<app data>/databases/...).
std::vector<std::string> project_folders(const std::filesystem::path& db_file) {
  std::vector<std::string> out;
  const std::filesystem::path app = db_file.parent_path().parent_path();
  if (!platform::is_directory_beneath(app, "projects")) return out;
  auto entries = platform::list_directory_beneath(app, "projects");
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.type == platform::EntryType::Directory && is_single_path_segment(e.name) &&
        utf8::is_valid(e.name)) {
      out.push_back(e.name);
    }
  }
  return out;
}

// Lists the projects of `ids` again, under a name that says where they come from; answers how many
// it listed that were not there.
int64_t list_projects_again(const std::filesystem::path& db_file,
                            const std::vector<std::string>& ids) {
  auto conn = open_for_migration(db_file);
  if (!conn) {
    log::error(kStartupTarget, "The projects could not be listed again: {}",
               conn.error().display());
    return 0;
  }
  // The examples were seeded when this data folder was new; their projects are among these.
  if (auto settings = get_or_create_settings(*conn); !settings) {
    log::warn(kStartupTarget, "Failed to read the settings: {}", settings.error().display());
  } else if (auto r = update_sample_session_seeded(*conn, true); !r) {
    log::warn(kStartupTarget, "Failed to keep the examples from being seeded again: {}",
              r.error().display());
  }
  const std::string now = format_timestamp(Timestamp::now());
  int64_t listed = 0;
  for (const auto& id : ids) {
    auto r = conn->execute(
        "INSERT OR IGNORE INTO research_projects (id, name, created_at, updated_at) VALUES (?, ?, "
        "?, ?)",
        {id, std::string(recovery::kRecoveredProjectName), now, now});
    if (!r) {
      log::error(kStartupTarget, "The project {} could not be listed again: {}", id,
                 r.error().display());
    } else {
      listed += *r;
    }
  }
  return listed;
}

}  // namespace

DbResult<void> run_global_migrations(const recovery::DatabaseCheckSettings& check,
                                     GlobalDatabaseStart* start, recovery::CheckAhead* ahead) {
  log::info(kStartupTarget, "Running global database migrations...");
  auto path = global_db_path();
  if (!path) return std::unexpected(path.error());
  return run_global_migrations(*path, check, start, ahead);
}

DbResult<void> run_global_migrations(const std::filesystem::path& db_file,
                                     const recovery::DatabaseCheckSettings& check,
                                     GlobalDatabaseStart* start, recovery::CheckAhead* ahead) {
  // Nothing below touches the file while the check begun ahead still reads it.
  if (ahead != nullptr) ahead->wait();
  GlobalDatabaseStart local;
  GlobalDatabaseStart& out = start != nullptr ? *start : local;
  out = {};
  auto completed = [&]() -> DbResult<void> {
    log::info(kStartupTarget, "✓ Global database migrations completed successfully");
    return {};
  };
  // First, as it moves the file when its companions moved before it.
  auto finished = recovery::finish_keeping_aside(db_file);
  if (!finished) {
    std::string text = recovery::damaged_not_kept_text(db_file, finished.error().message());
    log::error(kStartupTarget, "{}", text);
    return std::unexpected(DbError::connection(std::move(text)));
  }
  std::error_code size_ec;
  const auto size = std::filesystem::file_size(db_file, size_ec);
  const bool missing = static_cast<bool>(size_ec);
  const bool present = !missing && size > 0;
  if (const auto& pending = *finished) {
    if (!present) {
      log::warn(kStartupTarget, "{} is still to be carried into a new database", pending->string());
      if (!missing) {
        // An empty file where the new database goes holds nothing to keep.
        if (auto r = remove_unfinished(db_file.parent_path(), db_file.filename().string()); !r) {
          return r;
        }
      }
      if (auto r = create_parent_dir(db_file); !r) return r;
      if (auto r = salvage_into(db_file, *pending, out); !r) return r;
      return completed();
    }
    // Put there by the user, or the salvage was cut after its rename: what is there stays.
    log::warn(kStartupTarget, "{} holds a database again, so {} is not carried into it",
              db_file.string(), pending->string());
    recovery::forget_salvage(*pending);
  }

  if (!present) {
    // A fresh install has no projects yet; a data folder that has them lost its database.
    if (auto projects = project_folders(db_file); !projects.empty()) {
      log::error(kStartupTarget, "The database {} is {} while the data folder holds {} projects",
                 db_file.string(), missing ? "missing" : "empty", projects.size());
      if (auto r = migrate_global_file(db_file, std::make_shared<CorruptionSeen>()); !r) return r;
      // An empty file is what a cut write or a truncation leaves of a database that was; a
      // missing one may be a data folder laid out before its first start, whose folders are told
      // of, not taken into the database.
      if (!missing) list_projects_again(db_file, projects);
      tell(out, recovery::missing_beside_projects_text(db_file, !missing, projects.size()));
      return completed();
    }
  }

  std::optional<recovery::DatabaseCheck> found_ahead;
  if (ahead != nullptr) found_ahead = ahead->take(db_file);
  const recovery::DatabaseCheck checked =
      found_ahead ? std::move(*found_ahead) : recovery::check_database_file(db_file, check);
  log::info(kStartupTarget, "Database check of {}: {} in {} ms", db_file.string(),
            checked.damage     ? "damaged"
            : checked.complete ? "sound"
                               : "sound as far as the time limit let it read",
            checked.took.count());
  if (checked.damage) {
    log::error(kStartupTarget, "The database check of {} found it damaged: {}", db_file.string(),
               *checked.damage);
    auto kept = keep_aside_at_start(db_file);
    if (!kept) return std::unexpected(kept.error());
    if (auto r = salvage_into(db_file, *kept, out); !r) return r;
    return completed();
  }
  auto seen = std::make_shared<CorruptionSeen>();
  auto migrated = migrate_global_file(db_file, seen);
  if (seen->seen()) {
    // Damage where the check did not read: the migrations met it. What reads goes to a new file.
    log::error(kStartupTarget, "The migrations of {} found it damaged{}", db_file.string(),
               migrated ? std::string() : ": " + migrated.error().display());
    auto kept = keep_aside_at_start(db_file);
    if (!kept) return std::unexpected(kept.error());
    if (auto r = salvage_into(db_file, *kept, out); !r) return r;
    return completed();
  }
  if (!migrated) return migrated;
  return completed();
}

DbResult<void> run_project_migrations(std::string_view project_id) {
  log::info(kStartupTarget, "Running migrations for project: {}", project_id);
  auto path = project_db_path(project_id);
  if (!path) return std::unexpected(path.error());
  auto conn = open_for_migration(*path, nullptr, NewFilePages::Default);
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
