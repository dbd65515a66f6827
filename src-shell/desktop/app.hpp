// The desktop framework the shell is built on: an application builder with plug-ins registered
// by name, the command bridge through which the user interface invokes commands (checked
// against the access-control table of the application context), desktop events, the path
// resolver, the application menu, run events, a runtime for tasks, and the hooks that the
// single-instance, deep-link and updater plug-ins offer. The front end that shows the user
// interface is a back end of its own; the headless one (headless.hpp) speaks JSON lines.
//
// Thread-safety: an AppHandle is safe from any thread. Builder is one thread's.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/context.hpp"
#include "common/task.hpp"
#include "desktop/paths.hpp"
#include "desktop/resources.hpp"
#include "desktop/scope.hpp"
#include "desktop/updater.hpp"

namespace vexora_studio::desktop {

class AppHandle;

// Letters, digits and "-", "/", ":", "_"; not empty.
bool is_valid_event_name(std::string_view name);

struct EmitError {
  std::string message;
  std::string display() const { return message; }
};

// What the user interface or a menu hands the framework.
struct Invocation {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::string window = "main";
  bool local_origin = true;  // a page of the application's own assets
};

using CommandResult = std::expected<nlohmann::json, std::string>;

// What a command's body gets: the application, the call's arguments, the scope that applies to
// a plug-in command with one, and the stop token of the runtime.
struct CommandCall {
  AppHandle& app;
  const nlohmann::json& args;
  const ResolvedScope* scope;
  std::stop_token stop;
};

using CommandFn = std::function<CommandResult(CommandCall&)>;

enum class CommandRun {
  AtOnce,  // answered by the dispatcher before it returns
  Task,    // run on the runtime; answered when done
};

struct Command {
  CommandRun run = CommandRun::AtOnce;
  CommandFn body;
};

// The shell's own commands by name. Names are exact and case-sensitive.
class CommandRegistry {
 public:
  // False when the name is taken: the first registration stays.
  bool add(std::string name, CommandRun run, CommandFn body);
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// What a plug-in's start tells the builder.
enum class PluginStart { Continue, EndProcess };

struct Plugin {
  std::string name;
  std::map<std::string, Command, std::less<>> commands;
  // Runs when the application is built, in the order of registration.
  std::function<std::expected<PluginStart, std::string>(AppHandle&)> start;
};

struct MenuItem {
  MenuItem() = default;
  MenuItem(std::string item_id, std::string item_text)
      : id(std::move(item_id)), text(std::move(item_text)) {}

  std::string id;
  std::string text;
  // A submenu's entries; empty for a plain item.
  std::vector<MenuItem> items;
  bool enabled = true;
  bool separator = false;
  std::optional<bool> checked;  // a check item's state
  std::optional<app_config::Icon> icon;  // an icon item's image
  // Modifiers among "Ctrl", "Alt", "Shift", "Super" in that order, then the key, joined by "+"
  // ("Ctrl+Shift+S", "F11", "Alt+PageDown"); empty for none.
  std::string accelerator;
  // The menu resource's own number, by which a change of it finds it on screen; 0 for none.
  uint32_t key = 0;
};

struct Menu {
  std::vector<MenuItem> items;
  uint32_t key = 0;  // as MenuItem::key
};

enum class RunEventKind { Ready, ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind;
};

// Where front ends deliver what the framework sends.
class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  virtual void deliver_event(std::string_view name, const nlohmann::json& payload) = 0;
  // Carries out a command of a module that acts on what the front end shows (the window, its web
  // view, dialogs, the clipboard, image decoding): `module` and `command` as in the command's
  // identifier "plugin:<module>|<command>". Called on a task of the runtime, never on the front
  // end's own thread; it may wait for the user (a dialog) until `stop` is triggered. This one has
  // no window: it answers an error that names the command.
  // Inline, as the window's module derives from this class without the program's code.
  virtual std::expected<nlohmann::json, std::string> carry_out(std::string_view module,
                                                               std::string_view command,
                                                               const nlohmann::json& /*args*/,
                                                               std::stop_token /*stop*/) {
    return std::unexpected(fmt::format(
        "plugin:{}|{} cannot be carried out: the program runs without a window", module, command));
  }
  // Hands over a change of what the front end shows (a menu's entry) as carry_out does, without
  // waiting for it: changes handed over in turn are carried out in that order, before the answer
  // of the command that made them reaches the page. One without a window has nothing to change.
  virtual void post(std::string_view /*module*/, std::string_view /*command*/,
                    const nlohmann::json& /*args*/) {}
};

struct LaunchOptions {
  std::vector<std::string> args;  // the program's arguments, the program's path first
  std::filesystem::path working_dir;
  PathOverrides paths;
  // The installation's updater settings; the application configuration carries none.
  UpdaterSettings updater;
};

namespace detail {
struct AppState;
}

// The running application, shared by whoever holds it.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<detail::AppState> state) : state_(std::move(state)) {}

  const app_config::Context& context() const;
  const PathResolver& path() const;
  const LaunchOptions& launch() const;

  // Sends the event to the front end. Refuses a name outside is_valid_event_name.
  std::expected<void, EmitError> emit(std::string_view name, const nlohmann::json& payload);

  // Checks and carries out one invocation; `reply` is called once, maybe on another thread.
  void invoke(Invocation call, std::function<void(CommandResult)> reply);

  // A menu item was chosen.
  void menu_event(std::string_view id);

  void set_app_menu(Menu menu);
  std::optional<Menu> app_menu() const;

  // Long work of the application; stopped and awaited when the application ends.
  std::expected<void, kestrin::TaskError> spawn(std::string name,
                                                std::function<void(std::stop_token)> body);

  // The objects the user interface holds by number.
  ResourceTable& resources();

  // Lets the commands of `plugin` act on a path the user chose, for the rest of the run.
  void allow_chosen_path(std::string_view plugin, ChosenPath chosen);

  // Carries out a command of the front end (FrontEnd::carry_out); an error without one.
  CommandResult front_end_command(std::string_view module, std::string_view command,
                                  const nlohmann::json& args, std::stop_token stop);
  // Hands a change over to the front end without waiting (FrontEnd::post).
  void post_to_front_end(std::string_view module, std::string_view command,
                         const nlohmann::json& args);

  std::expected<Updater, UpdaterError> updater() const;
  // Starts the installed program again with the same arguments in place of this process, after
  // the hook that the run function set (set_restart_hook) has ended what this process started.
  // Returns only when that fails, with the reason.
  std::string restart(const std::filesystem::path& program);
  void set_restart_hook(std::function<void()> hook);

  // Link arguments handed over by a second start, checked by the deep-link plug-in.
  void handle_link_args(const std::vector<std::string>& args);

  // For plug-ins: a hook that takes link arguments (the deep-link plug-in installs one).
  void set_link_handler(std::function<void(AppHandle&, const std::vector<std::string>&)> handler);

  // True once every plug-in has started.
  bool built() const;

  detail::AppState& state() { return *state_; }

 private:
  std::shared_ptr<detail::AppState> state_;
};

using SetupFn = std::function<std::expected<void, std::string>(AppHandle&)>;
using MenuEventFn = std::function<void(AppHandle&, std::string_view id)>;
// Gives the exit code when it ends the program itself at the exit event.
using RunEventFn = std::function<std::optional<int>(AppHandle&, const RunEvent&)>;

class App;

class Builder {
 public:
  Builder& plugin(Plugin plugin);
  Builder& invoke_handler(CommandRegistry commands);
  Builder& setup(SetupFn fn);
  Builder& on_menu_event(MenuEventFn fn);
  // Takes over the context; starts every plug-in. A plug-in registered twice, or one whose
  // start fails, fails the build.
  std::expected<App, std::string> build(app_config::Context context, LaunchOptions launch,
                                        std::shared_ptr<FrontEnd> front_end);

 private:
  std::vector<Plugin> plugins_;
  CommandRegistry commands_;
  SetupFn setup_;
  MenuEventFn on_menu_;
};

class App {
 public:
  App() = default;
  App(App&&) = default;
  App& operator=(App&&) = delete;
  ~App();

  AppHandle handle() const { return AppHandle(state_); }
  // True when a plug-in's start ended the program's part (a second start handed over).
  bool ended_by_plugin() const { return ended_by_plugin_; }
  std::vector<std::string> plugin_names() const;

  // Calls the set-up hook, then `loop` until it returns, then the exit event; stops and waits
  // for the runtime's tasks. Gives the exit code: 101 when the set-up hook failed.
  int run(const std::function<void(AppHandle&)>& loop, const RunEventFn& on_run_event);

 private:
  friend class Builder;
  std::shared_ptr<detail::AppState> state_;
  std::unique_ptr<kestrin::TaskGroup> runtime_;
  bool ended_by_plugin_ = false;
};

}  // namespace vexora_studio::desktop
