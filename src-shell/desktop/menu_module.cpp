// The menu module: menus, submenus and items that the user interface builds as resources, and
// shows as the window's menu bar or as a context menu.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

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
};

// Guards every node of every menu: a tray icon reads the nodes of the menu it is given.
std::mutex& menu_nodes_mutex() {
  static std::mutex mu;
  return mu;
}

struct MenuState {
  std::mutex& mu = menu_nodes_mutex();
  uint32_t next_id = 1;
};

bool menu_container(const MenuNode& n) { return n.kind == "Menu" || n.kind == "Submenu"; }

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
  for (const auto& [rid, child] : n.items) out.items.push_back(to_item(*child));
  return out;
}

// A menu item as the front end takes it for a context menu.
json menu_item_json(const MenuItem& m) {
  json items = json::array();
  for (const auto& child : m.items) items.push_back(menu_item_json(child));
  json out{{"id", m.id},
           {"text", m.text},
           {"enabled", m.enabled},
           {"separator", m.separator},
           {"items", std::move(items)}};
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

}  // namespace

std::expected<Menu, std::string> menu_of_resource(AppHandle& app, const json& value) {
  uint32_t rid = 0;
  const json& number = value.is_array() && !value.empty() ? value[0] : value;
  if (!number.is_number_integer() || number.get<int64_t>() < 0) {
    return std::unexpected(std::string("expected a menu's resource id"));
  }
  rid = number.get<uint32_t>();
  auto node = app.resources().get<MenuNode>(rid);
  if (!node) return std::unexpected(fmt::format("resource id {} is invalid", rid));
  if (!menu_container(*node)) return std::unexpected(std::string("the resource is not a menu"));
  std::lock_guard lock(menu_nodes_mutex());
  Menu menu;
  for (const auto& [item_rid, item] : node->items) menu.items.push_back(to_item(*item));
  return menu;
}

Plugin menu_module() {
  auto state = std::make_shared<MenuState>();
  Plugin p{"menu", {}, nullptr};
  auto at_once = [](CommandFn fn) { return Command{CommandRun::AtOnce, std::move(fn)}; };
  auto insert = [state](CommandCall& c, std::optional<size_t> position) -> CommandResult {
    auto menu = menu_container_self(c);
    std::vector<std::pair<uint32_t, std::shared_ptr<MenuNode>>> added;
    const json items = c.args.value("items", json::array());
    for (const auto& item : items.is_array() ? items : json::array({items})) {
      added.push_back(menu_node_arg(c, item));
    }
    std::lock_guard lock(state->mu);
    size_t at = position.value_or(menu->items.size());
    if (at > menu->items.size()) {
      return std::unexpected(fmt::format("position {} is past the menu's end", at));
    }
    menu->items.insert(menu->items.begin() + static_cast<ptrdiff_t>(at), added.begin(),
                       added.end());
    return json(nullptr);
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
    node->accelerator = options.value("accelerator", "");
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
    }
    for (const auto& item : options.value("items", json::array())) {
      node->items.push_back(menu_node_arg(c, item));
    }
    const std::string id = node->id;
    return json::array({c.app.resources().add(std::move(node)), id});
  });
  p.commands["append"] = at_once([insert](CommandCall& c) { return insert(c, std::nullopt); });
  p.commands["prepend"] = at_once([insert](CommandCall& c) { return insert(c, size_t{0}); });
  p.commands["insert"] =
      at_once([insert](CommandCall& c) { return insert(c, c.args.value("position", size_t{0})); });
  p.commands["remove"] = at_once([state](CommandCall& c) -> CommandResult {
    auto menu = menu_container_self(c);
    auto [rid, item] = menu_node_arg(c, c.args.value("item", json()));
    std::lock_guard lock(state->mu);
    std::erase_if(menu->items, [&](const auto& e) { return e.second == item; });
    return json(nullptr);
  });
  p.commands["remove_at"] = at_once([state](CommandCall& c) -> CommandResult {
    auto menu = menu_container_self(c);
    const size_t at = c.args.value("position", size_t{0});
    std::lock_guard lock(state->mu);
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
  p.commands["set_text"] = at_once([state](CommandCall& c) -> CommandResult {
    auto node = menu_self(c);
    std::lock_guard lock(state->mu);
    node->text = c.args.value("text", "");
    return json(nullptr);
  });
  p.commands["is_enabled"] = at_once([state](CommandCall& c) -> CommandResult {
    auto node = menu_self(c);
    std::lock_guard lock(state->mu);
    return json(node->enabled);
  });
  p.commands["set_enabled"] = at_once([state](CommandCall& c) -> CommandResult {
    auto node = menu_self(c);
    std::lock_guard lock(state->mu);
    node->enabled = c.args.value("enabled", true);
    return json(nullptr);
  });
  p.commands["is_checked"] = at_once([state](CommandCall& c) -> CommandResult {
    auto node = menu_self(c);
    std::lock_guard lock(state->mu);
    if (!node->checked) return std::unexpected(std::string("the menu item is not a check item"));
    return json(*node->checked);
  });
  p.commands["set_checked"] = at_once([state](CommandCall& c) -> CommandResult {
    auto node = menu_self(c);
    std::lock_guard lock(state->mu);
    if (!node->checked) return std::unexpected(std::string("the menu item is not a check item"));
    node->checked = c.args.value("checked", false);
    return json(nullptr);
  });
  p.commands["set_accelerator"] = at_once([state](CommandCall& c) -> CommandResult {
    auto node = menu_self(c);
    std::lock_guard lock(state->mu);
    node->accelerator = c.args.value("accelerator", "");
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
                    for (const auto& [rid, item] : menu->items) {
                      bar.items.push_back(to_item(*item));
                    }
                  }
                  c.app.set_app_menu(std::move(bar));
                  return c.app.front_end_command("menu", command, c.args, c.stop);
                }};
  }
  // A context menu of the menu's items, at "at" (a position in the window) or at the pointer; the
  // item chosen arrives as a menu event, as one of the menu bar does.
  p.commands["popup"] = Command{CommandRun::Task, [state](CommandCall& c) -> CommandResult {
                                  auto menu = menu_container_self(c);
                                  json items = json::array();
                                  {
                                    std::lock_guard lock(state->mu);
                                    for (const auto& [rid, item] : menu->items) {
                                      items.push_back(menu_item_json(to_item(*item)));
                                    }
                                  }
                                  const json args{{"items", std::move(items)},
                                                  {"at", c.args.value("at", json())}};
                                  return c.app.front_end_command("menu", "popup", args, c.stop);
                                }};
  p.commands["create_default"] = at_once([](CommandCall&) -> CommandResult {
    return std::unexpected(std::string(
        "plugin:menu|create_default cannot be carried out: the window has no default menu"));
  });
  p.commands["set_icon"] = at_once([state](CommandCall& c) -> CommandResult {
    auto node = menu_self(c);
    auto icon = menu_icon_arg(c, c.args.value("icon", json()));
    std::lock_guard lock(state->mu);
    if (node->kind != "Icon") {
      return std::unexpected(std::string("the menu item is not an icon item"));
    }
    node->icon = std::move(icon);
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
