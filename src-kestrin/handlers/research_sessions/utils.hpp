// The store helpers the research-session routes share: reading one session row, its project id
// and whether it exists, building its record (its human steps give the uploaded file names, the
// phase registry its current phase), the database failures as answers, and the saving of a
// message's uploaded files with its human step. Each works on one connection that the route took
// from the global pool and holds; none opens a transaction, takes a connection or logs a
// database failure itself.
//
// Thread-safety: plain functions of the caller's connection; safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// Moves the accepted files, in order, from their staging files into `folder` below `app_data`,
// making the folder when missing (a file of the same name is replaced; no link is followed). When
// one cannot be moved, those moved before it go back to their staging files and the folders made
// here are removed again: the text ("Failed to create uploads dir: {}" or "Failed to save upload
// {}: {}", logged) is then the error and nothing is added to `stored`. Otherwise the files' paths
// below `app_data` are appended to `stored` when given, in the order of `files`.
std::expected<void, std::string> store_uploads(const std::filesystem::path& app_data,
                                               const std::filesystem::path& folder,
                                               const std::vector<uploads::UploadedFile>& files,
                                               std::vector<std::filesystem::path>* stored);

// Puts the files that store_uploads moved to `stored` back into their staging files, the last
// first, so that the staging ends with them. A file that a later one of the same name replaced has
// nothing left to put back.
void return_uploads(const std::filesystem::path& app_data,
                    const std::vector<uploads::UploadedFile>& files,
                    const std::vector<std::filesystem::path>& stored);

// Why save_uploaded_files failed: a file that could not be stored (nothing of the call is left:
// the files it moved are back in their staging files, the folders it made are gone again, and no
// step was written), or the human step that could not be inserted (the files stay in place).
struct SaveError {
  enum class Kind { Upload, Step };
  Kind kind = Kind::Upload;
  std::string message;
  const std::string& display() const { return message; }
};

// Moves the accepted files, in order, from their staging folder into the session's uploads folder
// (a file of the same name is replaced; no link is followed), then writes the session's human
// step: the prompt with its line endings normalised, every file's name, the source and the
// prompt's skill expansions. The step names only stored files: when one cannot be stored the call
// fails before the step, with "Failed to create uploads dir: {}" or "Failed to save upload {}: {}"
// (a file of the same name that an earlier move of the call replaced is not brought back). When
// the call succeeds or only its step fails, the paths below the application data folder of the
// files moved into place are added to `moved` when given; a failed store adds none, as it leaves
// nothing.
std::expected<db::ResearchStepRow, SaveError> save_uploaded_files(
    db::Connection& conn, std::string_view session_id, std::string_view prompt,
    std::string_view source, const std::vector<uploads::UploadedFile>& files,
    const std::optional<std::string>& project_id,
    std::vector<std::filesystem::path>* moved = nullptr);

// The session's human step for a message of `prompt` and `files`, as save_uploaded_files writes
// it, without storing the files: every file's name, the prompt with its line endings normalised,
// the source and the prompt's skill expansions.
std::expected<db::ResearchStepRow, SaveError> insert_human_step(
    db::Connection& conn, std::string_view session_id, std::string_view prompt,
    std::string_view source, const std::vector<uploads::UploadedFile>& files);

// Why save_session_message wrote nothing.
struct SaveMessageError {
  // The session's row is gone (deleted, or deleted with its project).
  bool session_gone = false;
  // A file could not be stored: nothing of the call is left (no file, no folder it made, no step).
  bool upload_failed = false;
  // Otherwise the failure's display text.
  std::string message;
};

// save_uploaded_files inside one write transaction that first confirms the session's row: a
// deletion of the session or of its project waits for the transaction, and then finds the files
// in place and removes them with the rows; a deletion that came first leaves no row, and then
// nothing is moved, so no deleted folder is made again. When a file cannot be stored the call
// fails as save_uploaded_files does; when the step or the commit fails, the files already moved
// are removed again.
std::expected<db::ResearchStepRow, SaveMessageError> save_session_message(
    db::Connection& conn, std::string_view session_id, std::string_view prompt,
    std::string_view source, const std::vector<uploads::UploadedFile>& files,
    const std::optional<std::string>& project_id);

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

// Registers the environment of the session's project (register_project_environment) under the
// database's write lock, once the session's row is confirmed there: a deletion of the session or
// of its project either committed first, and then no folder or entry of it is made again, or waits
// for this one and finds the entry and folder to remove. The text of a failure otherwise.
std::expected<SessionEnvironment, std::string> register_session_project_environment(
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
