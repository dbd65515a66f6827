/*
 * Holds the shared steps of the session routes: reading sessions, storing a human message with its
 * uploads and registering a project's environment. Saving a message runs through most of them: the
 * staging mark is written, a transaction confirms the session, the step is inserted, the files are
 * moved and the commit follows, with the moves undone by hand if it fails. For a session with a
 * project the transaction is opened from within the registration of the project's entry. A session
 * that is gone is reported apart from a database error, so that callers can answer the two
 * differently.
 */
#include "handlers/research_sessions/utils.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "agent/context/skills/skills.hpp"
#include "agent/run/store/store.hpp"
#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "common/uuid.hpp"
#include "handlers/research_sessions/stop.hpp"
#include "handlers/research_sessions/validation.hpp"
#include "handlers/runtime.hpp"
#include "json/json.hpp"
#include "metadata/reconstruct.hpp"
#include "metadata/store.hpp"
#include "platform/file.hpp"
#include "platform/file_stream.hpp"
#include "research/step_content.hpp"

namespace kestrin::handlers::research_sessions::utils {
namespace {

constexpr std::string_view kUtilsTarget = "kestrin::handlers::research_sessions::utils";

}  // namespace

db::SqlResult<std::optional<db::ResearchSessionRow>> load_session_row(db::Connection& conn,
                                                                      std::string_view session_id) {
  auto row = db::load_session_by_id(conn, session_id);
  if (row) return std::optional<db::ResearchSessionRow>(std::move(*row));
  // A missing row is a success holding an empty optional; the error side is left for real database
  // failures.
  if (db::is_not_found(row.error())) return std::optional<db::ResearchSessionRow>();
  return std::unexpected(row.error());
}

db::SqlResult<SessionProject> load_session_project_id(db::Connection& conn,
                                                      std::string_view session_id) {
  auto project = db::load_session_project_id(conn, session_id);
  if (!project) {
    // A default SessionProject stands for an id without a session, while NoProject below means
    // that the session exists and its project is null.
    if (db::is_not_found(project.error())) return SessionProject{};
    return std::unexpected(project.error());
  }
  if (!*project) return SessionProject{SessionProject::Kind::NoProject, {}};
  return SessionProject{SessionProject::Kind::Project, std::move(**project)};
}

db::SqlResult<int64_t> count_sessions_with_id(db::Connection& conn, std::string_view session_id) {
  return db::count_session_by_id(conn, session_id);
}

// Hands out shared ownership, so the registry lives as long as the caller holds the result. Null
// when there is no runtime.
std::shared_ptr<agent::run::session_phase::SessionPhaseRegistry> session_phases() {
  auto rt = runtime();
  return rt ? rt->session_phases : nullptr;
}

std::expected<types::SessionResponse, types::NoProject> build_session_response(
    db::Connection& conn, db::ResearchSessionRow row) {
  std::vector<std::string> names;
  // A row without a project gets no record, so its steps are not read. A failed read of the steps
  // only leaves the file names empty; the record is still built.
  if (row.project_id) {
    auto steps = db::load_session_steps_of_type(conn, row.id, "human");
    if (steps) names = types::collect_uploaded_filenames(*steps);
  }
  // The temporary shared pointer lives until the end of this full expression, so the raw pointer
  // stays valid throughout the call.
  return types::session_response_from_row(std::move(row), std::move(names), session_phases().get());
}

http_server::Response db_error_response(const db::DbError& error) {
  return http_server::Response::error(500, error.display());
}

http_server::Response statement_error_response(const db::SqlError& error) {
  return db_error_response(db::DbError::connection(error.message));
}

// Turns both "\r\n" and a lone "\r" into "\n": "a\r\nb\rc" becomes "a\nb\nc". The result is never
// longer than the input, so the one reservation is enough.
std::string normalize_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The path is relative to the application data folder: project "p1" gives projects/p1/uploads, and
// session "s1" without a project gives sessions/s1/uploads. The id becomes a folder name, so one
// that is not a single path segment gives no folder.
std::optional<std::filesystem::path> uploads_folder(std::string_view session_id,
                                                    const std::optional<std::string>& project_id) {
  const std::string_view id = project_id ? std::string_view(*project_id) : session_id;
  if (!is_single_path_segment(id)) return std::nullopt;
  return std::filesystem::path(project_id ? "projects" : "sessions") / std::string(id) / "uploads";
}

std::filesystem::path kept_path(const std::filesystem::path& staged) {
  std::filesystem::path p = staged;
  // += extends the file name itself, so the kept file lies beside the staged one in the same
  // folder; /= would make it a child of the staged file.
  p += std::string(kKeptSuffix);
  return p;
}

// Moves the staged files into the folder in list order. Every failure leaves through `fail`, which
// takes back the moves and the folders made so far. `stored` may be null and is filled only on
// success; a caller that still has a commit to make needs it to undo the moves with
// return_uploads.
std::expected<void, std::string> store_uploads(const std::filesystem::path& app_data,
                                               const std::filesystem::path& folder,
                                               const std::vector<uploads::UploadedFile>& files,
                                               StoredUploads* stored) {
  namespace fs = std::filesystem;
  // The segments of the folder that are missing now, outermost first.
  std::vector<fs::path> made;
  fs::path prefix;
  for (const fs::path& part : folder) {
    prefix /= part;
    std::error_code ec;
    // Once one segment is missing, the deeper ones are too, so they are added without a look at
    // the disk. With projects/p1 present and uploads missing, only projects/p1/uploads is listed.
    // The link status makes a dangling link count as present.
    if (!made.empty() || !fs::exists(fs::symlink_status(app_data / prefix, ec))) {
      made.push_back(prefix);
    }
  }
  StoredUploads done;
  auto fail = [&](std::string reason) {
    log::warn(kUtilsTarget, "[save_uploaded_files] {}", reason);
    // The files go back first and the folders follow innermost first, because a folder has to be
    // empty before it can go.
    return_uploads(app_data, files, done);
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      (void)platform::remove_beneath(app_data, *it);
    }
    return std::unexpected(std::move(reason));
  };
  if (auto created = platform::create_directories_beneath(app_data, folder); !created) {
    return fail(fmt::format("Failed to create uploads dir: {}", created.error().message()));
  }
  for (const uploads::UploadedFile& file : files) {
    auto name = validation::last_path_component(file.name);
    if (!name || name->empty()) {
      return fail(fmt::format("Failed to save upload {}: not a usable file name", file.name));
    }
    const fs::path target = folder / *name;
    // The file that committed steps name stays whole until the commit that names this one: it
    // waits beside the staging file, where a failure or the next start finds it.
    const bool replaced_here =
        std::any_of(done.placed.begin(), done.placed.end(), [&](auto& p) { return p == target; });
    std::error_code ec;
    // Only a file from before this call is set aside. When "a.txt" is sent twice, the old a.txt
    // goes beside part-0 and part-0 takes its place; part-1 then replaces part-0's file, which no
    // committed step names. Without the check, the request's own first file would be kept as if it
    // were the old one.
    if (!replaced_here && fs::is_regular_file(fs::symlink_status(app_data / target, ec))) {
      if (auto aside = platform::rename_out_beneath(app_data, target, kept_path(file.staged));
          !aside) {
        return fail(
            fmt::format("Failed to save upload {}: {}", file.name, aside.error().message()));
      }
      // Noted before the rename below, so that a failure there still puts the old file back.
      done.kept.emplace_back(target, kept_path(file.staged));
    }
    if (auto renamed = platform::rename_beneath(file.staged, app_data, target); !renamed) {
      return fail(
          fmt::format("Failed to save upload {}: {}", file.name, renamed.error().message()));
    }
    // One entry per file, also for a repeated name, so that placed[i] belongs to files[i] when the
    // moves are undone.
    done.placed.push_back(target);
  }
  if (stored) {
    stored->placed.insert(stored->placed.end(), done.placed.begin(), done.placed.end());
    stored->kept.insert(stored->kept.end(), done.kept.begin(), done.kept.end());
  }
  return {};
}

void return_uploads(const std::filesystem::path& app_data,
                    const std::vector<uploads::UploadedFile>& files, const StoredUploads& stored) {
  // After a stop halfway `placed` is the shorter list: with three files and one placed, only index
  // 0 is moved back. For a name sent twice, the later part takes the file with it and the earlier
  // move finds nothing, which is ignored.
  for (size_t i = std::min(files.size(), stored.placed.size()); i-- > 0;) {
    (void)platform::rename_out_beneath(app_data, stored.placed[i], files[i].staged);
  }
  // Runs after the placed files have left, as the old files return to the same names. A failure is
  // logged with both paths, since the old file then still lies in the staging folder.
  for (auto it = stored.kept.rbegin(); it != stored.kept.rend(); ++it) {
    if (auto back = platform::rename_beneath(it->second, app_data, it->first); !back) {
      log::warn(kUtilsTarget, "[save_uploaded_files] Failed to put {} back from {}: {}",
                it->first.string(), it->second.string(), back.error().message());
    }
  }
}

// Writes the step through the caller's connection and leaves the commit to the caller. Names are
// recorded as the upload gave them, not as the paths where store_uploads puts them.
std::expected<db::ResearchStepRow, std::string> insert_human_step(
    db::Connection& conn, std::string_view session_id, std::string_view prompt,
    std::string_view source, const std::vector<uploads::UploadedFile>& files,
    std::optional<std::string> step_id) {
  research::HumanStepContent human;
  human.text = normalize_line_endings(prompt);
  human.hidden = false;
  for (const uploads::UploadedFile& file : files) human.uploaded_files.push_back(file.name);
  human.source = std::string(source);
  // Works on the normalized text, the same text that the step stores. Without a result the step is
  // stored with no expansions.
  if (auto expanded = agent::context::skills::expand_inline_skills(human.text, conn)) {
    human.skill_expansions = std::move(*expanded);
  }
  const std::string content = research::stored_step_content_text(research::StepContent{human});
  db::AppendStepSettings settings;
  settings.id = std::move(step_id);
  auto step = agent::run::store::insert_research_step(conn, session_id, "human", content, settings);
  if (!step) return std::unexpected(step.error().display());
  return std::move(*step);
}

http_server::Response write_failure(const db::SqlError& error) {
  // The low byte of an extended SQLite code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and
  // 517 & 0xff is 5, SQLITE_BUSY. Every kind of busy therefore gets the 503 that invites another
  // try.
  if ((error.code & 0xff) == SQLITE_BUSY) {
    return http_server::Response::error(
        503, "The library is busy with other changes; try again in a moment");
  }
  return http_server::Response::error(500, error.display());
}

// Has three outcomes: an open transaction in which the session was seen, an empty optional when
// the session is gone, or a finished error reply. With a project, the project's folder and
// environment entry are ensured as well before the transaction is handed over. The caller must
// commit it.
std::expected<std::optional<db::Transaction>, http_server::Response> begin_confirmed_session(
    db::Connection& conn, const std::string& session_id,
    const std::optional<std::string>& project_id, const platform::LockSchedule& wait) {
  std::optional<db::Transaction> tx;
  std::optional<http_server::Response> failure;
  bool gone = false;
  // Counts inside the transaction that it hands on, so the check and the caller's writes belong
  // together. When it returns false, exactly one of `gone` and `failure` tells why, and tx is not
  // filled.
  auto confirm = [&]() -> bool {
    auto begun = db::Transaction::begin(conn);
    if (!begun) {
      failure = write_failure(begun.error());
      return false;
    }
    auto sessions = db::count_session_by_id(conn, session_id);
    if (!sessions) {
      failure = write_failure(sessions.error());
      return false;
    }
    if (*sessions == 0) {
      gone = true;
      return false;
    }
    tx.emplace(std::move(*begun));
    return true;
  };
  if (!project_id) {
    if (!confirm()) {
      if (gone) return std::optional<db::Transaction>();
      return std::unexpected(std::move(*failure));
    }
    return tx;
  }
  const std::string& id = *project_id;
  auto registration_failed = [&](std::string_view why) {
    log::warn(kUtilsTarget, "Failed to register environment {}: {}", id, why);
    return http_server::Response::error(
        500, fmt::format("Failed to register environment {}: {}", id, why));
  };
  if (!is_single_path_segment(id)) {
    return std::unexpected(registration_failed(
        fmt::format("invalid project_id {}: must be a single path segment", id)));
  }
  const std::filesystem::path app_data = app_data_path();
  const std::filesystem::path folder = app_data / "projects" / id;
  auto there = [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
  };
  bool existed = true, parent_existed = true, confirm_again = false;
  // Removes only what this call made: std::filesystem::remove refuses a folder with content, and
  // both flags start as true, so nothing is touched if the folders were never examined. The inner
  // folder goes first, as the parent is not empty before that.
  auto remove_made_folders = [&] {
    std::error_code ec;
    if (!existed) std::filesystem::remove(folder, ec);
    if (!parent_existed) std::filesystem::remove(folder.parent_path(), ec);
  };
  // Passed to the metadata store as the step before the entry is added; `missing` tells whether
  // the project still lacks one. A false return declines the addition, with the reason left in
  // `gone` or `failure`. With an entry already there, the transaction stays open for the caller.
  auto confirm_and_make = [&](bool missing) -> bool {
    if (!confirm()) return false;
    // Taken before the folders are created; afterwards both would exist and the clean-up could not
    // tell which are new.
    existed = there(folder);
    parent_existed = there(folder.parent_path());
    if (auto made =
            platform::create_directories_beneath(app_data, std::filesystem::path("projects") / id);
        !made) {
      failure = registration_failed(fmt::format("Failed to create the project folder {}: {}",
                                                folder.string(), made.error().message()));
      tx.reset();
      return false;
    }
    if (!missing) return true;
    // The entry's write waits for the disk to take the file, which on a busy machine can last
    // seconds: the database's lock goes back before it, so that no other writer waits for the
    // disk, and the session is confirmed again once the entry is written. A deletion committed in
    // between waits for the file's lock, held until then, and removes the entry after it.
    auto released = tx->commit();
    tx.reset();
    if (!released) {
      failure = write_failure(released.error());
      remove_made_folders();
      return false;
    }
    confirm_again = true;
    return true;
  };
  const metadata::EnvDetails details = metadata::research_project_environment(app_data, id);
  auto added = metadata::capture_fault([&] {
    return metadata::try_add_environment_if_missing_after(id, details, confirm_and_make, wait);
  });
  // The callback returned false, so either the session is gone or `failure` holds the reply.
  if (added && *added == metadata::AddOutcome::Declined) {
    if (gone) return std::optional<db::Transaction>();
    return std::unexpected(std::move(*failure));
  }
  // The callback gave its transaction back before the entry was written, so a new one has to be
  // opened, and the session counted again, before the caller may write.
  if (added && *added == metadata::AddOutcome::Added && confirm_again) {
    // The entry stays when the session went meanwhile: it is its project's, and a deletion of the
    // project removes it after this.
    if (!confirm()) {
      if (gone) return std::optional<db::Transaction>();
      return std::unexpected(std::move(*failure));
    }
    return tx;
  }
  // The entry was there already, so the transaction opened in the callback is still held and goes
  // to the caller.
  if (added && *added != metadata::AddOutcome::LockTimedOut) return tx;
  // A registration that failed leaves no folder of its own behind (only empty ones are removed),
  // and nothing was written in the transaction.
  tx.reset();
  remove_made_folders();
  return std::unexpected(registration_failed(added ? std::string(metadata::kLockTimeoutMessage)
                                                   : std::string(added.error().what())));
}

namespace {

// Lists each file's upload name with its part name inside the staging folder, such as "a.txt" with
// "part-0", and the step they belong to. The project's key is left out, not null, for a session
// without a project.
std::string message_mark(std::string_view session_id, const std::optional<std::string>& project_id,
                         const std::string& step_id,
                         const std::vector<uploads::UploadedFile>& files) {
  nlohmann::json listed = nlohmann::json::array();
  for (const uploads::UploadedFile& f : files) {
    listed.push_back({{"name", f.name}, {"part", f.staged.filename().string()}});
  }
  nlohmann::json mark = {{"files", std::move(listed)},
                         {"session_id", std::string(session_id)},
                         {std::string(kMarkStepKey), step_id}};
  if (project_id) mark["project_id"] = *project_id;
  return json::dump_sorted(mark);
}

}  // namespace

// Stores a human message and its files as one change: the step row and the moved files both stay,
// or neither does. On success, older files that were replaced remain in the staging folder and go
// away with it.
std::expected<db::ResearchStepRow, http_server::Response> save_session_message(
    db::Connection& conn, std::string_view session_id, std::string_view prompt,
    std::string_view source, const std::vector<uploads::UploadedFile>& files,
    const std::optional<std::string>& project_id, uploads::UploadStaging* staging,
    const platform::LockSchedule& wait) {
  // Chosen here rather than at the insert, because the mark is written earlier and has to name the
  // step.
  const std::string step_id = new_uuid_v4();
  const auto folder = uploads_folder(session_id, project_id);
  if (!files.empty()) {
    // Checked only when there are files: a message without any needs neither a folder nor a
    // staging. It also makes the later use of *folder valid.
    if (!folder || staging == nullptr) {
      const std::string reason =
          fmt::format("Failed to create uploads dir: invalid id {}: must be a single path segment",
                      project_id.value_or(std::string(session_id)));
      log::warn(kUtilsTarget, "[save_uploaded_files] {}", reason);
      return std::unexpected(http_server::Response::error(500, reason));
    }
    // Before the transaction, whose lock no other writer should wait on while the mark goes to
    // disk, and before any file moves: a kill from here on leaves the mark, by which the next
    // start either puts back what the files replaced (the step was not committed) or keeps them.
    if (auto marked = staging->write_mark(message_mark(session_id, project_id, step_id, files));
        !marked) {
      const std::string reason = fmt::format("Failed to store upload: {}", marked.error());
      log::warn(kUtilsTarget, "[save_uploaded_files] {}", reason);
      return std::unexpected(http_server::Response::error(500, reason));
    }
  }
  auto tx = begin_confirmed_session(conn, std::string(session_id), project_id, wait);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (!*tx) return std::unexpected(http_server::Response::error(404, "Session not found"));

  // The row goes in before the files move, so a refused insert leaves them untouched in the
  // staging folder. A return between here and the commit leaves the transaction uncommitted.
  auto step = insert_human_step(conn, session_id, prompt, source, files, step_id);
  if (!step) return std::unexpected(http_server::Response::error(500, step.error()));
  const std::filesystem::path app_data = app_data_path();
  StoredUploads stored;
  if (!files.empty()) {
    if (auto moved = store_uploads(app_data, *folder, files, &stored); !moved) {
      return std::unexpected(http_server::Response::error(500, moved.error()));
    }
  }
  // The renames are not part of the database transaction, so a failed commit has to be followed by
  // moving the files back.
  if (auto committed = (*tx)->commit(); !committed) {
    return_uploads(app_data, files, stored);
    return std::unexpected(write_failure(committed.error()));
  }
  return std::move(*step);
}

// Ensures the project's folder and entry without looking at any session or opening a transaction.
// True means that this call added the entry, false that it was there already.
std::expected<bool, std::string> register_project_environment(const std::string& project_id,
                                                              const platform::LockSchedule& wait) {
  if (!is_single_path_segment(project_id)) {
    return std::unexpected(
        fmt::format("invalid project_id {}: must be a single path segment", project_id));
  }
  const std::filesystem::path app_data = app_data_path();
  const std::filesystem::path folder = app_data / "projects" / project_id;
  auto there = [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
  };
  // Both are looked up before the folders are created, so that a failure removes only folders that
  // are new.
  const bool existed = there(folder), parent_existed = there(folder.parent_path());
  if (auto made = platform::create_directories_beneath(
          app_data, std::filesystem::path("projects") / project_id);
      !made) {
    return std::unexpected(fmt::format("Failed to create the project folder {}: {}",
                                       folder.string(), made.error().message()));
  }
  const metadata::EnvDetails details = metadata::research_project_environment(app_data, project_id);
  auto added = metadata::capture_fault(
      [&] { return metadata::try_add_environment_if_missing(project_id, details, wait); });
  // A fault and a lock timeout share one failure text and one clean-up. With no failure set,
  // `added` is known to hold a value, which the next use relies on.
  std::optional<std::string> failure;
  if (!added) {
    failure = added.error().what();
  } else if (*added == metadata::AddOutcome::LockTimedOut) {
    failure = metadata::kLockTimeoutMessage;
  }
  if (!failure) return *added == metadata::AddOutcome::Added;
  // A registration that failed leaves no folder of its own behind (only empty ones are removed).
  std::error_code ec;
  if (!existed) std::filesystem::remove(folder, ec);
  if (!parent_existed) std::filesystem::remove(folder.parent_path(), ec);
  return std::unexpected(std::move(*failure));
}

std::expected<SessionEnvironment, http_server::Response> register_session_project_environment(
    db::Connection& conn, const std::string& session_id, const std::string& project_id,
    const platform::LockSchedule& wait) {
  auto tx = begin_confirmed_session(conn, session_id, project_id, wait);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // A session that is gone is an ordinary result here, not an error reply.
  if (!*tx) return SessionEnvironment::SessionGone;
  // Nothing was written to the database: the commit only lets the lock go.
  (void)(*tx)->commit();
  return SessionEnvironment::Registered;
}

// Adds an entry for each listed project that lacks one and returns how many it added. Trouble with
// one project is logged and the next is tried; when the projects or the entries cannot be read at
// all, the result is 0.
size_t register_missing_project_environments(const db::DbPool& pool,
                                             const std::filesystem::path& app_data,
                                             const platform::LockSchedule& wait) {
  std::vector<std::string> projects;
  {
    // The inner scope returns the connection to the pool before the slower work on files and locks
    // begins.
    auto conn = pool.get();
    if (!conn) {
      log::warn(kUtilsTarget, "Could not list the projects to check their environments: {}",
                conn.error().display());
      return 0;
    }
    auto stmt = conn->get().prepare("SELECT id FROM research_projects");
    if (!stmt) return 0;
    for (auto row = stmt->step(); row && *row; row = stmt->step()) {
      projects.push_back(stmt->get_text(0));
    }
  }
  auto registered =
      metadata::capture_fault([&] { return metadata::read_env_metadata_shared(wait); });
  if (!registered) {
    log::warn(kUtilsTarget, "Could not read the environments to check the projects': {}",
              registered.error().what());
    return 0;
  }
  std::vector<std::string> missing;
  for (auto& id : projects) {
    // An id that cannot be a folder name is passed over without a warning, as no project folder
    // can belong to it.
    if (!(*registered)->environments.contains(id) && is_single_path_segment(id)) {
      missing.push_back(std::move(id));
    }
  }
  if (missing.empty()) return 0;
  // What the folders say of each: its own environment, or the shared one.
  const metadata::EnvData found = metadata::reconstruct_metadata_from_filesystem(app_data);
  size_t added = 0;
  for (const std::string& id : missing) {
    auto entry = found.environments.find(id);
    // The folders tell nothing of this project, so it gets the standard research entry, and its
    // folder is made if needed. Otherwise the entry found on disk is written as it stands.
    if (entry == found.environments.end()) {
      auto made = register_project_environment(id, wait);
      if (!made) {
        log::warn(kUtilsTarget, "Could not register the environment of project {}: {}", id,
                  made.error());
      } else if (*made) {
        ++added;
      }
      continue;
    }
    auto written = metadata::capture_fault(
        [&] { return metadata::try_add_environment_if_missing(id, entry->second, wait); });
    if (!written || *written == metadata::AddOutcome::LockTimedOut) {
      log::warn(kUtilsTarget, "Could not register the environment of project {}: {}", id,
                written ? std::string(metadata::kLockTimeoutMessage) : written.error().what());
    } else if (*written == metadata::AddOutcome::Added) {
      ++added;
    }
  }
  return added;
}

// Starts the task first and counts the session afterwards, so a deletion committed before the
// count is noticed and the task is stopped again. Counting first would miss a deletion that falls
// between the count and the start. Without a runtime nothing is started and the result is false.
bool start_session_task_confirmed(const db::DbPool& pool, const std::string& session_id) {
  auto rt = runtime();
  if (!rt) return false;
  rt->agent->start_session_task(session_id, pool);
  std::optional<int64_t> sessions;
  if (auto conn = pool.get()) {
    if (auto n = db::count_session_by_id(conn->get(), session_id)) sessions = *n;
  }
  // An empty optional differs from 0, so a count that could not be made leaves the task running;
  // only a definite 0 undoes the start.
  if (sessions != 0) return true;
  rt->agent->stop_session_task(session_id, stop::kStopTimeoutSeconds);
  // Cleared after the stop, so that a phase set by the task while it was ending does not remain.
  rt->session_phases->set_session_phase(session_id, std::nullopt);
  return false;
}

}  // namespace kestrin::handlers::research_sessions::utils
