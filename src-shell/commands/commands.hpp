// The nine commands the user interface invokes by name, as plain functions over a small context
// of what the start-up code keeps; the desktop framework's command bridge registers them by the
// names of kCommandNames. Arguments and answers are JSON values; a failing command answers with
// a JSON string holding its message. Quick commands answer at once on the caller's thread; the
// task commands (is_task_command) wait for the backend or the disk and belong on a worker.
//
// Records are written at debug level with the target "vexora_studio_lib".
//
// Thread-safety: every command may run on any thread at the same time as the others.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/startup_events.hpp"
#include "kestrin_client/client.hpp"

namespace vexora_studio::commands {

using Json = nlohmann::json;
// The answer, or the error value (a JSON string with the message).
using Answer = std::expected<Json, Json>;

// What the commands read and change. Every member may be left empty; a getter returns nothing
// until its value has been set.
struct CommandContext {
  std::function<std::optional<std::string>()> device_id;
  std::function<std::optional<std::string>()> session_id;
  std::function<std::optional<uint16_t>()> http_port;
  const StartupEvents* startup_events = nullptr;
  // Records the user's acknowledgement of failed preflight checks; empty until the set-up hook
  // has made the flag.
  std::function<void()> acknowledge_preflight;
  std::atomic<bool>* pending_update = nullptr;
  // The framework's application data directory, or its error text.
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
  // Writes the start-up state file with the given pending-update flag; its message on failure.
  std::function<std::expected<void, std::string>(const std::filesystem::path&, bool)>
      write_studio_state;
  // Downloads and installs the announced update; absent in a build without updates.
  std::function<Answer()> install_update_now;
  kestrin_client::KestrinClient* client = nullptr;
};

inline constexpr std::array<std::string_view, 9> kCommandNames = {
    "defer_update",          "get_device_id",          "update_env_vars",
    "get_startup_events",    "install_update_now",     "get_latest_app_event",
    "get_kestrin_http_port", "get_backend_session_id", "acknowledge_preflight_failures"};

// The commands that run as tasks: defer_update, install_update_now, update_env_vars.
bool is_task_command(std::string_view name);

// Runs the command `name` (exact, case-sensitive); nothing when no command has that name.
std::optional<Answer> invoke(const CommandContext& context, std::string_view name,
                             const Json& args);

Json get_device_id(const CommandContext& context);
Json get_backend_session_id(const CommandContext& context);
Answer get_kestrin_http_port(const CommandContext& context);
Json get_startup_events(const CommandContext& context);
Json get_latest_app_event(const CommandContext& context);
Json acknowledge_preflight_failures(const CommandContext& context);
Answer defer_update(const CommandContext& context);
Answer install_update_now(const CommandContext& context);
// Arguments "envName" and "envVars", both strings; answers "Environment variables updated" or
// "Failed to update environment variables".
Answer update_env_vars(const CommandContext& context, const Json& args);

// The second start's callback: logs its arguments and does nothing else.
void on_second_instance(const std::vector<std::string>& args);

}  // namespace vexora_studio::commands
