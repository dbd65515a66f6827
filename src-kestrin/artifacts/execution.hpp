// Running one content row of a project artifact outside any session, and the notes written after
// a successful run: the interface between the routes that ask for a run and the code execution
// that performs it. An ArtifactExecutor writes the artifact's file, runs it in the project's
// Python environment within the run's time limit, records the run as one output row and returns
// that row; generate_notes asks the LLM for notes on one output and stores them on that row.
//
// Until code execution is built into the backend, the executor it installs is
// unavailable_artifact_executor(): every call fails with ArtifactExecutionError::Unavailable
// ("code execution is not available"), and nothing is run or written.
//
// What every executor promises: a run ends by the time limit at the latest, and at once when the
// context's stop token is requested (the client went away, or the backend is stopping): the whole
// process group of the run is ended, and no child of the run outlives the call.
//
// Thread-safety: an executor is shared by every request; its calls are safe from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "db/artifact_outputs.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "platform/process.hpp"

namespace kestrin::artifacts::execution {

// How long one run of an artifact's code may take before its process group is ended.
inline constexpr std::chrono::milliseconds kArtifactRunTimeLimit{120'000};
// The environment a project of the research-session kind runs in.
inline constexpr std::string_view kSharedSessionEnvironment = "agentic-session-shared";

struct ArtifactExecutionError {
  enum class Kind {
    Db,                        // a database failure of the run (its output insert)
    EnvironmentNotRegistered,  // detail: the project id
    SharedEnvironmentMissing,  // detail: the environment's name
    FileNotPrepared,           // detail: the system's error text
    BackgroundTask,  // detail: the failed step, "venv resolution: {}" / "output insert: {}"
    Unavailable,     // no code execution in this backend
  };
  Kind kind = Kind::Unavailable;
  db::DbError db;      // Db
  std::string detail;  // see the kinds

  static ArtifactExecutionError database(db::DbError e) { return {Kind::Db, std::move(e), {}}; }
  static ArtifactExecutionError environment_not_registered(std::string project_id) {
    return {Kind::EnvironmentNotRegistered, {}, std::move(project_id)};
  }
  static ArtifactExecutionError shared_environment_missing(std::string name) {
    return {Kind::SharedEnvironmentMissing, {}, std::move(name)};
  }
  static ArtifactExecutionError file_not_prepared(std::string io_text) {
    return {Kind::FileNotPrepared, {}, std::move(io_text)};
  }
  static ArtifactExecutionError background_task(std::string message) {
    return {Kind::BackgroundTask, {}, std::move(message)};
  }
  static ArtifactExecutionError unavailable() { return {Kind::Unavailable, {}, {}}; }

  // The DbError's display, "environment '{}' is not registered", "shared session venv '{}' not
  // found in metadata", "failed to prepare artifact file: {}", "background task failed: {}",
  // "code execution is not available".
  std::string display() const;
};

// One run, in the order the run takes its inputs.
struct ArtifactRun {
  std::string version_id;  // the content row to run
  std::string code;        // its code; the empty text for a NULL code
  std::filesystem::path artifact_file;
  std::filesystem::path artifacts_dir;
  std::filesystem::path project_dir;
  // summary and notes_json of the content row's newest earlier output, carried into the new one.
  std::optional<std::string> previous_summary;
  std::optional<std::string> previous_notes_json;
  std::string project_id;
  std::string artifact_id;
  std::string artifact_path;  // as stored, relative to artifacts_dir, already checked
};

struct ExecutedArtifact {
  // The output row as inserted; its artifact_version_id is the version that ran.
  db::ProjectArtifactOutputRow output;
  // The image of the result's first figure thumbnail, for the notes.
  std::optional<std::string> figure_image;
  // The code that ran, when the run says: the artifact's current version's as the file was
  // written, which differs from the run's own when a new version or a revert came first.
  std::optional<std::string> code{};
};

struct NotesRequest {
  std::optional<std::string> step_id;
  std::optional<std::string> summary;
  std::optional<std::string> chart_image;
  std::string output_id;
  std::string code;
  std::string team_id;  // empty: none
  std::string user_context;
};

struct NotesError {
  std::string message;
  const std::string& display() const { return message; }
};

// What a call may use and must honour.
struct RunContext {
  db::DbPool pool;  // the global database
  // Every child of the run is registered here.
  platform::ChildRegistry* children = nullptr;
  std::chrono::milliseconds time_limit = kArtifactRunTimeLimit;
  // Requested when the run is no longer wanted: the client disconnected or the backend stops.
  std::stop_token stop;
};

class ArtifactExecutor {
 public:
  virtual ~ArtifactExecutor() = default;
  // Runs the code and inserts one output row: status "success" or "error" (a failing script, a
  // process that cannot start and the time limit all give "error"; those are no error of the
  // call), thumbnails and summary from a successful result, the earlier summary when none is
  // computed, the earlier notes, content type "result_execute_python".
  virtual std::expected<ExecutedArtifact, ArtifactExecutionError> execute_artifact(
      ArtifactRun run, const RunContext& context) const = 0;
  // Writes notes and a summary onto the output row `request.output_id`.
  virtual std::expected<void, NotesError> generate_notes(NotesRequest request,
                                                         const RunContext& context) const = 0;
};

// Answers every call with Unavailable.
std::shared_ptr<const ArtifactExecutor> unavailable_artifact_executor();

}  // namespace kestrin::artifacts::execution
