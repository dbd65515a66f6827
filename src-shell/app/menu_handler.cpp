#include "app/menu_handler.hpp"

#include "common/logging.hpp"

namespace vexora_studio::menu_handler {

namespace {
constexpr std::string_view kMenuHandlerLogTarget = "vexora_studio_lib::menu_handler";
}

void handle_menu_event(desktop::AppHandle& app, std::string_view id) {
  std::string_view event;
  if (id == "zoom_in") {
    event = "zoom-in";
  } else if (id == "zoom_out") {
    event = "zoom-out";
  } else if (id == "zoom_reset") {
    event = "zoom-reset";
  } else {
    return;
  }
  if (auto sent = app.emit(event, nullptr); !sent) {
    kestrin::log::warn(kMenuHandlerLogTarget, "Failed to emit {} event: {}", event,
                       sent.error().display());
  }
}

}  // namespace vexora_studio::menu_handler
