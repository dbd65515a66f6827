/*
 * Builds the access tables by walking a fixed list of modules and their commands, turning each
 * pair into a key and storing one or more grants under it. Every grant has the same shape: local
 * pages, the window label "main" and, for some commands, a scope number. That number is only a
 * reference into command_scopes, so the numbers handed out while granting and the scopes filled in
 * afterwards have to agree. A command absent from the list gets no entry, and the denied table
 * stays empty.
 */
#include "app_config/acl.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

#include "app_config/config.hpp"

namespace vexora_studio::app_config {

namespace {

using nlohmann::json;

// Holds views into string literals, which live as long as the program. A module must not be filled
// from a temporary string.
struct Module {
  std::string_view name;
  std::vector<std::string_view> commands;
};

// The granted commands by module, in the order their permissions are resolved.
const std::vector<Module>& granted_modules() {
  // Built on the first call and shared by reference afterwards. A command added here is granted
  // without a scope unless it also gets a row in the scoped map of build_access_control.
  static const std::vector<Module> modules = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "desktop_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "set_webview_zoom", "webview_position",
        "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "set_title",
        "theme",
        "title"}},
      {"clipboard-manager", {"write_text"}},
      {"deep-link", {"get_current"}},
      {"dialog", {"message", "open", "save"}},
      {"fs", {"open", "read_file", "write", "write_file"}},
      {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
      {"log", {"log"}},
      {"oauth", {"cancel", "start"}},
      {"opener", {"open_path", "open_url", "reveal_item_in_dir"}},
      {"process", {"restart"}},
      {"shell", {"open"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
  };
  return modules;
}

// The glob patterns of window labels: '*', '?' and '[...]' with a closing bracket.
void compile_label_pattern(std::string_view pattern) {
  if (pattern.empty()) throw std::invalid_argument("empty window pattern");
  int depth = 0;
  // Depth may only be 0 or 1, as sets do not nest. "[ab]" goes 0, 1, 0 and passes; "a]" reaches -1
  // and "[[" reaches 2, so both throw inside the loop, while "[a" ends at 1 and is caught after
  // it.
  for (char c : pattern) {
    if (c == '[') ++depth;
    if (c == ']') --depth;
    if (depth < 0 || depth > 1) throw std::invalid_argument("bad window pattern");
  }
  if (depth != 0) throw std::invalid_argument("bad window pattern");
}

// The webviews list stays empty, so the grant names its target by window label alone. An empty
// scope leaves it without a reference into command_scopes.
GrantEntry main_window_grant(std::optional<uint64_t> scope) {
  compile_label_pattern("main");
  return GrantEntry{ExecutionContext::Local, {"main"}, {}, scope};
}

// The double braces make nlohmann::json build an object with one member rather than a two-element
// array.
json path_entry(std::string_view p) { return json{{"path", std::string(p)}}; }
json url_entry(std::string_view u) { return json{{"url", std::string(u)}}; }

}  // namespace

// For example, "fs" and "read_file" give "plugin:fs|read_file". The grants and the lookup maps
// below all take their keys from here, so their spelling cannot drift apart.
std::string command_key(std::string_view module, std::string_view command) {
  return fmt::format("plugin:{}|{}", module, command);
}

AccessControl build_access_control() {
  // Scope keys of the commands that have one; the two dialog commands are granted twice.
  const std::map<std::string, uint64_t> scoped = {
      {command_key("fs", "read_file"), 1},
      {command_key("fs", "open"), 2},
      {command_key("fs", "write"), 2},
      {command_key("fs", "write_file"), 2},
      {command_key("opener", "open_path"), 3},
      {command_key("http", "fetch"), 4},
      {command_key("http", "fetch_cancel"), 5},
      {command_key("http", "fetch_send"), 6},
      {command_key("http", "fetch_read_body"), 7},
      {command_key("http", "fetch_cancel_body"), 8},
  };
  const std::map<std::string, int> grant_count = {{command_key("dialog", "open"), 2},
                                                  {command_key("dialog", "save"), 2}};

  AccessControl acl;
  for (const auto& m : granted_modules()) {
    for (auto cmd : m.commands) {
      std::string key = command_key(m.name, cmd);
      std::optional<uint64_t> scope;
      if (auto it = scoped.find(key); it != scoped.end()) scope = it->second;
      int n = 1;
      if (auto it = grant_count.find(key); it != grant_count.end()) n = it->second;
      // Creates the list on first use. The two dialog commands end up with two equal grants, every
      // other command with one.
      auto& entries = acl.allowed[key];
      for (int i = 0; i < n; ++i) entries.push_back(main_window_grant(scope));
    }
  }

  const std::vector<json> user_folders = {path_entry("$HOME/**"), path_entry("$DOCUMENT/**"),
                                          path_entry("$DOWNLOAD/**"), path_entry("$DESKTOP/**")};
  // Keys 1 to 8 must cover each number used in the scoped map, or a grant would refer to a scope
  // that does not exist.
  acl.command_scopes[1] = Scope{{path_entry("*")}, {}};
  // Shared by the fs commands open, write and write_file, so a change here affects all three. The
  // folders are copied, as the opener scope below needs them again.
  acl.command_scopes[2] = Scope{user_folders, {}};
  std::vector<json> opener_paths = {path_entry("$APPLOG/Vexora Studio.log")};
  opener_paths.insert(opener_paths.end(), user_folders.begin(), user_folders.end());
  acl.command_scopes[3] = Scope{std::move(opener_paths), {}};
  const json sign_in = url_entry(fmt::format("{}/user_management/*", kSignInApiBase));
  // The five http commands have a key each, so each gets its own copy of the same single address
  // pattern.
  for (uint64_t key = 4; key <= 8; ++key) acl.command_scopes[key] = Scope{{sign_in}, {}};

  acl.global_scopes["opener"] = Scope{
      {url_entry("mailto:*"), url_entry("tel:*"), url_entry("http://*"), url_entry("https://*")},
      {}};
  return acl;
}

}  // namespace vexora_studio::app_config
