// The commands of the framework's core modules and plug-ins that the user interface may be
// granted, each module as a plug-in of its own. Those of the window, its web view, menus, the
// tray, dialogs, the clipboard and image decoding go to the front end (FrontEnd::carry_out),
// which answers an error naming the command when it has no window. A command that cannot act on
// this platform answers so, naming it.
//
// Arguments and answers are those the framework's JavaScript side sends and expects: objects of
// named arguments ("path", "paths", "rid", ...), answers as JSON values; byte strings are arrays
// of numbers 0 to 255.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_config/config.hpp"
#include "desktop/app.hpp"

namespace vexora_studio::desktop {

// The base folders of "plugin:path|resolve_directory", by the numbers the user interface sends.
enum class BaseDirectory {
  Audio = 1,
  Cache,
  Config,
  Data,
  LocalData,
  Document,
  Download,
  Picture,
  Public,
  Video,
  Resource,
  Temp,
  AppConfig,
  AppData,
  AppLocalData,
  AppCache,
  AppLog,
  Desktop,
  Executable,
  Font,
  Home,
  Runtime,
  Template,
};

std::expected<std::filesystem::path, std::string> base_directory(int directory,
                                                                 const PathResolver& paths);

Plugin path_module();
Plugin event_module();
Plugin app_module();
Plugin resources_module();
// Image resources: "new" from RGBA bytes, "from_bytes"/"from_path" decoded by the front end
// (answered {"width","height","rgba"} by its command "image|decode"), "rgba" and "size".
Plugin image_module();
// An image the user interface holds as a resource: RGBA pixels, top row first.
struct ImageResource {
  uint32_t width = 0, height = 0;
  std::string rgba;
};

// The pixels of the image resource `rid`; an error when it is not one.
std::expected<ImageResource, std::string> image_of_resource(AppHandle& app, uint32_t rid);

// Where the page's menus show, shared by the menu module and the tray module of one application.
struct MenuScreens;
std::shared_ptr<MenuScreens> make_menu_screens();

// Menus as resources ("new", "append", ...); a menu set as the application's becomes the
// window's menu bar. A change of an item (its text, state, icon, accelerator, entries) reaches
// every menu on screen that holds it: the menu bar, the context menu, a tray icon's menu. A menu
// is never put into itself, nor into a menu it holds.
Plugin menu_module(std::shared_ptr<MenuScreens> screens);

// Shows a menu outside the window (a tray icon's): `place` names where. The entries of the menu
// resource that `value` names (its number, or [number, kind]) as they are now, and from now on
// `show` called with them again after each change that reaches that menu, until the place shows
// another menu or is forgotten. Null `value`: the place shows none. An error when it is no menu.
using ShowMenuFn = std::function<void(AppHandle&, const Menu&)>;
std::expected<std::optional<Menu>, std::string> show_menu_at(AppHandle& app, MenuScreens& screens,
                                                             const std::string& place,
                                                             const nlohmann::json& value,
                                                             ShowMenuFn show);
void forget_menu_place(MenuScreens& screens, const std::string& place);

// Tray icons ("new", "set_icon", "set_menu", ...) that the front end shows, by their ids; their
// icons from image resources, image files or bytes, their menus from menu resources. A tray
// icon's clicks reach the page as the event kTrayEvent; its menu's chosen items arrive as the
// window's menu bar's do.
Plugin tray_module(std::shared_ptr<MenuScreens> screens);
inline constexpr std::string_view kTrayEvent = "tray://event";
// A chosen item of the page's menus (the menu bar, a context menu, a tray icon's menu) reaches the
// page as this event with {"id": the item's id}, for the page to run the action it gave the item.
inline constexpr std::string_view kMenuEvent = "menu://event";
// A module whose `commands` the front end carries out; `unavailable` answer that they are not
// available on this platform.
Plugin front_end_module(std::string name, const std::vector<std::string>& commands,
                        const std::vector<std::string>& unavailable = {});

struct DesktopSettings {
  // The program that opens addresses and files with the user's preferred application.
  std::string opener_program = "xdg-open";
  // How long the opener may take to hand the address over.
  std::chrono::milliseconds opener_timeout{10000};
  // How long the file manager may take to show revealed items, its own start included.
  std::chrono::milliseconds file_manager_timeout{10000};
};

// fs: read_file, open, write, write_file within the call's scope; a path is resolved, links
// included, and the resolved path must be within the scope as well.
Plugin fs_plugin();
// dialog: message, open, save, shown by the front end. What the user chooses in open and save
// (a file; a folder with what is directly in it, or everything below it when the call asks for
// "recursive") the fs plug-in may act on for the rest of the run.
Plugin dialog_plugin();
// opener: open_url and open_path through the opener program; reveal_item_in_dir ("path", or
// "paths") through the file manager on the session bus, else the opener on the items' folders.
Plugin opener_plugin(DesktopSettings settings = {});
// shell: open, for mailto:, tel:, http:// and https:// addresses only.
Plugin shell_plugin(DesktopSettings settings = {});
// log: log, into the program's log under the target "webview".
Plugin log_plugin();
// process: restart, through the application's restart.
Plugin process_plugin();

struct HttpSettings {
  // The sign-in provider's API address that the grants' URL patterns name.
  std::string sign_in_api_base = std::string(app_config::kSignInApiBase);
  std::optional<std::chrono::milliseconds> connect_timeout = std::chrono::seconds(30);
  std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(120);
};

// http: fetch (a request's resource), fetch_send (its answer's head with the body's resource),
// fetch_read_body (the body whole), fetch_cancel, fetch_cancel_body; only to addresses of the
// call's scope, in which the configured sign-in address stands for `sign_in_api_base`.
Plugin http_plugin(HttpSettings settings = {});

struct OauthSettings {
  // How long a connection to the sign-in listener may take to send its request; it is closed
  // unanswered after that.
  std::chrono::milliseconds connection_deadline{5000};
};

// oauth: start ({"config":{"ports":[...],"response":html}}) listens on a loopback port, one of
// "ports" or a free one, and answers it; the sign-in redirect (a GET request whose query holds
// "code" or "error") is answered with the page and its address ("http://localhost:<port><target>")
// sent as the event "oauth://url", and the listener stops. Any other request is answered 404
// (400 when it is none) and the listener waits on. cancel ({"port"}) stops it before.
Plugin oauth_plugin(OauthSettings settings = {});

// updater: check (null, or the offered update with its resource "rid"), download (the package,
// its signature verified), install (the downloaded package), download_and_install; through the
// application's updater. Downloads report progress as events "updater://download".
Plugin updater_plugin();

}  // namespace vexora_studio::desktop
