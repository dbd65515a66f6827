// The program's default window icon, where the platform keeps one inside the program file.
#pragma once

#include <expected>
#include <string>

#include "app_config/context.hpp"

namespace vexora_studio::app_config {

// Linux programs carry no icon resource: the window's icon comes from the desktop entry, so
// this gives an error there.
std::expected<Icon, std::string> load_default_window_icon();

}  // namespace vexora_studio::app_config
