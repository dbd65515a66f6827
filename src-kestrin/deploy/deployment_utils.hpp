// The small writers and routines around a deployment package folder: the entry shim of an app
// package, the project environment's folder, the pyproject and lock edits that make a package
// installable from its own "wheels" folder, the framework's wheels with the licence and readme
// from the application's resources, the self-hosted platform's Procfile and requirements, the
// file count, the in-memory ZIP archive for the hosted service and the removal of a published
// package. Failure texts go back to the package builders, which end the build with them.
//
// Thread-safety: safe from any thread; operations on different folders are independent.
// write_fx_deploy_files blocks while uv runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file.hpp"
#include "uv_commands/command.hpp"

namespace kestrin::deploy {

// The log target of an artifact's packaging.
inline constexpr std::string_view kPackageLogTarget = "kestrin::deploy::package";

// The framework's wheels as the package holds them, below its "wheels" folder.
inline constexpr std::string_view kDesignKitWheel = "flarn_design_kit-3.0.0-py3-none-any.whl";
inline constexpr std::string_view kEmbeddedWheel = "flarn_embedded-3.0.1-py3-none-any.whl";

// Whether `app_filename` ("/"-separated, inside the artifacts folder) names a module the entry
// shim can import: without one trailing ".py", every "/"-separated part is a Python identifier
// of ASCII letters, digits and "_" that does not start with a digit and is no keyword.
bool is_importable_entry(std::string_view app_filename);

// The origin ("scheme://host[:port]", lower case, without a default port) of an absolute address
// or of an origin text; the path, query and fragment do not count. None for "*", for an address
// with user-info and for anything else that is no such address.
std::optional<std::string> web_origin(std::string_view address);

// The origins of the studio's own pages that a published app names as the pages that embed it:
// the origins the backend lets call it, less loopback ones. Where a published app runs, a
// loopback origin is the viewer's own machine, whatever program serves there, never the studio.
std::vector<std::string> studio_origins(const std::vector<std::string>& allowed_origins);

// The Python list of the distinct origins of `origins` (web_origin of each; what is none is left
// out), in their order: the text that a deployed app's wrapper gives the embedding as the pages
// that may call it with the viewer's credentials.
std::string python_origin_list(const std::vector<std::string>& origins);

// The "app.py" of an app package (CR LF line ends): imports `app` from "artifacts." followed by
// `app_filename` without a trailing ".py" and with "/" read as ".", registers the app's style
// sheets, lets pages of every origin embed it (with the viewer's credentials only for
// `embedding_origins`, see python_origin_list) and serves it on HOST and PORT. Only for names
// that is_importable_entry accepts.
std::string render_entry_shim(std::string_view app_filename,
                              const std::vector<std::string>& embedding_origins = {});

// The folder of the environment registered as `env_name` (the project id for a project): the
// shared session folder for the research-session kind. None when it is not registered, or when
// the metadata cannot be read (logged).
std::optional<std::filesystem::path> resolve_environment_dir(const std::string& env_name);

// Writes `text` as the whole file, creating or truncating it.
std::expected<void, std::string> write_text_to_path(const std::filesystem::path& path,
                                                    std::string_view text);

// Sets [tool.uv] find-links of the file to ["./wheels"]; the file is written anew (comments
// dropped, keys sorted). Unchanged on failure.
std::expected<void, std::string> update_pyproject_for_deployment(const std::filesystem::path& path);

// Points every lock entry whose source registry is a local folder (not an http(s) address) at
// "./wheels", and each of its wheel and sdist files at its file name there. The result: those
// files as the lock named them (absolute, or below the folder registry it named, which a relative
// registry names from the lock's own folder), which the package must carry in its "wheels"
// folder. A lock without such an entry is left byte for byte as it was.
std::expected<std::vector<std::filesystem::path>, std::string> update_uv_lock_for_deployment(
    const std::filesystem::path& path);

// A wheel of the studio's find-links folder: the distribution and version its file name carries
// ("flarn_ag_grid-32.3.1+h85300b2aae22-py3-none-any.whl": "flarn_ag_grid", "32.3.1+h8530...").
struct StudioWheel {
  std::filesystem::path file;
  std::string distribution;
  std::string version;
};

// The wheels of `folder`, by file name; none when it cannot be listed.
std::vector<StudioWheel> list_studio_wheels(const std::filesystem::path& folder);

// Copies each file of `wheels` into <package>/wheels under its own name: from where it is named,
// else the file of that name in `find_links` (the studio's find-links folder), unless the package
// holds it already. The result: the file names found in none of these places, which the package
// cannot install; a failed copy fails.
std::expected<std::vector<std::string>, std::string> bundle_wheels(
    const std::filesystem::path& package_dir, const std::vector<std::filesystem::path>& wheels,
    const std::filesystem::path& find_links);

// Brings a package's lock (already pointed at "./wheels") to the studio's wheels when it names
// wheels that `missing` lists, which a rebuild or an update of the studio replaced: every wheel of
// `find_links` goes into <package>/wheels and uv locks the package again, upgrading the
// distributions of the missing wheels and keeping every other locked version it can. Afterwards
// the package holds every file the new lock names. Failure: one sentence that names the first
// missing wheel.
std::expected<void, std::string> relock_to_studio_wheels(const std::filesystem::path& package_dir,
                                                         const std::vector<std::string>& missing,
                                                         const std::filesystem::path& find_links,
                                                         const uv_commands::UvContext& uv);

// Creates <package>/wheels and copies the two framework wheels into it and "LICENSE" and
// "README" into the package, from <resources_path>/resources. A missing resource folder or file
// is a warning. The resource folder holds each wheel under its built name, which may carry a
// local version label ("flarn_embedded-3.0.1+h1a2b-py3-none-any.whl"); it is found by its
// distribution name and version and written under the name the package lists.
std::expected<void, std::string> copy_proprietary_wheels(
    const std::filesystem::path& package_dir, const std::filesystem::path& resources_path);

// The Procfile and requirements.txt of the self-hosted platform; the requirements are exported
// by uv from the package's own pyproject.toml and uv.lock.
std::expected<void, std::string> write_fx_deploy_files(const std::filesystem::path& package_dir,
                                                       const uv_commands::UvContext& uv);

using LockPackages = std::vector<std::pair<std::string, std::string>>;
// The (name, version) pairs of a uv.lock text, in file order; empty for text that is not TOML.
LockPackages read_uv_lock_packages(std::string_view text);

// "flarn", "vexora", "pandas".
std::set<std::string> deploy_core_packages();

// "pyproject.toml", then "uv.lock", each when no entry of that name is in `folder`.
std::vector<std::string> missing_environment_files(const std::filesystem::path& folder);

// Calls `visit` with the path relative to `root` and the type of every entry below it that is not
// a folder. Folders are walked with an explicit stack through the platform's beneath-calls, so no
// link is followed, also one swapped in during the walk; a folder that cannot be listed adds
// nothing.
void for_each_entry_beneath(
    const std::filesystem::path& root,
    const std::function<void(const std::filesystem::path&, platform::EntryType)>& visit);

// Files at every level below `folder`; links are neither counted nor followed.
size_t count_package_files(const std::filesystem::path& folder);

// The package as a ZIP archive held in memory (one Deflate entry per file).
std::expected<std::string, std::string> zip_package_dir(const std::filesystem::path& folder);

// Removes the package folder with everything in it; a missing folder is fine, a failed removal
// is a warning.
void cleanup_deployment_package(const std::filesystem::path& folder);

}  // namespace kestrin::deploy
