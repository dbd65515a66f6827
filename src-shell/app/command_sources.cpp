/*
 * Fills the registry through which the user interface calls the shell's commands. shell_commands
 * runs each registration function from command_sources on a fresh registry; desktop_commands, the
 * one in the list, wraps every name in kCommandNames in a handler that calls commands::invoke and
 * turns its answer into the framework's result.
 */
#include "app/command_sources.hpp"

#include "app/startup.hpp"
#include "app/updates.hpp"
#include "commands/commands.hpp"
#include "common/logging.hpp"
#include "state/identity.hpp"
#include "state/studio_state.hpp"

namespace vexora_studio {

namespace {

// The nine desktop commands over what the start-up keeps for the whole run.
void desktop_commands(desktop::CommandRegistry& registry, const CommandContext&) {
  // Built once, on the first registration, and static so that handlers can use it for as long as
  // the process runs. It keeps pointers and references into the shell's services, which must
  // therefore outlive every command call.
  static const commands::CommandContext context = [] {
    ShellServices& services = shell_services();
    commands::CommandContext c;
    c.device_id = [] { return cached_device_id(); };
    c.session_id = [] { return session_id(); };
    c.http_port = [&services] { return services.http_port(); };
    c.startup_events = &services.startup_events;
    c.acknowledge_preflight = [&services] { services.acknowledgement.acknowledge(); };
    c.pending_update = &services.pending_update;
    // Looked up on each call and not at registration, so a folder that becomes known later is
    // still found.
    c.app_data_dir = [&services]() -> std::expected<std::filesystem::path, std::string> {
      if (auto dir = services.app_data_dir()) return *dir;
      return std::unexpected(std::string("App data directory not initialized"));
    };
    c.write_studio_state = [](const std::filesystem::path& dir, bool pending) {
      return write_studio_state(dir, pending);
    };
    c.client = &services.client();
    return c;
  }();
  for (std::string_view name : commands::kCommandNames) {
    const auto run =
        commands::is_task_command(name) ? desktop::CommandRun::Task : desktop::CommandRun::AtOnce;
    // name is captured as a view, so the text behind kCommandNames must outlive the registry; the
    // registry's key is a separate string.
    registry.add(
        std::string(name), run, [name](desktop::CommandCall& call) -> desktop::CommandResult {
          std::optional<commands::Answer> answer;
          if (name == "install_update_now") {
            // The update's steps and the restart go through this call's application.
            commands::CommandContext with_app = context;
            with_app.install_update_now = [&call] {
              return install_update_now(call.app, call.stop);
            };
            answer = commands::invoke(with_app, name, call.args);
          } else {
            answer = commands::invoke(context, name, call.args);
          }
          // An empty optional means that invoke did not recognise the name, as opposed to a
          // command that ran and failed.
          if (!answer) return std::unexpected(std::string("unknown command"));
          if (*answer) return **answer;
          const auto& error = answer->error();
          // A JSON string is unwrapped so the interface gets the bare text; dump would add quotes
          // and escapes. Other error values are sent as JSON text.
          return std::unexpected(error.is_string() ? error.get<std::string>() : error.dump());
        });
  }
}

}  // namespace

const std::vector<CommandSource>& command_sources() {
  // A new area is added by listing its registration function here; shell_commands calls them in
  // this order.
  static const std::vector<CommandSource> sources = {desktop_commands};
  return sources;
}

desktop::CommandRegistry shell_commands(const CommandContext& context) {
  desktop::CommandRegistry registry;
  for (auto source : command_sources()) source(registry, context);
  return registry;
}

}  // namespace vexora_studio
