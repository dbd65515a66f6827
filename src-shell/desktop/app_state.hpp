// The state behind every AppHandle.
#pragma once

#include <atomic>
#include <mutex>

#include "desktop/app.hpp"

namespace vexora_studio::desktop::detail {

struct AppState {
  AppState(app_config::Context ctx, LaunchOptions l, std::shared_ptr<FrontEnd> fe)
      : context(std::move(ctx)),
        launch(std::move(l)),
        paths(context.config.identifier, launch.paths),
        front_end(std::move(fe)) {}

  const app_config::Context context;
  const LaunchOptions launch;
  const PathResolver paths;
  const std::shared_ptr<FrontEnd> front_end;
  std::map<std::string, Plugin, std::less<>> plugins;
  std::vector<std::string> plugin_order;
  CommandRegistry commands;
  SetupFn setup;
  MenuEventFn on_menu;
  ResourceTable resources;
  ChosenPaths chosen;

  mutable std::mutex mu;
  std::optional<Menu> menu;                                                       // guarded by mu
  std::function<void(AppHandle&, const std::vector<std::string>&)> link_handler;  // guarded by mu
  std::atomic<bool> built{false};
  std::function<void()> restart_hook;  // guarded by mu

  // The App's runtime while the App lives; tasks hold this state, so it must not own the group
  // (the last holder could be a task of the group itself).
  kestrin::TaskGroup* runtime = nullptr;  // guarded by mu
};

}  // namespace vexora_studio::desktop::detail
