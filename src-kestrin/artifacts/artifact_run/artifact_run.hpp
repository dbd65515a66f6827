// Running one version of a project artifact and storing the run as an output row. The artifact's
// code is written with the runner epilogue appended (it calls the code's display() and prints the
// serialised value between "__RESULT_START__" and "__RESULT_END__"), the folders on the way get
// package markers, the utilities package is written into the run folder, and the file runs in
// the project's environment through the Python runner, as a module when its path allows, with
// the project's credentials as the one variable named by the credential scope. The run's result
// (or error text) becomes one row of project_artifact_outputs with its summary and thumbnails.
//
// A failed Python program is not an error here: it is a row with status "error". The operation
// fails only when the environment is unknown, the artifact's folder or file cannot be written, or
// the row cannot be stored. Every run has a time limit; a time-out or a stop ends the run's whole
// process group, and the row says which of the two happened.
//
// The artifact's file is written under the artifact files' per-file lock with the code of the
// artifact's current version, read under that lock (artifact_files.hpp): a run that overlaps a
// new version or a revert never leaves older code in the file, and it runs the code it wrote.
//
// Thread-safety: an ArtifactRunner is immutable once built and safe from any thread; runs of
// one project write the same package files with the same content.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "artifacts/snapshot_materializer.hpp"
#include "db/artifact_outputs.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "platform/process.hpp"
#include "uv_commands/python_runner.hpp"

namespace kestrin::artifacts::artifact_run {

inline constexpr std::string_view kResultStart = "__RESULT_START__";
inline constexpr std::string_view kResultEnd = "__RESULT_END__";
inline constexpr std::string_view kEpilogueSeparator = "\n\n# --- Execute display() ---\n";
inline constexpr std::string_view kOutputContentType = "result_execute_python";
inline constexpr std::size_t kOutputTextChars = 100'000;

// The runner epilogue as kept in the repository (LF line ends).
std::string_view runner_epilogue_source();
// The runner epilogue as written (CR LF line ends).
std::string runner_epilogue();
// The whole content of an artifact file: the code, the separator and the epilogue.
std::string artifact_file_content(std::string_view code);

// The module an artifact runs as ("artifacts.a.b" for "a/b.py"); none when its path must run as
// a script (another extension, a leading ".", "..", a root or a drive).
std::optional<std::string> artifact_module_name(std::string_view relative_path);

// The text between the first start marker and the first end marker, trimmed; else, after a clean
// exit, the whole trimmed output as a text result; else none.
std::optional<std::string> extract_result_text(std::string_view stdout_text, int32_t exit_code);

// A copy when it has at most 100,000 characters, else those followed by "\n…[truncated]".
std::string truncate_output_text(std::string_view text);

// What a run needs from its neighbours.
using CredentialScope = std::function<std::string(std::string_view project_id)>;
// The variables a run of the project gets for its credentials: one, named by the scope.
using CredentialLoader =
    std::function<std::map<std::string, std::string>(std::string_view credential_scope)>;
using ResultSummarizer = std::function<std::string(std::string_view result_text)>;

struct ExecutionSettings {
  std::chrono::milliseconds timeout{120'000};
  // Handed to the run as BROWSER_PATH, for figure thumbnails; none: not set.
  std::optional<std::string> browser_path;
  // How long each of a figure thumbnail's waits (the image exporter's start with its browser, one
  // rendering) may take before the run goes on without thumbnails; handed to the run as
  // THUMBNAIL_WAIT_SECONDS (whole seconds, at least 1).
  std::chrono::seconds thumbnail_wait{10};
  uv_commands::RunnerLimits runner;
};

struct ExecutionServices {
  std::shared_ptr<platform::ChildRegistry> children;
  // The backend's gate of Python runs: every run waits here for its turn.
  std::shared_ptr<CountingGate> python_runs;
  snapshot_materializer::UtilsPackageWriter write_utils_package;
  ResultSummarizer summarize_result;
  CredentialScope credential_scope;
  // Unset: runs get no credential variable (logged once per executor).
  CredentialLoader load_credentials;
  ExecutionSettings settings;
};

// One run. The artifact file is `package_root` joined with `relative_path`. The run writes only
// below `run_folder`, which and whose folders are never reached through a link (the run fails
// with an I/O error instead): only the run folder's parent is trusted.
struct ArtifactRunRequest {
  std::string project_id;
  std::string artifact_id;
  std::string version_id;
  std::string code;
  std::string relative_path;           // inside the package root
  std::filesystem::path package_root;  // the project's "artifacts" folder, below run_folder
  std::filesystem::path run_folder;    // the project folder: working folder, utilities home
  std::optional<std::string> summary;  // stored when the run did not succeed
  std::optional<std::string> notes_json;
  // Replaces the settings' time-out for this run.
  std::optional<std::chrono::milliseconds> time_limit;
};

struct ArtifactRunOutcome {
  db::ProjectArtifactOutputRow output;   // as inserted; artifact_version_id is the version run
  std::optional<std::string> thumbnail;  // the first figure's dark image, base64 PNG
  int32_t exit_code = 0;                 // -1 when the process did not finish
  bool timed_out = false;
  bool stopped = false;  // the caller's stop ended the run
  // What ran: the artifact's current version when the file was written, which is the request's
  // unless a newer version or a revert came first (then its summary and notes are carried).
  std::string code;
  std::optional<int32_t> version_number;  // none: the artifact's versions could not be read
};

struct ArtifactRunError {
  enum class Kind { EnvironmentNotFound, SharedEnvironmentNotReady, Io, Database, Internal };
  Kind kind = Kind::Internal;
  std::string detail;  // the environment's name, or the failure's text
  db::DbError db{};    // Database: the failure whole, a failed statement as a connection error

  // "Environment not found for project: {}", "Shared session venv '{}' is not ready", the
  // DbError's display for Database, and the failure's own text for the others.
  std::string display() const;
};

class ArtifactRunner {
 public:
  // REQUIRES: services.children, python_runs, write_utils_package, summarize_result and
  // credential_scope set.
  explicit ArtifactRunner(ExecutionServices services);

  const ExecutionSettings& settings() const { return services_.settings; }
  std::string credential_scope(std::string_view project_id) const {
    return services_.credential_scope(project_id);
  }
  const snapshot_materializer::UtilsPackageWriter& utils_package_writer() const {
    return services_.write_utils_package;
  }

  // Blocks until the child has ended (at most the time-out) and the row is stored.
  std::expected<ArtifactRunOutcome, ArtifactRunError> execute_artifact(
      const db::DbPool& pool, const ArtifactRunRequest& request, std::stop_token stop = {}) const;

 private:
  std::map<std::string, std::string> credential_variables(std::string_view scope) const;

  ExecutionServices services_;
  std::shared_ptr<std::once_flag> missing_loader_logged_;
};

}  // namespace kestrin::artifacts::artifact_run
