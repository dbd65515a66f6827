/*
 * Seeds a research project's folder with dependency files and has uv build the environment from
 * them. prepare_migrated_environment runs its steps in a fixed order: make the folder, copy the
 * files, complete the copied pyproject.toml, call create_env. The completion must come between the
 * copy and create_env, because the sync works from the file as it then stands.
 * add_required_dependencies edits one parsed TOML document in memory and writes it once near the
 * end, so an error on the way leaves the copied file untouched.
 */
#include "classic_migration/environment.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "classic_migration/log_targets.hpp"
#include "common/logging.hpp"
#include "environments/create_env.hpp"
#include "environments/pyproject.hpp"
#include "environments/studio_find_links.hpp"
#include "environments/templates.hpp"
#include "platform/file.hpp"
#include "utils/global_state.hpp"

namespace kestrin::classic_migration {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 2> kSeedFiles = {"pyproject.toml", "uv.lock"};

// Looks at the entry itself without following a link, so a symbolic link, a folder and a missing
// path all count as no file; an error from the file system gives false too.
bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

// Makes the studio's own wheel folder a find-links source of the copied file, as the research
// templates name it: the studio's packages are on no index. A local entry of the classic file
// that names nothing from the project's folder (the classic installation's folder, a relative
// folder that stayed behind) would make uv refuse the whole sync, so it goes. Whether the file
// changed, or the error text.
std::expected<bool, std::string> complete_find_links(toml::table& doc,
                                                     const fs::path& project_dir) {
  // Edits `doc` in memory only; the caller has to write it to disk when this function returns
  // true.
  auto repair = environments::repair_find_links(doc, project_dir,
                                                environments::FindLinksRepairMode::Migration);
  if (!repair) return std::unexpected(repair.error());
  for (const std::string& text : repair->dropped) {
    log::info(kPreviewLogTarget,
              "Dropped find-links entry {} of the migrated project's pyproject.toml: it names "
              "nothing on this machine",
              text);
  }
  if (repair->added_studio) {
    log::info(kPreviewLogTarget,
              "Added the studio's package folder {} to the migrated project's find-links",
              environments::find_links_folder(utils::global_resources_path()));
  }
  return repair->changed();
}

// Appends the missing required packages to the copied pyproject.toml and names the studio's
// wheel folder among its find-links; the error text when the file could not be completed (it is
// then left as it was).
std::expected<void, std::string> add_required_dependencies(const fs::path& pyproject) {
  // A failed open and a failed read end up in the same error value, so the one check below covers
  // both.
  auto fd = platform::open_file(pyproject, {});
  auto text = fd ? platform::read_all(*fd) : std::unexpected(fd.error());
  if (!text) {
    return std::unexpected(
        fmt::format("failed to read {}: {}", pyproject.string(), text.error().message()));
  }
  auto doc = environments::parse_toml_document(*text);
  if (!doc) {
    return std::unexpected(
        fmt::format("failed to parse {} as TOML: {}", pyproject.string(), doc.error()));
  }
  // `project` and `deps` point into `doc`, so what is appended through them is what gets
  // serialised below. A missing dependency array is created, while a value of another type is an
  // error and is not replaced.
  toml::table* project = (*doc)["project"].as_table();
  if (project == nullptr) return std::unexpected("pyproject.toml is missing a [project] section");
  if (!project->contains("dependencies")) project->insert("dependencies", toml::array{});
  toml::array* deps = (*project)["dependencies"].as_array();
  if (deps == nullptr) return std::unexpected("[project.dependencies] is not an array");

  std::set<std::string> present = collect_dependency_names(*deps);
  std::vector<std::string> added;
  // Names are compared in normalised form, so a package the classic project already lists keeps
  // its own requirement text and is not added a second time.
  for (std::string_view requirement : environments::REQUIRED_PACKAGES) {
    if (present.contains(environments::normalize_package_name(requirement))) continue;
    deps->push_back(std::string(requirement));
    added.emplace_back(requirement);
  }
  auto links = complete_find_links(*doc, pyproject.parent_path());
  if (!links) return std::unexpected(links.error());
  // With nothing to add or repair, the copy stays byte for byte as it was, without a pass through
  // the TOML writer.
  if (added.empty() && !*links) return {};
  auto rendered = environments::serialize_toml_document(*doc);
  if (!rendered) {
    return std::unexpected(
        fmt::format("failed to serialize {}: {}", pyproject.string(), rendered.error()));
  }
  // The atomic write keeps the copied file whole when this fails, which the caller counts on when
  // it lets the sync go ahead after an error.
  if (auto w = platform::write_file_atomic(pyproject, *rendered, 0600); !w) {
    return std::unexpected(
        fmt::format("failed to write {}: {}", pyproject.string(), w.error().message()));
  }
  if (!added.empty()) {
    log::info(kPreviewLogTarget,
              "Added missing required dependency/dependencies to migrated project's "
              "pyproject.toml: {}",
              fmt::join(added, ", "));
  }
  return {};
}

}  // namespace

std::set<std::string> collect_dependency_names(const toml::array& dependencies) {
  std::set<std::string> names;
  for (const toml::node& item : dependencies) {
    if (const auto* s = item.as_string()) {
      names.insert(environments::normalize_package_name(s->get()));
    }
  }
  return names;
}

std::expected<fs::path, std::string> prepare_migrated_environment(
    const uv_commands::UvContext& ctx, const fs::path& app_data_path,
    std::string_view classic_project_id, std::string_view research_project_id) {
  const fs::path classic_dir = app_data_path / "uploads" / std::string(classic_project_id);
  const fs::path project_dir = app_data_path / "projects" / std::string(research_project_id);
  std::error_code ec;
  fs::create_directories(project_dir, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("failed to create {}: {}", project_dir.string(), ec.message()));
  }

  // One of the two files is enough: with uv.lock alone there is one warning, `copied_any` ends
  // true and create_env still runs.
  bool copied_any = false;
  for (std::string_view name : kSeedFiles) {
    const fs::path source = classic_dir / name;
    const fs::path target = project_dir / name;
    if (!is_plain_file(source)) {
      log::warn(kPreviewLogTarget,
                "    warning: classic project has no {} at {} -- create_env will fall back to a "
                "generic baseline for it",
                name, source.string());
      continue;
    }
    // A file that exists but cannot be copied ends the step, while a missing one is only warned
    // about above.
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      return std::unexpected(
          fmt::format("failed to copy classic {} to {}: {}", name, target.string(), ec.message()));
    }
    copied_any = true;
  }
  if (!copied_any) {
    return std::unexpected(fmt::format(
        "classic project at {} has neither pyproject.toml nor uv.lock to seed the new venv from",
        classic_dir.string()));
  }

  if (const fs::path pyproject = project_dir / "pyproject.toml"; is_plain_file(pyproject)) {
    if (auto r = add_required_dependencies(pyproject); !r) {
      log::warn(kPreviewLogTarget,
                "    warning: failed to add required agentic dependencies to migrated "
                "pyproject.toml: {} (uv sync will proceed with the classic project's dependency "
                "set as-is)",
                r.error());
    }
  }

  // Nothing here removes the folder or the copied files when this fails; the caller gets the error
  // text and decides.
  auto created = environments::create_env(ctx, std::string(research_project_id),
                                          metadata::EnvType::ResearchProject, false);
  if (!created) return std::unexpected("create_env failed: " + created.error().display());
  return fs::path(created->env_details.path);
}

}  // namespace kestrin::classic_migration
