// The commands of the modules that act on the window, carried out with GTK and WebKit on the
// main thread: window, webview, clipboard-manager, dialog, image, menu. The tray's are
// tray_icons.hpp's.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "window/window_module.hpp"

namespace vexora_studio::window::gtk {

struct CommandTarget {
  GtkWidget* window = nullptr;  // none once the window is closed
  WebKitWebView* view = nullptr;
  bool devtools = false;
};

// Answers through `reply`, at once or when the user has answered a dialog.
void carry_out_command(const CommandTarget& target, const std::string& module,
                       const std::string& command, const nlohmann::json& args,
                       std::function<void(desktop::CommandResult)> reply);

// The test probe's answer to the open dialog (window_module.hpp); an error when none is open.
desktop::CommandResult answer_open_dialog(const nlohmann::json& answer);

struct AccelKeys {
  guint key = 0;
  GdkModifierType mods = static_cast<GdkModifierType>(0);
};

// The keys of an accelerator as the menu module writes it (desktop::MenuItem::accelerator:
// "Ctrl+Shift+S", "F11"); none when GTK has no such accelerator.
std::optional<AccelKeys> accelerator_keys(std::string_view accelerator);

// The window's icons: the files of `files` that GdkPixbuf reads, else `fallback`; the number of
// icons set.
size_t set_window_icons(GtkWidget* window, const std::vector<std::string>& files,
                        const std::optional<app_config::Icon>& fallback);

}  // namespace vexora_studio::window::gtk
