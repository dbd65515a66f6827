// The deployment package of one deployable artifact output: a code-result package when the
// source carries an output JSON (a code result or a write-up), else an app package of the named
// artifact version with its entry module. The package folder passes to the caller, who publishes
// it and removes it with cleanup_deployment_package.
//
// Thread-safety: safe from any thread; builds of different artifacts run side by side.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "deploy/deploy_error.hpp"
#include "deploy/package.hpp"

namespace kestrin::deploy {

// What to package; the texts are the caller's.
struct PackageSource {
  // The app's Python file inside the project's "artifacts" folder, "/"-separated.
  std::optional<std::string_view> app_filename;
  // The chosen output's stored output snapshot JSON.
  std::optional<std::string_view> output_json;
  // The project artifact version to package an app from.
  std::optional<std::string_view> artifact_version_id;
};

struct DeploymentPackage {
  std::filesystem::path dir;
  // Credential names the package's code passes to get_credential; empty for a code result.
  std::set<std::string> referenced_credentials;
};

// MissingInput when the source has neither an app file nor an output JSON; Package with the
// failing step's text otherwise.
std::expected<DeploymentPackage, DeployError> build_deployment_package(
    const PackageServices& services, const std::string& project_id, const PackageSource& source,
    bool for_self_hosted);

}  // namespace kestrin::deploy
