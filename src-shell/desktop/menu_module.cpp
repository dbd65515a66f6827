// The menu module: menus, submenus and items that the user interface builds as resources, and
// shows as the window's menu bar, as a context menu or as a tray icon's menu. Every change is
// handed on to where the menu shows, so a menu on screen follows its resources.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <mutex>
#include <set>

#include "desktop/modules.hpp"

namespace vexora_studio::desktop {

using nlohmann::json;

namespace {

struct MenuNode {
  std::string kind;  // "Menu", "Submenu", "MenuItem", "Check", "Predefined"
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<bool> checked;
  std::string accelerator;
  std::optional<app_config::Icon> icon;
  std::vector<std::pair<uint32_t, std::shared_ptr<MenuNode>>> items;
  uint32_t key = 0;  // MenuItem::key
};

// Guards every node of every menu: a tray icon reads the nodes of the menu it is given.
std::mutex& menu_nodes_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

struct MenuScreens {
  std::mutex& mu = menu_nodes_mutex();
  uint32_t next_id = 1;   // guarded by mu
  uint32_t next_key = 1;  // guarded by mu
  // The menus the window shows: its menu bar and its latest context menu.
  std::shared_ptr<MenuNode> bar, popup;  // guarded by mu
  struct Place {
    std::shared_ptr<MenuNode> menu;
    ShowMenuFn show;
  };
  std::map<std::string, Place> places;  // guarded by mu
};

std::shared_ptr<MenuScreens> make_menu_screens() { return std::make_shared<MenuScreens>(); }

namespace {

bool menu_container(const MenuNode& n) { return n.kind == "Menu" || n.kind == "Submenu"; }

// Whether `root` is `node` or holds it at any depth. Called with the nodes' lock held.
bool menu_reaches(const MenuNode& root, const MenuNode& node) {
  std::set<const MenuNode*> seen;
  std::vector<const MenuNode*> open{&root};
  while (!open.empty()) {
    const MenuNode* n = open.back();
    open.pop_back();
    if (n == &node) return true;
    if (!seen.insert(n).second) continue;
    for (const auto& [rid, child] : n->items) open.push_back(child.get());
  }
  return false;
}

std::pair<uint32_t, std::shared_ptr<MenuNode>> menu_node_arg(CommandCall& c, const json& value) {
  uint32_t rid = 0;
  if (value.is_array() && !value.empty() && value[0].is_number_integer()) {
    rid = value[0].get<uint32_t>();
  } else if (value.is_number_integer()) {
    rid = value.get<uint32_t>();
  } else {
    throw std::invalid_argument("expected a menu item's resource id");
  }
  auto node = c.app.resources().get<MenuNode>(rid);
  if (!node) throw std::invalid_argument(fmt::format("resource id {} is invalid", rid));
  return {rid, node};
}

std::shared_ptr<MenuNode> menu_self(CommandCall& c) {
  auto rid = c.args.find("rid");
  if (rid == c.args.end()) throw std::invalid_argument("missing number argument \"rid\"");
  return menu_node_arg(c, *rid).second;
}

std::shared_ptr<MenuNode> menu_container_self(CommandCall& c) {
  auto node = menu_self(c);
  if (!menu_container(*node)) throw std::invalid_argument("the resource is not a menu");
  return node;
}

// An icon item's image: an image resource by its number; none for null.
std::optional<app_config::Icon> menu_icon_arg(CommandCall& c, const json& value) {
  if (value.is_null()) return std::nullopt;
  uint32_t rid = 0;
  if (value.is_number_integer()) {
    rid = value.get<uint32_t>();
  } else if (value.is_array() && !value.empty() && value[0].is_number_integer()) {
    rid = value[0].get<uint32_t>();
  } else {
    throw std::invalid_argument("a menu item's icon is given as an image resource");
  }
  auto image = c.app.resources().get<ImageResource>(rid);
  if (!image) throw std::invalid_argument(fmt::format("resource id {} is not an image", rid));
  app_config::Icon icon;
  icon.width = image->width;
  icon.height = image->height;
  icon.rgba.assign(image->rgba.begin(), image->rgba.end());
  return icon;
}

json item_ref(uint32_t rid, const MenuNode& n) { return json::array({rid, n.id, n.kind}); }

MenuItem to_item(const MenuNode& n) {
  MenuItem out;
  out.id = n.id;
  out.text = n.text;
  out.enabled = n.enabled;
  out.checked = n.checked;
  out.separator = n.kind == "Predefined" && n.text.empty();
  out.icon = n.icon;
  out.accelerator = n.accelerator;
  out.key = n.key;
  for (const auto& [rid, child] : n.items) out.items.push_back(to_item(*child));
  return out;
}

// A menu's entries as they are now. Called with the nodes' lock held.
Menu menu_snapshot(const MenuNode& root) {
  Menu menu;
  menu.key = root.key;
  for (const auto& [rid, item] : root.items) menu.items.push_back(to_item(*item));
  return menu;
}

// A menu item as the front end takes it for a context menu.
json menu_item_json(const MenuItem& m) {
  json items = json::array();
  for (const auto& child : m.items) items.push_back(menu_item_json(child));
  json out{{"id", m.id},           {"text", m.text},
           {"enabled", m.enabled}, {"separator", m.separator},
           {"key", m.key},         {"items", std::move(items)}};
  if (!m.accelerator.empty()) out["accelerator"] = m.accelerator;
  if (m.checked) out["checked"] = *m.checked;
  if (m.icon) {
    out["icon"] = {{"width", m.icon->width}, {"height", m.icon->height}, {"rgba", m.icon->rgba}};
  }
  return out;
}

// Predefined items that this platform has: the separator alone among the framework's.
std::expected<std::string, std::string> predefined_text(const json& item) {
  if (item == "Separator") return std::string();
  return std::unexpected(
      fmt::format("the predefined menu item {} is not available on this platform", item.dump()));
}

// An accelerator as the page writes it ("CmdOrCtrl+Shift+S", "alt+f4", "F11"): modifiers, then
// one key, joined by "+". Given in the form MenuItem::accelerator names; empty text is none.
std::expected<std::string, std::string> canonical_accelerator(std::string_view text) {
  if (text.empty()) return std::string();
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    const size_t plus = text.find('+', at);
    parts.emplace_back(text.substr(at, plus - at));
    if (plus == std::string_view::npos) break;
    at = plus + 1;
  }
  auto lower = [](std::string t) {
    std::transform(t.begin(), t.end(), t.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return t;
  };
  std::array<bool, 4> mods{};  // Ctrl, Alt, Shift, Super
  static const std::map<std::string, size_t> kModifiers = {
      {"ctrl", 0},         {"control", 0},       {"cmdorctrl", 0},
      {"cmdorcontrol", 0}, {"commandorctrl", 0}, {"commandorcontrol", 0},
      {"alt", 1},          {"option", 1},        {"shift", 2},
      {"super", 3},        {"cmd", 3},           {"command", 3},
      {"meta", 3}};
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto m = kModifiers.find(lower(parts[i]));
    if (m == kModifiers.end()) {
      return std::unexpected(
          fmt::format("\"{}\" is no accelerator: \"{}\" is no modifier", text, parts[i]));
    }
    mods[m->second] = true;
  }
  const std::string key = lower(parts.back());
  static const std::map<std::string, std::string> kNamedKeys = {
      {"plus", "Plus"},      {"space", "Space"},   {"enter", "Enter"},         {"return", "Enter"},
      {"escape", "Escape"},  {"esc", "Escape"},    {"backspace", "Backspace"}, {"tab", "Tab"},
      {"delete", "Delete"},  {"del", "Delete"},    {"insert", "Insert"},       {"home", "Home"},
      {"end", "End"},        {"pageup", "PageUp"}, {"pagedown", "PageDown"},   {"up", "Up"},
      {"arrowup", "Up"},     {"down", "Down"},     {"arrowdown", "Down"},      {"left", "Left"},
      {"arrowleft", "Left"}, {"right", "Right"},   {"arrowright", "Right"}};
  std::string named;
  if (key.size() == 1 &&
      (std::isalnum(static_cast<unsigned char>(key[0])) ||
       std::string_view("`-=[]\\;',./").find(key[0]) != std::string_view::npos)) {
    named = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(key[0]))));
  } else if (auto k = kNamedKeys.find(key); k != kNamedKeys.end()) {
    named = k->second;
  } else if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f' &&
             std::all_of(key.begin() + 1, key.end(),
                         [](unsigned char ch) { return std::isdigit(ch) != 0; }) &&
             std::stoi(key.substr(1)) >= 1 && std::stoi(key.substr(1)) <= 24) {
    named = "F" + std::to_string(std::stoi(key.substr(1)));
  } else {
    return std::unexpected(
        fmt::format("\"{}\" is no accelerator: \"{}\" is no key", text, parts.back()));
  }
  std::string out;
  static constexpr std::array<std::string_view, 4> kNames = {"Ctrl", "Alt", "Shift", "Super"};
  for (size_t i = 0; i < mods.size(); ++i) {
    if (mods[i]) out += fmt::format("{}+", kNames[i]);
  }
  return out + named;
}

// What a change of `changed` must reach: gathered with the nodes' lock held, handed on after.
struct ScreenChange {
  std::optional<Menu> bar;     // the menu bar's new entries
  std::optional<json> window;  // the window's update of the item, in whichever menu it shows
  std::vector<std::pair<ShowMenuFn, Menu>> places;

  // The nodes' lock must be held.
  ScreenChange(const MenuScreens& s, const MenuNode& changed) {
    if (s.bar && menu_reaches(*s.bar, changed)) bar = menu_snapshot(*s.bar);
    if (bar || (s.popup && menu_reaches(*s.popup, changed))) {
      window = json{{"key", changed.key}, {"item", menu_item_json(to_item(changed))}};
    }
    for (const auto& [name, place] : s.places) {
      if (place.menu && menu_reaches(*place.menu, changed)) {
        places.emplace_back(place.show, menu_snapshot(*place.menu));
      }
    }
  }

  // Without the lock: the application and the front end take their own. The window's update is
  // waited for, so that the command's answer comes once the menus on screen show the change and
  // its accelerators act: a key press that follows the answer never meets the old menu.
  void hand_on(AppHandle& app, std::stop_token stop) {
    if (bar) app.set_app_menu(std::move(*bar));
    // Without a window there is nothing to update: the error that says so concerns no one.
    if (window) (void)app.front_end_command("menu", "update", *window, std::move(stop));
    for (auto& [show, menu] : places) show(app, menu);
  }
};
}  // namespace

std::expected<std::optional<Menu>, std::string> show_menu_at(AppHandle& app, MenuScreens& screens,
                                                             const std::string& place,
                                                             const json& value, ShowMenuFn show) {
  if (value.is_null()) {
    forget_menu_place(screens, place);
    return std::optional<Menu>();
  }
  const json& number = value.is_array() && !value.empty() ? value[0] : value;
  if (!number.is_number_integer() || number.get<int64_t>() < 0) {
    return std::unexpected(std::string("expected a menu's resource id"));
  }
  const auto rid = number.get<uint32_t>();
  auto node = app.resources().get<MenuNode>(rid);
  if (!node) return std::unexpected(fmt::format("resource id {} is invalid", rid));
  if (!menu_container(*node)) return std::unexpected(std::string("the resource is not a menu"));
  std::lock_guard lock(screens.mu);
  screens.places[place] = MenuScreens::Place{node, std::move(show)};
  return std::optional<Menu>(menu_snapshot(*node));
}

void forget_menu_place(MenuScreens& screens, const std::string& place) {
  std::lock_guard lock(screens.mu);
  screens.places.erase(place);
}

Plugin menu_module(std::shared_ptr<MenuScreens> screens) {
  auto state = std::move(screens);
  Plugin p{"menu", {}, nullptr};
  auto at_once = [](CommandFn fn) { return Command{CommandRun::AtOnce, std::move(fn)}; };
  // A command that changes one node: `change` runs with the nodes' lock held, and what it
  // changed is handed on to the menus on screen that hold the node.
  using ChangeFn = std::function<CommandResult(CommandCall&, const std::shared_ptr<MenuNode>&)>;
  auto changing = [state, at_once](std::function<std::shared_ptr<MenuNode>(CommandCall&)> self,
                                   ChangeFn change) {
    return at_once([state, self = std::move(self), change = std::move(change)](CommandCall& c) {
      auto node = self(c);
      std::unique_lock lock(state->mu);
      CommandResult result = change(c, node);
      if (!result) return result;
      ScreenChange reached(*state, *node);
      lock.unlock();
      reached.hand_on(c.app, c.stop);
      return result;
    });
  };
  auto insert = [changing](const char* command, std::function<size_t(CommandCall&, size_t)> at) {
    return changing(
        menu_container_self,
        [command, at = std::move(at)](CommandCall& c,
                                      const std::shared_ptr<MenuNode>& menu) -> CommandResult {
          std::vector<std::pair<uint32_t, std::shared_ptr<MenuNode>>> added;
          const json items = c.args.value("items", json::array());
          for (const auto& item : items.is_array() ? items : json::array({items})) {
            added.push_back(menu_node_arg(c, item));
          }
          // A menu inside itself would have no end, for whoever shows it.
          for (const auto& [rid, item] : added) {
            if (menu_reaches(*item, *menu)) {
              return std::unexpected(
                  fmt::format("plugin:menu|{} refused: a menu cannot be put into itself or into a "
                              "menu it holds",
                              command));
            }
          }
          const size_t end = menu->items.size();
          const size_t position = at(c, end);
          if (position > end) {
            return std::unexpected(fmt::format("position {} is past the menu's end", position));
          }
          menu->items.insert(menu->items.begin() + static_cast<ptrdiff_t>(position), added.begin(),
                             added.end());
          return json(nullptr);
        });
  };
  p.commands["new"] = at_once([state](CommandCall& c) -> CommandResult {
    auto node = std::make_shared<MenuNode>();
    node->kind = c.args.value("kind", "MenuItem");
    static const std::vector<std::string> kinds = {"Menu",  "Submenu",    "MenuItem",
                                                   "Check", "Predefined", "Icon"};
    if (std::find(kinds.begin(), kinds.end(), node->kind) == kinds.end()) {
      return std::unexpected(fmt::format(
          "plugin:menu|new: the menu item kind {} is not available on this platform", node->kind));
    }
    const json options = c.args.value("options", json::object());
    node->text = options.value("text", "");
    node->enabled = options.value("enabled", true);
    if (auto a = options.find("accelerator"); a != options.end() && !a->is_null()) {
      if (!a->is_string()) {
        return std::unexpected(std::string("plugin:menu|new: \"accelerator\" must be a text"));
      }
      auto accelerator = canonical_accelerator(a->get<std::string>());
      if (!accelerator) return std::unexpected("plugin:menu|new: " + accelerator.error());
      node->accelerator = std::move(*accelerator);
    }
    if (node->kind == "Check") node->checked = options.value("checked", false);
    if (node->kind == "Icon") node->icon = menu_icon_arg(c, options.value("icon", json()));
    if (node->kind == "Predefined") {
      auto text = predefined_text(options.value("item", json("Separator")));
      if (!text) return std::unexpected("plugin:menu|new: " + text.error());
      node->text = *text;
    }
    {
      std::lock_guard lock(state->mu);
      node->id = options.contains("id") && options["id"].is_string()
                     ? options["id"].get<std::string>()
                     : fmt::format("menu-item-{}", state->next_id++);
      node->key = state->next_key++;
    }
    for (const auto& item : options.value("items", json::array())) {
      node->items.push_back(menu_node_arg(c, item));
    }
    const std::string id = node->id;
    return json::array({c.app.resources().add(std::move(node)), id});
  });
  p.commands["append"] = insert("append", [](CommandCall&, size_t end) -> size_t { return end; });
  p.commands["prepend"] = insert("prepend", [](CommandCall&, size_t) -> size_t { return 0; });
  p.commands["insert"] = insert("insert", [](CommandCall& c, size_t) -> size_t {
    return c.args.value("position", size_t{0});
  });
  p.commands["remove"] =
      changing(menu_container_self,
               [](CommandCall& c, const std::shared_ptr<MenuNode>& menu) -> CommandResult {
                 auto item = menu_node_arg(c, c.args.value("item", json())).second;
                 std::erase_if(menu->items, [&](const auto& e) { return e.second == item; });
                 return json(nullptr);
               });
  p.commands["remove_at"] =
      changing(menu_container_self,
               [](CommandCall& c, const std::shared_ptr<MenuNode>& menu) -> CommandResult {
                 const size_t at = c.args.value("position", size_t{0});
                 if (at >= menu->items.size()) return json(nullptr);
                 auto [rid, item] = menu->items[at];
                 menu->items.erase(menu->items.begin() + static_cast<ptrdiff_t>(at));
                 return item_ref(rid, *item);
               });
  p.commands["items"] = at_once([state](CommandCall& c) -> CommandResult {
    auto menu = menu_container_self(c);
    std::lock_guard lock(state->mu);
    json out = json::array();
    for (const auto& [rid, item] : menu->items) out.push_back(item_ref(rid, *item));
    return out;
  });
  p.commands["get"] = at_once([state](CommandCall& c) -> CommandResult {
    auto menu = menu_container_self(c);
    const std::string id = c.args.value("id", "");
    std::lock_guard lock(state->mu);
    for (const auto& [rid, item] : menu->items) {
      if (item->id == id) return item_ref(rid, *item);
    }
    return json(nullptr);
  });
  p.commands["text"] = at_once([state](CommandCall& c) -> CommandResult {
    auto node = menu_self(c);
    std::lock_guard lock(state->mu);
    return json(node->text);
  });
  p.commands["set_text"] = changing(
      menu_self, [](CommandCall& c, const std::shared_ptr<MenuNode>& node) -> CommandResult {
        node->text = c.args.value("text", "");
        return json(nullptr);
      });
  p.commands["is_enabled"] = at_once([state](CommandCall& c) -> CommandResult {
    auto node = menu_self(c);
    std::lock_guard lock(state->mu);
    return json(node->enabled);
  });
  p.commands["set_enabled"] = changing(
      menu_self, [](CommandCall& c, const std::shared_ptr<MenuNode>& node) -> CommandResult {
        node->enabled = c.args.value("enabled", true);
        return json(nullptr);
      });
  p.commands["is_checked"] = at_once([state](CommandCall& c) -> CommandResult {
    auto node = menu_self(c);
    std::lock_guard lock(state->mu);
    if (!node->checked) return std::unexpected(std::string("the menu item is not a check item"));
    return json(*node->checked);
  });
  p.commands["set_checked"] = changing(
      menu_self, [](CommandCall& c, const std::shared_ptr<MenuNode>& node) -> CommandResult {
        if (!node->checked) {
          return std::unexpected(std::string("the menu item is not a check item"));
        }
        node->checked = c.args.value("checked", false);
        return json(nullptr);
      });
  p.commands["set_accelerator"] = changing(
      menu_self, [](CommandCall& c, const std::shared_ptr<MenuNode>& node) -> CommandResult {
        const json given = c.args.value("accelerator", json());
        if (!given.is_null() && !given.is_string()) {
          return std::unexpected(
              std::string("plugin:menu|set_accelerator: \"accelerator\" must be a text or null"));
        }
        auto accelerator = canonical_accelerator(given.is_null() ? "" : given.get<std::string>());
        if (!accelerator) {
          return std::unexpected("plugin:menu|set_accelerator: " + accelerator.error());
        }
        node->accelerator = std::move(*accelerator);
        return json(nullptr);
      });
  // The one window's menu bar, for the application and for the window alike.
  for (const char* command : {"set_as_app_menu", "set_as_window_menu"}) {
    p.commands[command] =
        Command{CommandRun::Task, [state, command](CommandCall& c) -> CommandResult {
                  auto menu = menu_container_self(c);
                  Menu bar;
                  {
                    std::lock_guard lock(state->mu);
                    state->bar = menu;
                    bar = menu_snapshot(*menu);
                  }
                  c.app.set_app_menu(std::move(bar));
                  return c.app.front_end_command("menu", command, c.args, c.stop);
                }};
  }
  // A context menu of the menu's items, at "at" (a position in the window) or at the pointer; the
  // item chosen arrives as a menu event, as one of the menu bar does.
  p.commands["popup"] = Command{CommandRun::Task, [state](CommandCall& c) -> CommandResult {
                                  auto menu = menu_container_self(c);
                                  json args;
                                  {
                                    std::lock_guard lock(state->mu);
                                    state->popup = menu;
                                    args = menu_item_json(to_item(*menu));
                                  }
                                  args["at"] = c.args.value("at", json());
                                  return c.app.front_end_command("menu", "popup", args, c.stop);
                                }};
  p.commands["create_default"] = at_once([](CommandCall&) -> CommandResult {
    return std::unexpected(std::string(
        "plugin:menu|create_default cannot be carried out: the window has no default menu"));
  });
  p.commands["set_icon"] = changing(
      menu_self, [](CommandCall& c, const std::shared_ptr<MenuNode>& node) -> CommandResult {
        if (node->kind != "Icon") {
          return std::unexpected(std::string("the menu item is not an icon item"));
        }
        node->icon = menu_icon_arg(c, c.args.value("icon", json()));
        return json(nullptr);
      });
  for (const char* command : {"set_as_help_menu_for_nsapp", "set_as_windows_menu_for_nsapp"}) {
    p.commands[command] = at_once([command](CommandCall&) -> CommandResult {
      return std::unexpected(
          fmt::format("plugin:menu|{} is not available on this platform", command));
    });
  }
  return p;
}

}  // namespace vexora_studio::desktop
