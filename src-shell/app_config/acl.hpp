// What the user interface may invoke of the framework's core modules and plug-ins: the commands
// granted to the window "main" for pages of the application's own assets, the scopes that limit
// the paths and addresses those commands act on, and each plug-in's scope for all its commands.
// The shell's own commands stand outside these tables.
//
// Thread-safety: plain values; built once, only read afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vexora_studio::app_config {

enum class ExecutionContext { Local, Remote };

// One grant of a command.
struct GrantEntry {
  ExecutionContext context = ExecutionContext::Local;
  std::vector<std::string> windows;   // label patterns
  std::vector<std::string> webviews;  // label patterns
  std::optional<uint64_t> scope_id;
  bool operator==(const GrantEntry&) const = default;
};

// Allow and deny entries; each entry an object with one member, "path" or "url".
struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct AccessControl {
  // "plugin:<module>|<command>" to its grants.
  std::map<std::string, std::vector<GrantEntry>> allowed;
  std::map<std::string, std::vector<GrantEntry>> denied;
  std::map<uint64_t, Scope> command_scopes;
  // Plug-in name to the scope that applies to every command of it.
  std::map<std::string, Scope> global_scopes;
};

// "plugin:<module>|<command>"
std::string command_key(std::string_view module, std::string_view command);

// Throws std::invalid_argument if a window pattern does not compile (it is a constant).
AccessControl build_access_control();

}  // namespace vexora_studio::app_config
