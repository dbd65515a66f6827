// The application context: everything the desktop framework is told about this application
// before any window exists. One constructor builds it from constants of the program and the
// embedded user interface it is handed; the framework's application builder takes it over whole.
//
// Thread-safety: built on one thread, then moved to its owner and only read (each scope cache
// has a lock of its own).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_config/acl.hpp"
#include "app_config/config.hpp"

namespace vexora_studio::app_config {

// The user interface's files as the program carries them, by path ("/index.html").
struct EmbeddedAssets {
  std::map<std::string, std::string> files;
  std::vector<std::string> script_hashes;  // "'sha256-...'"
  std::map<std::string, std::vector<std::string>> page_hashes;
};

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
  std::string build;
  bool operator==(const SemVer&) const = default;
  std::string text() const;
};

// Throws std::invalid_argument for a text that is not MAJOR.MINOR.PATCH[-pre][+build].
SemVer parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view crate_name;
};

// Pixels in red-green-blue-alpha order, top row first.
struct Icon {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The permissions a core module or plug-in publishes, by set name ("default", ...).
struct PermissionManifest {
  std::map<std::string, std::vector<std::string>> sets;
};

// Values a plug-in derives from a scope once and keeps, by their type's 16-byte identity.
struct ScopeCache {
  std::mutex mu;
  std::map<std::array<uint8_t, 16>, std::shared_ptr<void>> values;  // guarded by mu
};

struct Context {
  Config config;
  std::unique_ptr<const EmbeddedAssets> assets;
  std::optional<Icon> default_window_icon;
  PackageInfo package;
  std::map<std::string, PermissionManifest> manifests;
  AccessControl acl;
  std::map<uint64_t, std::unique_ptr<ScopeCache>> command_scope_caches;
  std::unique_ptr<ScopeCache> global_scope_cache;
  bool acl_flag = false;
  std::optional<std::vector<uint8_t>> extra_bytes;
  std::optional<std::vector<std::string_view>> extra_texts;
};

inline constexpr std::string_view kPackageVersion = "0.0.97";
inline constexpr std::string_view kPackageSlug = "vexora-studio";

// Builds the whole context. A built-in value that does not parse throws: the caller treats that
// as the end of the program.
Context create_generated_context(EmbeddedAssets assets);

}  // namespace vexora_studio::app_config
