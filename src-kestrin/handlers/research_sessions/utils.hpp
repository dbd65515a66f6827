// The store helpers the research-session routes share: reading one session row, its project id
// and whether it exists, building its record (its human steps give the uploaded file names, the
// phase registry its current phase), the database failures as answers, and the saving of a
// message's uploaded files with its human step, and the transaction that confirms a session and
// registers its project's environment. Each works on one connection that the route took from the
// global pool and holds; none takes a connection or logs a database failure itself.
//
// Thread-safety: plain functions of the caller's connection; safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/research_sessions.hpp"
#include "db/research_steps.hpp"
#include "handlers/research_sessions/types.hpp"
#include "handlers/research_sessions/uploads.hpp"
#include "http_server/http_types.hpp"
#include "platform/file_lock.hpp"

namespace kestrin::handlers::research_sessions::utils {

// What load_session_project_id found.
struct SessionProject {
  enum class Kind { NoRow, NoProject, Project };
  Kind kind = Kind::NoRow;
  std::string project_id;  // for Project
};

// The session's row; none when no session has the id.
db::SqlResult<std::optional<db::ResearchSessionRow>> load_session_row(db::Connection& conn,
                                                                      std::string_view session_id);
db::SqlResult<SessionProject> load_session_project_id(db::Connection& conn,
                                                      std::string_view session_id);
db::SqlResult<int64_t> count_sessions_with_id(db::Connection& conn, std::string_view session_id);

// The running backend's phase registry; null while none runs.
std::shared_ptr<agent::run::session_phase::SessionPhaseRegistry> session_phases();

// The record of the row: its human steps (a failed read counts as none) give the uploaded file
// names. Fails only for a row without project.
std::expected<types::SessionResponse, types::NoProject> build_session_response(
    db::Connection& conn, db::ResearchSessionRow row);

// 500 with the display text of the database error ("Pool error: ...", "Connection error: ...").
http_server::Response db_error_response(const db::DbError& error);
// A failed statement as the database error's answer: 500 "Connection error: {}".
http_server::Response statement_error_response(const db::SqlError& error);

// Every "\r\n", then every remaining "\r", becomes "\n".
std::string normalize_line_endings(std::string_view text);

// The uploads folder of a session's files below the application data folder:
// "projects/<project id>/uploads", or "sessions/<session id>/uploads" without a project; none
// when the id it is named by is not one path segment.
std::optional<std::filesystem::path> uploads_folder(std::string_view session_id,
                                                    const std::optional<std::string>& project_id);

// What store_uploads placed: the files' paths below the application data folder, in the order of
// the files, and each file of the same name that stood there before and was moved aside into the
// staging folder (to the staging file's name with kKeptSuffix) instead of being replaced.
struct StoredUploads {
  std::vector<std::filesystem::path> placed;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> kept;  // (placed, aside)
};

// The name beside a staging file under which the file it replaces waits until the commit that
// names the new one: a kill or a failure before that puts it back.
inline constexpr std::string_view kKeptSuffix = ".kept";
std::filesystem::path kept_path(const std::filesystem::path& staged);

// Moves the accepted files, in order, from their staging files into `folder` below `app_data`,
// making the folder when missing (no link is followed). A file of the same name that stood there
// is moved aside to kept_path() of the first staging file that replaces it, and kept there until
// the staging folder goes. When one cannot be moved, those moved before it go back to their
// staging files, the files moved aside go back to their places and the folders made here are
// removed again: the text ("Failed to create uploads dir: {}" or "Failed to save upload {}: {}",
// logged) is then the error and nothing is added to `stored`.
std::expected<void, std::string> store_uploads(const std::filesystem::path& app_data,
                                               const std::filesystem::path& folder,
                                               const std::vector<uploads::UploadedFile>& files,
                                               StoredUploads* stored);

// Takes back what store_uploads did: the files go back into their staging files, the last first,
// and the files moved aside go back to their places, so that the uploads folder is as before.
void return_uploads(const std::filesystem::path& app_data,
                    const std::vector<uploads::UploadedFile>& files, const StoredUploads& stored);

// The session's human step for a message of `prompt` and `files`, without storing the files:
// every file's name, the prompt with its line endings normalised, the source and the prompt's
// skill expansions. `step_id`: the step's id, chosen beforehand; none: a new one.
std::expected<db::ResearchStepRow, std::string> insert_human_step(
    db::Connection& conn, std::string_view session_id, std::string_view prompt,
    std::string_view source, const std::vector<uploads::UploadedFile>& files,
    std::optional<std::string> step_id = std::nullopt);

// The answer for a failed statement of a write: SQLite's refusal of a database too busy for the
// whole wait is 503 with a sentence that says to try again; any other is 500 with its own text.
http_server::Response write_failure(const db::SqlError& error);

// Opens the write transaction of a route for a session and confirms the session's row inside it;
// for a session of a project, the project's folder is made under it and its environment
// registered (when the metadata file has none of that name, as a new session does). The
// metadata file's lock is waited for first (by `wait`) and the database's write lock only once it
// is held, so that no route waits for another lock while it holds the database's: the order is
// the metadata file, then the database, in every route that takes both. An entry to write is
// written with the database's lock let go (its flush to disk can take long), and the session is
// confirmed in a new transaction after it. A deletion of the session or of its project either
// committed first, and then nothing of it is made again, or comes after the confirmation it
// finds and removes the folder and entry. None: the session is gone.
// The answer otherwise: 500 "Failed to register environment {id}: {why}", or write_failure's.
std::expected<std::optional<db::Transaction>, http_server::Response> begin_confirmed_session(
    db::Connection& conn, const std::string& session_id,
    const std::optional<std::string>& project_id, const platform::LockSchedule& wait);

// The key of a message's mark that names its human step: the mark's files belong to the message
// once that step is committed.
inline constexpr std::string_view kMarkStepKey = "step_id";

// Writes a message: in one transaction of begin_confirmed_session, the human step, then (for
// files) the staging folder's mark naming the session, its project, the step and the files, then
// the files into the uploads folder (a file of the same name is kept aside), then the commit. A
// failure before the commit takes the files back and puts what they replaced back; a kill before
// it leaves the mark, by which the next start does the same. 404 "Session not found" when the
// session is gone; otherwise the failure's answer.
std::expected<db::ResearchStepRow, http_server::Response> save_session_message(
    db::Connection& conn, std::string_view session_id, std::string_view prompt,
    std::string_view source, const std::vector<uploads::UploadedFile>& files,
    const std::optional<std::string>& project_id, uploads::UploadStaging* staging,
    const platform::LockSchedule& wait);

// Makes the project's folder and registers it as the project's environment when the metadata
// file has none of that name, as a new session does. An entry whose folder is missing is taken
// at the next start for an environment the user removed and dropped, after which the project's
// sessions could run no code: a session that asked a question and never ran code would lose its
// environment at the next restart. Whether this call added the entry, or the text of why it could
// not (the folder not made, the file's lock held by another process past the wait, a file that
// cannot be read or written).
std::expected<bool, std::string> register_project_environment(const std::string& project_id,
                                                              const platform::LockSchedule& wait);

// What became of the registration of a session's project environment.
enum class SessionEnvironment { Registered, SessionGone };

// Registers the environment of the session's project through begin_confirmed_session, which
// writes nothing else. Its answer of a failure otherwise.
std::expected<SessionEnvironment, http_server::Response> register_session_project_environment(
    db::Connection& conn, const std::string& session_id, const std::string& project_id,
    const platform::LockSchedule& wait);

// Registers the environment of every research project whose row stands in the global database
// but whose name the metadata file lacks, as a create that was cut between its commit and its
// registration leaves it: the project's own environment where its folder holds one, else the
// shared one, as a new session registers it. For the start, before the servers take requests.
// How many were registered; a failure is logged and leaves the project to its next message.
size_t register_missing_project_environments(const db::DbPool& pool,
                                             const std::filesystem::path& app_data,
                                             const platform::LockSchedule& wait);

// Starts the session's agent task and then confirms that its row is still there. A deletion
// stops the tasks of what it removed only after its commit, so a task started after that stop
// would run for a session that no longer exists: when the row is gone, the new task is stopped
// and the answer is false. A failed read counts as the row being there.
bool start_session_task_confirmed(const db::DbPool& pool, const std::string& session_id);

}  // namespace kestrin::handlers::research_sessions::utils
