// What the start-up migrations compare a project's pyproject.toml with: the default dependency
// list of a project environment (the backend's own table), the package name of a specifier as
// these migrations read it, the names a pyproject lists, the defaults a project lacks, and the
// emitter of the "migration:" progress events. Also the context every migration runs in.
//
// Thread-safety: plain functions; the context's callbacks must be callable from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "environments/pyproject.hpp"
#include "environments/templates.hpp"
#include "kestrin_client/client.hpp"

namespace vexora_studio::venv_migrations {

using kestrin::environments::DEFAULT_PROJECT_DEPENDENCIES;
using NameSet = std::unordered_set<std::string>;

struct MigrationContext {
  // The framework's application data directory, resolved anew by each migration.
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
  // Sends a desktop event whose payload is the given JSON value; the framework's error text when
  // it refuses or cannot deliver it.
  std::function<std::expected<void, std::string>(std::string_view, const nlohmann::json&)> emit;
  kestrin_client::KestrinClient* client = nullptr;
};

inline constexpr std::string_view kNoClient = "No backend client in the migration context";

// Whether the metadata of `path` (links followed) can be read.
bool entry_exists(const std::filesystem::path& path);

// The text before the first of ! < = > ~, trimmed of white space; case, extras and markers stay.
std::string dependency_package_name(std::string_view specifier);

// The TOML reader's message on failure.
std::expected<kestrin::environments::PyprojectDocument, std::string> parse_pyproject_toml(
    std::string_view text);

// The package names of the strings in [project].dependencies; empty when a level is missing or
// of another type.
std::expected<NameSet, std::string> read_pyproject_dependencies(std::string_view text);

// The default specifiers whose names `required` holds and `present` does not, sorted byte-wise.
std::vector<std::string> missing_default_dependencies(const NameSet& present,
                                                      const NameSet& required);

// The first default row whose package name is exactly `name`.
std::optional<std::string_view> default_row(std::string_view name);

// The package names of all default rows.
NameSet default_dependency_names();

// Sends the event with the payload as a JSON string; a failure is logged and dropped.
void emit_migration_event(const MigrationContext& context, std::string_view name,
                          std::string_view payload);

}  // namespace vexora_studio::venv_migrations
