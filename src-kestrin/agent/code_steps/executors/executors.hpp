// The agent's executors: what a step hands to the subsystems that carry out its action blocks
// (Python environments and dependency operations, code and app runs, the project's artifact
// files, the module listing and credential names of the workspace context). Each is a small
// interface named after the operation it performs; the backend connects the real ones as those
// subsystems exist. An executor that is not connected never fakes success: the block that needs
// it is stored as an error result that says the executor is not available, and the step goes on.
//
// Thread-safety: an Executors value is immutable once built and shared by every agent task;
// each connected executor must be safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context/module_scanner/module_scanner.hpp"
#include "agent/run/error/error.hpp"
#include "db/pool.hpp"
#include "research/step_content.hpp"

namespace kestrin::agent::code_steps::executors {

using run::error::AgentError;
template <class T>
using AgentResult = std::expected<T, AgentError>;

// One execute_python or writeup block, as code execution receives it.
struct CodeBlockRun {
  std::string session_id;
  std::string project_id;
  std::string step_type;  // "execute_python" or "writeup"
  std::string title;
  std::string code;
  std::string filename;
  std::string app_data_path;
  std::string team_id;  // empty when the session has none
  std::string user_context;
};

// One flarn_app block.
struct AppBlockRun {
  std::string session_id;
  std::string project_id;
  std::string title;
  std::string code;
  std::string filename;
  std::string app_data_path;
  std::string team_id;
};

struct DependencyOperation {
  enum class Kind { Install, Remove, List };
  Kind kind = Kind::List;
  std::vector<std::string> packages;    // requirement specifiers (install) or names (remove)
  std::vector<std::string> find_links;  // install only
};
// "install", "remove", "list"
std::string_view operation_name(DependencyOperation::Kind kind);

// The project files the file actions work on, and the writes and runs they start.
class ArtifactFiles {
 public:
  struct Artifact {
    std::string id;
    std::string path;
  };
  struct Version {
    std::string id;
    int32_t number = 0;
  };
  enum class CodeKind { PythonScript, Writeup, App };
  // The artifact and its current version, when the session may change it.
  struct Readable {
    Artifact artifact;
    Version version;
  };
  struct Write {
    Readable target;
    std::string code;
    std::string title;
    std::string session_id;
    std::string project_id;
    std::string app_data_path;
    std::string team_id;
    std::string user_context;
  };
  struct Run {
    Artifact artifact;
    CodeKind kind = CodeKind::PythonScript;
    std::string code;
    int32_t version_number = 0;
    std::string path;
    std::string title;
    std::string session_id;
    std::string project_id;
    std::string app_data_path;
    std::string team_id;
    std::string user_context;
  };

  virtual ~ArtifactFiles() = default;

  // The project's artifact at `path`, or none.
  virtual AgentResult<std::optional<Artifact>> find_artifact_by_path(kestrin::db::Connection& conn,
                                                                     std::string_view project_id,
                                                                     std::string_view path) = 0;
  // The artifact's current version, or none when it has no version.
  virtual AgentResult<std::optional<Version>> current_version(kestrin::db::Connection& conn,
                                                              const Artifact& artifact) = 0;
  // The version's code, or none when it has none.
  virtual AgentResult<std::optional<std::string>> load_artifact_version_code(
      kestrin::db::Connection& conn, const Version& version) = 0;
  virtual AgentResult<CodeKind> lookup_artifact_code_kind(kestrin::db::Connection& conn,
                                                          const Artifact& artifact) = 0;
  // The read-before-write guard of edit_file and overwrite_file: the artifact with its current
  // version, or none when the guard has already stored its error result ("handled").
  virtual AgentResult<std::optional<Readable>> check_artifact_read_state(
      kestrin::db::Connection& conn, std::string_view session_id, std::string_view project_id,
      std::string_view path, std::string_view title) = 0;
  // Writes the code as the artifact's next version and runs it by its kind, storing the results.
  virtual AgentResult<void> write_agent_artifact_version(const kestrin::db::DbPool& pool,
                                                         const Write& write,
                                                         std::stop_token st) = 0;
  // Runs the given code of the artifact by its kind and stores the run's results.
  virtual AgentResult<void> run_written_artifact(const kestrin::db::DbPool& pool, const Run& run,
                                                 std::stop_token st) = 0;
};

struct Executors {
  // Makes sure the shared Python environment of research sessions exists (blocking).
  std::function<AgentResult<void>(std::stop_token)> ensure_shared_session_venv;
  // Edits or lists the project's packages (blocking); its failures come back as the error.
  std::function<AgentResult<research::DependencyResultContent>(
      const std::string& project_id, const DependencyOperation&, std::stop_token)>
      execute_dependency_operation;
  // Runs a code or write-up block and stores its result step.
  std::function<AgentResult<void>(const kestrin::db::DbPool&, const CodeBlockRun&, std::stop_token)>
      execute_code_block;
  // Starts an app block's preview and stores its result step.
  std::function<AgentResult<void>(const kestrin::db::DbPool&, const AppBlockRun&, std::stop_token)>
      execute_flarn_app_block;
  std::shared_ptr<ArtifactFiles> artifact_files;
  // The listing lines of one Python module of the working folder.
  std::function<std::vector<std::string>(std::string_view source, std::string_view module,
                                         std::string_view prefix)>
      scan_project_modules = &context::module_scanner::scan_project_modules;
  // The names of the project's stored credentials, sorted; never their values.
  std::function<std::vector<std::string>(std::string_view project_id)> project_credential_names;
  // The bounded summary for the model of a raw run result.
  std::function<std::string(std::string_view raw)> summarize_result;
};

// True when `path` is made of plain relative components only: no drive or UNC prefix, no root,
// no "." or ".." component, and nothing the Windows rules refuse (common/path_safety.hpp).
bool is_safe_relative_path(std::string_view path);

// What the model is told when a block needs an executor that is not connected.
std::string code_executor_unavailable(std::string_view block);
std::string app_executor_unavailable();
std::string file_executor_unavailable(std::string_view action, std::string_view path);
std::string dependency_executor_unavailable();

// Until code execution provides its own: text that is not JSON gives "Result: ", its first 500
// bytes and "..."; JSON gives its compact text, cut to at most 8,000 bytes.
std::string basic_summarize_result(std::string_view raw);

}  // namespace kestrin::agent::code_steps::executors
