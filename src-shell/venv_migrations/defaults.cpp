/*
 * Works out which default dependencies a project lacks, comparing package names and not versions.
 * dependency_package_name() reduces both the project's entries and the default rows to names, so
 * the two sides compare alike, and a missing name is then turned back into its full default row.
 * Parse failures go back to the caller as text, while a failed progress event is only logged, so
 * that reporting never fails a migration.
 */
#include "venv_migrations/defaults.hpp"

#include <algorithm>

#include "common/logging.hpp"
#include "common/utf8.hpp"

namespace vexora_studio::venv_migrations {

namespace {
constexpr std::string_view kDefaultsTarget = "vexora_studio_lib::venv_migrations";
}

bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

std::string dependency_package_name(std::string_view specifier) {
  // Without an operator `end` is npos and the whole text is kept: "flarn>=1.2" gives "flarn", and
  // "flarn[dev]" stays "flarn[dev]".
  auto end = specifier.find_first_of("!<=>~");
  return std::string(kestrin::utf8::trim(specifier.substr(0, end)));
}

std::expected<kestrin::environments::PyprojectDocument, std::string> parse_pyproject_toml(
    std::string_view text) {
  return kestrin::environments::parse_toml_document(text);
}

std::optional<std::string_view> default_row(std::string_view name) {
  auto row = std::ranges::find_if(DEFAULT_PROJECT_DEPENDENCIES, [&](std::string_view specifier) {
    return dependency_package_name(specifier) == name;
  });
  if (row == DEFAULT_PROJECT_DEPENDENCIES.end()) return std::nullopt;
  return *row;
}

std::expected<NameSet, std::string> read_pyproject_dependencies(std::string_view text) {
  auto doc = parse_pyproject_toml(text);
  if (!doc) return std::unexpected(doc.error());
  NameSet names;
  for (const auto& dep : kestrin::environments::read_project_dependencies(*doc)) {
    names.insert(dependency_package_name(dep));
  }
  return names;
}

std::vector<std::string> missing_default_dependencies(const NameSet& present,
                                                      const NameSet& required) {
  std::vector<std::string> missing;
  for (const auto& name : required) {
    if (present.contains(name)) continue;
    // A required name without a default row is left out, as there is no specifier to add for it.
    if (auto row = default_row(name)) missing.emplace_back(*row);
  }
  // The set yields its names in no fixed order; sorting makes the result repeatable.
  std::ranges::sort(missing);
  return missing;
}

NameSet default_dependency_names() {
  NameSet names;
  for (auto row : DEFAULT_PROJECT_DEPENDENCIES) names.insert(dependency_package_name(row));
  return names;
}

void emit_migration_event(const MigrationContext& context, std::string_view name,
                          std::string_view payload) {
  // Calling an empty std::function would throw, so a context without a callback is treated as a
  // failed send.
  auto sent = context.emit ? context.emit(name, nlohmann::json(std::string(payload)))
                           : std::expected<void, std::string>(std::unexpect, "no event sink");
  if (!sent) {
    kestrin::log::debug(kDefaultsTarget, "Error emitting migration event `{}`: {}", name,
                        sent.error());
  }
}

}  // namespace vexora_studio::venv_migrations
