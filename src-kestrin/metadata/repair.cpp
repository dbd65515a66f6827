#include "metadata/repair.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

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

// Whether paths exist, as std::filesystem::exists(std::filesystem::status(path)) tells it (links
// followed; an error counts as missing). A registry names thousands of folders side by side in a
// few parents: each such parent is listed once, and a name listed there as a folder or a file
// exists without a look-up of its own. Anything else (a link, a name the listing does not hold as
// written, a parent that cannot be listed) is looked up alone.
class FolderLookup {
 public:
  bool exists(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) {
      return looked_up(path);
    }
    const std::string_view name = std::string_view(path).substr(slash + 1);
    if (name == "." || name == ".." || name.find('\\') != std::string_view::npos) {
      return looked_up(path);
    }
    const Listing& listing = listed(path.substr(0, slash));
    auto it = listing.find(name);
    if (it != listing.end() && (it->second == std::filesystem::file_type::directory ||
                                it->second == std::filesystem::file_type::regular)) {
      return true;
    }
    return looked_up(path);
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Listing =
      std::unordered_map<std::string, std::filesystem::file_type, Hash, std::equal_to<>>;

  static bool looked_up(const std::string& path) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(st);
  }

  // The names the listing of `parent` holds, each as a folder, a file or neither (a link to
  // either counts as it); empty when it cannot be listed.
  const Listing& listed(const std::string& parent) {
    auto [it, added] = listings_.try_emplace(parent);
    if (!added) return it->second;
    std::error_code ec;
    std::filesystem::directory_iterator entries(parent, ec);
    for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
      // The kind the listing itself gives (a link's is looked up, and then its target's).
      std::error_code kind_ec;
      auto kind = std::filesystem::file_type::unknown;
      if (entries->is_directory(kind_ec)) {
        kind = std::filesystem::file_type::directory;
      } else if (!kind_ec && entries->is_regular_file(kind_ec)) {
        kind = std::filesystem::file_type::regular;
      }
      if (!kind_ec) it->second.emplace(entries->path().filename().string(), kind);
    }
    return it->second;
  }

  std::unordered_map<std::string, Listing> listings_;
};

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
  const auto suffixed = [](const std::string& id) {
    return ends_with(id, "_project") || ends_with(id, "_internal") || ends_with(id, "_dataview");
  };
  // Today's registries have none: their entries stay where they are.
  if (std::none_of(data.environments.begin(), data.environments.end(),
                   [&](const auto& entry) { return suffixed(entry.first); })) {
    return RegistryRepair{std::move(data), false};
  }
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
  RegistryRepair out{std::move(data), false};
  FolderLookup folders;
  for (auto it = out.data.environments.begin(); it != out.data.environments.end();) {
    const EnvDetails& details = it->second;
    if (!details.path.empty() && folders.exists(details.path)) {
      ++it;
      continue;
    }
    log::info(kRepairTarget,
              "Removing stale environment '{}' from metadata (path no longer exists: {})",
              it->first, details.path);
    it = out.data.environments.erase(it);
    out.changed = true;
  }
  return out;
}

}  // namespace kestrin::metadata
