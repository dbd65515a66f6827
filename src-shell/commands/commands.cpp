/*
 * Answers the user interface's calls to the shell's own commands. invoke picks the handler by
 * name, and the handlers draw everything they need from the CommandContext, whose callbacks and
 * pointers may be unset; each handler has a defined answer for that case. Results travel as JSON,
 * either as a value or as an error that is JSON too. Only update_env_vars takes arguments, and it
 * checks them before acting.
 */
#include "commands/commands.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "common/logging.hpp"
#include "common/text.hpp"

namespace vexora_studio::commands {
namespace log = kestrin::log;

namespace {

constexpr std::string_view kCommandsTarget = "vexora_studio_lib";

// Calling an empty std::function throws, so an unset getter is treated like one that has no value
// yet.
template <class T>
std::optional<T> read(const std::function<std::optional<T>()>& getter) {
  return getter ? getter() : std::nullopt;
}

// Works on a snapshot, so the callers can loop over it or take its last element without holding on
// to the shared event store.
std::vector<StartupEvent> events_of(const CommandContext& context) {
  return context.startup_events ? context.startup_events->snapshot() : std::vector<StartupEvent>{};
}

Json pair(const StartupEvent& event) { return Json::array({event.name, event.payload}); }

// The argument `key` as a string, or the bridge's invalid-argument message.
std::expected<std::string, Json> string_arg(const Json& args, std::string_view command,
                                            const std::string& key) {
  // The object test comes first, as a key can only be looked up in an object. If envName is
  // missing, the text ends in "command update_env_vars missing required key envName"; a number in
  // its place gives "invalid type: number, expected a string".
  if (!args.is_object() || !args.contains(key)) {
    return std::unexpected(
        Json(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                         key, command, command, key)));
  }
  const auto& value = args.at(key);
  if (!value.is_string()) {
    return std::unexpected(
        Json(fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected a string",
                         key, command, value.type_name())));
  }
  return value.get<std::string>();
}

}  // namespace

// Only classifies a name and runs nothing; the three names must stay spelled as in invoke.
bool is_task_command(std::string_view name) {
  return name == "defer_update" || name == "install_update_now" || name == "update_env_vars";
}

// An empty optional means the name is unknown here, which is different from a known command that
// answers null or an error. Names must match exactly.
std::optional<Answer> invoke(const CommandContext& context, std::string_view name,
                             const Json& args) {
  if (name == "get_device_id") return get_device_id(context);
  if (name == "get_backend_session_id") return get_backend_session_id(context);
  if (name == "get_kestrin_http_port") return get_kestrin_http_port(context);
  if (name == "get_startup_events") return get_startup_events(context);
  if (name == "get_latest_app_event") return get_latest_app_event(context);
  if (name == "acknowledge_preflight_failures") return acknowledge_preflight_failures(context);
  if (name == "defer_update") return defer_update(context);
  if (name == "install_update_now") return install_update_now(context);
  if (name == "update_env_vars") return update_env_vars(context, args);
  return std::nullopt;
}

Json get_device_id(const CommandContext& context) {
  log::debug(kCommandsTarget, "Frontend requested device ID");
  // Falls back from the device ID to the session ID and then to an empty string, so the caller
  // gets a string in each case and never an error.
  if (auto id = read(context.device_id)) return *id;
  return read(context.session_id).value_or("");
}

Json get_backend_session_id(const CommandContext& context) {
  log::debug(kCommandsTarget, "Frontend requested backend session ID");
  return read(context.session_id).value_or("");
}

Answer get_kestrin_http_port(const CommandContext& context) {
  log::debug(kCommandsTarget, "Frontend requested Kestrin HTTP port");
  auto port = read(context.http_port);
  // A port that is not known yet is an error rather than 0 or null, so the caller can tell it from
  // a real port and ask again.
  if (!port) {
    log::debug(kCommandsTarget, "Kestrin HTTP port not yet initialized");
    return std::unexpected(Json("HTTP port not yet initialized"));
  }
  log::debug(kCommandsTarget, "Returning Kestrin HTTP port: {}", *port);
  return Json(*port);
}

Json get_startup_events(const CommandContext& context) {
  log::debug(kCommandsTarget, "Frontend requested all startup events");
  auto answer = Json::array();
  for (const auto& event : events_of(context)) answer.push_back(pair(event));
  return answer;
}

Json get_latest_app_event(const CommandContext& context) {
  log::debug(kCommandsTarget, "Frontend requested latest app event (legacy)");
  auto events = events_of(context);
  // back() on an empty list is undefined, so having no events is answered with null.
  if (events.empty()) return nullptr;
  return pair(events.back());
}

Json acknowledge_preflight_failures(const CommandContext& context) {
  log::debug(kCommandsTarget, "Frontend acknowledged preflight failures, continuing startup");
  if (context.acknowledge_preflight) context.acknowledge_preflight();
  return nullptr;
}

Answer defer_update(const CommandContext& context) {
  // The flag is set before the steps that can fail, so it stays true even if the folder cannot be
  // resolved or the state cannot be written and the caller receives an error.
  if (context.pending_update) context.pending_update->store(true);
  auto dir = context.app_data_dir
                 ? context.app_data_dir()
                 : std::expected<std::filesystem::path, std::string>(
                       std::unexpect, "no application data directory in this context");
  if (!dir) {
    return std::unexpected(Json(fmt::format("Failed to resolve app data dir: {}", dir.error())));
  }
  if (!context.write_studio_state) {
    return std::unexpected(Json("Cannot write studio state: no state writer in this context"));
  }
  if (auto written = context.write_studio_state(*dir, true); !written) {
    return std::unexpected(Json(written.error()));
  }
  return nullptr;
}

Answer install_update_now(const CommandContext& context) {
  if (!context.install_update_now) {
    return std::unexpected(Json("Updates are not available in this build"));
  }
  return context.install_update_now();
}

Answer update_env_vars(const CommandContext& context, const Json& args) {
  // The name is checked before the variables, so if both are missing only envName is reported.
  auto name = string_arg(args, "update_env_vars", "envName");
  if (!name) return std::unexpected(name.error());
  auto vars = string_arg(args, "update_env_vars", "envVars");
  if (!vars) return std::unexpected(vars.error());
  // Logs the name only; the variables' values are left out of the message.
  log::debug(kCommandsTarget, "Updating environment variables for `{}`", *name);
  // A null client and a failed update both end as an ordinary value with the failure text, not as
  // an error. A caller has to compare the text to tell them from success; only bad arguments
  // produce an error answer.
  bool updated =
      context.client != nullptr && context.client->update_env_vars(*name, *vars).has_value();
  return Json(updated ? "Environment variables updated" : "Failed to update environment variables");
}

// Only logs the arguments and does not act on them. An empty list is written as [].
void on_second_instance(const std::vector<std::string>& args) {
  std::vector<std::string> quoted;
  quoted.reserve(args.size());
  for (const auto& a : args) quoted.push_back(kestrin::debug_quoted(a));
  log::debug(kCommandsTarget, "Prevented new instance with args: [{}]", fmt::join(quoted, ", "));
}

}  // namespace vexora_studio::commands
