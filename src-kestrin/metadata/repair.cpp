#include "metadata/repair.hpp"

#include <filesystem>

#include "common/logging.hpp"
#include "json/json.hpp"

namespace kestrin::metadata {
namespace {

constexpr std::string_view kRepairTarget = "kestrin::metadata";

// Older files are read without a schema; a repeated member name keeps its last value.
std::expected<nlohmann::json, json::JsonError> parse_generic(std::string_view text) {
  json::ReadOptions options;
  options.allow_duplicate_key = [](std::string_view, std::string_view) { return true; };
  return json::parse_strict(text, options);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string trim_all(std::string id, std::string_view suffix) {
  while (ends_with(id, suffix)) id.resize(id.size() - suffix.size());
  return id;
}

}  // namespace

TextRepair remove_legacy_internal_environments(std::string text) {
  auto doc = parse_generic(text);
  if (!doc || !doc->is_object()) return {std::move(text), false};
  auto envs = doc->find("environments");
  if (envs == doc->end() || !envs->is_object()) return {std::move(text), false};
  size_t removed = 0;
  for (auto it = envs->begin(); it != envs->end();) {
    const auto& v = it.value();
    auto type = v.is_object() ? v.find("env_type") : v.end();
    if (v.is_object() && type != v.end() && type->is_string() &&
        type->get_ref<const std::string&>() == "Internal") {
      it = envs->erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed == 0) return {std::move(text), false};
  log::info(kRepairTarget, "Removed {} legacy internal backend environment(s) from metadata",
            removed);
  return {json::dump_sorted(*doc), true};
}

std::expected<EnvData, std::string> migrate_service_types(std::string_view text) {
  auto doc = parse_generic(text);
  if (!doc) return std::unexpected(fmt::format("Failed to parse JSON: {}", doc.error().display()));
  const std::string no_migration = "No migration needed, but deserialization still failed";
  if (!doc->is_object()) return std::unexpected(no_migration);
  auto envs = doc->find("environments");
  if (envs == doc->end() || !envs->is_object()) return std::unexpected(no_migration);
  bool added = false;
  for (auto it = envs->begin(); it != envs->end(); ++it) {  // ascending ids: std::map
    auto& v = it.value();
    if (!v.is_object()) continue;
    auto type = v.find("env_type");
    bool project =
        type != v.end() && type->is_string() && type->get_ref<const std::string&>() == "Project";
    auto services = v.find("services");
    if (services == v.end() || !services->is_array()) continue;
    for (auto& s : *services) {
      if (!s.is_object() || s.contains("service_type")) continue;
      log::debug(kRepairTarget, "Found service without service_type in environment: {}", it.key());
      std::string_view value = project ? "Preview" : "None";
      s["service_type"] = value;
      log::debug(kRepairTarget, "Added service_type: {} to service", value);
      added = true;
    }
  }
  if (!added) return std::unexpected(no_migration);
  auto data = env_data_from_json_value(*doc);
  if (!data) {
    return std::unexpected(
        fmt::format("Failed to deserialize after migration: {}", data.error().message));
  }
  return std::move(*data);
}

RegistryRepair migrate_suffixed_keys(EnvData data) {
  RegistryRepair out;
  out.data.kestrin = data.kestrin;
  for (auto& [id, details] : data.environments) {
    if (ends_with(id, "_project") || ends_with(id, "_internal") || ends_with(id, "_dataview")) {
      std::string bare = trim_all(trim_all(trim_all(id, "_project"), "_internal"), "_dataview");
      log::debug(kRepairTarget, "Migrating key: '{}' -> '{}'", id, bare);
      insert_environment(out.data.environments, bare, std::move(details));
      out.changed = true;
    } else {
      insert_environment(out.data.environments, id, std::move(details));
    }
  }
  return out;
}

RegistryRepair prune_stale_environments(EnvData data) {
  RegistryRepair out;
  out.data.kestrin = data.kestrin;
  for (auto& [id, details] : data.environments) {
    std::error_code ec;
    auto st = details.path.empty() ? std::filesystem::file_status{}
                                   : std::filesystem::status(details.path, ec);
    if (!ec && std::filesystem::exists(st)) {
      insert_environment(out.data.environments, id, std::move(details));
    } else {
      log::info(kRepairTarget,
                "Removing stale environment '{}' from metadata (path no longer exists: {})", id,
                details.path);
      out.changed = true;
    }
  }
  return out;
}

}  // namespace kestrin::metadata
