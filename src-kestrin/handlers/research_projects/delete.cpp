#include "handlers/research_projects/delete.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "credentials/scope.hpp"
#include "db/registry.hpp"
#include "db/research_projects.hpp"
#include "handlers/runtime.hpp"
#include "metadata/store.hpp"
#include "platform/file.hpp"

namespace kestrin::handlers::research_projects {
namespace {

namespace fs = std::filesystem;
using http_server::Request;
using http_server::Response;

constexpr std::string_view kDeleteTarget = "kestrin::handlers::research_projects::delete";
constexpr std::string_view kTag = "[delete_research_project_data]";
// Walks of a project folder that another deletion is removing at the same time.
constexpr int kRemovalWalks = 1000;

fs::path marks_folder(const fs::path& data_dir) { return data_dir / kDeletionMarksFolder; }

// The mark of a deletion under way: the project id as the file's name, the ids of the sessions
// removed with it one to a line. Written whole and flushed to disk before the rows' commit.
std::expected<void, std::string> write_mark(const fs::path& data_dir, const std::string& id,
                                            const std::vector<std::string>& session_ids) {
  std::string text;
  for (const auto& session_id : session_ids) text += session_id + "\n";
  auto made = platform::create_directories_beneath(data_dir, kDeletionMarksFolder, 0700);
  if (made) {
    made = platform::write_file_atomic_beneath(data_dir, fs::path(kDeletionMarksFolder) / id, text,
                                               0600);
  }
  if (!made) {
    return std::unexpected(
        fmt::format("failed to mark the deletion of project {}: {}", id, made.error().message()));
  }
  return {};
}

void remove_mark(const fs::path& data_dir, const std::string& id) {
  if (auto r = platform::remove_from_folder(marks_folder(data_dir), id);
      !r && r.error() != std::errc::no_such_file_or_directory) {
    log::warn(kDeleteTarget, "{} Failed to remove the deletion mark of project {}: {}", kTag, id,
              r.error().message());
  }
}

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

namespace {

// Everything after the rows: what runs for the project is stopped, then its metadata entry,
// credentials, pool and folders go. `marked`: a deletion mark names the project, so the metadata
// entry of its id is the project's even when its row was gone already.
std::expected<void, QueryError> remove_project_leftovers(
    const handlers::ServerState& state, const fs::path& data_dir, const std::string& id,
    const db::RemovedProjectRows& removed, bool marked, const DeletionServices& services) {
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
  // them), so an id without a row or a mark names nothing there to remove.
  if (removed.projects > 0 || marked) remove_metadata_entry(id);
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
  return {};
}

// The rows of the project, and with them its mark: the mark is on disk before the commit, so a
// kill after the commit leaves it for the next start to finish the rest. When no earlier mark of
// the id is left, the mark is written before the write transaction, naming the rows as read just
// before it, so that no other writer waits on the database while it goes to disk; the
// transaction writes it again only when it removes other sessions than those. A mark whose rows
// were gone by then stays: another deletion of the project took them, and this one finishes the
// rest with it.
std::expected<db::RemovedProjectRows, QueryError> remove_rows_marked(
    const handlers::ServerState& state, const fs::path& data_dir, const std::string& id) {
  auto conn = state.global_pool.get();
  if (!conn) return std::unexpected(QueryError{conn.error().display()});
  std::optional<std::vector<std::string>> marked_before;
  std::error_code ec;
  if (fs::symlink_status(marks_folder(data_dir) / id, ec).type() == fs::file_type::not_found) {
    auto before = db::research_project_rows(conn->get(), id);
    if (!before) return std::unexpected(QueryError{before.error().message});
    if (before->projects > 0 || !before->session_ids.empty()) {
      if (auto marked = write_mark(data_dir, id, before->session_ids); !marked) {
        return std::unexpected(QueryError{marked.error()});
      }
      marked_before = std::move(before->session_ids);
    }
  }
  auto failed = [&](std::string message) {
    if (marked_before) remove_mark(data_dir, id);
    return std::unexpected(QueryError{std::move(message)});
  };
  auto tx = db::Transaction::begin(conn->get());
  if (!tx) return failed(tx.error().message);
  auto rows = db::remove_research_project_rows(conn->get(), id);
  if (!rows) {
    (void)tx->rollback();
    return failed(rows.error().message);
  }
  // Nothing was there to remove: nothing is left half-done by a cut either.
  if (rows->projects == 0 && rows->session_ids.empty()) return std::move(*rows);
  if (!marked_before || *marked_before != rows->session_ids) {
    if (auto marked = write_mark(data_dir, id, rows->session_ids); !marked) {
      (void)tx->rollback();
      return failed(marked.error());
    }
  }
  if (auto committed = tx->commit(); !committed) {
    remove_mark(data_dir, id);
    return std::unexpected(QueryError{committed.error().message});
  }
  return std::move(*rows);
}

}  // namespace

std::expected<uint64_t, QueryError> delete_research_project_data(const handlers::ServerState& state,
                                                                 const fs::path& data_dir,
                                                                 std::string_view project_id,
                                                                 const DeletionServices& services) {
  const std::string id(project_id);
  if (!is_single_path_segment(id)) {
    return std::unexpected(QueryError{not_one_segment_message("project_id", id)});
  }
  auto removed = remove_rows_marked(state, data_dir, id);
  if (!removed) return std::unexpected(std::move(removed.error()));
  // A mark left by an earlier deletion of this id that was cut short is finished here as well.
  std::error_code ec;
  const bool marked = fs::exists(fs::symlink_status(marks_folder(data_dir) / id, ec));
  if (auto done = remove_project_leftovers(state, data_dir, id, *removed, marked, services);
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (marked) remove_mark(data_dir, id);
  return removed->projects;
}

size_t finish_cut_deletions(const handlers::ServerState& state, const fs::path& data_dir,
                            const DeletionServices& services) {
  auto marks = platform::list_directory_beneath(data_dir, kDeletionMarksFolder);
  if (!marks) return 0;  // no deletion was ever cut, or the folder cannot be read
  size_t finished = 0;
  for (const platform::DirectoryEntry& entry : *marks) {
    const std::string& id = entry.name;
    if (id.starts_with(".")) {
      // A mark's temporary file that a kill left before its rename: that deletion never began.
      (void)platform::remove_from_folder(marks_folder(data_dir), id);
      continue;
    }
    if (entry.type != platform::EntryType::File || !is_single_path_segment(id)) continue;
    auto text = [&]() -> std::optional<std::string> {
      auto fd = platform::open_beneath(data_dir, fs::path(kDeletionMarksFolder) / id,
                                       {.follow_symlinks = false});
      if (!fd) return std::nullopt;
      auto all = platform::read_all(*fd);
      return all ? std::optional<std::string>(std::move(*all)) : std::nullopt;
    }();
    if (!text) continue;
    log::info(kDeleteTarget, "{} Finishing the deletion of project {} that was cut short", kTag,
              id);
    // The rows again first: a deletion cut before its commit left them, and was asked for.
    auto rows = remove_rows_marked(state, data_dir, id);
    if (!rows) {
      log::warn(kDeleteTarget, "{} Failed to finish the deletion of project {}: {}", kTag, id,
                rows.error().display());
      continue;
    }
    db::RemovedProjectRows removed = std::move(*rows);
    std::string_view rest = *text;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      std::string session_id(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (session_id.empty()) continue;
      if (std::find(removed.session_ids.begin(), removed.session_ids.end(), session_id) ==
          removed.session_ids.end()) {
        removed.session_ids.push_back(std::move(session_id));
      }
    }
    if (auto done = remove_project_leftovers(state, data_dir, id, removed, true, services); !done) {
      log::warn(kDeleteTarget, "{} Failed to finish the deletion of project {}: {}", kTag, id,
                done.error().display());
      continue;
    }
    remove_mark(data_dir, id);
    ++finished;
  }
  return finished;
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
