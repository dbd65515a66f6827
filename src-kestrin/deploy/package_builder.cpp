/*
 * Picks one of the two package builders by what the source carries and turns their failure texts
 * into DeployError. The output JSON is looked at first, then the app file, then the version id, so
 * the first input found missing decides the error.
 */
#include "deploy/package_builder.hpp"

namespace kestrin::deploy {

std::expected<DeploymentPackage, DeployError> build_deployment_package(
    const PackageServices& services, const std::string& project_id, const PackageSource& source,
    bool for_self_hosted) {
  // An output JSON wins even when an app file is named too.
  if (source.output_json) {
    auto dir =
        build_code_result_package(services, project_id, *source.output_json, for_self_hosted);
    if (!dir) return std::unexpected(DeployError::package(std::move(dir.error())));
    return DeploymentPackage{std::move(*dir), {}};
  }
  if (!source.app_filename) return std::unexpected(DeployError::missing_input());
  // Asked for only on the app path, since a code result is built without a version.
  if (!source.artifact_version_id) {
    return std::unexpected(
        DeployError::package("FlarnApp deployment is missing the artifact version id"));
  }
  auto app = build_app_package(services, project_id, *source.app_filename,
                               *source.artifact_version_id, for_self_hosted);
  if (!app) return std::unexpected(DeployError::package(std::move(app.error())));
  return DeploymentPackage{std::move(app->dir), std::move(app->referenced_credentials)};
}

}  // namespace kestrin::deploy
