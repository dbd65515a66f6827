#include "handlers/activate_project.hpp"

#include <cstdio>

#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "environments/create_env.hpp"
#include "environments/shared_session_venv.hpp"
#include "migrations/startup.hpp"

namespace kestrin::handlers::activate_project {
namespace {

constexpr std::string_view kActivateProjectTarget = "kestrin::handlers::activate_project";
using metadata::EnvType;

std::optional<EnvType> env_type_of(int32_t n) {
  switch (n) {
    case 1:
      return EnvType::Project;
    case 2:
      return EnvType::DataView;
    case 3:
      return EnvType::ResearchSession;
    case 4:
      return EnvType::ResearchProject;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::expected<EnvironmentConnectionInformation, Status> activate_project(
    const uv_commands::UvContext& ctx, const EnvironmentConfig& req) {
  auto kind = env_type_of(req.env_type);
  if (!kind) {
    return std::unexpected(
        Status::invalid_argument("Invalid environment type: Environment type was not specified"));
  }
  const std::string& name = req.name;
  if (!is_single_path_segment(name)) {
    return std::unexpected(Status::invalid_argument(
        fmt::format("Invalid environment name '{}': it must be one path segment", name)));
  }
  // A session's folder is deleted when it is deactivated, so it may only name a folder of the
  // backend's own; the empty text names none and is refused with the rest.
  if (*kind == EnvType::ResearchSession && req.path &&
      !environments::resolve_environment_folder(*req.path, environments::LastLink::Follow)) {
    return std::unexpected(Status::invalid_argument(
        fmt::format("Invalid session path '{}': it must lie inside an environment folder of the "
                    "application data folder",
                    *req.path)));
  }
  if (*kind == EnvType::Project) {
    log::info(kActivateProjectTarget, "Ensuring database schema exists for project: {}", name);
    if (auto r = db::run_project_migrations(name); !r) {
      log::info(kActivateProjectTarget, "Failed to ensure database schema for project {}: {}", name,
                r.error().display());
    }
  }
  if (*kind == EnvType::ResearchSession) {
    if (auto ensured = environments::ensure_shared_session_venv(ctx, false); !ensured) {
      return std::unexpected(ensured.error());
    }
    std::string path = req.path
                           ? *req.path
                           : (std::filesystem::path(app_data_path()) / "sessions" / name).string();
    metadata::EnvDetails details;
    details.path = path;
    details.env_type = EnvType::ResearchSession;
    details.services = std::vector<metadata::Service>{metadata::Service{}};
    if (auto r = environments::add_environment_to_metadata(name, details); !r) {
      return std::unexpected(r.error());
    }
    log::info(kActivateProjectTarget,
              "Session '{}' registered in metadata (path: {}), will use shared venv '{}'", name,
              path, environments::kSharedSessionEnvName);
    return EnvironmentConnectionInformation{};
  }
  auto created = environments::create_env(ctx, name, *kind, false);
  if (!created) {
    std::fprintf(stderr, "Failed to create environment: %s\n", created.error().debug().c_str());
    return std::unexpected(Status::internal(
        fmt::format("Failed to create environment {}: {}", name, created.error().message)));
  }
  std::fprintf(stderr, "Project environment %s ready\n", name.c_str());
  return EnvironmentConnectionInformation{};
}

}  // namespace kestrin::handlers::activate_project
