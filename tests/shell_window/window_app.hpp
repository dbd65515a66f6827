// A window of the program's own page in the test's process, loaded and built as the program
// builds it (the core plug-ins, the shell's menu handler), driven through the probe from a thread
// beside its main loop.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "app/menu_handler.hpp"
#include "desktop/modules.hpp"
#include "desktop/plugins.hpp"
#include "page/assets.hpp"
#include "shell_window/probe_pipes.hpp"
#include "window/window.hpp"

namespace vexora_studio::window {

// Opens the window, runs `drive` on a thread of its own until it returns (it closes the window
// through the probe), and answers the exit code of the window's loop; -1 when the window could
// not be opened, with the reason as a test failure. `setup` runs as the application's set-up;
// `plugins` are registered after the core ones.
inline int run_window_app(ProbePipes& probe, const std::function<void()>& drive,
                          desktop::SetupFn setup = nullptr,
                          std::vector<desktop::Plugin> plugins = {}) {
  // As in the program's tests: WebKit's sandbox and GPU paths do not run in the test containers.
  ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  auto module = load_window_module();
  if (!module) {
    ADD_FAILURE() << module.error();
    return -1;
  }
  if (!(*module)->open_display()) {
    ADD_FAILURE() << "no display could be opened";
    return -1;
  }
  auto front = std::make_shared<WindowFrontEnd>(**module, probe.options());
  desktop::Builder builder;
  for (auto& p : desktop::core_plugins()) builder.plugin(std::move(p));
  for (auto& p : plugins) builder.plugin(std::move(p));
  builder.on_menu_event(menu_handler::handle_menu_event);
  if (setup) builder.setup(std::move(setup));
  auto app =
      builder.build(app_config::create_generated_context(page::embedded_assets()), {}, front);
  if (!app) {
    ADD_FAILURE() << app.error();
    return -1;
  }
  front->show(app->handle());
  std::thread driver(drive);
  const int code = app->run([&](desktop::AppHandle&) { front->run(-1); }, nullptr);
  driver.join();
  return code;
}

}  // namespace vexora_studio::window
