// The window front end: the configured main window with a web view that loads the application's
// own assets over the app scheme (desktop/assets.hpp), the command bridge from the page and the
// delivery of events to it.
// - The page reaches the shell through window.__VEXORA__: invoke(command, args) gives a promise
//   of the answer, rejected with the error text; listen(fn) calls fn(name, payload) for each
//   event. Calls come from the window "main"; only pages of the app scheme count as local.
// - Events sent while the page loads are held until it listens, then delivered in order.
// - The loop ends when the window is closed or SIGINT or SIGTERM arrives.
// - A probe for tests (WindowOptions::probe): JSON lines on probe_out_fd report
//   {"probe":"load-finished"} and answer requests read from probe_in_fd:
//   {"id":N,"script":"body"} runs the body as an async function in the page, {"id":N,"menu":"id"}
//   chooses a menu item, {"id":N,"close":true} closes the window as its close button does.
//
// Thread-safety: deliver_event from any thread; everything else on the main thread, the one that
// opened the display. Every GTK call runs on that thread's main loop.
#pragma once

#include <memory>
#include <string_view>

#include "desktop/app.hpp"

namespace vexora_studio::window {

// True when a display is named (DISPLAY or WAYLAND_DISPLAY) and GTK could open it. Call once,
// on the main thread, before anything else of this header.
bool open_display();

struct WindowOptions {
  bool probe = false;
  int probe_in_fd = -1;
  int probe_out_fd = -1;
};

class WindowFrontEnd : public desktop::FrontEnd {
 public:
  explicit WindowFrontEnd(WindowOptions options);
  ~WindowFrontEnd() override;

  void deliver_event(std::string_view name, const nlohmann::json& payload) override;

  // Creates the main window of the configuration and starts loading its page.
  void show(desktop::AppHandle app);
  // Runs the main loop until the window closes or a stop signal shows on `signal_fd` (-1: none);
  // lets go of the application afterwards.
  void run(int signal_fd);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vexora_studio::window
