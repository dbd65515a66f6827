// Knowing a uv step that changed an environment and did not finish, and making its packages
// whole again. Before `uv venv` or `uv sync` changes an environment folder, a mark is written
// into it durably ("create" while `uv venv` makes its ".venv", "sync" while uv installs), and it
// is removed once the step has succeeded and no other step runs in that folder; an edit of the
// environment's pyproject.toml that a sync is still to follow leaves a "sync" mark too. A mark that
// no step of this process is running stands for a step that a quit, a kill or a failure cut short:
// the ".venv" of a cut `uv venv` is made again from nothing, and every sync reinstalls (from
// uv's cache) each package that misses files its RECORD lists, which uv itself never
// does: it takes a package whose metadata is there for installed, however few of its files are.
//
// Thread-safety: safe from any thread; the steps running in this process are counted
// process-wide.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"
#include "uv_commands/command.hpp"

namespace kestrin::environments {

inline constexpr std::string_view kPendingUvStepMark = ".uv-step-pending";

// What the step that left a mark was doing: making the environment's ".venv", or installing.
enum class PendingUvStep { Create, Sync };

// The step that was cut short in `folder`: its mark, when no step of this process is running
// there. None when the folder holds no mark.
std::optional<PendingUvStep> interrupted_uv_step(const std::filesystem::path& folder);

// A uv step running in an environment folder: its mark stands from `begin` until `succeeded`
// (when no other step runs in the folder then); a step that ends otherwise leaves it.
class MarkedUvStep {
 public:
  // Writes the mark and counts the step as running. A "create" mark of a cut step stays one
  // until a step succeeds. The error: the mark could not be written.
  static std::expected<MarkedUvStep, Status> begin(const std::filesystem::path& folder,
                                                   PendingUvStep step);
  MarkedUvStep(MarkedUvStep&& other) noexcept;
  MarkedUvStep& operator=(MarkedUvStep&&) = delete;
  ~MarkedUvStep();
  void succeeded();

 private:
  explicit MarkedUvStep(std::string key, std::filesystem::path folder)
      : key_(std::move(key)), folder_(std::move(folder)) {}
  std::string key_;  // empty once moved from
  std::filesystem::path folder_;
};

// Leaves the mark of a sync, durably, in the environment folder `folder` below `base` (reached
// as write_file_atomic_beneath reaches it), before a change of its pyproject.toml that a sync is
// still to follow: until a sync there has succeeded, whichever process looks finds a sync cut
// short, also when the program ends before the sync began. A "create" mark stays one.
platform::FileResult<void> leave_pending_sync_mark(const std::filesystem::path& base,
                                                   const std::filesystem::path& folder);

// When the last step in `folder` was a `uv venv` that did not finish, what it made of ".venv"
// goes, so that it is made again from nothing; true when it went. A failure to remove it is
// logged, and uv then makes what it can of what is left.
bool discard_cut_creation(const std::filesystem::path& folder);

// How closely a package's files are compared with its RECORD: whether each is there, or also
// whether it has the listed size. Sizes are for the redo of a cut step, where uv may have been
// copying a file when it was stopped; elsewhere a file changed in place on purpose (a
// certificate added to a bundle) is no fault to repair.
enum class RecordCheck { Presence, Sizes };

// The installed packages of the environment in `folder` that are not whole: a file their RECORD
// lists is missing (or has another size), or the RECORD itself is missing. Their names as their
// metadata folders give them, sorted.
std::vector<std::string> incomplete_packages(const std::filesystem::path& folder,
                                             RecordCheck check = RecordCheck::Presence);

// `uv sync` with `args` for the environment `env_name` in `folder`, under its mark: every
// package found incomplete first (sizes compared when the last step there was cut short) is
// reinstalled by the same sync. As
// run_uv_command_with_ssl_fallback, or the status of a mark that could not be written.
std::expected<platform::ProcessResult, Status> run_marked_sync(const uv_commands::UvContext& ctx,
                                                               const std::filesystem::path& folder,
                                                               const std::string& env_name,
                                                               std::vector<std::string> args);

}  // namespace kestrin::environments
