/*
 * Builds the folder that is handed to a deployment, for an app from a version snapshot or for a
 * code result from its output JSON. An app's snapshot is first completed with live project data,
 * then traced for imports and copied selectively into the package, where the shim, project files
 * and wheels are added; the credential scan reads the finished package last. A code result needs
 * no snapshot or trace and gets a generated pyproject.toml instead. The fill functions return
 * failures as text, on which the build functions remove the half-made folder; on success the
 * folder passes to the caller.
 */
#include "deploy/package.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <system_error>
#include <vector>

#include "artifacts/tree_copy.hpp"
#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "credentials/scope.hpp"
#include "deploy/credentials_scan.hpp"
#include "deploy/deployment_utils.hpp"
#include "environments/templates.hpp"
#include "platform/file.hpp"
#include "utils/global_state.hpp"
#include "uv_commands/command.hpp"

namespace kestrin::deploy {

namespace texts {
std::string_view studio_theme_source();
std::string_view code_result_app_source();
}  // namespace texts

namespace {

namespace fs = std::filesystem;
namespace sm = artifacts::snapshot_materializer;

// Compared with each component of a path, so a "__pycache__" deep inside "utils" is left out as
// well.
constexpr std::array<std::string_view, 4> kSkippedNames = {".venv", "__pycache__", ".git",
                                                           ".DS_Store"};
// The order in which a code result's dependencies are written, whatever order the lock or the
// wheels folder lists them in.
constexpr std::array<std::string_view, 3> kCoreOrder = {"flarn", "vexora", "pandas"};

// symlink_status does not follow the link, so a link whose target is gone still counts as one. A
// path that cannot be examined counts as no link.
bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

// A link to a directory gives false here, unlike with fs::is_directory on the path itself.
bool is_real_directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// Makes a new private folder in the system's temp directory. The caller owns it and has to remove
// it when a later step fails.
std::expected<fs::path, std::string> create_package_dir(std::string_view prefix) {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(fmt::format("Failed to create temp dir: {}", ec.message()));
  auto dir = platform::create_private_temp_dir(temp, prefix);
  if (!dir) {
    return std::unexpected(fmt::format("Failed to create temp dir: {}", dir.error().message()));
  }
  return std::move(*dir);
}

// Whether `inner` is `outer` or lies below it, whole components compared.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    // Comparing components keeps "/p/artifacts-old/x.py" from passing as part of "/p/artifacts",
    // which a plain string prefix test would let through.
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The match is exact, so "notes.pyi" and "tool.PY" count as non-Python files.
bool is_python_extension(const fs::path& file) { return file.extension() == ".py"; }

// The studio's find-links folder: the wheels of its own distributions.
fs::path studio_find_links() {
  return environments::find_links_folder(utils::global_resources_path());
}

// Whether hydrate_package_modules takes the file at `relative` (parts below the snapshot root).
bool wanted_in_package(const fs::path& source_root, const fs::path& relative,
                       const TracedModules& traced) {
  // The decision goes by the first component: some folders are taken whole, "artifacts" is
  // filtered by the trace, and at the top level a few names and traced modules pass. Skipped names
  // are ruled out before that, so they win over the folder rules.
  std::vector<std::string> parts;
  for (const auto& part : relative) parts.push_back(part.string());
  if (parts.empty()) return false;
  for (const auto& part : parts) {
    if (std::find(kSkippedNames.begin(), kSkippedNames.end(), part) != kSkippedNames.end()) {
      return false;
    }
  }
  // The traced set holds resolved paths, so the candidate is resolved too before the lookup. As a
  // lambda it runs just for Python files that the name rules leave open. A path that cannot be
  // resolved counts as not traced.
  auto traced_module = [&] {
    std::error_code ec;
    const fs::path canonical = fs::canonical(source_root / relative, ec);
    return !ec && traced.contains(canonical);
  };
  const std::string& first = parts.front();
  // Taken without asking the trace, Python files included.
  if (first == "data" || first == "uploads" || first == "utils") return true;
  const std::string name = relative.filename().string();
  if (first == "artifacts") {
    // Kept even when the trace does not list it, so that the folders of traced modules stay
    // regular Python packages.
    if (name == "__init__.py") return true;
    // Data files such as "artifacts/prices.csv" are opened by path while the app runs; an import
    // trace cannot tell whether they are needed, so they go along.
    if (!is_python_extension(relative)) return true;
    return traced_module();
  }
  // Other folders are left out even when traced: "scripts/load.py" stops here, while a traced
  // "helpers.py" at the top level goes on.
  if (parts.size() > 1) return false;
  if (name == "uv.lock" || name == "pyproject.toml") return true;
  // The snapshot's own top-level "app.py" stays behind because fill_app_package writes the entry
  // shim under that name.
  return is_python_extension(relative) && name != "app.py" && traced_module();
}

}  // namespace

// Copies wanted files one by one and makes their parent folders on demand, so folders without a
// wanted file do not appear in the package. Copying is best effort: a failed file is logged and
// the walk goes on. source_root should be the resolved root that the trace was given.
void hydrate_package_modules(const fs::path& source_root, const fs::path& package_dir,
                             const TracedModules& traced) {
  for_each_entry_beneath(source_root, [&](const fs::path& relative, platform::EntryType type) {
    if (type != platform::EntryType::File) return;
    if (!wanted_in_package(source_root, relative, traced)) return;
    // A folder not made shows in the copy's failure.
    (void)platform::create_directories_beneath(package_dir, relative.parent_path());
    std::error_code ec;
    fs::copy_file(source_root / relative, package_dir / relative,
                  fs::copy_options::overwrite_existing, ec);
    if (ec) {
      log::warn(kPackageLogTarget, "[Artifact Package] Failed to copy {}: {}",
                (source_root / relative).string(), ec.message());
    }
  });
}

// Turns links in the snapshot into real copies of the live project's content and adds data files
// the version lacks, so the package can be filled from the snapshot alone. It changes the snapshot
// and has to run before the package is filled from it.
void hydrate_snapshot_links(const fs::path& project_dir, const fs::path& snapshot_dir) {
  for (std::string_view name : {"uploads", "data"}) {
    const fs::path live = project_dir / name;
    // A live folder that is absent or itself a link is passed over, and the snapshot keeps what it
    // has under that name.
    if (!is_real_directory(live)) continue;
    const fs::path copy = snapshot_dir / name;
    // The link has to go first, or the tree would be copied through it into the folder it points
    // to. fs::remove deletes the link and leaves its target alone.
    if (is_link(copy)) {
      std::error_code ec;
      fs::remove(copy, ec);
    }
    artifacts::tree_copy::copy_artifact_tree(live, copy);
  }
  // The project folder is split into its parent and its own name. If collecting fails, the
  // snapshot simply goes without these extra files.
  auto files = sm::collect_artifact_data_files(project_dir.parent_path(), project_dir.filename());
  if (!files) return;
  for (const fs::path& relative : *files) {
    const fs::path live = project_dir / "artifacts" / relative;
    const fs::path copy = snapshot_dir / "artifacts" / relative;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(copy, ec);
    // Three cases: a link is replaced by the live file, content the version already holds is kept,
    // and a missing file is filled in from the live project.
    if (fs::is_symlink(st)) {
      fs::remove(copy, ec);
    } else if (fs::exists(st)) {
      continue;  // the version's own content
    }
    // The result is not checked here; a folder that could not be made shows as a failed copy
    // below.
    fs::create_directories(copy.parent_path(), ec);
    std::error_code copy_ec;
    fs::copy_file(live, copy, fs::copy_options::overwrite_existing, copy_ec);
    if (copy_ec) {
      log::warn(kPackageLogTarget, "[Artifact Package] Failed to hydrate {}: {}", live.string(),
                copy_ec.message());
    }
  }
}

namespace {

// The checks of the entry before anything is traced; the canonical entry and project root.
struct CheckedEntry {
  fs::path entry;
  fs::path root;
};

std::expected<CheckedEntry, std::string> check_entry(const fs::path& snapshot,
                                                     std::string_view app_filename) {
  const fs::path artifacts = snapshot / "artifacts";
  const fs::path entry = artifacts / app_filename;
  std::error_code ec;
  // Tested before anything is resolved, so a missing entry gets its own message and not a general
  // path error.
  if (!fs::exists(entry, ec)) {
    return std::unexpected(
        fmt::format("Entry module '{}' not found in {}", app_filename, artifacts.string()));
  }
  // Both sides are resolved before they are compared. With one of them still going through a link,
  // an entry inside the folder could look as if it lay outside.
  const fs::path canonical_artifacts = fs::canonical(artifacts, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("Failed to resolve artifacts dir {}: {}", artifacts.string(), ec.message()));
  }
  const fs::path canonical_entry = fs::canonical(entry, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("Failed to resolve entry module {}: {}", entry.string(), ec.message()));
  }
  // Refuses names like "../other.py", links that lead out of the folder, and absolute names, which
  // replace the whole path when joined with "/".
  if (!lies_within(canonical_entry, canonical_artifacts)) {
    return std::unexpected(
        fmt::format("Entry module '{}' resolves outside the artifacts directory", app_filename));
  }
  // The shim imports the entry by a dotted name built from its path, which is code in the
  // package: only identifiers may go into it.
  std::string_view module = app_filename;
  // "report.py" becomes "report" and passes this test; "my.report.py" becomes "my.report", which
  // an import would read as module "report" in package "my".
  if (module.ends_with(".py")) module.remove_suffix(3);
  if (module.find('.') != std::string_view::npos || !is_importable_entry(app_filename)) {
    return std::unexpected(fmt::format(
        "Entry module '{}' cannot be deployed: its filename contains a '.' other than the '.py' "
        "extension, which can't be represented as a valid Python import",
        app_filename));
  }
  const fs::path root = fs::canonical(snapshot, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("Failed to resolve project root {}: {}", snapshot.string(), ec.message()));
  }
  return CheckedEntry{canonical_entry, root};
}

// Fills in just the project files that the package lacks, so those of the snapshot win over the
// environment's. Problems are logged and do not end the build; the later steps check for
// themselves whether pyproject.toml and uv.lock are there.
void copy_environment_files(const std::string& project_id, const fs::path& package) {
  const std::vector<std::string> missing = missing_environment_files(package);
  if (missing.empty()) return;
  const std::optional<fs::path> env_dir = resolve_environment_dir(project_id);
  if (!env_dir) {
    log::warn(kPackageLogTarget,
              "[Artifact Package] Could not resolve venv files for env '{}'; deployment package "
              "may be missing pyproject.toml / uv.lock",
              project_id);
    return;
  }
  for (const std::string& name : missing) {
    const fs::path source = *env_dir / name;
    std::error_code ec;
    if (!fs::exists(source, ec)) {
      log::warn(kPackageLogTarget, "[Artifact Package] {} not found at {}", name, source.string());
      // One absent file does not keep the others from being copied.
      continue;
    }
    fs::copy_file(source, package / name, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      log::warn(kPackageLogTarget, "[Artifact Package] Failed to copy {} from {}: {}", name,
                env_dir->string(), ec.message());
    } else {
      log::info(kPackageLogTarget, "[Artifact Package] Copied {} from {}", name, env_dir->string());
    }
  }
}

// The steps of an app package once its folder exists; a failure text ends the build.
std::expected<void, std::string> fill_app_package(const PackageServices& services,
                                                  const std::string& project_id,
                                                  std::string_view app_filename,
                                                  const fs::path& snapshot, const fs::path& package,
                                                  bool for_self_hosted) {
  // The resolved entry and root go into both the trace and the copy below, so the paths of the two
  // can be compared.
  auto checked = check_entry(snapshot, app_filename);
  if (!checked) return std::unexpected(checked.error());
  auto traced = trace_local_modules(services.scan(), project_id, checked->entry, checked->root);
  if (!traced) return std::unexpected(traced.error());
  log::info(kPackageLogTarget, "[Artifact Package] Import trace from {} found {} local module(s)",
            app_filename, traced->size());
  hydrate_package_modules(checked->root, package, *traced);
  if (auto written = write_text_to_path(
          package / "app.py", render_entry_shim(app_filename, services.embedding_origins));
      !written) {
    return std::unexpected(fmt::format("Failed to write app.py shim: {}", written.error()));
  }
  log::info(kPackageLogTarget, "[Artifact Package] Wrote production app.py shim");
  // Has to follow the copy from the snapshot, which decides what is still missing, and come before
  // the updates below, which rewrite these files in the package.
  copy_environment_files(project_id, package);
  std::error_code ec;
  if (fs::exists(package / "pyproject.toml", ec)) {
    if (auto updated = update_pyproject_for_deployment(package / "pyproject.toml"); !updated) {
      return updated;
    }
  }
  // The studio's own distributions are on no package index: every one the lock names travels in
  // the package's wheels folder. Without a lock the dependencies are resolved where the package
  // goes, from all of the studio's wheels.
  std::optional<std::vector<fs::path>> lock_wheels;
  // From here on, an empty lock_wheels means that the package has no lock, while an empty list
  // inside it means a lock that names no studio wheel.
  if (fs::exists(package / "uv.lock", ec)) {
    auto updated = update_uv_lock_for_deployment(package / "uv.lock");
    if (!updated) return std::unexpected(updated.error());
    lock_wheels = std::move(*updated);
  }
  if (auto copied = copy_proprietary_wheels(package, utils::global_resources_path()); !copied) {
    return copied;
  }
  const fs::path find_links = studio_find_links();
  // Remembered now, because lock_wheels holds a value in either case after the next block.
  const bool locked = lock_wheels.has_value();
  if (!locked) {
    lock_wheels.emplace();
    for (const StudioWheel& wheel : list_studio_wheels(find_links))
      lock_wheels->push_back(wheel.file);
  }
  auto missing = bundle_wheels(package, *lock_wheels, find_links);
  if (!missing) return std::unexpected(missing.error());
  // Without a lock the list was read from the folder a moment ago, so a missing wheel is a plain
  // failure. With a lock, missing wheels are expected after a studio update and go to the relock
  // below.
  if (!missing->empty() && !locked) {
    return std::unexpected(
        fmt::format("The studio wheel {} is gone from {}", missing->front(), find_links.string()));
  }
  // A rebuild or an update of the studio replaces its wheels: a lock made before names files that
  // no longer exist, which no platform could install.
  if (auto relocked = relock_to_studio_wheels(package, *missing, find_links, services.uv());
      !relocked) {
    return relocked;
  }
  // Done last, once pyproject.toml, uv.lock and the wheels folder have their final content.
  if (for_self_hosted) {
    if (auto written = write_fx_deploy_files(package, services.uv()); !written) return written;
  }
  log::info(kPackageLogTarget, "[Artifact Package] {} package ready ({} files)", "FlarnApp",
            count_package_files(package));
  return {};
}

// Joins items as quoted TOML strings: pandas==2.2.2 and vexora give "pandas==2.2.2", "vexora".
// Nothing is escaped, so an item must not contain a quote or a backslash. The quotes also make the
// output non-empty after the first item, which the separator test relies on.
std::string toml_string_items(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += fmt::format("\"{}\"", item);
  }
  return out;
}

// The minimal project file of a code result. The studio's distributions come from the package's
// wheels folder: each bundled one is held to its built version (a local label no package index
// carries), so a same-named package of an index is never taken in its place.
std::string render_code_result_pyproject(const std::vector<std::string>& dependencies,
                                         const std::vector<std::string>& constraints) {
  std::string text = fmt::format(
      "[project]\nname = \"studio-result\"\nversion = \"0.1.0\"\nrequires-python = "
      "\">={}\"\ndependencies = [{}]\n\n[tool.uv]\nfind-links = [\"./wheels\"]\n",
      uv_commands::kPythonVersion, toml_string_items(dependencies));
  // Appending works because [tool.uv] is the last table of the text; a table added after it would
  // capture this key.
  if (!constraints.empty()) {
    text += fmt::format("constraint-dependencies = [{}]\n", toml_string_items(constraints));
  }
  return text;
}

// PEP 503: runs of "-", "_" and "." as one "-", lower case.
std::string normalized_distribution(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      // The test looks at the output, so mixed separators collapse too: "Flarn__Embedded.-Core"
      // becomes "flarn-embedded-core".
      if (!out.empty() && out.back() == '-') continue;
      out += '-';
    } else {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

// Core package versions of the project environment's lock, by the lock's spelling.
std::map<std::string, std::string> core_pins(const std::string& project_id) {
  // Every early return hands back an empty map, so a project without an environment, a lock or a
  // readable lock still gets its package, with unpinned names where no wheel is carried.
  std::map<std::string, std::string> pins;
  const std::optional<fs::path> env_dir = resolve_environment_dir(project_id);
  if (!env_dir) return pins;
  const fs::path lock = *env_dir / "uv.lock";
  std::error_code ec;
  if (!fs::exists(lock, ec)) return pins;
  auto fd = platform::open_file(lock, platform::OpenOptions{});
  std::optional<std::string> text;
  if (fd) {
    if (auto read = platform::read_all(*fd)) text = std::move(*read);
  }
  // Covers both a failed open and a failed read, as text is set just when both succeed.
  if (!text) {
    log::warn(kPackageLogTarget, "[Artifact Package] Could not read versions from lockfile {}",
              lock.string());
    return pins;
  }
  const std::set<std::string> core = deploy_core_packages();
  for (auto& [name, version] : read_uv_lock_packages(*text)) {
    std::string lower = name;
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (core.contains(lower)) pins[name] = version;
  }
  return pins;
}

std::expected<void, std::string> fill_code_result_package(const PackageServices& services,
                                                          const std::string& project_id,
                                                          std::string_view output_json,
                                                          const fs::path& package,
                                                          bool for_self_hosted) {
  // Failing to write one of these three files ends the build, since the result cannot be shown
  // without them. The pyproject.toml further down is treated more leniently.
  if (auto w = write_text_to_path(package / "output.json", output_json); !w) {
    return std::unexpected(fmt::format("Failed to write output.json: {}", w.error()));
  }
  if (auto w =
          write_text_to_path(package / "studio_theme.py", with_crlf(texts::studio_theme_source()));
      !w) {
    return std::unexpected(fmt::format("Failed to write studio_theme.py: {}", w.error()));
  }
  std::string wrapper = with_crlf(texts::code_result_app_source());
  // Replaces the first occurrence of the placeholder with the allowed origins as a Python list. A
  // source without it is written unchanged.
  const size_t placeholder = wrapper.find("{embedding_origins}");
  if (placeholder != std::string::npos) {
    wrapper.replace(placeholder, std::string_view("{embedding_origins}").size(),
                    python_origin_list(services.embedding_origins));
  }
  if (auto w = write_text_to_path(package / "app.py", wrapper); !w) {
    return std::unexpected(fmt::format("Failed to write app.py: {}", w.error()));
  }
  log::info(kPackageLogTarget, "[Artifact Package] Wrote output.json, studio_theme.py, app.py");

  const std::map<std::string, std::string> pins = core_pins(project_id);
  const fs::path find_links = studio_find_links();
  // Read once and used for the version pins as well as for the copying below, so that the pinned
  // versions and the bundled files come from the same listing.
  const std::vector<StudioWheel> studio = list_studio_wheels(find_links);
  // A distribution the package carries is pinned to the wheel it carries, not to the version the
  // project's lock holds: an environment made before the studio's wheels were rebuilt names a
  // wheel that no longer ships.
  std::map<std::string, std::string> bundled;
  std::vector<std::string> constraints;
  for (const StudioWheel& wheel : studio) {
    const std::string name = normalized_distribution(wheel.distribution);
    // The first wheel of a distribution wins. Two wheels of one distribution, say for different
    // platforms, thus give one constraint and not two that could contradict each other.
    if (bundled.emplace(name, wheel.version).second) {
      constraints.push_back(fmt::format("{}=={}", name, wheel.version));
    }
  }
  std::vector<std::string> dependencies;
  // The version comes from the carried wheel, else from the project's lock, else it stays open.
  // With a carried flarn 0.9.1, a lock naming flarn 0.9.0 and pandas 2.2.2, and no vexora in
  // either, the list is "flarn==0.9.1", "vexora", "pandas==2.2.2".
  for (std::string_view name : kCoreOrder) {
    if (auto carried = bundled.find(std::string(name)); carried != bundled.end()) {
      dependencies.push_back(fmt::format("{}=={}", name, carried->second));
      continue;
    }
    auto pin = pins.find(std::string(name));
    dependencies.push_back(pin != pins.end() ? fmt::format("{}=={}", name, pin->second)
                                             : std::string(name));
  }
  // Named without a version: when its wheel is carried, the constraint list pins it as
  // "flarn-embedded", which is the same distribution under PEP 503.
  dependencies.emplace_back("flarn_embedded");
  if (auto w = write_text_to_path(package / "pyproject.toml",
                                  render_code_result_pyproject(dependencies, constraints));
      !w) {
    log::warn(kPackageLogTarget, "[Artifact Package] Failed to write minimal pyproject.toml: {}",
              w.error());
  } else {
    std::string pinned;
    for (const auto& [name, version] : pins) {
      if (!pinned.empty()) pinned += ", ";
      pinned += fmt::format("{}=={}", name, version);
    }
    log::info(kPackageLogTarget, "[Artifact Package] Wrote minimal pyproject.toml (pinned: {})",
              pinned);
  }
  if (auto copied = copy_proprietary_wheels(package, utils::global_resources_path()); !copied) {
    return copied;
  }
  std::vector<fs::path> carried;
  for (const StudioWheel& wheel : studio) carried.push_back(wheel.file);
  auto bundled_wheels = bundle_wheels(package, carried, find_links);
  if (!bundled_wheels) return std::unexpected(bundled_wheels.error());
  // This package has no lock that could be remade for other wheels, so a wheel that vanished since
  // the listing ends the build.
  if (!bundled_wheels->empty()) {
    return std::unexpected(fmt::format("The studio wheel {} is gone from {}",
                                       bundled_wheels->front(), find_links.string()));
  }
  if (for_self_hosted) {
    if (auto written = write_fx_deploy_files(package, services.uv()); !written) return written;
  }
  log::info(kPackageLogTarget, "[Artifact Package] code-result package ready ({} files)",
            count_package_files(package));
  return {};
}

}  // namespace

std::expected<AppPackage, std::string> build_app_package(const PackageServices& services,
                                                         const std::string& project_id,
                                                         std::string_view app_filename,
                                                         std::string_view version_id,
                                                         bool for_self_hosted) {
  // Declared outside the block so that the snapshot outlives the database connection and can be
  // released by hand further down.
  std::optional<sm::VersionSnapshotDir> snapshot;
  {
    // The connection's scope ends with this block, so it is not held during the copying, tracing
    // and locking that follow.
    auto conn = services.pool.get();
    if (!conn) {
      return std::unexpected(fmt::format("Failed to get DB connection: {}", conn.error().message));
    }
    sm::MaterializeOptions options;
    options.write_utils_package = services.write_utils_package;
    auto made = sm::materialize_version_snapshot(project_id, version_id,
                                                 credentials::project_credential_scope(project_id),
                                                 conn->get(), options);
    if (!made) {
      return std::unexpected(
          fmt::format("Failed to materialize version snapshot: {}", made.error().display()));
    }
    snapshot.emplace(std::move(*made));
  }
  const fs::path project_dir = fs::path(app_data_path()) / "projects" / project_id;
  // Runs before the trace and the copy, both of which read the completed snapshot.
  hydrate_snapshot_links(project_dir, snapshot->path());

  auto package = create_package_dir("session_deployment_");
  if (!package) return std::unexpected(package.error());
  log::info(kPackageLogTarget, "[Artifact Package] Creating package from snapshot dir {} -> {}",
            snapshot->path().string(), package->string());
  if (auto filled = fill_app_package(services, project_id, app_filename, snapshot->path(), *package,
                                     for_self_hosted);
      !filled) {
    // The caller receives just a text on failure and could not find the folder to remove it.
    cleanup_deployment_package(*package);
    return std::unexpected(filled.error());
  }
  // The package has its own copies by now, so the snapshot can go before the scan starts.
  snapshot.reset();
  // Scans the package and not the snapshot, so the keys reflect the files that are really
  // deployed, without modules the trace left out.
  auto keys = scan_referenced_credentials(services.scan(), project_id, *package);
  if (!keys) {
    cleanup_deployment_package(*package);
    return std::unexpected(keys.error());
  }
  // The folder now belongs to the caller, who has to remove it after use.
  return AppPackage{std::move(*package), std::move(*keys)};
}

// Follows the same pattern as build_app_package: create the folder, fill it, remove it on failure.
// It returns no credential keys, because the app it writes comes from a fixed source and not from
// the project's code.
std::expected<fs::path, std::string> build_code_result_package(const PackageServices& services,
                                                               const std::string& project_id,
                                                               std::string_view output_json,
                                                               bool for_self_hosted) {
  auto package = create_package_dir("session_code_result_");
  if (!package) return std::unexpected(package.error());
  log::info(kPackageLogTarget, "[Artifact Package] Creating code-result package for project {}",
            project_id);
  if (auto filled =
          fill_code_result_package(services, project_id, output_json, *package, for_self_hosted);
      !filled) {
    cleanup_deployment_package(*package);
    return std::unexpected(filled.error());
  }
  return std::move(*package);
}

}  // namespace kestrin::deploy
