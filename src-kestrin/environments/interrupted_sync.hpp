// Knowing a uv step that changed an environment and did not finish, and making its packages
// whole again. Before `uv venv` or `uv sync` changes an environment folder, a mark is written
// into it durably ("create" while `uv venv` makes its ".venv", "sync" while uv installs), and it
// is removed once the step has succeeded and no other step runs in that folder; an edit of the
// environment's pyproject.toml that a sync is still to follow leaves a "sync" mark before the file
// changes ("sync edit" where no step had left one). A sync that uv refuses for the request itself
// (a name the index does not have) before it has changed anything installed removes the mark as a
// success does, unless a step cut short before it had left the mark: the environment is then as
// whole as it was, and every later run would only meet the same failure again. One that fails so
// for any other cause, which may pass (a full disk, a lost network, a download cut or garbled),
// leaves the edit's mark instead: the list
// still names what is not installed, and the next run syncs again. A mark that no step of this
// process is running stands for a step that a quit, a kill or a failure cut short: the ".venv" of
// a cut `uv venv` is made again from nothing, and every sync reinstalls (from uv's cache) each
// package that misses files its RECORD lists (or whose RECORD does not list itself), which uv
// itself never does: it takes a package whose metadata is there for installed, however few of its
// files are. For the same reason a sync that uv says succeeded is only taken for one once no
// package it left lacks its files: what a failed run of uv left half-installed (a full disk) and a
// retry of it then took for installed is installed again at once, and the mark stays until it is.
//
// Code about to run in an environment where a step of this process is running waits for it to end
// (wait_for_uv_steps), so that it never imports from packages being reinstalled.
//
// Thread-safety: safe from any thread; the steps running in this process are counted
// process-wide.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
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

// Whether a uv step of this process is running in `folder`.
bool uv_step_running(const std::filesystem::path& folder);

// Returns once no uv step of this process runs in `folder`: at once when none does, else when the
// last one has ended. False when `stop` came first.
bool wait_for_uv_steps(const std::filesystem::path& folder, std::stop_token stop);

// A uv step running in an environment folder: its mark stands from `begin` until `succeeded`
// (when no other step runs in the folder then), or until `failed_unchanged` of a sync that began
// with no step cut short before it and was refused for its request; a step that ends otherwise
// leaves it.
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
  // The step failed and left the environment as it found it. Where nothing but an edit that this
  // step was to follow had left the mark, and no other step runs there, a failure on the request
  // itself (`on_request`) removes the mark, and one for a cause that passes leaves the edit's mark
  // again (where the disk takes it; else the step's own stays). True when the mark went or was
  // left as an edit's; otherwise it stays as it is.
  bool failed_unchanged(bool on_request);

 private:
  MarkedUvStep(std::string key, std::filesystem::path folder, bool clean)
      : key_(std::move(key)), folder_(std::move(folder)), clean_(clean) {}
  std::string key_;  // empty once moved from
  std::filesystem::path folder_;
  // No step cut short had left the mark when this one began.
  bool clean_ = false;
  // It succeeded, or its failure changed nothing and its mark went.
  bool settled_ = false;
};

// Leaves the mark of a sync, durably, in the environment folder `folder` below `base` (reached
// as write_file_atomic_beneath reaches it), before a change of its pyproject.toml that a sync is
// still to follow: until a sync there has succeeded, whichever process looks finds a sync cut
// short, also when the program ends before the sync began. A "create" mark stays one. A mark left
// where none was says so in its text ("sync edit"), and counts, for the next sync there in this
// or any later process, as no cut step.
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
// lists is missing (or has another size), or the RECORD is missing or does not list itself.
// Their names as their metadata folders give them, sorted.
std::vector<std::string> incomplete_packages(const std::filesystem::path& folder,
                                             RecordCheck check = RecordCheck::Presence);

// The packages that the pyproject.toml in `folder` lists as its project's dependencies and that
// its environment does not hold whole: no metadata folder of that name, or one that
// incomplete_packages finds. Normalised names, sorted; none when the file cannot be read.
std::vector<std::string> missing_listed_packages(const std::filesystem::path& folder);

// `uv sync` with `args` for the environment `env_name` in `folder`, under its mark: every
// package found incomplete first (sizes compared when the last step there was cut short) is
// reinstalled by the same sync. A sync that fails and leaves a package the list names missing
// or incomplete (uv takes a package out before it puts the new one in, and an entry of its cache
// whose archive is gone fails the second half) has that package's cache entries removed and is
// run once more, reinstalling it; the second run's result is the one returned. As
// run_uv_command_with_ssl_fallback, or the status of a mark that could not be written.
std::expected<platform::ProcessResult, Status> run_marked_sync(const uv_commands::UvContext& ctx,
                                                               const std::filesystem::path& folder,
                                                               const std::string& env_name,
                                                               std::vector<std::string> args);

}  // namespace kestrin::environments
