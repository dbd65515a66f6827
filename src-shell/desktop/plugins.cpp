/*
 * Builds the plug-ins as values made of a name, a command table and an optional start function.
 * The deep-link and single-instance ones do their work in that start function, which lets the
 * program continue, ends it or returns an error. They meet in the app handle: deep-link installs a
 * link handler there, and the single-instance thread feeds it the arguments of later starts once
 * the app is built. What the closures share is held by shared pointers, since it has to outlive
 * the function that made it.
 */
#include "desktop/plugins.hpp"

#include <fmt/format.h>

#include <cctype>
#include <mutex>
#include <thread>

#include "common/logging.hpp"
#include "desktop/modules.hpp"

namespace vexora_studio::desktop {

namespace {

constexpr std::string_view kPluginsLogTarget = "desktop";
Command at_once(CommandFn fn) { return Command{CommandRun::AtOnce, std::move(fn)}; }

}  // namespace

std::vector<Plugin> core_plugins() {
  std::vector<Plugin> out;
  out.push_back(app_module());
  out.push_back(event_module());
  out.push_back(image_module());
  // Made once and passed to both the menu and the tray module, so both are built from the same
  // value.
  auto menus = make_menu_screens();
  out.push_back(menu_module(menus));
  out.push_back(path_module());
  out.push_back(resources_module());
  out.push_back(tray_module(menus));
  out.push_back(
      front_end_module("webview", {"get_all_webviews", "internal_toggle_devtools",
                                   "set_webview_zoom", "webview_position", "webview_size"}));
  out.push_back(front_end_module("window",
                                 {"available_monitors",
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
                                  "set_title",
                                  "theme",
                                  "title"},
                                 {"activity_name", "scene_identifier"}));
  return out;
}

Plugin named_plugin(std::string name) { return Plugin{std::move(name), {}, nullptr}; }

// Only the argument's scheme is lowered, so the entries of schemes must already be lower-case.
// With "demo" configured, "Demo:open" is returned unchanged, while "/tmp/a:b" gives none because
// '/' cannot be part of a scheme.
std::optional<std::string> app_link(std::string_view arg, const std::vector<std::string>& schemes) {
  const size_t colon = arg.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    // The character functions are undefined for negative values, which a plain char can hold for
    // bytes from 0x80 on.
    const auto c = static_cast<unsigned char>(arg[i]);
    const bool ok =
        std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    scheme += static_cast<char>(std::tolower(c));
  }
  for (const auto& s : schemes) {
    if (s == scheme) return std::string(arg);
  }
  return std::nullopt;
}

// One State is shared by the command, the start function and the link handler. The schemes are
// written only during start, before the first use of links_of, and so need no lock; the current
// links change later and do.
Plugin deep_link_plugin() {
  struct State {
    std::mutex mu;
    std::vector<std::string> schemes;
    std::vector<std::string> current;  // guarded by mu
  };
  auto state = std::make_shared<State>();
  auto links_of = [state](const std::vector<std::string>& args) {
    std::vector<std::string> links;
    // Index 0 is skipped as the program's name, so handed-over argument lists must carry it too.
    for (size_t i = 1; i < args.size(); ++i) {
      if (auto l = app_link(args[i], state->schemes)) links.push_back(std::move(*l));
    }
    return links;
  };
  Plugin p{"deep-link", {}, nullptr};
  p.commands["get_current"] = at_once([state](CommandCall&) -> CommandResult {
    std::lock_guard lock(state->mu);
    // Without links the answer is JSON null, not an empty array.
    if (state->current.empty()) return nlohmann::json(nullptr);
    return nlohmann::json(state->current);
  });
  p.start = [state, links_of](AppHandle& app) -> std::expected<PluginStart, std::string> {
    for (auto& s : app_config::deep_link_schemes(app.context().config)) {
      // Lowered here because app_link compares against these entries exactly.
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      state->schemes.push_back(std::move(s));
    }
    {
      std::lock_guard lock(state->mu);
      // The links of the first start are only stored, with no event; the user interface gets them
      // by asking for get_current.
      state->current = links_of(app.launch().args);
    }
    app.set_link_handler([state, links_of](AppHandle& app, const std::vector<std::string>& args) {
      auto links = links_of(args);
      // A later start without a link leaves the earlier current links in place.
      if (links.empty()) return;
      {
        // The links are stored before the event goes out, so a listener that then asks for
        // get_current does not find the older ones. The lock ends before emit, so such a call can
        // take it even while emit is still running.
        std::lock_guard lock(state->mu);
        state->current = links;
      }
      if (auto sent = app.emit("deep-link:new-url", nlohmann::json(links)); !sent) {
        kestrin::log::warn(kPluginsLogTarget, "failed to announce a link: {}",
                           sent.error().display());
      }
    });
    return PluginStart::Continue;
  };
  return p;
}

// Two gates are passed in order: the lock on the data folder, then the claim in the runtime
// folder. Either can end this start, and only a start that passes both with a listener spawns the
// serving thread.
Plugin single_instance_plugin(SecondStartFn on_second_instance, InstanceReports reports) {
  Plugin p{"single-instance", {}, nullptr};
  p.start = [cb = std::move(on_second_instance), reports = std::move(reports)](
                AppHandle& app) -> std::expected<PluginStart, std::string> {
    using kestrin::data_folder::FolderLock;
    using kestrin::data_folder::LockError;
    SecondStart mine{app.launch().args, app.launch().working_dir.string()};
    // The data folder decides, whatever the runtime folder: a login over ssh, su, a cron job or a
    // cleared environment must find the program that runs on it all the same.
    std::shared_ptr<FolderLock> lock;
    // When the data folder is unknown this gate is skipped, the lock stays null and the runtime
    // folder alone decides.
    if (auto data = app.path().app_data_dir()) {
      auto locked = FolderLock::acquire(*data);
      if (locked) {
        lock = std::move(*locked);
      } else if (locked.error().kind == LockError::Kind::InUse) {
        const auto& holder = locked.error().holder;
        if (holder && holder->handover) {
          auto handed = hand_over_to(*holder->handover, mine);
          if (handed && handed->done) {
            if (reports.handed_over) reports.handed_over(handed->running_pid);
            return PluginStart::EndProcess;
          }
          if (!handed) {
            kestrin::log::warn(kPluginsLogTarget, "the running instance cannot be reached: {}",
                               handed.error());
          }
        }
        // Reached when the holder named no socket, could not be contacted or did not report the
        // hand-over as done. Each of these ends this start instead of letting two programs use one
        // folder.
        if (reports.refused) reports.refused(locked.error().message);
        return PluginStart::EndProcess;
      } else {
        // The backend's start tries again and fails on it, saying why.
        kestrin::log::warn(kPluginsLogTarget, "{}", locked.error().message);
      }
    }
    // Once the lock is told where hand-overs go, later starts on the folder find this one.
    auto hold = [&](const std::optional<std::filesystem::path>& handover) {
      if (!lock) return;
      if (auto described = lock->describe(handover); !described) {
        kestrin::log::warn(kPluginsLogTarget, "{}", described.error());
      }
      // The local pointer goes away when start returns, so the receiver must keep its copy for the
      // folder to stay held. This report is made even if describing the lock failed.
      if (reports.folder_held) reports.folder_held(lock);
    };
    auto folder = instance_folder(app.path().runtime_dir(), app.context().config.identifier);
    auto claimed = claim_single_instance(folder, mine);
    if (!claimed) {
      // Without the guard the program still runs; a second start then runs beside it, unless it
      // meets this one on the data folder.
      kestrin::log::warn(kPluginsLogTarget, "single instance not available: {}", claimed.error());
      // With no socket to name, a later start that finds the folder in use is refused rather than
      // handed over.
      hold(std::nullopt);
      return PluginStart::Continue;
    }
    // A null listener means that another instance took the arguments. hold has not run at this
    // point, so the folder is not reported as held by a start that is about to end.
    if (claimed->listener == nullptr) {
      if (reports.handed_over) reports.handed_over(claimed->running_pid);
      return PluginStart::EndProcess;
    }
    // The socket has to be read before the next line moves the listener out of claimed.
    hold(claimed->listener->socket());
    std::shared_ptr<InstanceListener> listener = std::move(claimed->listener);
    // The thread's function owns a share of the listener and its own copy of the app handle, as
    // the locals and the reference parameter may be gone when it runs.
    auto started = app.spawn("single instance", [listener, cb, app](std::stop_token st) mutable {
      // Hand-overs wait until every plug-in, the deep-link one included, has started.
      while (!app.built() && !st.stop_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      listener->serve(st, [&](SecondStart s) {
        // Links go first, so the current links are already updated when the callback runs.
        app.handle_link_args(s.args);
        if (cb) cb(app, s);
      });
    });
    if (!started) return std::unexpected(started.error().display());
    return PluginStart::Continue;
  };
  return p;
}

}  // namespace vexora_studio::desktop
