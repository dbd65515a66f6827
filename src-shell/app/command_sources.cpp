#include "app/command_sources.hpp"

#include "common/logging.hpp"

namespace vexora_studio {

const std::vector<CommandSource>& command_sources() {
  // The desktop commands join here when the start-up is wired.
  static const std::vector<CommandSource> sources = {};
  return sources;
}

desktop::CommandRegistry shell_commands(const CommandContext& context) {
  desktop::CommandRegistry registry;
  for (auto source : command_sources()) source(registry, context);
  return registry;
}

}  // namespace vexora_studio
