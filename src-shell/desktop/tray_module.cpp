// The tray module: tray icons that the user interface creates and changes by resource, carried
// out by the front end. This side resolves what the page names (image and menu resources, image
// files and bytes) into pixels and menu entries and keeps the icons by id; the front end shows
// them, by id, with its command "tray|<command>".
#include <fmt/format.h>

#include <map>
#include <mutex>

#include "desktop/modules.hpp"

namespace vexora_studio::desktop {

using nlohmann::json;

namespace {

struct TrayNode {
  std::string id;
  bool removed = false;  // guarded by TrayState::mu
};

struct TrayState {
  std::mutex mu;
  uint32_t next_id = 1;                                    // guarded by mu
  std::map<std::string, std::shared_ptr<TrayNode>> by_id;  // guarded by mu
};

CommandResult tray_failure(std::string_view command, std::string_view text) {
  return std::unexpected(fmt::format("plugin:tray|{}: {}", command, text));
}

json tray_menu_json(const std::vector<MenuItem>& items) {
  json out = json::array();
  for (const auto& item : items) {
    out.push_back({{"id", item.id},
                   {"text", item.text},
                   {"enabled", item.enabled},
                   {"separator", item.separator},
                   {"checked", item.checked ? json(*item.checked) : json(nullptr)},
                   {"accelerator", item.accelerator},
                   {"items", tray_menu_json(item.items)}});
  }
  return out;
}

json tray_icon_json(uint32_t width, uint32_t height, std::string_view rgba) {
  return json{{"width", width},
              {"height", height},
              {"rgba", json::binary(std::vector<uint8_t>(rgba.begin(), rgba.end()))}};
}

// The icon the page names: an image resource's number, an image file's path or an image file's
// bytes; null for none.
std::expected<json, std::string> tray_icon_arg(CommandCall& c, const json& value) {
  if (value.is_null()) return json(nullptr);
  if (value.is_number_integer()) {
    if (value.get<int64_t>() < 0) return std::unexpected(std::string("expected an image"));
    auto image = image_of_resource(c.app, value.get<uint32_t>());
    if (!image) return std::unexpected(image.error());
    return tray_icon_json(image->width, image->height, image->rgba);
  }
  CommandResult decoded;
  if (value.is_string()) {
    decoded = c.app.front_end_command("image", "from_path", json{{"path", value}}, c.stop);
  } else if (value.is_array()) {
    for (const auto& b : value) {
      if (!b.is_number_integer() || b.get<int64_t>() < 0 || b.get<int64_t>() > 255) {
        return std::unexpected(std::string("the icon's bytes hold a value that is not a byte"));
      }
    }
    decoded = c.app.front_end_command("image", "from_bytes", json{{"bytes", value}}, c.stop);
  } else {
    return std::unexpected(
        std::string("expected an image: its resource id, a file's path or a file's bytes"));
  }
  if (!decoded) return std::unexpected(decoded.error());
  std::string rgba;
  for (const auto& b : decoded->value("rgba", json::array())) {
    rgba.push_back(static_cast<char>(b.get<uint8_t>()));
  }
  return tray_icon_json(decoded->value("width", 0u), decoded->value("height", 0u), rgba);
}

std::string tray_menu_place(std::string_view id) { return fmt::format("tray:{}", id); }

// The menu the page names for the icon `id`: a menu resource's number or [number, kind]; null
// for none. From now on the icon's menu follows that menu's changes.
std::expected<json, std::string> tray_menu_arg(CommandCall& c, MenuScreens& screens,
                                               const std::string& id, const json& value) {
  auto menu = show_menu_at(
      c.app, screens, tray_menu_place(id), value, [id](AppHandle& app, const Menu& changed) {
        app.post_to_front_end("tray", "set_menu",
                              json{{"id", id}, {"menu", tray_menu_json(changed.items)}});
      });
  if (!menu) return std::unexpected(menu.error());
  if (!*menu) return json(nullptr);
  return tray_menu_json((*menu)->items);
}

// A text or null; absent is null.
std::expected<json, std::string> tray_text_arg(const json& options, const char* name) {
  auto it = options.find(name);
  if (it == options.end() || it->is_null()) return json(nullptr);
  if (!it->is_string()) return std::unexpected(fmt::format("\"{}\" must be a text", name));
  return *it;
}

}  // namespace

Plugin tray_module(std::shared_ptr<MenuScreens> screens) {
  auto state = std::make_shared<TrayState>();
  Plugin p{"tray", {}, nullptr};
  // Every command asks the front end first whether it can show tray icons (a call without "id"),
  // so that without a tray host each one answers that, whatever its arguments.
  auto task = [](const char* command, CommandFn fn) {
    return Command{CommandRun::Task, [command, fn = std::move(fn)](CommandCall& c) {
                     auto host = c.app.front_end_command("tray", command, json::object(), c.stop);
                     if (!host) return host;
                     return fn(c);
                   }};
  };
  // The icon of the call's "rid", with the command's error when there is none.
  auto tray_of =
      [state](CommandCall& c,
              std::string_view command) -> std::expected<std::shared_ptr<TrayNode>, std::string> {
    auto rid = c.args.find("rid");
    if (rid == c.args.end() || !rid->is_number_integer() || rid->get<int64_t>() < 0) {
      return std::unexpected(
          fmt::format("plugin:tray|{}: missing number argument \"rid\"", command));
    }
    auto node = c.app.resources().get<TrayNode>(rid->get<uint32_t>());
    if (!node) {
      return std::unexpected(
          fmt::format("plugin:tray|{}: resource id {} is invalid", command, rid->get<uint32_t>()));
    }
    std::lock_guard lock(state->mu);
    if (node->removed) {
      return std::unexpected(
          fmt::format("plugin:tray|{}: the tray icon {} was removed", command, node->id));
    }
    return node;
  };

  p.commands["new"] = task("new", [state, screens](CommandCall& c) -> CommandResult {
    const json options = c.args.value("options", json::object());
    if (!options.is_object()) return tray_failure("new", "\"options\" must be an object");
    if (auto t = options.find("iconAsTemplate"); t != options.end() && *t == true) {
      return tray_failure("new",
                          "icons as templates (\"iconAsTemplate\") are not available on this "
                          "platform");
    }
    std::string id;
    if (auto given = options.find("id"); given != options.end() && !given->is_null()) {
      if (!given->is_string() || given->get<std::string>().empty()) {
        return tray_failure("new", "\"id\" must be a text that is not empty");
      }
      id = given->get<std::string>();
    } else {
      std::lock_guard lock(state->mu);
      id = fmt::format("tray-icon-{}", state->next_id++);
    }
    {
      std::lock_guard lock(state->mu);
      if (state->by_id.contains(id)) {
        return tray_failure("new", fmt::format("a tray icon with the id {} exists", id));
      }
    }
    auto icon = tray_icon_arg(c, options.value("icon", json()));
    if (!icon) return tray_failure("new", icon.error());
    auto menu = tray_menu_arg(c, *screens, id, options.value("menu", json()));
    if (!menu) return tray_failure("new", menu.error());
    auto tooltip = tray_text_arg(options, "tooltip");
    if (!tooltip) return tray_failure("new", tooltip.error());
    auto title = tray_text_arg(options, "title");
    if (!title) return tray_failure("new", title.error());
    // Checked only: the icon's pixels go to the tray host, no temporary file is written.
    auto temp_dir = tray_text_arg(options, "tempDirPath");
    if (!temp_dir) return tray_failure("new", temp_dir.error());
    // The current name of the option first, then the older one; the menu shows on a left click
    // unless the page says otherwise.
    json on_left = options.value("showMenuOnLeftClick", options.value("menuOnLeftClick", json()));
    if (!on_left.is_null() && !on_left.is_boolean()) {
      return tray_failure("new", "\"showMenuOnLeftClick\" must be true or false");
    }
    const json shown_args{
        {"id", id},        {"icon", *icon},
        {"menu", *menu},   {"tooltip", *tooltip},
        {"title", *title}, {"showMenuOnLeftClick", on_left.is_null() || on_left.get<bool>()}};
    auto shown = c.app.front_end_command("tray", "new", shown_args, c.stop);
    if (!shown) {
      forget_menu_place(*screens, tray_menu_place(id));
      return shown;
    }
    auto node = std::make_shared<TrayNode>();
    node->id = id;
    {
      std::lock_guard lock(state->mu);
      state->by_id[id] = node;
    }
    return json::array({c.app.resources().add(std::move(node)), id});
  });

  // A new resource for the icon of that id, as each look-up gives; null when there is none.
  p.commands["get_by_id"] = task("get_by_id", [state](CommandCall& c) -> CommandResult {
    auto id = c.args.find("id");
    if (id == c.args.end() || !id->is_string()) {
      return tray_failure("get_by_id", "missing text argument \"id\"");
    }
    auto shown = c.app.front_end_command("tray", "get_by_id", json{{"id", *id}}, c.stop);
    if (!shown) return shown;
    std::shared_ptr<TrayNode> node;
    {
      std::lock_guard lock(state->mu);
      if (auto it = state->by_id.find(id->get<std::string>()); it != state->by_id.end()) {
        node = it->second;
      }
    }
    if (!node || !shown->is_boolean() || !shown->get<bool>()) return json(nullptr);
    return json(c.app.resources().add(std::move(node)));
  });

  p.commands["remove_by_id"] =
      task("remove_by_id", [state, screens](CommandCall& c) -> CommandResult {
        auto id = c.args.find("id");
        if (id == c.args.end() || !id->is_string()) {
          return tray_failure("remove_by_id", "missing text argument \"id\"");
        }
        auto removed = c.app.front_end_command("tray", "remove_by_id", json{{"id", *id}}, c.stop);
        if (!removed) return removed;
        forget_menu_place(*screens, tray_menu_place(id->get<std::string>()));
        std::lock_guard lock(state->mu);
        if (auto it = state->by_id.find(id->get<std::string>()); it != state->by_id.end()) {
          it->second->removed = true;
          state->by_id.erase(it);
        }
        return json(nullptr);
      });

  // The commands that change one icon: each resolves its argument and hands it to the front
  // end's `front` by id.
  using Resolve = std::function<std::expected<json, std::string>(CommandCall&)>;
  auto change = [task, tray_of](const char* command, const char* front, const char* name,
                                Resolve resolve) {
    return task(command, [tray_of, command, front, name, resolve](CommandCall& c) -> CommandResult {
      auto node = tray_of(c, command);
      if (!node) return std::unexpected(node.error());
      auto value = resolve(c);
      if (!value) return tray_failure(command, value.error());
      return c.app.front_end_command("tray", front, json{{"id", (*node)->id}, {name, *value}},
                                     c.stop);
    });
  };
  p.commands["set_icon"] = change("set_icon", "set_icon", "icon", [](CommandCall& c) {
    return tray_icon_arg(c, c.args.value("icon", json()));
  });
  // The icon alone: rendering an icon as a template is another platform's.
  p.commands["set_icon_with_as_template"] =
      change("set_icon_with_as_template", "set_icon", "icon",
             [](CommandCall& c) -> std::expected<json, std::string> {
               const json as_template = c.args.value("asTemplate", json(false));
               if (!as_template.is_boolean()) {
                 return std::unexpected(std::string("\"asTemplate\" must be true or false"));
               }
               if (as_template.get<bool>()) {
                 return std::unexpected(
                     std::string("icons as templates are not available on this platform"));
               }
               return tray_icon_arg(c, c.args.value("icon", json()));
             });
  p.commands["set_menu"] = task("set_menu", [tray_of, screens](CommandCall& c) -> CommandResult {
    auto node = tray_of(c, "set_menu");
    if (!node) return std::unexpected(node.error());
    auto menu = tray_menu_arg(c, *screens, (*node)->id, c.args.value("menu", json()));
    if (!menu) return tray_failure("set_menu", menu.error());
    return c.app.front_end_command("tray", "set_menu", json{{"id", (*node)->id}, {"menu", *menu}},
                                   c.stop);
  });
  p.commands["set_tooltip"] = change("set_tooltip", "set_tooltip", "tooltip", [](CommandCall& c) {
    return tray_text_arg(c.args, "tooltip");
  });
  p.commands["set_title"] = change("set_title", "set_title", "title",
                                   [](CommandCall& c) { return tray_text_arg(c.args, "title"); });
  auto flag = [](const char* name) {
    return [name](CommandCall& c) -> std::expected<json, std::string> {
      auto it = c.args.find(name);
      if (it == c.args.end() || !it->is_boolean()) {
        return std::unexpected(fmt::format("missing argument \"{}\": true or false", name));
      }
      return *it;
    };
  };
  p.commands["set_visible"] = change("set_visible", "set_visible", "visible", flag("visible"));
  p.commands["set_show_menu_on_left_click"] = change(
      "set_show_menu_on_left_click", "set_show_menu_on_left_click", "onLeft", flag("onLeft"));
  // The icon's image goes to the tray host as pixels, so no temporary file is ever written: any
  // folder, or none, serves.
  p.commands["set_temp_dir_path"] =
      change("set_temp_dir_path", "set_temp_dir_path", "path",
             [](CommandCall& c) { return tray_text_arg(c.args, "path"); });
  p.commands["set_icon_as_template"] = Command{
      CommandRun::AtOnce, [](CommandCall&) -> CommandResult {
        return std::unexpected(
            std::string("plugin:tray|set_icon_as_template is not available on this platform"));
      }};
  return p;
}

}  // namespace vexora_studio::desktop
