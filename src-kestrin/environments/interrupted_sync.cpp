#include "environments/interrupted_sync.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "environments/env_files.hpp"
#include "environments/pyproject.hpp"
#include "platform/file.hpp"
#include "platform/programs.hpp"
#include "uv_commands/cache_prune.hpp"
#include "uv_commands/failure_text.hpp"
#include "uv_commands/ssl_fallback.hpp"

namespace kestrin::environments {
namespace {

constexpr std::string_view kInterruptedSyncTarget = "kestrin::environments::interrupted_sync";
constexpr std::string_view kDistInfoSuffix = ".dist-info";

// The name of an installed package as its metadata folder gives it ("<name>-<version>.dist-info";
// a version holds no "-").
std::string dist_info_package(std::string_view dist_info) {
  const std::string_view stem = dist_info.substr(0, dist_info.size() - kDistInfoSuffix.size());
  return std::string(stem.substr(0, std::min(stem.rfind('-'), stem.size())));
}

// The steps running in this process, by folder.
struct RunningUvSteps {
  std::mutex mu;
  std::map<std::string, int> count;  // guarded by mu
  // Told whenever the last step in a folder ends.
  std::condition_variable_any ended;
};

RunningUvSteps& running_uv_steps() {
  static RunningUvSteps steps;
  return steps;
}

std::string folder_key(const std::filesystem::path& folder) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  return (ec ? folder : absolute).lexically_normal().string();
}

// What a mark says: the step, and for a sync whether the mark was left where there was none,
// for an edit of the list that the sync is to follow, with no step run since. Such a mark stands
// for no step cut short: whichever process finds it, the environment is as whole as the last
// step left it.
struct Mark {
  PendingUvStep step = PendingUvStep::Create;
  bool edit_only = false;
};

std::optional<Mark> read_mark(const std::filesystem::path& folder) {
  std::error_code ec;
  const std::filesystem::path mark = folder / kPendingUvStepMark;
  if (!std::filesystem::exists(std::filesystem::symlink_status(mark, ec))) return std::nullopt;
  std::ifstream in(mark);
  std::string word, detail;
  in >> word >> detail;
  // A mark whose text was not written whole still says that a step began.
  if (word != "sync") return Mark{};
  return Mark{PendingUvStep::Sync, detail == "edit"};
}

std::optional<PendingUvStep> step_of(const std::optional<Mark>& mark) {
  if (!mark) return std::nullopt;
  return mark->step;
}

std::string_view mark_text(PendingUvStep step) {
  return step == PendingUvStep::Create ? "create\n" : "sync\n";
}
// Its first word is a sync's, as a reader that knows no more takes it.
constexpr std::string_view kEditMarkText = "sync edit\n";

// The fields of one RECORD line (comma-separated, double quotes around a field that holds a
// comma or a quote, a doubled quote inside one).
std::vector<std::string> record_fields(std::string_view line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else if (c != '\r') {
      fields.back() += c;
    }
  }
  return fields;
}

// Whether every file the RECORD of `dist_info` lists is there (with its listed size when
// `check` says so), and the RECORD lists itself, as every installer writes it: one that does not
// was cut short as it was copied (a full disk leaves it empty). Paths that lead out of the
// environment are not looked at.
bool package_whole(const std::filesystem::path& venv, const std::filesystem::path& site,
                   const std::filesystem::path& dist_info, RecordCheck check) {
  std::ifstream record(dist_info / "RECORD");
  if (!record) return false;
  const std::string itself = dist_info.filename().string() + "/RECORD";
  bool lists_itself = false;
  for (std::string line; std::getline(record, line);) {
    const std::vector<std::string> fields = record_fields(line);
    if (fields[0].empty()) continue;
    if (fields[0] == itself) lists_itself = true;
    const std::filesystem::path file = (site / fields[0]).lexically_normal();
    if (!lies_within(file, venv)) continue;
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(file, ec);
    if (!std::filesystem::exists(status)) return false;
    if (check == RecordCheck::Sizes && fields.size() > 2 && !fields[2].empty() &&
        std::filesystem::is_regular_file(status)) {
      const auto size = std::filesystem::file_size(file, ec);
      if (ec || std::to_string(size) != fields[2]) return false;
    }
  }
  return lists_itself;
}

// What an install or a removal changes in an environment: the entries of each site-packages
// folder and when that folder last changed, and the interpreter's configuration (a new ".venv").
// uv adds or removes a metadata folder for every package it installs, reinstalls or removes, so a
// sync that changed any package changes this; one whose files it removed inside a package alone is
// caught by the RECORD check beside it.
std::string installed_state(const std::filesystem::path& folder) {
  std::string out;
  auto add_times = [&](const std::filesystem::path& p) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(p, ec);
    out += fmt::format("{}|{}|", p.string(), static_cast<int>(status.type()));
    if (!std::filesystem::exists(status)) return;
    const auto time = std::filesystem::last_write_time(p, ec);
    out += fmt::format("{}|", ec ? 0 : time.time_since_epoch().count());
    if (std::filesystem::is_regular_file(status)) {
      out += fmt::format("{}|", std::filesystem::file_size(p, ec));
    }
  };
  add_times(folder / ".venv" / "pyvenv.cfg");
  for (const auto& site : platform::venv_site_packages(folder)) {
    add_times(site);
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(site, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    out += fmt::format("{}\n", fmt::join(names, "/"));
  }
  return out;
}

}  // namespace

std::optional<PendingUvStep> interrupted_uv_step(const std::filesystem::path& folder) {
  RunningUvSteps& steps = running_uv_steps();
  std::lock_guard lock(steps.mu);
  if (steps.count.contains(folder_key(folder))) return std::nullopt;
  return step_of(read_mark(folder));
}

namespace {

// Whether the mark in `folder` stands for a step cut short: one that no step of this process is
// running, and not only the mark left for an edit that a sync is to follow.
bool cut_step_pending(const std::filesystem::path& folder) {
  const std::string key = folder_key(folder);
  RunningUvSteps& steps = running_uv_steps();
  std::lock_guard lock(steps.mu);
  if (steps.count.contains(key)) return false;
  const std::optional<Mark> mark = read_mark(folder);
  return mark && !mark->edit_only;
}

}  // namespace

bool uv_step_running(const std::filesystem::path& folder) {
  RunningUvSteps& steps = running_uv_steps();
  std::lock_guard lock(steps.mu);
  return steps.count.contains(folder_key(folder));
}

bool wait_for_uv_steps(const std::filesystem::path& folder, std::stop_token stop) {
  const std::string key = folder_key(folder);
  RunningUvSteps& steps = running_uv_steps();
  std::unique_lock lock(steps.mu);
  return steps.ended.wait(lock, stop, [&] { return !steps.count.contains(key); });
}

std::expected<MarkedUvStep, Status> MarkedUvStep::begin(const std::filesystem::path& folder,
                                                        PendingUvStep step) {
  std::string key = folder_key(folder);
  RunningUvSteps& steps = running_uv_steps();
  std::lock_guard lock(steps.mu);
  const std::optional<Mark> mark = read_mark(folder);
  // A step running beside it may change what this one finds.
  const bool clean =
      step == PendingUvStep::Sync && !steps.count.contains(key) && (!mark || mark->edit_only);
  // From here on the mark stands for this step, which a kill may cut short.
  if (step == PendingUvStep::Create || step_of(mark) != PendingUvStep::Create) {
    if (auto w = platform::write_file_atomic(folder / kPendingUvStepMark, mark_text(step), 0644);
        !w) {
      return std::unexpected(Status::internal(
          fmt::format("Failed to mark the environment at {} as being changed by uv: {}",
                      folder.string(), w.error().message())));
    }
  }
  // Counted under the same lock as the mark is written, so that no look finds the mark of a
  // running step alone.
  ++steps.count[key];
  return MarkedUvStep(std::move(key), folder, clean);
}

MarkedUvStep::MarkedUvStep(MarkedUvStep&& other) noexcept
    : key_(std::move(other.key_)),
      folder_(std::move(other.folder_)),
      clean_(other.clean_),
      settled_(other.settled_) {
  other.key_.clear();
}

MarkedUvStep::~MarkedUvStep() {
  if (key_.empty()) return;
  RunningUvSteps& steps = running_uv_steps();
  {
    std::lock_guard lock(steps.mu);
    if (auto it = steps.count.find(key_); it != steps.count.end() && --it->second == 0) {
      steps.count.erase(it);
    }
  }
  steps.ended.notify_all();
}

namespace {

// Removes the mark of the folder `key` names; the caller holds the steps' lock.
void remove_mark(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove(folder / kPendingUvStepMark, ec);
  if (ec) {
    log::warn(kInterruptedSyncTarget, "Could not remove {}: {}",
              (folder / kPendingUvStepMark).string(), ec.message());
  }
}

// Has uv's sync install each of `packages` again, whatever it takes for installed.
void add_reinstalls(std::vector<std::string>& args, const std::vector<std::string>& packages) {
  for (const auto& package : packages) {
    args.push_back("--reinstall-package");
    args.push_back(package);
  }
}

}  // namespace

void MarkedUvStep::succeeded() {
  RunningUvSteps& steps = running_uv_steps();
  std::lock_guard lock(steps.mu);
  settled_ = true;
  // Another step still changing the folder keeps the mark until it has succeeded as well.
  if (steps.count[key_] != 1) return;
  remove_mark(folder_);
}

bool MarkedUvStep::failed_unchanged(bool on_request) {
  RunningUvSteps& steps = running_uv_steps();
  std::lock_guard lock(steps.mu);
  if (!clean_ || steps.count[key_] != 1) return false;
  settled_ = true;
  if (on_request) {
    remove_mark(folder_);
    return true;
  }
  // Nothing was cut: the next sync may take the environment for as whole as it was. Where even
  // this small file is refused, the sync's own mark stands, which only costs that sync a closer
  // look.
  if (auto w = platform::write_file_atomic(folder_ / kPendingUvStepMark, kEditMarkText, 0644); !w) {
    log::warn(kInterruptedSyncTarget, "Could not write {}: {}",
              (folder_ / kPendingUvStepMark).string(), w.error().message());
    return false;
  }
  return true;
}

platform::FileResult<void> leave_pending_sync_mark(const std::filesystem::path& base,
                                                   const std::filesystem::path& folder) {
  RunningUvSteps& steps = running_uv_steps();
  std::lock_guard lock(steps.mu);
  // A cut `uv venv` must still be known as one, so that its half-made ".venv" is made again.
  const std::optional<Mark> mark = read_mark(base / folder);
  if (step_of(mark) == PendingUvStep::Create) return {};
  // Where a step cut short or running left its mark, the sync to follow is no clean one either.
  const bool clean = (!mark || mark->edit_only) && !steps.count.contains(folder_key(base / folder));
  return platform::write_file_atomic_beneath(base, folder / kPendingUvStepMark,
                                             clean ? kEditMarkText : mark_text(PendingUvStep::Sync),
                                             0644);
}

bool discard_cut_creation(const std::filesystem::path& folder) {
  if (interrupted_uv_step(folder) != PendingUvStep::Create) return false;
  const std::filesystem::path venv = folder / ".venv";
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(venv, ec))) return false;
  log::warn(kInterruptedSyncTarget,
            "The creation of the environment at {} did not finish; it is made again from nothing",
            folder.string());
  std::filesystem::remove_all(venv, ec);
  if (ec) {
    log::warn(kInterruptedSyncTarget, "Could not remove {}: {}", venv.string(), ec.message());
    return false;
  }
  return true;
}

std::vector<std::string> incomplete_packages(const std::filesystem::path& folder,
                                             RecordCheck check) {
  const std::filesystem::path venv = (folder / ".venv").lexically_normal();
  std::vector<std::string> out;
  for (const auto& site : platform::venv_site_packages(folder)) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(site, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code dir_ec;
      if (!name.ends_with(kDistInfoSuffix) || !it->is_directory(dir_ec)) continue;
      if (package_whole(venv, site.lexically_normal(), it->path(), check)) continue;
      out.push_back(dist_info_package(name));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

// missing_listed_packages with the environment's incomplete packages known.
std::vector<std::string> missing_listed(const std::filesystem::path& folder,
                                        const std::vector<std::string>& incomplete) {
  auto text = read_env_file(folder / "pyproject.toml");
  if (!text) return {};
  auto doc = parse_toml_document(*text);
  if (!doc) return {};
  std::set<std::string> listed;
  for (const auto& requirement : read_project_dependencies(*doc)) {
    if (std::string name = normalize_package_name(requirement); !name.empty()) listed.insert(name);
  }
  std::set<std::string> whole;
  for (const auto& site : platform::venv_site_packages(folder)) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(site, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.ends_with(kDistInfoSuffix))
        whole.insert(normalize_package_name(dist_info_package(name)));
    }
  }
  for (const auto& package : incomplete) whole.erase(normalize_package_name(package));
  std::vector<std::string> out;
  std::set_difference(listed.begin(), listed.end(), whole.begin(), whole.end(),
                      std::back_inserter(out));
  return out;
}

}  // namespace

std::vector<std::string> missing_listed_packages(const std::filesystem::path& folder) {
  return missing_listed(folder, incomplete_packages(folder));
}

std::expected<platform::ProcessResult, Status> run_marked_sync(const uv_commands::UvContext& ctx,
                                                               const std::filesystem::path& folder,
                                                               const std::string& env_name,
                                                               std::vector<std::string> args) {
  // An edit's own mark is no cut: a file changed in place on purpose stays as it is.
  const std::vector<std::string> incomplete = incomplete_packages(
      folder, cut_step_pending(folder) ? RecordCheck::Sizes : RecordCheck::Presence);
  if (!incomplete.empty()) {
    log::warn(kInterruptedSyncTarget,
              "Packages of environment {} miss files that their RECORD lists and are installed "
              "again: {}",
              env_name, fmt::join(incomplete, ", "));
  }
  add_reinstalls(args, incomplete);
  const std::string before = installed_state(folder);
  const std::vector<std::string> missing_before = missing_listed(folder, incomplete);
  auto step = MarkedUvStep::begin(folder, PendingUvStep::Sync);
  if (!step) return std::unexpected(std::move(step.error()));
  auto run = uv_commands::run_uv_command_with_ssl_fallback(ctx, "sync", args, env_name);
  if (run && run->succeeded()) {
    // uv takes a package whose metadata is there for installed, however few of its files are: a
    // run that failed part way through an install (a full disk) and a retry of it under another
    // TLS strategy that "succeeded" on what the failure left end here with a package that lacks
    // its files. It is installed again at once, and the mark stays until the environment is whole.
    std::vector<std::string> left;
    for (auto& package : incomplete_packages(folder)) {
      if (std::find(incomplete.begin(), incomplete.end(), package) == incomplete.end()) {
        left.push_back(std::move(package));
      }
    }
    if (!left.empty()) {
      log::warn(kInterruptedSyncTarget,
                "uv synced environment {} but left packages without files that their RECORD "
                "lists; they are installed again: {}",
                env_name, fmt::join(left, ", "));
      add_reinstalls(args, left);
      run = uv_commands::run_uv_command_with_ssl_fallback(ctx, "sync", args, env_name);
      if (run && run->succeeded()) {
        const std::vector<std::string> now = incomplete_packages(folder);
        std::erase_if(left, [&](const std::string& package) {
          return std::find(now.begin(), now.end(), package) == now.end();
        });
      }
    }
    if (run && run->succeeded() && left.empty()) step->succeeded();
  } else if (run && run->outcome == platform::Outcome::Exited && run->exit_code &&
             !ctx.stop.stop_requested()) {
    // A refusal of the request itself meets the same refusal again, whatever the cache holds.
    // Only a package that this run took out, or a failure to put one in, points at the cache.
    std::vector<std::string> missing;
    if (!uv_commands::failed_on_request(*run)) {
      missing = missing_listed_packages(folder);
      const bool lost = std::any_of(missing.begin(), missing.end(), [&](const std::string& p) {
        return std::find(missing_before.begin(), missing_before.end(), p) == missing_before.end();
      });
      if (!lost && run->err.bytes.find("Failed to install") == std::string::npos) missing.clear();
    }
    if (!missing.empty()) {
      log::warn(kInterruptedSyncTarget,
                "The sync of environment {} failed and left it broken, without {} whole; their "
                "entries in uv's cache are removed and the sync runs once more",
                env_name, fmt::join(missing, ", "));
      if (auto cleaned = uv_commands::clean_uv_cache_packages(missing, ctx.children, ctx.stop);
          !cleaned || !cleaned->succeeded()) {
        log::warn(kInterruptedSyncTarget, "uv could not clean its cache of {}: {}",
                  fmt::join(missing, ", "),
                  cleaned ? uv_commands::describe_uv_failure("cache clean", *cleaned)
                          : cleaned.error().display());
      }
      add_reinstalls(args, missing);
      run = uv_commands::run_uv_command_with_ssl_fallback(ctx, "sync", args, env_name);
      if (run && run->succeeded() && incomplete_packages(folder).empty() &&
          missing_listed_packages(folder).empty()) {
        log::info(kInterruptedSyncTarget, "The second sync of environment {} made it whole",
                  env_name);
        step->succeeded();
      }
    } else if (incomplete.empty() && installed_state(folder) == before &&
               incomplete_packages(folder).empty()) {
      // uv ended by itself with a failure and left what was installed untouched: the environment
      // is as whole as it was. A stop or a signal, which may end uv mid-install, keeps the mark.
      // Whether a later sync is owed depends on why it failed: the same request fails the same
      // way, while a full disk or a lost network may be gone by the next run.
      const bool on_request = uv_commands::failed_on_request(*run);
      if (step->failed_unchanged(on_request)) {
        if (on_request) {
          log::info(kInterruptedSyncTarget,
                    "The sync of environment {} failed before it changed any installed package; "
                    "the environment stays as it was",
                    env_name);
        } else {
          log::warn(
              kInterruptedSyncTarget,
              "The sync of environment {} failed for a cause that may pass, before it changed "
              "any installed package; the next run in it syncs again",
              env_name);
        }
      }
    }
  }
  return run;
}

}  // namespace kestrin::environments
