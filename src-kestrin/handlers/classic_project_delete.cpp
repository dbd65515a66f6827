/*
 * Deletes one classic project in a fixed order: the registry marks it, the database rows go, the
 * things named after those rows are cleaned up, and the mark is lifted. The row removal alone
 * decides between success and failure, and it also hands back the data-view ids that the
 * environment and credential clean-up depend on. The clean-up steps are kept apart, so one that
 * fails does not keep the next from being tried.
 */
#include "handlers/classic_project_delete.hpp"

#include <filesystem>
#include <system_error>

#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "credentials/scope.hpp"
#include "db/classic_projects.hpp"
#include "db/registry.hpp"
#include "environments/shared_session_venv.hpp"
#include "handlers/runtime.hpp"
#include "metadata/store.hpp"

namespace kestrin::handlers::classic_project_delete {
namespace {

namespace fs = std::filesystem;
using DeleteStart = classic_migration_state::ClassicMigrationState::DeleteStart;
using http_server::Request;
using http_server::Response;

constexpr std::string_view kClassicProjectDeleteTarget =
    "kestrin::handlers::classic_project_delete";
constexpr std::string_view kTag = "[delete_classic_project]";

// The defaults mean success, so delete_project ends with an empty initializer; error is read only
// when status is not 204.
struct Outcome {
  int status = 204;
  std::string error;
};

// Called with a data view's id or the project's own. The error code keeps a file system error from
// throwing, so the metadata record is removed even when the folder could not be, and exceptions
// end here so that the caller's loop goes on.
void cleanup_classic_environment(const std::string& name) {
  try {
    if (auto path = environments::get_env_path(name)) {
      std::error_code ec;
      fs::remove_all(*path, ec);
    }
    (void)metadata::capture_fault(
        [&] { return metadata::try_remove_environment_from_metadata(name); });
  } catch (const std::exception& e) {
    log::warn(kClassicProjectDeleteTarget, "{} env cleanup task failed: {}", kTag, e.what());
  }
}

void remove_classic_folder(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  // A folder that was never created is normal for a project, so its absence is not worth a
  // warning.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log::warn(kClassicProjectDeleteTarget, "{} failed to remove {}: {}", kTag, path.string(),
              ec.message());
  }
}

Outcome delete_project(const ServerState& state, const std::string& id) {
  db::RemovedClassicRows removed;
  {
    // The connection lives in this block only, so it is not held during the slower file and
    // credential work below.
    auto conn = state.global_pool.get();
    if (!conn) return {500, conn.error().display()};
    auto rows = db::remove_classic_project_rows(conn->get(), id);
    if (!rows) return {500, rows.error().display()};
    removed = std::move(*rows);
  }
  // No row was deleted, so return before touching any folder or credential under this id.
  if (!removed.project_deleted) return {404, "Project not found"};

  // No open connection may keep project.db in use once its folder goes.
  db::remove_project_pool(state.project_pools, id);
  // These ids come from the removal itself; once the rows are gone, the links that named them can
  // no longer be queried.
  for (const auto& view : removed.data_view_ids) cleanup_classic_environment(view);
  cleanup_classic_environment(id);
  auto rt = runtime();
  for (const auto& [service, account] : classic_credential_entries(id, removed.data_view_ids)) {
    if (!rt || !rt->credentials) break;
    // The try sits inside the loop so that one record that cannot be deleted does not spare the
    // others.
    try {
      rt->credentials->delete_credential_entry(service, account);
    } catch (const std::exception& e) {
      log::warn(kClassicProjectDeleteTarget, "{} credential cleanup task failed: {}", kTag,
                e.what());
    }
  }
  const fs::path data(app_data_path());
  // The id is joined to each path as it stands, so it must already have passed the single-segment
  // check in delete_classic_project; an id such as ".." would make remove_all take a parent
  // folder.
  for (const fs::path& folder : {data / "uploads" / id, data / "databases" / "projects" / id,
                                 data / "app_generation_logs" / id, data / "preview_logs" / id}) {
    remove_classic_folder(folder);
  }
  return {};
}

}  // namespace

// The project's account is listed under both services and each data view's under one, so a project
// with two data views gives four pairs.
std::vector<std::pair<std::string, std::string>> classic_credential_entries(
    std::string_view project_id, const std::vector<std::string>& data_view_ids) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string project_account = credentials::project_credential_scope(project_id);
  out.emplace_back(credentials::kDataViewService, project_account);
  out.emplace_back(credentials::kProjectService, project_account);
  for (const auto& view : data_view_ids) {
    out.emplace_back(credentials::kDataViewService, credentials::dataview_credential_scope(view));
  }
  return out;
}

Response delete_classic_project(Request& request, const ServerStatePtr& state) {
  const std::string id(request.param("project_id"));
  if (!is_single_path_segment(id)) return Response::error(400, "Invalid project id");
  auto rt = runtime();
  // Without a running backend or a registry there is nothing to mark, and the deletion goes ahead
  // unguarded by it.
  auto* registry = rt ? rt->classic_migrations.get() : nullptr;
  if (registry) {
    switch (registry->begin_classic_delete(id)) {
      case DeleteStart::BeingMigrated:
        return Response::error(409, "Project is being migrated; try again once it finishes");
      case DeleteStart::AlreadyDeleting:
        return Response::error(409, "Project is already being deleted");
      case DeleteStart::Proceed:
        break;
    }
  }
  Outcome outcome = delete_project(*state, id);
  // Needed after a failed deletion too: a mark left in place would make later attempts answer 409
  // and keep the project from being queued for migration.
  if (registry) registry->finish_classic_delete(id, outcome.status == 204);
  if (outcome.status != 204) return Response::error(outcome.status, outcome.error);
  log::info(kClassicProjectDeleteTarget, "Deleted classic project {}", id);
  return Response::empty(204);
}

}  // namespace kestrin::handlers::classic_project_delete
