// The window's module: the GTK window with its WebKit web view, built as a shared library of its
// own that the program opens only when a display is named, so that a run without a window never
// loads the window's libraries. This header is all that the program and the module share.
// - The module uses nothing of the program's code directly: the program lends it a WindowHost
//   (the application's part, the JSON module, the log, the assets), and the module's entry
//   (kWindowModuleEntry, C linkage) gives the program a WindowModule table.
// - Both sides are built from this header together and installed together. The module's file
//   says which program it belongs to in its section kWindowModuleTagSection (a WindowModuleTag),
//   which the program reads before it opens the file, so that a module of another version is
//   refused without any of its code running; the table's version tells a module of another build
//   apart once it is open.
//
// The window's behaviour:
// - The page reaches the shell through window.__VEXORA__: invoke(command, args) gives a promise
//   of the answer, rejected with the error text; listen(fn) calls fn(name, payload) for each
//   event. Calls come from the window "main"; only pages of the app scheme count as local.
// - Events sent while the page loads are held until it listens, then delivered in order.
// - The loop ends when the window is closed or a stop signal shows on the signal descriptor.
// - A probe for tests (WindowOptions::probe): JSON lines on probe_out_fd report
//   {"probe":"load-finished"} and answer requests read from probe_in_fd:
//   {"id":N,"script":"body"} runs the body as an async function in the page, {"id":N,"menu":"id"}
//   chooses a menu item, {"id":N,"press":"Ctrl+S"} presses those keys (an accelerator as
//   desktop::MenuItem names it) on the window, {"id":N,"close":true} closes the window as its
//   close button does, {"id":N,"inspect":true} answers what GTK says of the window: {"title",
//   "width","height" (its size in logical pixels),"icons" ([width,height] of each of its icons),
//   "clipboard" (the text on the clipboard, or null),"zoom","popup" (the texts of the context
//   menu's items while it shows, else null),"menus" ({"bar","popup"}: the entries of the menu bar
//   and of the context menu while it shows, each {"text","enabled","checked","accelerator" (as
//   its label shows it),"icon" ([width,height]),"items"} or {"separator":true}; null for none)},
//   and {"id":N,"dialog":{"button":text,"path":text}} answers the open dialog: a file dialog with
//   the path (none: cancelled), a message dialog with the button of that text ("Ok", "Cancel",
//   "Yes", "No"); an error when no dialog is open.
//
// Thread-safety: Window::deliver_event from any thread; everything else of the module on the main
// thread, the one that opened the display. The module calls its host on that thread alone, apart
// from dump_json, which any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/config.hpp"
#include "app_config/context.hpp"
#include "desktop/app.hpp"
#include "desktop/assets.hpp"

namespace vexora_studio::window {

// Raised whenever this header changes what the two sides hand each other.
inline constexpr int kWindowModuleVersion = 4;
// The module's file, named as the platform names a library (dynamic_library_file_name).
inline constexpr std::string_view kWindowModuleStem = "vexora-window";
// The entry: const WindowModule* vexora_window_module().
inline constexpr const char* kWindowModuleEntry = "vexora_window_module";

// The section of the module's file that holds its WindowModuleTag.
inline constexpr const char* kWindowModuleTagSection = "vexora_window_tag";

struct WindowModuleTag {
  char magic[16] = {};
  uint32_t interface_version = 0;
  // The version text of the program the module was built with, NUL-terminated.
  char program_version[44] = {};
};

inline constexpr std::string_view kWindowModuleTagMagic = "vexora-window";

// The tag of a module built from this header with this program.
constexpr WindowModuleTag window_module_tag() {
  static_assert(kWindowModuleTagMagic.size() < sizeof(WindowModuleTag::magic));
  static_assert(app_config::kPackageVersion.size() < sizeof(WindowModuleTag::program_version));
  WindowModuleTag tag;
  for (size_t i = 0; i < kWindowModuleTagMagic.size(); ++i) tag.magic[i] = kWindowModuleTagMagic[i];
  tag.interface_version = kWindowModuleVersion;
  for (size_t i = 0; i < app_config::kPackageVersion.size(); ++i) {
    tag.program_version[i] = app_config::kPackageVersion[i];
  }
  return tag;
}

struct WindowOptions {
  bool probe = false;
  int probe_in_fd = -1;
  int probe_out_fd = -1;
};

// What the program lends the window.
class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // The JSON text of `value` with sorted keys, and the value of a JSON text (none when the text
  // is not one value), as the program's JSON module writes and reads them.
  virtual std::string dump_json(const nlohmann::json& value) const = 0;
  virtual std::optional<nlohmann::json> parse_json(std::string_view text) const = 0;

  virtual void log_error(std::string_view message) const = 0;

  // The configuration's main window, when it creates one and the application is there.
  virtual std::optional<app_config::WindowConfig> main_window() const = 0;
  // The address that loads a window's url, whether an address is one of the application's own
  // assets, and the answer of the app scheme for an address (404 once the application ended).
  virtual std::string asset_url(std::string_view window_url) const = 0;
  virtual bool is_asset_url(std::string_view url) const = 0;
  virtual desktop::AssetResponse serve_asset(std::string_view url) const = 0;

  // The application's part, as the AppHandle's functions of the same names; once the application
  // has ended, invoke answers an error and the others do nothing.
  virtual void invoke(desktop::Invocation call,
                      std::function<void(desktop::CommandResult)> reply) const = 0;
  virtual void menu_event(std::string_view id) const = 0;
  virtual std::optional<desktop::Menu> app_menu() const = 0;
  // The files of the configuration's bundle icons, in its order, below the resource folder; the
  // window takes those it can read as its icons.
  virtual std::vector<std::string> icon_files() const = 0;
  // The context's default window icon, for a window without icon files.
  virtual std::optional<app_config::Icon> default_icon() const = 0;
};

// The window as the framework's front end.
class Window : public desktop::FrontEnd {
 public:
  // Creates the configuration's main window and starts loading its page.
  virtual void show() = 0;
  // Runs the main loop until the window closes or a stop signal shows on `signal_fd` (-1: none).
  virtual void run(int signal_fd) = 0;
  // Carries out a command of a module that acts on the window (desktop::FrontEnd::carry_out),
  // from any thread; `reply` is called once, on the main thread, or never when the loop has
  // ended first.
  virtual void carry_out(std::string module, std::string command, nlohmann::json args,
                         std::function<void(desktop::CommandResult)> reply) = 0;
};

struct WindowModule {
  int version = 0;
  // True when GTK could open the named display. Called once, on the main thread, first.
  bool (*open_display)() = nullptr;
  std::shared_ptr<Window> (*create_window)(std::shared_ptr<const WindowHost> host,
                                           WindowOptions options) = nullptr;
};

using WindowModuleEntry = const WindowModule* (*)();

}  // namespace vexora_studio::window
