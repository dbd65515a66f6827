#include "handlers/artifacts/create_artifact.hpp"

#include <fmt/format.h>

#include "artifacts/artifact_files.hpp"
#include "artifacts/version_writer.hpp"
#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "db/artifacts.hpp"
#include "db/query.hpp"
#include "db/research_sessions.hpp"
#include "platform/file.hpp"

namespace kestrin::handlers::artifacts::create_artifact {
namespace {

namespace vw = kestrin::artifacts::version_writer;
namespace files = kestrin::artifacts::artifact_files;

constexpr std::string_view kCreateArtifactTarget = "kestrin::handlers::artifacts::create_artifact";

std::unexpected<MethodStatus> fail(StatusCode code, std::string message) {
  return std::unexpected(MethodStatus{code, std::move(message)});
}

std::string invalid_path(std::string_view path) {
  return fmt::format("Artifact path '{}' contains invalid path components.", path);
}

// The last non-empty component of a path under both separators.
std::string_view last_component(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

MethodResult<CreateArtifactResponse> project_case(db::Connection& conn,
                                                  const std::string& project_id,
                                                  const CreateArtifactRequest& request) {
  if (!is_safe_relative_path(request.path)) {
    return fail(StatusCode::InvalidArgument, invalid_path(request.path));
  }
  if (auto ok = files::project_dir_for_id(project_id); !ok) {
    return fail(StatusCode::Internal, ok.error());
  }
  auto live = db::find_active_artifact_by_path(conn, project_id, request.path);
  if (live) {
    return fail(
        StatusCode::AlreadyExists,
        fmt::format("Artifact '{}' already exists in project '{}'.", request.path, project_id));
  }
  if (!db::is_not_found(live.error())) {
    return fail(StatusCode::Internal,
                fmt::format("Artifact lookup failed: {}", live.error().display()));
  }
  auto created = vw::create_first_artifact_version(
      conn, project_id, db::new_project_artifact_row(project_id, request.path), request.code,
      request.session_id, "agent_generated");
  if (!created) {
    const vw::VersionWriterError& e = created.error();
    switch (e.kind) {
      case vw::VersionWriterError::Kind::UnsafePath:
        return fail(StatusCode::InvalidArgument, invalid_path(request.path));
      case vw::VersionWriterError::Kind::Db:
        return fail(StatusCode::Internal, fmt::format("DB error: {}", e.db.display()));
      case vw::VersionWriterError::Kind::Io:
        return fail(StatusCode::Internal,
                    fmt::format("Failed to write artifact file: {}", e.io_text));
      case vw::VersionWriterError::Kind::ArtifactNotFound:
        return fail(StatusCode::Internal, e.display());
    }
  }
  const std::string file_path = files::artifact_file_path(project_id, request.path).string();
  log::info(kCreateArtifactTarget, "[create_artifact] project={} path={} artifact={} version={}",
            project_id, request.path, created->artifact.id, created->version_number);
  return CreateArtifactResponse{file_path, created->artifact.id, created->version.id, std::nullopt};
}

MethodResult<CreateArtifactResponse> session_case(const CreateArtifactRequest& request) {
  if (!is_single_path_segment(request.session_id)) {
    return fail(StatusCode::InvalidArgument,
                fmt::format("Invalid session_id: {}", request.session_id));
  }
  const std::string_view name = last_component(request.path);
  if (name.empty() || name == "." || name == ".." || !is_safe_relative_path(name)) {
    return fail(StatusCode::InvalidArgument,
                fmt::format("Artifact path '{}' does not end in a file name.", request.path));
  }
  const std::string app_data = app_data_path();
  if (app_data.empty()) {
    return fail(StatusCode::Internal,
                "Failed to create session directory: application data folder is not set");
  }
  // Only the data folder is trusted: a link planted as the session folder is refused.
  const std::filesystem::path folder = std::filesystem::path("sessions") / request.session_id;
  if (auto made = platform::create_directories_beneath(app_data, folder); !made) {
    return fail(StatusCode::Internal,
                fmt::format("Failed to create session directory: {}", made.error().message()));
  }
  const std::filesystem::path file = std::filesystem::path(app_data) / folder / std::string(name);
  if (auto w = platform::write_file_atomic_beneath(app_data, folder / std::string(name),
                                                   request.code, 0644);
      !w) {
    log::error(kCreateArtifactTarget, "[create_artifact] Failed to write session file {}: {}",
               file.string(), w.error().message());
    return fail(StatusCode::Internal, fmt::format("Failed to write file: {}", w.error().message()));
  }
  log::info(kCreateArtifactTarget, "[create_artifact] session={} file={}", request.session_id,
            file.string());
  return CreateArtifactResponse{file.string(), std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace

MethodResult<CreateArtifactResponse> create_artifact(const db::DbPool& pool,
                                                     const CreateArtifactRequest& request) {
  auto conn = pool.get();
  if (!conn) {
    return fail(StatusCode::Internal,
                fmt::format("DB connection failed: {}", conn.error().display()));
  }
  auto project = db::load_session_project_id(conn->get(), request.session_id);
  if (!project && !db::is_not_found(project.error())) {
    return fail(StatusCode::Internal,
                fmt::format("DB query failed: {}", project.error().display()));
  }
  if (project && *project) return project_case(conn->get(), **project, request);
  return session_case(request);
}

}  // namespace kestrin::handlers::artifacts::create_artifact
