#include "handlers/research_projects/delete.hpp"

#include <fmt/format.h>

#include <system_error>

#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "credentials/scope.hpp"
#include "db/registry.hpp"
#include "db/research_projects.hpp"
#include "handlers/runtime.hpp"
#include "metadata/store.hpp"

namespace kestrin::handlers::research_projects {
namespace {

namespace fs = std::filesystem;
using http_server::Request;
using http_server::Response;

constexpr std::string_view kDeleteTarget = "kestrin::handlers::research_projects::delete";
constexpr std::string_view kTag = "[delete_research_project_data]";
// Walks of a project folder that another deletion is removing at the same time.
constexpr int kRemovalWalks = 1000;

void remove_metadata_entry(const std::string& project_id) {
  auto outcome = metadata::capture_fault(
      [&] { return metadata::try_remove_environment_from_metadata(project_id); });
  if (!outcome) {
    log::warn(kDeleteTarget, "{} Failed to remove the metadata entry of project {}: {}", kTag,
              project_id, outcome.error().what());
  } else if (*outcome == metadata::WriteOutcome::LockTimedOut) {
    log::warn(kDeleteTarget, "{} Failed to remove the metadata entry of project {}: {}", kTag,
              project_id, metadata::kLockTimeoutMessage);
  }
}

// The store logs what it fails to delete and reports nothing.
void remove_credentials(const DeletionServices& services, const std::string& project_id,
                        const std::vector<std::string>& session_ids) {
  if (!services.credentials) {
    log::warn(kDeleteTarget,
              "{} The credential store is not available: the credential records of project {} "
              "and of its {} sessions were not removed",
              kTag, project_id, session_ids.size());
    return;
  }
  services.credentials->delete_credential_entry(credentials::kProjectService,
                                                credentials::project_credential_scope(project_id));
  for (const auto& id : session_ids) {
    services.credentials->delete_credential_entry(credentials::kSessionService,
                                                  credentials::session_credential_scope(id));
  }
}

// Removes a folder the deletion does not depend on; only its absence is no failure worth a line.
void remove_secondary_dir(const fs::path& dir, std::string_view what) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log::warn(kDeleteTarget, "{} Failed to remove {} {}: {}", kTag, what, dir.string(),
              ec.message());
  }
}

}  // namespace

DeletionServices running_deletion_services() {
  DeletionServices services;
  if (auto rt = runtime()) {
    services.credentials = rt->credentials.get();
    services.previews = rt->preview_state.get();
    services.artifact_previews = rt->artifact_previews.get();
    services.session_tasks = rt->session_tasks.get();
  }
  return services;
}

std::expected<uint64_t, QueryError> delete_research_project_data(const handlers::ServerState& state,
                                                                 const fs::path& data_dir,
                                                                 std::string_view project_id,
                                                                 const DeletionServices& services) {
  const std::string id(project_id);
  if (!is_single_path_segment(id)) {
    return std::unexpected(QueryError{not_one_segment_message("project_id", id)});
  }

  db::RemovedProjectRows removed;
  {
    auto conn = state.global_pool.get();
    if (!conn) return std::unexpected(QueryError{conn.error().display()});
    auto rows = db::remove_research_project_rows(conn->get(), id);
    if (!rows) return std::unexpected(QueryError{rows.error().message});
    removed = std::move(*rows);
  }

  // Whatever still runs for the project stops before its folders go, so nothing writes them
  // again afterwards.
  if (services.session_tasks) {
    for (const auto& session_id : removed.session_ids) {
      services.session_tasks->stop(session_id, services.session_stop_timeout);
    }
  }
  if (services.previews) services.previews->stop_project_preview(id);
  if (services.previews && services.artifact_previews) {
    auto names = services.artifact_previews->select(
        [&](const artifact_preview::ArtifactPreviewEntry& e) { return e.project_id == id; });
    for (const auto& name : names) {
      artifact_preview::stop_artifact_preview(*services.artifact_previews, *services.previews, name,
                                              {});
      if (is_single_path_segment(name)) {
        remove_secondary_dir(data_dir / "preview_logs" / name, "preview log dir");
      }
    }
  }

  // The metadata file also holds environments no project owns (the sessions' shared one among
  // them), so an id without a row names nothing there to remove.
  if (removed.projects > 0) remove_metadata_entry(id);
  remove_credentials(services, id, removed.session_ids);
  db::remove_project_pool(state.project_pools, id);

  const fs::path project_dir = data_dir / "projects" / id;
  std::error_code ec;
  // Only a folder whose entry can be read is removed; any other case is skipped silently.
  if (auto status = fs::symlink_status(project_dir, ec); !ec && fs::exists(status)) {
    // A deletion of the same id at the same time walks the same tree: an entry it removed first
    // ends this walk with "No such file or directory", and the walk is taken again until the
    // folder is gone, so that neither answers a failure and nothing of the tree stays.
    for (int walks = 0; walks < kRemovalWalks; ++walks) {
      fs::remove_all(project_dir, ec);
      if (ec != std::errc::no_such_file_or_directory) break;
    }
    std::error_code looked;
    const bool gone = fs::symlink_status(project_dir, looked).type() == fs::file_type::not_found;
    if (ec && !(ec == std::errc::no_such_file_or_directory && gone)) {
      return std::unexpected(QueryError{fmt::format("failed to delete project directory {}: {}",
                                                    project_dir.string(), ec.message())});
    }
  }
  remove_secondary_dir(data_dir / "preview_logs" / id, "preview log dir");
  for (const auto& session_id : removed.session_ids) {
    if (!is_single_path_segment(session_id)) {
      log::warn(kDeleteTarget,
                "{} Session id '{}' of project {} is not a folder name; its folder stays", kTag,
                session_id, id);
      continue;
    }
    remove_secondary_dir(data_dir / "sessions" / session_id, "session dir");
  }
  return removed.projects;
}

Response delete_research_project(Request& request, const handlers::ServerStatePtr& state) {
  const std::string_view project_id = request.param("project_id");
  // A malformed id is the caller's error; the operation refuses it as well for its other callers.
  if (!is_single_path_segment(project_id)) {
    return Response::error(400, not_one_segment_message("project_id", project_id));
  }
  auto count = delete_research_project_data(*state, app_data_path(), project_id,
                                            running_deletion_services());
  if (!count) return Response::error(500, count.error().display());
  if (*count == 0) return Response::error(404, "Project not found");
  return Response::empty(204);
}

}  // namespace kestrin::handlers::research_projects
