/*
 * Replaces outdated pins of the framework packages in the dependency lists of all environments
 * found on disk. The pins come from the default table, the project names from scanning two
 * folders, and the lists themselves are read and written through the backend client. Failures
 * before the first event end the migration with an error; after that, a project that fails is
 * logged and passed over.
 */
#include "venv_migrations/flarn_packages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>

#include "common/logging.hpp"
#include "common/text.hpp"

namespace vexora_studio::venv_migrations {
namespace fs = std::filesystem;
namespace log = kestrin::log;

namespace {

constexpr std::string_view kFlarnPackagesTarget = "vexora_studio_lib::venv_migrations";
constexpr std::array<std::string_view, 3> kPinned = {"flarn", "flarn-design-kit", "flarn-embedded"};

// The environments of `folder` that have a pyproject.toml, in listing order; nothing added when
// the folder does not exist.
std::expected<void, std::string> scan(const fs::path& folder, std::vector<std::string>& projects) {
  if (!entry_exists(folder)) {
    log::debug(kFlarnPackagesTarget, "Folder does not exist yet: {}",
               kestrin::debug_quoted(folder.string()));
    return {};
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    std::error_code dir_ec;
    if (!fs::is_directory(it->path(), dir_ec)) continue;
    auto name = it->path().filename().string();
    // This folder is left out by name, even when it holds a pyproject.toml.
    if (name == "application_backend") {
      log::debug(kFlarnPackagesTarget, "Skipping application_backend in Flarn package migration");
      continue;
    }
    if (entry_exists(it->path() / "pyproject.toml")) projects.push_back(std::move(name));
  }
  // When increment() fails it makes the iterator equal to the end iterator, so the loop stops
  // without reaching its own check. This test keeps a listing cut short from passing as complete.
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace

std::expected<PinMap, std::string> flarn_pin_map() {
  PinMap pins;
  for (auto name : kPinned) {
    auto row = default_row(name);
    // One missing default row fails the whole map, so no project is touched with only part of the
    // pins.
    if (!row) {
      return std::unexpected(fmt::format("{} not found in DEFAULT_PROJECT_DEPENDENCIES", name));
    }
    pins.emplace(name, *row);
  }
  return pins;
}

std::optional<std::vector<std::string>> apply_flarn_pins(const PinMap& pins,
                                                         const std::vector<std::string>& entries) {
  bool changed = false;
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    // Matched by package name: with the pin "flarn==2.0", the entry "flarn==1.0" is found, but
    // "flarn[dev]==1.0" is not, because its name is "flarn[dev]".
    auto pin = pins.find(dependency_package_name(entry));
    // The whole text is compared, so a different spelling of the same version is replaced too.
    // Entries keep their positions: "numpy", "flarn==1.0" becomes "numpy", "flarn==2.0".
    if (pin != pins.end() && entry != pin->second) {
      out.push_back(pin->second);
      changed = true;
    } else {
      out.push_back(entry);
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

std::expected<void, std::string> migrate_flarn_package_versions(const MigrationContext& context) {
  log::debug(kFlarnPackagesTarget, "Scanning projects for Flarn package version migration...");
  auto app_data = context.app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());
  if (context.client == nullptr) return std::unexpected(std::string(kNoClient));
  auto pins = flarn_pin_map();
  if (!pins) return std::unexpected(pins.error());
  // Both folders add to one list, so the progress numbers run through them without starting again.
  std::vector<std::string> projects;
  for (auto folder : {"uploads", "environments"}) {
    if (auto scanned = scan(*app_data / folder, projects); !scanned) return scanned;
  }
  if (projects.empty()) {
    log::debug(kFlarnPackagesTarget, "No projects found for Flarn/FDK version migration");
    return {};
  }
  // Sent as soon as there is a project to check, before it is known whether a pin will change. The
  // loop below has no early return, so the completion event always follows.
  emit_migration_event(context, "migration:flarn-packages-started",
                       "Checking projects for Flarn version updates...");
  int32_t updated = 0;
  for (size_t i = 0; i < projects.size(); ++i) {
    const auto& name = projects[i];
    emit_migration_event(context, "migration:flarn-packages-progress",
                         fmt::format("Checking project {} of {}", i + 1, projects.size()));
    auto entries = context.client->list_dependencies(name);
    if (!entries) {
      log::warn(kFlarnPackagesTarget, "Failed to list dependencies for project {}: {}", name,
                entries.error().display());
      // One project's failure must not keep the others from being checked; it shows in the log but
      // not in the result of this function.
      continue;
    }
    auto pinned = apply_flarn_pins(*pins, *entries);
    // Nothing differs from the pins, so the backend is spared a write and the project is not
    // counted.
    if (!pinned) continue;
    if (auto written = context.client->update_dependencies_no_sync(name, *pinned); written) {
      ++updated;
    } else {
      log::warn(kFlarnPackagesTarget, "Failed to update dependencies for project {}: {}", name,
                written.error().display());
    }
  }
  emit_migration_event(context, "migration:flarn-packages-complete",
                       fmt::format("Updated Flarn/FDK versions for {} projects", updated));
  log::debug(kFlarnPackagesTarget, "Flarn/FDK version migration complete: {} succeeded", updated);
  return {};
}

}  // namespace vexora_studio::venv_migrations
