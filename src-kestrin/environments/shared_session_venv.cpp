/*
 * Keeps the one environment that research sessions share installed and current, and maps
 * environment names to folders. ensure_shared_session_venv checks whether work is due, rewrites
 * pyproject.toml if needed, lets create_env_explained install from it, and leaves a marker file on
 * failure that later checks read. The warm-up goes through that step first and then runs a script
 * in the resulting folder. Apart from the creation mutex, the state lives on disk: the metadata,
 * the pyproject.toml, the failure marker and the sync mark. The order of file, mark and marker
 * changes therefore decides what a restart finds.
 */
#include "environments/shared_session_venv.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "environments/create_env.hpp"
#include "environments/env_files.hpp"
#include "environments/interrupted_sync.hpp"
#include "environments/pyproject.hpp"
#include "environments/templates.hpp"
#include "metadata/store.hpp"
#include "platform/file.hpp"
#include "platform/programs.hpp"
#include "utils/global_state.hpp"
#include "uv_commands/python_runner.hpp"

namespace kestrin::environments {
namespace {

constexpr std::string_view kSharedSessionVenvTarget = "kestrin::environments::shared_session_venv";

// ensure_shared_session_venv holds this through the rewrite and the installation, so callers that
// need work done queue behind each other for that long. It is not recursive: code running under it
// must not call ensure_shared_session_venv again.
std::mutex& creation_mutex() {
  static std::mutex mu;
  return mu;
}

// The warm-up's outcome in the log: it changes nothing else.
void log_warmup_outcome(const std::expected<platform::ProcessResult, platform::ProcessError>& run,
                        const WarmupSettings& settings) {
  if (!run) {
    log::error(kSharedSessionVenvTarget, "Pictrel warmup: failed to spawn uv command: {}",
               run.error().display());
  } else if (run->outcome == platform::Outcome::TimedOut) {
    // A timeout and a stop are told apart before succeeded() is asked, so that a run that was
    // ended is not logged as an ordinary failed exit.
    log::error(kSharedSessionVenvTarget,
               "Pictrel warmup timed out after {} seconds; its processes were ended",
               std::chrono::duration_cast<std::chrono::seconds>(settings.timeout).count());
  } else if (run->outcome == platform::Outcome::Stopped) {
    log::info(kSharedSessionVenvTarget, "Pictrel warmup stopped");
  } else if (!run->succeeded()) {
    log::error(kSharedSessionVenvTarget, "Pictrel warmup failed (exit {}): stdout={} stderr={}",
               run->exit_code ? fmt::format("{}", *run->exit_code) : std::string("none"),
               utf8::trim(utf8::repair(run->out.bytes)), utf8::trim(utf8::repair(run->err.bytes)));
  } else {
    log::info(kSharedSessionVenvTarget, "Pictrel warmup completed successfully");
  }
}

// The file as it is, without following a link planted as it.
std::expected<std::string, std::string> shared_pyproject_text(const std::filesystem::path& file) {
  platform::OpenOptions options;
  options.follow_symlinks = false;
  auto fd = platform::open_file(file, options);
  if (!fd) return std::unexpected(fd.error().message());
  auto text = platform::read_all(*fd);
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

}  // namespace

// An unreadable metadata file and an unknown name both give an empty result.
// ensure_shared_session_venv therefore treats unreadable metadata as "not registered": it leaves
// the fast path, and a failure is then returned to its caller instead of being tolerated.
std::optional<std::string> get_env_path(const std::string& name) {
  auto data = metadata::capture_fault([] { return metadata::read_env_metadata_shared(); });
  if (!data) {
    log::error(kSharedSessionVenvTarget, "Failed to read environment metadata: {}",
               data.error().what());
    return std::nullopt;
  }
  auto it = (*data)->environments.find(name);
  if (it == (*data)->environments.end()) return std::nullopt;
  return it->second.path;
}

// A session entry does not use its own folder: whatever path it carries is ignored in favour of
// the path registered for the shared environment. The error tells the two gaps apart,
// NotRegistered with the name asked for and SharedNotReady with the shared name. Metadata that
// cannot be read counts as NotRegistered here.
std::expected<std::string, VenvLookupError> shared_session_venv_dir(const std::string& name) {
  auto data = metadata::capture_fault([] { return metadata::read_env_metadata_shared(); });
  if (!data) {
    log::error(kSharedSessionVenvTarget, "Failed to read environment metadata: {}",
               data.error().what());
    return std::unexpected(VenvLookupError{VenvLookupError::Kind::NotRegistered, name});
  }
  auto it = (*data)->environments.find(name);
  if (it == (*data)->environments.end()) {
    return std::unexpected(VenvLookupError{VenvLookupError::Kind::NotRegistered, name});
  }
  if (it->second.env_type != EnvType::ResearchSession) return it->second.path;
  auto shared = (*data)->environments.find(std::string(kSharedSessionEnvName));
  if (shared == (*data)->environments.end()) {
    return std::unexpected(
        VenvLookupError{VenvLookupError::Kind::SharedNotReady, std::string(kSharedSessionEnvName)});
  }
  return shared->second.path;
}

// Keeps apart what shared_session_venv_dir merges: an error means the metadata could not be read,
// an empty optional means the name is unknown or has no path. For a session entry the folder is
// computed rather than looked up, so the answer comes even while the shared environment is not
// registered.
std::expected<std::optional<std::filesystem::path>, std::string> resolve_environment_dir(
    const std::string& name) {
  auto data = metadata::capture_fault([] { return metadata::read_env_metadata_shared(); });
  if (!data) return std::unexpected(std::string(data.error().what()));
  auto it = (*data)->environments.find(name);
  if (it == (*data)->environments.end()) return std::nullopt;
  if (it->second.env_type == EnvType::ResearchSession) {
    return env_folder(EnvType::ResearchSession, std::string(kSharedSessionEnvName));
  }
  if (it->second.path.empty()) return std::nullopt;
  return std::filesystem::path(it->second.path);
}

// Why the environment in `folder` must be written afresh and synced again, if it must.
std::optional<SharedEnvRefresh> shared_env_refresh_reason(const std::filesystem::path& folder) {
  std::error_code ec;
  // The marker's existence alone counts, its text is not read. It is tested before the file's
  // content, so its reason wins when both apply. An error from the check reads as "no marker".
  if (std::filesystem::exists(folder / kSharedEnvFailureMarker, ec)) {
    return SharedEnvRefresh{true, "its last creation or sync failed"};
  }
  const std::filesystem::path file = folder / "pyproject.toml";
  if (!std::filesystem::exists(file, ec)) return std::nullopt;  // the creation writes it
  // The false says that this is no recorded failure, so ensure_shared_session_venv acts on these
  // reasons for a registered environment in Use mode too, where it would pass over the marker's.
  auto stale = [](std::string why) { return SharedEnvRefresh{false, std::move(why)}; };
  auto text = shared_pyproject_text(file);
  if (!text) return stale(fmt::format("its pyproject.toml cannot be read: {}", text.error()));
  auto doc = parse_toml_document(*text);
  if (!doc) return stale("its pyproject.toml is not valid TOML");
  const std::string current = find_links_folder(utils::global_resources_path());
  std::vector<std::string> links;
  if (const toml::array* listed = (*doc)["tool"]["uv"]["find-links"].as_array()) {
    for (const toml::node& n : *listed) {
      if (const auto* l = n.as_string()) links.push_back(l->get());
    }
  }
  // A file without find-links was not written from the template; one that names them must name
  // the current folder and no relative one, which uv would read against the environment's folder.
  const bool relative = std::any_of(links.begin(), links.end(), [](const std::string& l) {
    // Entries with a scheme are not paths and are exempt. "wheels" counts as relative,
    // "/opt/wheels" does not.
    return l.find("://") == std::string::npos && !std::filesystem::path(l).is_absolute();
  });
  // With "/new/wheels" as the current folder, a list of "/old/wheels" is stale, "/new/wheels" with
  // "extra" is stale because of the relative entry, and "/new/wheels" with "/other" is accepted.
  if (!links.empty() &&
      (relative || std::find(links.begin(), links.end(), current) == links.end())) {
    return stale(
        fmt::format("its find-links name {} instead of {}", fmt::join(links, ", "), current));
  }
  // The template names no sources; one whose path is relative resolves against the folder.
  if (const toml::table* sources = (*doc)["tool"]["uv"]["sources"].as_table()) {
    for (const auto& [package, source] : *sources) {
      // A source that is not a table, or has no string path, is passed over; only relative paths
      // matter here.
      const toml::table* entry = source.as_table();
      const auto* path = entry != nullptr ? (*entry)["path"].as_string() : nullptr;
      if (path != nullptr && !std::filesystem::path(path->get()).is_absolute()) {
        return stale(
            fmt::format("its source of {} is the relative path {}", package.str(), path->get()));
      }
    }
  }
  return std::nullopt;
}

// Called with the creation lock held. The old list has to be read before the new file replaces it,
// and the folder must stand before the mark and the file go into it. A failure at the folder or
// the mark leaves the old pyproject.toml as it was.
std::expected<void, Status> write_shared_pyproject(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "pyproject.toml";
  // What the user or the agent added beyond the template stays.
  std::vector<std::string> extra;
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    auto text = shared_pyproject_text(file);
    // A read failure is carried over into the parse result's type, so that the one warning below
    // reports either.
    auto doc = text ? parse_toml_document(*text)
                    : std::expected<PyprojectDocument, std::string>(std::unexpected(text.error()));
    if (doc) {
      std::set<std::string> template_names;
      for (const auto& r : research_requirements())
        template_names.insert(normalize_package_name(r));
      for (auto& dep : read_project_dependencies(*doc)) {
        // insert reports true only for a name not yet in the set, which drops both the template's
        // packages and repeats within the file. If the template names pkg-a and the file lists
        // "Pkg_A==2", "foo" and "Foo>=1", only "foo" is kept: the template's own requirement
        // replaces the file's version of pkg-a.
        if (template_names.insert(normalize_package_name(dep)).second) extra.push_back(dep);
      }
    } else {
      log::warn(kSharedSessionVenvTarget,
                "The shared session venv's pyproject.toml cannot be read ({}); it is rewritten "
                "from the template alone",
                doc.error());
    }
  }
  const std::string text = render_pyproject(
      EnvType::ResearchSession, find_links_folder(utils::global_resources_path()), extra);
  log::info(kSharedSessionVenvTarget, "Rewriting {} from the template{}", file.string(),
            extra.empty() ? std::string() : fmt::format(", keeping {}", fmt::join(extra, ", ")));
  if (auto made = platform::create_directories_beneath(
          app_data_path(), std::filesystem::path(env_folder_name(EnvType::ResearchSession)) /
                               std::string(kSharedSessionEnvName));
      !made) {
    return std::unexpected(Status::internal(fmt::format("Failed to create the folder {}: {}",
                                                        folder.string(), made.error().message())));
  }
  // The environment that stands there is owed a sync of the new file from before the file
  // changes: a kill between the two leaves the mark, and the next start syncs.
  if (auto marked = leave_env_sync_mark(folder); !marked) {
    return std::unexpected(
        Status::internal(fmt::format("Failed to mark the environment at {} as awaiting a sync: {}",
                                     folder.string(), marked.error().message())));
  }
  if (auto w = platform::write_file_atomic(file, text, 0644); !w) {
    return std::unexpected(Status::internal(
        fmt::format("Failed to write {}: {}", file.string(), w.error().message())));
  }
  return {};
}

// Success means the environment can be used, not that the refresh worked: when refreshing a
// registered environment fails and the template's packages are still found, the failure goes to
// refresh_failure, if given, and the call succeeds. With force set, both early returns are
// skipped. The call may block for a whole installation.
std::expected<void, Status> ensure_shared_session_venv(const uv_commands::UvContext& ctx,
                                                       bool force, SharedEnvEnsure mode,
                                                       std::optional<Status>* refresh_failure) {
  const std::string name(kSharedSessionEnvName);
  const std::filesystem::path folder = env_folder(EnvType::ResearchSession, name);
  // A registered environment is ready unless its file points uv at folders that are not the
  // current ones. A failure recorded for it is retried at start, not by every caller: the
  // environment as last installed stays usable meanwhile.
  auto refresh_reason = [&](bool registered) -> std::optional<std::string> {
    auto refresh = shared_env_refresh_reason(folder);
    // With a failure marker in a registered environment, Use gets no reason while any other mode
    // does. While it is unregistered, both get one, since nothing installed can be fallen back on.
    if (!refresh || (registered && refresh->last_failed && mode == SharedEnvEnsure::Use)) {
      return std::nullopt;
    }
    return std::move(refresh->reason);
  };
  // Whoever uses it: a cut step may have left packages without their files.
  const std::string_view cut_reason = "its last uv step did not finish";
  // Kept apart from refresh_reason because the remedy differs: a cut step needs another sync,
  // while a refresh reason also has the file rewritten.
  auto cut_short = [&] { return interrupted_uv_step(folder).has_value(); };
  // Checked without the lock so that the usual call does not wait behind an installation. The
  // answers may be outdated by the time the lock is taken, which is why they are all asked again
  // there.
  if (!force && get_env_path(name)) {
    std::optional<std::string> reason = refresh_reason(true);
    if (!reason && cut_short()) reason = std::string(cut_reason);
    if (!reason) {
      log::info(kSharedSessionVenvTarget, "Shared session venv '{}' already ready (fast path)",
                name);
      return {};
    }
    log::info(kSharedSessionVenvTarget, "Shared session venv '{}' needs a refresh: {}", name,
              *reason);
  }
  log::info(kSharedSessionVenvTarget,
            "Shared session venv '{}' not yet ready; acquiring creation lock", name);
  // Held until the function returns, so the failure handling and the marker's removal are covered
  // as well.
  std::lock_guard lock(creation_mutex());
  // Taken before anything is changed: fail uses this value to decide whether an earlier
  // installation exists that can stay in use.
  const bool registered = get_env_path(name).has_value();
  const std::optional<std::string> reason = refresh_reason(registered);
  const bool cut = cut_short();
  // Waiting alone proves nothing: if the previous holder failed to create the environment, it is
  // still unregistered and this caller makes its own attempt.
  if (!force && registered && !reason && !cut) {
    log::info(kSharedSessionVenvTarget,
              "Shared session venv '{}' became ready while waiting for lock", name);
    return {};
  }
  log::info(kSharedSessionVenvTarget, "Creating shared session venv '{}' (lock held)", name);
  // Ends an attempt in one of three ways: an error when nothing was registered before, an error
  // starting with kSharedEnvBroken when packages of the template are missing from a registered
  // environment, and otherwise success with the failure handed to refresh_failure. The marker is
  // attempted in all three cases.
  auto fail = [&](const Status& detail, const std::string& cause) -> std::expected<void, Status> {
    log::error(kSharedSessionVenvTarget, "Failed to create shared session venv '{}': {}", name,
               detail.debug());
    // The next start, and the next caller while it stays unregistered, write the file afresh.
    std::error_code ec;
    // Without the folder there is nowhere to put the marker. A failed write is ignored, because
    // the original failure is what the caller needs to hear.
    if (std::filesystem::is_directory(folder, ec)) {
      (void)platform::write_file_atomic(folder / kSharedEnvFailureMarker, cause + "\n", 0644);
    }
    Status plain{StatusCode::Internal,
                 fmt::format("{}: {}",
                             registered ? "Failed to refresh the shared session environment"
                                        : "Failed to create the shared session environment",
                             cause)};
    // uv takes the old package out before it puts the new one in: a sync that failed between the
    // two (and its retry, which removed the package's cache entries) left code nothing to import.
    // A package of the user's own that never installed leaves the template's ones usable.
    std::vector<std::string> missing = missing_listed_packages(folder);
    std::set<std::string> template_names;
    for (const auto& r : research_requirements()) template_names.insert(normalize_package_name(r));
    // The template names are in normal form, so this comparison relies on missing_listed_packages
    // giving its names in that form too. A name spelled otherwise would be dropped as if it were
    // the user's own.
    std::erase_if(missing, [&](const std::string& p) { return !template_names.contains(p); });
    if (registered && !missing.empty() && !platform::venv_site_packages(folder).empty()) {
      Status broken{
          StatusCode::Internal,
          fmt::format("{}: {} {} not installed whole ({}). Free disk space and check the network "
                      "connection, then restart the studio: its start installs the missing "
                      "packages again",
                      kSharedEnvBroken, fmt::join(missing, ", "),
                      missing.size() == 1 ? "is" : "are", cause)};
      log::error(kSharedSessionVenvTarget, "{}", broken.message);
      return std::unexpected(std::move(broken));
    }
    if (registered) {
      log::warn(kSharedSessionVenvTarget,
                "Shared session venv '{}' stays in use as last installed: {}", name, plain.message);
      // Moved only after the warning above has used the message; the pointer may be null when the
      // caller does not ask for the reason.
      if (refresh_failure) *refresh_failure = std::move(plain);
      return {};
    }
    return std::unexpected(std::move(plain));
  };
  // A first creation in a folder without pyproject.toml and without a marker has no reason, so it
  // skips the rewrite and goes straight to create_env_explained.
  if (force || reason) {
    if (reason) {
      log::info(kSharedSessionVenvTarget, "Refreshing shared session venv '{}': {}", name, *reason);
    }
    // Nothing is installed after a failed rewrite, yet this can still return success, since fail
    // tolerates it for a registered environment that is whole.
    if (auto w = write_shared_pyproject(folder); !w) return fail(w.error(), w.error().message);
  }
  // The file stays as the cut step had it: syncing it again completes what was begun.
  if (cut) {
    log::info(kSharedSessionVenvTarget, "Refreshing shared session venv '{}': {}", name,
              cut_reason);
  }
  // One installation serves all the cases: a first creation, a rewritten file and a cut step, even
  // when several apply at once.
  auto created = create_env_explained(ctx, name, EnvType::ResearchSession, false);
  if (!created) return fail(created.error().status, created.error().cause);
  std::error_code ec;
  // Removed only after success, otherwise the next start would take the environment for failed
  // again. A missing marker is no error, and one that cannot be removed costs another refresh at
  // the next start.
  std::filesystem::remove(folder / kSharedEnvFailureMarker, ec);
  log::info(kSharedSessionVenvTarget, "Shared session venv '{}' created successfully", name);
  return {};
}

// The result speaks of the environment, not of the warm-up: it holds the error that kept the
// environment from being usable, or the refresh failure that was tolerated. A script that cannot
// be written, fails or times out is only logged, so an empty result does not mean that the warm-up
// ran.
std::optional<Status> run_pictrel_warmup(const uv_commands::UvContext& ctx,
                                         CountingGate& python_runs, bool force,
                                         const WarmupSettings& settings) {
  const std::string name(kSharedSessionEnvName);
  std::optional<Status> refresh_failure;
  // Start mode makes this the call that retries a failure recorded by an earlier attempt.
  if (auto ensured =
          ensure_shared_session_venv(ctx, force, SharedEnvEnsure::Start, &refresh_failure);
      !ensured) {
    log::error(kSharedSessionVenvTarget,
               "Background creation of shared session venv '{}' failed: {}", name,
               ensured.error().message);
    return std::move(ensured.error());
  }
  // Looked up after the ensure step, which may just have registered it. The result is also empty
  // when the metadata cannot be read at this moment.
  auto folder = get_env_path(name);
  if (!folder) {
    log::error(kSharedSessionVenvTarget,
               "Pictrel warmup: shared session venv '{}' not found in metadata", name);
    return refresh_failure;
  }
  const std::filesystem::path script = std::filesystem::path(*folder) / kWarmupScriptName;
  if (auto w = platform::write_file_atomic(script, pictrel_warmup_script(), 0644); !w) {
    log::error(kSharedSessionVenvTarget, "Pictrel warmup: failed to write script to {}: {}",
               script.string(), w.error().message());
    return refresh_failure;
  }
  log::info(kSharedSessionVenvTarget, "Starting pictrel warmup at {}", script.string());

  uv_commands::UvCommand cmd = uv_commands::build_uv_run_command();
  // uv run would otherwise sync the environment before starting Python. The step above has already
  // dealt with that under the creation lock, which is no longer held here.
  cmd.arg("--directory").arg(*folder).arg("--no-sync").arg("python");
  const std::string script_text = script.string();
  cmd.arg(utf8::is_valid(script_text) ? script_text : std::string());
  platform::WaitLimits limits;
  limits.timeout = settings.timeout;
  limits.grace = settings.grace;
  // The script stays until the run has ended, or until a stop came while it waited its turn.
  if (auto place = uv_commands::take_run_place("the pictrel warmup", python_runs, ctx.stop)) {
    log_warmup_outcome(
        platform::run_process(uv_commands::to_process_spec(cmd), ctx.children, limits, ctx.stop),
        settings);
  } else {
    log::info(kSharedSessionVenvTarget, "Pictrel warmup stopped");
  }
  std::error_code ec;
  // Reached whether the script ran or not. A leftover script does no harm to the next warm-up,
  // which writes to the same path.
  std::filesystem::remove(script, ec);
  if (ec) {
    log::info(kSharedSessionVenvTarget, "Pictrel warmup: could not remove script {}: {}",
              script.string(), ec.message());
  }
  return refresh_failure;
}

}  // namespace kestrin::environments
