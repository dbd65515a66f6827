#include "handlers/artifact_preview.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "agent/code_steps/step_utils/step_utils.hpp"
#include "common/app_data.hpp"
#include "common/path_safety.hpp"
#include "common/stop.hpp"
#include "credentials/scope.hpp"
#include "db/artifacts.hpp"
#include "handlers/artifact_answers.hpp"
#include "handlers/later_work.hpp"
#include "handlers/runtime.hpp"
#include "metadata/store.hpp"
#include "previews/flarn_app_preview/flarn_app_preview.hpp"
#include "previews/start_preview/preview_log.hpp"
#include "previews/texts.hpp"

namespace kestrin::handlers::artifact_preview {

namespace fs = std::filesystem;
namespace sm = artifacts::snapshot_materializer;
using previews::preview_state::PreviewDesiredState;
using previews::preview_state::PreviewStateRegistry;
using previews::preview_state::PreviewStatus;
using ojson = nlohmann::ordered_json;

std::shared_ptr<std::mutex> ArtifactPreviews::environment_lock(const std::string& name) {
  std::lock_guard lock(locks_mu_);
  auto& slot = locks_[name];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

void ArtifactPreviews::insert(const std::string& name, ArtifactPreviewEntry entry) {
  std::lock_guard lock(entries_mu_);
  // The replaced entry goes here, under the lock, taking its folder with it.
  entries_.insert_or_assign(name, std::move(entry));
}

bool ArtifactPreviews::touch(const std::string& name) {
  std::lock_guard lock(entries_mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  it->second.started_at = std::chrono::steady_clock::now();
  return true;
}

std::vector<std::string> ArtifactPreviews::select(
    const std::function<bool(const ArtifactPreviewEntry&)>& select) const {
  std::lock_guard lock(entries_mu_);
  std::vector<std::string> names;
  for (const auto& [name, entry] : entries_) {
    if (select(entry)) names.push_back(name);
  }
  return names;
}

void ArtifactPreviews::remove(const std::string& name) {
  std::lock_guard lock(entries_mu_);
  entries_.erase(name);
}

void ArtifactPreviews::clear(const platform::LockSchedule& metadata_lock) {
  std::map<std::string, ArtifactPreviewEntry> dropped;
  {
    std::lock_guard lock(entries_mu_);
    dropped.swap(entries_);
  }
  for (const auto& [name, entry] : dropped) {
    (void)metadata::capture_fault(
        [&] { metadata::remove_environment_from_metadata(name, metadata_lock); });
  }
}

void StartArtifactVersionPreviewRequestDto::read(RecordFields& f) {
  f.required("filename", filename).optional("session_id", session_id);
}

namespace {

std::optional<std::string> preview_log_text(PreviewStateRegistry& registry,
                                            const std::string& name) {
  auto text = previews::start_preview::read_preview_log(app_data_path(), name,
                                                        registry.processes().settings().log_cap);
  if (!text || text->empty()) return std::nullopt;
  return std::move(*text);
}

Response restart_result(std::optional<uint16_t> port, std::optional<std::string> error,
                        std::optional<std::string> log) {
  ojson body;
  body["port"] = port ? ojson(*port) : ojson(nullptr);
  body["error"] = error ? ojson(*error) : ojson(nullptr);
  body["preview_log"] = log ? ojson(*log) : ojson(nullptr);
  return Response::json(200, body);
}

// Each stop waits up to its limit for the process: the route answers later, from a task.
Response stop_selected(std::function<bool(const ArtifactPreviewEntry&)> select) {
  return answer_later("artifact preview stop", [select = std::move(select)](std::stop_token st) {
    std::shared_ptr<const Runtime> rt = runtime();
    if (rt && rt->artifact_previews && rt->preview_state) {
      for (const auto& name : rt->artifact_previews->select(select)) {
        stop_artifact_preview(*rt->artifact_previews, *rt->preview_state, name, st);
      }
    }
    ojson body;
    body["status"] = "stopped";
    return Response::json(200, body);
  });
}

Response start_version_preview(const ServerStatePtr& state, const std::string& project_id,
                               const std::string& artifact_id, const std::string& version,
                               const StartArtifactVersionPreviewRequestDto& body,
                               std::stop_token st);

}  // namespace

void stop_artifact_preview(ArtifactPreviews& previews, PreviewStateRegistry& registry,
                           const std::string& name, std::stop_token st) {
  auto lock = previews.environment_lock(name);
  std::lock_guard held(*lock);
  registry.set_desired_state(name, PreviewDesiredState::Stopped);
  const auto& settings = previews.settings();
  for (std::chrono::milliseconds counted{0}; counted < settings.stop_limit;
       counted += settings.stop_poll) {
    if (registry.get_preview_state(name).kind == PreviewStatus::Kind::Stopped) break;
    if (!sleep_for(st, settings.stop_poll)) break;
  }
  (void)metadata::capture_fault([&] { metadata::remove_environment_from_metadata(name); });
  previews.remove(name);
}

Response start_artifact_version_preview(Request& request, const ServerStatePtr& state) {
  std::string project_id(request.param("project_id"));
  std::string artifact_id(request.param("artifact_id"));
  std::string version(request.param("version"));
  auto body = json_body<StartArtifactVersionPreviewRequestDto>(request);
  if (!body) return std::move(body.error());
  // The start materializes the version and waits for the app's health checks: not on a worker.
  return answer_later(
      "artifact version preview",
      [state, project_id = std::move(project_id), artifact_id = std::move(artifact_id),
       version = std::move(version), dto = std::move(*body)](std::stop_token st) {
        return start_version_preview(state, project_id, artifact_id, version, dto, st);
      });
}

namespace {

Response start_version_preview(const ServerStatePtr& state, const std::string& project_id,
                               const std::string& artifact_id, const std::string& version,
                               const StartArtifactVersionPreviewRequestDto& body,
                               std::stop_token st) {
  // The id names the project's folders, which the snapshot reads: one that is not a single
  // path segment names no artifact of a project.
  if (!is_single_path_segment(project_id)) return Response::error(404, "Artifact not found");

  std::string name;
  const std::string scope = credentials::project_credential_scope(project_id);
  {
    auto conn = state->global_pool.get();
    if (!conn) return artifact_answers::db_error_response(conn.error());
    if (auto refused = artifact_answers::refuse_unless_project_artifact(conn->get(), project_id,
                                                                        artifact_id)) {
      return std::move(*refused);
    }
    auto event = db::load_artifact_version(conn->get(), artifact_id, version);
    if (!event) return artifact_answers::statement_error_response(event.error());
    if (!*event) return Response::error(404, "Version not found");
    name = std::string(kPreviewKeyPrefix) + (*event)->version_id;
  }

  std::shared_ptr<const Runtime> rt = runtime();
  if (!rt || !rt->artifact_previews || !rt->preview_state) {
    return Response::error(503, "App previews are not running");
  }
  auto& previews = *rt->artifact_previews;
  auto& registry = *rt->preview_state;

  auto lock = previews.environment_lock(name);
  std::lock_guard held(*lock);

  if (auto status = registry.get_preview_state(name);
      status.kind == PreviewStatus::Kind::Running && status.port != 0) {
    previews.touch(name);
    return restart_result(status.port, std::nullopt, preview_log_text(registry, name));
  }

  std::optional<sm::VersionSnapshotDir> snapshot;
  {
    auto conn = state->global_pool.get();
    if (!conn) return artifact_answers::db_error_response(conn.error());
    sm::MaterializeOptions options;
    options.write_utils_package = agent::code_steps::step_utils::write_utils_package;
    auto made = sm::materialize_version_snapshot(project_id, name.substr(kPreviewKeyPrefix.size()),
                                                 scope, conn->get(), options);
    if (!made) {
      return Response::error(
          500, fmt::format("Failed to materialize preview: {}", made.error().display()));
    }
    snapshot.emplace(std::move(*made));
  }
  const fs::path snapshot_folder = snapshot->path();
  const fs::path app_folder = snapshot_folder / "artifacts";

  metadata::EnvDetails details{.path = snapshot_folder.string(),
                               .env_type = metadata::EnvType::Project,
                               .services = std::nullopt,
                               .borrow_venv_from = project_id};
  (void)metadata::capture_fault(
      [&] { metadata::add_environment_to_metadata(name, details, rt->metadata_lock); });
  previews.insert(name, ArtifactPreviewEntry{.project_id = project_id,
                                             .session_id = body.session_id,
                                             .started_at = std::chrono::steady_clock::now(),
                                             .snapshot_dir = std::move(*snapshot)});

  std::map<std::string, std::string> vars;
  if (rt->credentials)
    vars = rt->credentials->load_credentials(credentials::kProjectService, scope);
  // The app file names a module below the snapshot's artifacts; the shim and the utilities
  // package go into the snapshot folder.
  namespace fap = previews::flarn_app_preview;
  fap::FlarnAppRun run{.env_id = name,
                       .session_dir = app_folder,
                       .project_dir = snapshot_folder,
                       .credential_scope = scope,
                       .filename = body.filename,
                       .env_vars = std::move(vars)};
  auto port = fap::run_flarn_app_restart(registry, run,
                                         agent::code_steps::step_utils::write_utils_package, st);
  auto log = preview_log_text(registry, name);
  if (!port) return restart_result(std::nullopt, port.error(), std::move(log));
  return restart_result(*port, std::nullopt, std::move(log));
}

}  // namespace

Response stop_session_artifact_previews(Request& request, const ServerStatePtr&) {
  const std::string session_id(request.param("session_id"));
  return stop_selected([session_id](const ArtifactPreviewEntry& e) {
    return e.session_id && *e.session_id == session_id;
  });
}

Response stop_project_artifact_previews(Request& request, const ServerStatePtr&) {
  const std::string project_id(request.param("project_id"));
  return stop_selected(
      [project_id](const ArtifactPreviewEntry& e) { return e.project_id == project_id; });
}

}  // namespace kestrin::handlers::artifact_preview
