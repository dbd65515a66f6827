// Repairs that bring an older registry file up to the current format, run by the start-up
// loader under the metadata file lock: dropping environments of the retired "Internal" kind,
// adding service types that older files lack, turning suffixed environment ids into bare ids,
// and pruning environments whose folders are gone. Each says whether it changed anything.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "metadata/env_data.hpp"

namespace kestrin::metadata {

struct TextRepair {
  std::string text;
  bool removed = false;
};
// Text that is not JSON, or has no "environments" object, passes through unchanged.
TextRepair remove_legacy_internal_environments(std::string text);

// A registry, or one of the failure messages "Failed to parse JSON: {}", "No migration needed,
// but deserialization still failed" and "Failed to deserialize after migration: {}".
std::expected<EnvData, std::string> migrate_service_types(std::string_view text);

struct RegistryRepair {
  EnvData data;
  bool changed = false;
};
RegistryRepair migrate_suffixed_keys(EnvData data);
RegistryRepair prune_stale_environments(EnvData data);

}  // namespace kestrin::metadata
