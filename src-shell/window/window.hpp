// The program's side of the window: finding and loading the window's module (window_module.hpp)
// beside the program's executable, the host it lends the module over the running application,
// and the front end that the run function gives the framework.
//
// Thread-safety: load_window_module from any thread; WindowFrontEnd as Window (deliver_event
// from any thread, the rest on the main thread).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/app.hpp"
#include "window/window_module.hpp"

namespace vexora_studio::window {

// True when the environment names a display (DISPLAY or WAYLAND_DISPLAY, not empty): only then is
// a window wanted and its module loaded.
bool display_named();

// The window's module, loaded on the first call and kept for the rest of the process (a library
// of GTK cannot be unloaded); later calls give the same table, or the same failure. The error is
// one sentence for the user that names the file and says why it is not loaded: it could not be
// opened, or it belongs to another version of the program (its file is then never opened).
std::expected<const WindowModule*, std::string> load_window_module();

class AppWindowHost;

class WindowFrontEnd : public desktop::FrontEnd {
 public:
  WindowFrontEnd(const WindowModule& module, WindowOptions options);
  ~WindowFrontEnd() override;

  void deliver_event(std::string_view name, const nlohmann::json& payload) override;
  // Hands the command to the window's main loop and waits for its answer, or until `stop`.
  std::expected<nlohmann::json, std::string> carry_out(std::string_view module,
                                                       std::string_view command,
                                                       const nlohmann::json& args,
                                                       std::stop_token stop) override;
  void post(std::string_view module, std::string_view command, const nlohmann::json& args) override;

  // Creates the main window of the configuration and starts loading its page.
  void show(desktop::AppHandle app);
  // Runs the main loop until the window closes or a stop signal shows on `signal_fd` (-1: none);
  // lets go of the application afterwards.
  void run(int signal_fd);

 private:
  std::shared_ptr<AppWindowHost> host_;
  std::shared_ptr<Window> window_;
};

}  // namespace vexora_studio::window
