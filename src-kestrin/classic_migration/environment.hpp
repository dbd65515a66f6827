// The Python environment of a research project made from a classic project: the classic
// project's pyproject.toml and uv.lock are copied into the new project's folder (the environment
// folder of a research project), the packages every research project needs are appended to the
// copied dependency list where their names are missing, the studio's wheel folder (where those
// packages are found: they are on no index) is named among its find-links by its absolute path
// in place of local find-links that name nothing here, and create_env then makes the virtual
// environment, syncs it and records it. Without a classic pyproject.toml create_env writes its
// research template beside the copied lock file; without either file nothing is made.
//
// Completing the dependency list never fails the step: a copied file that cannot be read, parsed
// or written is left as it is and the environment is synced from it unchanged. Log target:
// kestrin::classic_migration::preview.
//
// Blocks while uv runs. Thread-safety: safe from any thread; one migration at a time prepares a
// given project.
#pragma once

#include <toml++/toml.h>

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "uv_commands/command.hpp"

namespace kestrin::classic_migration {

// The normalised package names of the string items of a dependency array; other items count as
// nothing.
std::set<std::string> collect_dependency_names(const toml::array& dependencies);

// The environment's folder, or the step's error text.
std::expected<std::filesystem::path, std::string> prepare_migrated_environment(
    const uv_commands::UvContext& ctx, const std::filesystem::path& app_data_path,
    std::string_view classic_project_id, std::string_view research_project_id);

}  // namespace kestrin::classic_migration
