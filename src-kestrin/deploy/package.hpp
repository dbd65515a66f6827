// Building the two kinds of deployment package folder, each a private folder of a random name in
// the system temporary folder that the caller owns and removes with cleanup_deployment_package:
// - an app package ("session_deployment_XXXXXX"): the project as of one artifact version (a
//   version snapshot whose links to the live uploads, data and artifact files are first made real
//   copies), cut down to the modules the entry's imports reach, with the entry shim as "app.py",
//   the environment's pyproject.toml and uv.lock made installable from the package's "wheels"
//   (a lock that names studio wheels the studio no longer has is locked again to the ones it
//   has, or the build fails), the framework's wheels, the self-hosted platform's files when asked
//   for, and the credential names the code reads;
// - a code-result package ("session_code_result_XXXXXX"): the stored output JSON, a fixed theme
//   module, a fixed wrapper app and a minimal pyproject.toml pinned from the environment's lock.
// Every failure after the folder exists removes it before the failure text is returned.
//
// Thread-safety: safe from any thread; builds never share a folder. The builds block while the
// snapshot is made and while the scans and uv run.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/snapshot_materializer.hpp"
#include "common/counting_gate.hpp"
#include "db/pool.hpp"
#include "deploy/ast_scan.hpp"
#include "deploy/import_trace.hpp"
#include "platform/process.hpp"
#include "uv_commands/command.hpp"

namespace kestrin::deploy {

// What the builders need from the backend.
struct PackageServices {
  // The global database, for the version snapshot.
  db::DbPool pool;
  platform::ChildRegistry& children;
  CountingGate& python_runs;
  // The stop of the request the package is built for: ends the scans' and uv's waits.
  std::stop_token stop;
  std::chrono::milliseconds scan_time_limit = kScanTimeLimit;
  // Writes the utilities package into the version snapshot.
  artifacts::snapshot_materializer::UtilsPackageWriter write_utils_package;
  // The origins whose pages embed the deployed app (its platform's, the studio's): the only ones
  // it answers with the viewer's credentials. Pages of any other origin load it without them.
  std::vector<std::string> embedding_origins = {};

  ScanContext scan() const { return {children, python_runs, stop, scan_time_limit}; }
  uv_commands::UvContext uv() const { return {children, stop, {}}; }
};

// An app package and the credential names its code passes to get_credential as literals.
struct AppPackage {
  std::filesystem::path dir;
  std::set<std::string> referenced_credentials;
};

// Builds an app package of the artifact version `version_id` with the entry `app_filename`
// ("/"-separated, inside the artifacts folder). Failure: the step's text.
std::expected<AppPackage, std::string> build_app_package(const PackageServices& services,
                                                         const std::string& project_id,
                                                         std::string_view app_filename,
                                                         std::string_view version_id,
                                                         bool for_self_hosted);

// Builds a code-result package around `output_json` (written as received). Failure: the step's
// text.
std::expected<std::filesystem::path, std::string> build_code_result_package(
    const PackageServices& services, const std::string& project_id, std::string_view output_json,
    bool for_self_hosted);

// Replaces the snapshot's links to the project's live "uploads" and "data" folders and to its
// non-Python artifact files by copies; a file the snapshot holds for real keeps the version's
// content. Problems are logged.
void hydrate_snapshot_links(const std::filesystem::path& project_dir,
                            const std::filesystem::path& snapshot_dir);

// Copies from the canonical snapshot folder `source_root` into the package: "data", "uploads" and
// "utils" whole; below "artifacts" every "__init__.py", every file that is not a Python module
// and the traced modules; at the top level "uv.lock", "pyproject.toml" and traced modules other
// than "app.py". Nothing named .venv, __pycache__, .git or .DS_Store, no link. Problems are
// logged.
void hydrate_package_modules(const std::filesystem::path& source_root,
                             const std::filesystem::path& package_dir, const TracedModules& traced);

}  // namespace kestrin::deploy
