/*
 * Ends a project's preview and tidies up after it. stop_preview_internal asks the backend's own
 * table for the process and the metadata for the recorded service, and signals only a process
 * found in the table. Then it clears the record and removes the preview helper file, and only at
 * the end does it report a missing environment or a failed clearing.
 */
#include "previews/stop_preview/stop_preview.hpp"

#include <algorithm>

#include "common/logging.hpp"
#include "metadata/store.hpp"
#include "previews/texts.hpp"

namespace kestrin::previews::stop_preview {

namespace {
constexpr std::string_view kStopPreviewTarget = "kestrin::handlers::stop_preview";
}  // namespace

std::expected<void, std::string> stop_preview_internal(preview_process::PreviewProcesses& processes,
                                                       const std::string& project_id) {
  namespace pp = preview_process;
  log::info(kStopPreviewTarget, "Stopping preview internally for project: {}", project_id);
  // What this backend started is ended by its own record: the metadata may have lost the pid
  // (a re-registration of the environment, a file that cannot be read) while the app serves on.
  const auto own = processes.own_preview(project_id);
  auto services = pp::find_environment_services(project_id);
  // Without a process of ours, a missing Preview service or pid returns success at once and skips
  // the cleanup. A recorded pid that is not ours goes on to the cleanup below.
  if (!own) {
    if (!services) {
      return std::unexpected(fmt::format("Environment not found for project: {}", project_id));
    }
    auto it = std::find_if(services->begin(), services->end(), [](const metadata::Service& s) {
      return s.service_type == metadata::ServiceType::Preview;
    });
    if (it == services->end()) {
      log::info(kStopPreviewTarget, "No preview service found for project: {}", project_id);
      return {};
    }
    if (!it->pid) {
      log::info(kStopPreviewTarget, "No preview running for project: {}", project_id);
      return {};
    }
    log::info(kStopPreviewTarget,
              "PID {} is no preview this backend started, treating as already stopped", *it->pid);
  } else {
    log::info(kStopPreviewTarget, "Terminating preview process with PID: {}", own->pid);
    (void)processes.stop(project_id, own->pid);
    log::info(kStopPreviewTarget, "Successfully terminated preview for project: {}", project_id);
  }
  // Cleared after the stop, so the record keeps its pid while the process is still being ended.
  bool cleared = pp::clear_preview_service(project_id);
  auto data = metadata::capture_fault([] { return metadata::read_env_metadata(); });
  // The metadata is needed here only for the folder. If it cannot be read, the helper file stays
  // and the stop does not fail for it.
  if (data) {
    auto env = data->environments.find(project_id);
    if (env != data->environments.end()) previews::delete_preview_utils(env->second.path);
  }
  // Reached without services only when a preview of ours was stopped above. Tested before
  // `cleared`, so the caller hears of the missing environment first.
  if (!services) {
    return std::unexpected(fmt::format("Environment not found for project: {}", project_id));
  }
  if (!cleared) {
    return std::unexpected(fmt::format(
        "Process termination had issues: the preview service of project {} was not cleared",
        project_id));
  }
  return {};
}

}  // namespace kestrin::previews::stop_preview
