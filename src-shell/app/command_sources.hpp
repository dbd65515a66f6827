// The shell's own commands for the user interface, gathered from the areas that provide them.
// Each area offers one registration function; the list of them is in command_sources.cpp.
#pragma once

#include <string>
#include <vector>

#include "desktop/app.hpp"

namespace vexora_studio {

// What the run function knows when the commands are registered.
struct CommandContext {
  std::string session_id;
};

using CommandSource = void (*)(desktop::CommandRegistry&, const CommandContext&);

const std::vector<CommandSource>& command_sources();

// Every source's commands in one registry, for the framework's invoke handler.
desktop::CommandRegistry shell_commands(const CommandContext& context);

}  // namespace vexora_studio
