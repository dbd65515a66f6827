// The application menu's zoom items: the web user interface zooms, so the shell only turns the
// three items into events for it. Every other item is the framework's or nobody's.
#pragma once

#include <string_view>

#include "desktop/app.hpp"

namespace vexora_studio::menu_handler {

void handle_menu_event(desktop::AppHandle& app, std::string_view id);

}  // namespace vexora_studio::menu_handler
