/*
 * Builds an environment folder under the app data path and registers it in the metadata store. The
 * path runs from a checked name to a folder, a pyproject.toml, a `.venv` made by uv, a uv sync and
 * last the registration, and the first step that fails ends it. An existing `.venv` skips only the
 * creation step, so a repeated call serves as a re-sync. The folder itself is the state the steps
 * share: its project file, its `.venv` and the marks that tell a later run about unfinished uv
 * work. Folder resolution stands apart and maps an arbitrary path back to one environment's
 * folder.
 */
#include "environments/create_env.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "common/utf8.hpp"
#include "environments/env_files.hpp"
#include "environments/interrupted_sync.hpp"
#include "environments/studio_find_links.hpp"
#include "environments/templates.hpp"
#include "metadata/store.hpp"
#include "platform/file.hpp"
#include "utils/global_state.hpp"
#include "uv_commands/failure_text.hpp"
#include "uv_commands/ssl_fallback.hpp"

namespace kestrin::environments {
namespace {

constexpr std::string_view kCreateEnvTarget = "kestrin::environments::create_env";
// In bytes, and applied to stdout and stderr separately, so one failure message can carry up to
// 4096 bytes of uv output.
constexpr size_t kOutputCut = 2048;

// Follows links, so a dangling link counts as absent. A path whose status cannot be read also
// gives false, which callers treat the same as a missing one.
bool metadata_readable(const std::filesystem::path& p) {
  std::error_code ec;
  (void)std::filesystem::status(p, ec);
  return !ec && std::filesystem::exists(p, ec);
}

// Repair comes before the cut, so that the cut works on valid UTF-8 whatever bytes uv printed.
std::string cut_stream(const std::string& bytes) {
  return std::string(utf8::cut_bytes(utf8::repair(bytes), kOutputCut));
}

}  // namespace

std::string CreatedEnv::debug() const {
  return fmt::format("CreatedEnv {{ name: {}, env_details: {} }}", utf8::repair(name),
                     metadata::debug_text(env_details));
}

std::string_view env_folder_name(EnvType kind) {
  switch (kind) {
    case EnvType::Project:
      return "uploads";
    case EnvType::DataView:
      return "environments";
    case EnvType::ResearchSession:
      return "sessions";
    case EnvType::ResearchProject:
      return "projects";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "environments";
}

// Does not check `name`: an absolute one would replace the whole path under `/`, and ".." would
// climb out. Callers must check it first, as create_env_explained does.
std::filesystem::path env_folder(EnvType kind, const std::string& name) {
  return std::filesystem::path(app_data_path()) / env_folder_name(kind) / name;
}

// Gives the resolved path when `folder` lies strictly below one of the four kind folders,
// otherwise none. The folder need not exist, because weakly_canonical accepts a missing tail.
std::optional<std::filesystem::path> resolve_environment_folder(const std::filesystem::path& folder,
                                                                LastLink last) {
  namespace fs = std::filesystem;
  const fs::path app = app_data_path();
  if (app.empty() || !folder.is_absolute()) return std::nullopt;
  fs::path path = folder;
  // "/data/uploads/x/" has an empty filename; its parent_path is "/data/uploads/x", whose filename
  // is "x".
  if (path.filename().empty()) path = path.parent_path();  // a trailing separator
  const fs::path name = path.filename();
  // In the mode that does not follow the last link, the name is appended unresolved, so a dot
  // segment here would survive into the result.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::error_code ec;
  // Follow resolves the final component too. Otherwise only the parent is resolved and a link in
  // last place keeps its own path, so the answer names the link and not its target.
  const fs::path resolved = last == LastLink::Follow
                                ? fs::weakly_canonical(path, ec)
                                : fs::weakly_canonical(path.parent_path(), ec) / name;
  if (ec) return std::nullopt;
  for (EnvType kind :
       {EnvType::Project, EnvType::DataView, EnvType::ResearchSession, EnvType::ResearchProject}) {
    // The root is resolved as well, so that an app data path reached through a link still compares
    // equal to the resolved folder's prefix.
    const fs::path root = fs::weakly_canonical(app / env_folder_name(kind), ec);
    if (ec) continue;
    // The reverse test turns away a path that also contains the root, so that a kind's whole
    // folder is not taken for a single environment.
    if (lies_within(resolved, root) && !lies_within(root, resolved)) return resolved;
  }
  return std::nullopt;
}

// With `overwrite` false an existing file is kept and no sync mark is left; with it true the file
// is replaced even if its text would be the same.
std::expected<void, Status> write_pyproject_toml(const std::filesystem::path& folder, EnvType kind,
                                                 bool overwrite) {
  std::string text = render_pyproject(kind, find_links_folder(utils::global_resources_path()));
  std::filesystem::path path = folder / "pyproject.toml";
  if (!overwrite && metadata_readable(path)) {
    log::debug(kCreateEnvTarget, "Skipping creating pyproject.toml, it already exists at: {}",
               path.string());
    return {};
  }
  log::info(kCreateEnvTarget, "Creating pyproject.toml at: {}", path.string());
  // A file replaced in an environment that stands owes it a sync from before it changes.
  std::error_code ec;
  // symlink_status does not follow the last link, so a dangling pyproject.toml link, absent to the
  // check above, still counts as a file being replaced. The mark precedes the write: an
  // interruption between them costs a needless sync, not a missed one.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    if (auto marked = leave_env_sync_mark(folder); !marked) {
      return std::unexpected(Status::internal(
          fmt::format("Failed to mark the environment at {} as awaiting a sync: {}",
                      folder.string(), marked.error().message())));
    }
  }
  if (auto w = platform::write_file_atomic(path, text, 0644); !w) {
    return std::unexpected(Status::internal(fmt::format("Failed to create pyproject.toml at {}: {}",
                                                        path.string(), w.error().message())));
  }
  std::fputs("Successfully created pyproject.toml\n", stderr);
  return {};
}

void point_environment_at_studio_wheels(const std::filesystem::path& folder) {
  // A file that cannot be brought there is uv's to refuse, in its own words.
  if (auto pointed = point_at_studio_wheels(folder); !pointed) {
    log::warn(kCreateEnvTarget, "Could not point {} at the studio's wheel folder: {}",
              folder.string(), pointed.error());
  }
}

std::vector<std::string> uv_sync_args(const std::string& folder) {
  return {"--compile-bytecode", "--directory", folder};
}

void relay_uv_output(const platform::ProcessResult& output) {
  std::string out = utf8::repair(output.out.bytes);
  if (!out.empty()) log::info(kCreateEnvTarget, "[UV] {}", utf8::trim(out));
  std::string err = utf8::repair(output.err.bytes);
  if (!err.empty()) log::debug(kCreateEnvTarget, "[UV] {}", utf8::trim(err));
}

// Two kinds of failure meet here: a captured fault arrives as the error, while a lock time-out
// arrives as an ordinary outcome and has to be tested separately.
std::expected<void, Status> add_environment_to_metadata(const std::string& name,
                                                        const EnvDetails& details) {
  auto outcome = metadata::capture_fault(
      [&] { return metadata::try_add_environment_to_metadata(name, details); });
  if (!outcome) {
    return std::unexpected(Status::internal(
        fmt::format("Failed to register environment {}: {}", name, outcome.error().what())));
  }
  if (*outcome == metadata::WriteOutcome::LockTimedOut) {
    return std::unexpected(Status::internal(
        fmt::format("Failed to register environment {}: {}", name, metadata::kLockTimeoutMessage)));
  }
  return {};
}

std::expected<CreatedEnv, CreateEnvFailure> create_env_explained(const uv_commands::UvContext& ctx,
                                                                 const std::string& name,
                                                                 EnvType kind, bool overwrite) {
  // A failure whose message is already one plain sentence.
  auto plain = [](Status s) {
    // Copied before `s` is moved into the failure, since the status and the cause both need the
    // text.
    std::string cause = s.message;
    return std::unexpected(CreateEnvFailure{std::move(s), std::move(cause)});
  };
  log::info(kCreateEnvTarget, "Creating env {} of type {}", name, metadata::to_text(kind));
  // The name becomes a folder: one plain segment, never a way out of the kind's folder.
  if (!is_single_path_segment(name)) {
    return plain(Status::invalid_argument(
        fmt::format("Invalid environment name '{}': it must be one path segment", name)));
  }
  const std::filesystem::path folder = env_folder(kind, name);
  log::debug(kCreateEnvTarget, "Using environment data path: {}", folder.string());
  log::debug(kCreateEnvTarget, "Using sidecar path: {}", utils::global_sidecar_path());
  log::debug(kCreateEnvTarget, "Using resources path: {}",
             find_links_folder(utils::global_resources_path()));

  if (!metadata_readable(folder)) {
    log::info(kCreateEnvTarget, "Creating directory for environment at: {}", folder.string());
  }
  // Also when it exists: a link planted as the folder (a project's folder is its environment's)
  // is refused, so that neither the project file nor the environment lands outside the data
  // folder.
  if (auto made = platform::create_directories_beneath(
          app_data_path(), std::filesystem::path(env_folder_name(kind)) / name);
      !made) {
    return plain(Status::internal(fmt::format("Failed to create directory for environment {}: {}",
                                              name, made.error().message())));
  }

  point_environment_at_studio_wheels(folder);

  // The check below takes a `.venv` that merely exists as finished, so leftovers of an interrupted
  // creation must be dealt with before it.
  const std::filesystem::path venv = folder / ".venv";
  (void)discard_cut_creation(folder);
  if (metadata_readable(venv)) {
    log::info(kCreateEnvTarget, "Virtual environment already exists at: {}", venv.string());
  } else {
    log::info(kCreateEnvTarget, "Creating uv venv: {}", folder.string());
    if (auto w = write_pyproject_toml(folder, kind, overwrite); !w) return plain(w.error());
    // Begun before uv starts and told of success only after a successful exit; each failing return
    // below leaves without that call.
    auto creation = MarkedUvStep::begin(folder, PendingUvStep::Create);
    if (!creation) return plain(creation.error());
    log::info(kCreateEnvTarget, "About to execute uv venv command for env: {}", name);
    log::debug(kCreateEnvTarget, "Target directory: {}", folder.string());
    auto run = uv_commands::run_uv_command_with_ssl_fallback(
        ctx, "venv", {"--directory", folder.string()}, name);
    // An error here means there is no process result to report; a uv that ran and failed is
    // handled in the else branch with its output.
    if (!run) return plain(run.error());
    if (run->succeeded()) {
      creation->succeeded();
      log::info(kCreateEnvTarget, "Environment created successfully.");
      relay_uv_output(*run);
    } else {
      log::error(kCreateEnvTarget, "failed to create {}", name);
      relay_uv_output(*run);
      return std::unexpected(
          CreateEnvFailure{Status::internal(fmt::format(
                               "failed to create new environment '{}'. stdout: {} stderr: {}", name,
                               cut_stream(run->out.bytes), cut_stream(run->err.bytes))),
                           uv_commands::describe_uv_failure("venv", *run)});
    }
  }

  log::info(kCreateEnvTarget, "Installing/syncing dependencies with uv sync: {}", folder.string());
  // For an environment that already had its `.venv`, this is the first write. For a new one it
  // repeats the earlier write: skipped when `overwrite` is false, done again when true.
  if (auto w = write_pyproject_toml(folder, kind, overwrite); !w) return plain(w.error());
  log::info(kCreateEnvTarget, "About to execute uv sync command for env: {}", name);
  auto sync = run_marked_sync(ctx, folder, name, uv_sync_args(folder.string()));
  if (!sync) return plain(sync.error());
  if (!sync->succeeded()) {
    log::error(kCreateEnvTarget, "Failed to install dependencies for {}", name);
    relay_uv_output(*sync);
    return std::unexpected(CreateEnvFailure{
        Status::internal(fmt::format(
            "Failed to install dependencies for environment '{}'. stdout: {} stderr: {}", name,
            cut_stream(sync->out.bytes), cut_stream(sync->err.bytes))),
        uv_commands::describe_uv_failure("sync", *sync)});
  }
  log::info(kCreateEnvTarget, "Dependencies installed successfully.");
  relay_uv_output(*sync);

  metadata::Service service;
  service.service_type =
      kind == EnvType::Project ? metadata::ServiceType::Preview : metadata::ServiceType::None;
  EnvDetails details;
  details.path = folder.string();
  details.env_type = kind;
  details.services = std::vector<metadata::Service>{service};
  // Registration comes last, so a failed sync leaves the folder and `.venv` on disk but adds no
  // metadata entry; calling again goes straight to the sync.
  if (auto r = environments::add_environment_to_metadata(name, details); !r)
    return plain(r.error());
  return CreatedEnv{name, std::move(details)};
}

// For callers that need only the status: the separate plain cause is dropped.
std::expected<CreatedEnv, Status> create_env(const uv_commands::UvContext& ctx,
                                             const std::string& name, EnvType kind,
                                             bool overwrite) {
  auto created = create_env_explained(ctx, name, kind, overwrite);
  if (!created) return std::unexpected(std::move(created.error().status));
  return std::move(*created);
}

}  // namespace kestrin::environments
