// The window's tray icons: each one a status notifier item on the session bus, on a connection of
// its own under the name "org.kde.StatusNotifierItem-<pid>-<n>" (the item at /StatusNotifierItem,
// its menu as a dbusmenu at /MenuBar), registered with the bus's "org.kde.StatusNotifierWatcher",
// and again with a watcher that replaces it.
// - The item's icon is its IconPixmap (ARGB32, network byte order); its Title and ToolTip are the
//   page's title and tooltip; its Status is "Active" while visible and "Passive" while hidden;
//   ItemIsMenu is true while it has a menu that shows on a left click. Changes are announced with
//   the item's New* signals and PropertiesChanged.
// - The host's Activate, SecondaryActivate and ContextMenu are clicks of the left, middle and
//   right button; a "clicked" event on a menu entry without entries of its own is that entry
//   chosen (a check entry changes its mark first).
//
// Thread-safety: the main thread alone, the one that runs the window's main loop.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "desktop/app.hpp"

namespace vexora_studio::window::gtk {

struct TrayEvents {
  // An entry of an icon's menu was chosen: the entry's id.
  std::function<void(std::string_view menu_id)> menu_chosen;
  // An icon was clicked: {"type":"Click","id","position":{"x","y"},"rect":{"position","size"},
  // "button":"Left"|"Middle"|"Right","buttonState":"Up"}.
  std::function<void(const nlohmann::json& payload)> clicked;
};

class TrayItem;

class TrayIcons {
 public:
  explicit TrayIcons(TrayEvents events);
  ~TrayIcons();
  TrayIcons(const TrayIcons&) = delete;
  TrayIcons& operator=(const TrayIcons&) = delete;

  // The tray module's front-end commands, by the icon's "id": new ({"icon":{"width","height",
  // "rgba" (binary)}|null,"menu":[entries]|null,"tooltip","title","showMenuOnLeftClick"}),
  // get_by_id (whether it is shown), remove_by_id, set_icon, set_menu, set_tooltip, set_title,
  // set_visible, set_show_menu_on_left_click, set_temp_dir_path. "new" answers once the watcher
  // has taken the icon. Each answers an error naming its command when no tray host runs; without
  // "id", null when one runs.
  void carry_out(const std::string& command, const nlohmann::json& args,
                 std::function<void(desktop::CommandResult)> reply);

  // Takes every icon off the bus.
  void clear();

 private:
  std::shared_ptr<const TrayEvents> events_;
  std::shared_ptr<std::map<std::string, std::shared_ptr<TrayItem>>> items_;
  unsigned next_ = 1;
};

// Whether a tray host (a StatusNotifierWatcher) runs on the session bus.
bool tray_host_runs();

}  // namespace vexora_studio::window::gtk
