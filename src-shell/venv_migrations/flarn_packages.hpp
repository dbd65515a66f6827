// Brings the pins of the three framework packages (flarn, flarn-design-kit, flarn-embedded) in
// every environment's dependency list to the default specifiers, over the backend: each
// environment under "uploads" and "environments" that has a pyproject.toml is listed, and a list
// with another pin is written back without installing anything. Writes no marker: every run
// checks everything again, and a run over lists already up to date writes nothing.
//
// Thread-safety: runs on the calling thread, one backend call at a time.
#pragma once

#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

#include "venv_migrations/defaults.hpp"

namespace vexora_studio::venv_migrations {

using PinMap = std::unordered_map<std::string, std::string>;

// The first default row of each pinned name; "{} not found in DEFAULT_PROJECT_DEPENDENCIES".
std::expected<PinMap, std::string> flarn_pin_map();

// The list with every entry of a pinned package that differs from its pin replaced by the pin;
// nothing when no entry needed it.
std::optional<std::vector<std::string>> apply_flarn_pins(const PinMap& pins,
                                                         const std::vector<std::string>& entries);

std::expected<void, std::string> migrate_flarn_package_versions(const MigrationContext& context);

}  // namespace vexora_studio::venv_migrations
