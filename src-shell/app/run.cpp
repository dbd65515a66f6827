#include "app/run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/process.hpp"
#include "app/command_sources.hpp"
#include "app/menu_handler.hpp"
#include "app/options.hpp"
#include "app/startup.hpp"
#include "app/updates.hpp"
#include "app_config/context.hpp"
#include "common/uuid.hpp"
#include "desktop/headless.hpp"
#include "desktop/modules.hpp"
#include "desktop/plugins.hpp"
#include "desktop/thread.hpp"
#include "desktop/updater.hpp"
#include "page/assets.hpp"
#include "platform/dynamic_library.hpp"
#include "platform/programs.hpp"
#include "state/identity.hpp"
#include "window/window.hpp"

namespace vexora_studio {

namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

std::vector<desktop::Plugin> shell_plugins(desktop::InstanceReports instance_reports,
                                           const kestrin::platform::Environment& install_env) {
  std::vector<desktop::Plugin> p;
  p.push_back(desktop::front_end_module("clipboard-manager", {"write_text"}));
  p.push_back(desktop::single_instance_plugin(on_second_instance, std::move(instance_reports)));
  p.push_back(desktop::deep_link_plugin());
  desktop::HttpSettings http;
  if (auto base = install_env.get("VEXORA_STUDIO_SIGN_IN_API_BASE"); base && !base->empty()) {
    http.sign_in_api_base = *base;
  }
  p.push_back(desktop::http_plugin(std::move(http)));
  p.push_back(desktop::dialog_plugin());
  p.push_back(desktop::oauth_plugin());
  p.push_back(desktop::fs_plugin());
  p.push_back(desktop::shell_plugin());
  p.push_back(desktop::opener_plugin());
  p.push_back(desktop::log_plugin());
  p.push_back(desktop::process_plugin());
  p.push_back(desktop::updater_plugin());
  return p;
}

// One line on standard error, and headless one JSON line on standard output as well, so that a
// start that did nothing says why.
void report_hand_over(std::optional<int> pid, desktop::HeadlessFrontEnd* headless) {
  const std::string process = pid ? fmt::format(" (process {})", *pid) : std::string();
  const std::string text =
      fmt::format("Vexora Studio is already running{}; this start was handed over to it", process);
  std::fprintf(stderr, "vexora-studio: %s\n", text.c_str());
  if (headless != nullptr) {
    headless->deliver_event(
        "single-instance:handed-over",
        nlohmann::json{{"message", text}, {"pid", pid ? nlohmann::json(*pid) : nlohmann::json()}});
  }
}

}  // namespace

int run(int argc, char** argv) {
  // The command line first: asking for the help text, or a wrong option, touches nothing.
  desktop::LaunchOptions launch;
  launch.args.assign(argv, argv + argc);
  std::error_code ec;
  launch.working_dir = std::filesystem::current_path(ec);
  auto parsed = parse_options(launch.args, launch.working_dir);
  if (!parsed) {
    std::fprintf(stderr, "vexora-studio: %s\n\n", parsed.error().c_str());
    std::fwrite(help_text().data(), 1, help_text().size(), stderr);
    return 2;
  }
  const Options& options = *parsed;
  if (options.help) {
    std::fwrite(help_text().data(), 1, help_text().size(), stdout);
    return 0;
  }

  // The program and the window's module are of one build: an update whose swap of them was cut
  // short is finished before either is used, and an old program whose file was replaced starts
  // the new one in its place.
  const std::vector<std::string> companions = {
      kestrin::platform::dynamic_library_file_name(window::kWindowModuleStem)};
  if (const auto exe = kestrin::platform::own_executable_path()) {
    auto finished = desktop::finish_interrupted_update(*exe, companions);
    if (!finished) {
      std::fprintf(stderr,
                   "vexora-studio: the update that was cut short could not be finished: %s\n",
                   finished.error().c_str());
    } else if (*finished) {
      const std::string failed = desktop::exec_program(*exe, launch.args);
      std::fprintf(stderr, "vexora-studio: %s\n", failed.c_str());
      return 1;
    }
  }

  // Before any thread exists: the stop signals then reach the loop alone, and the backend's
  // values are read from the environment once, with what only the backend may know (the
  // collector's address and token among them) withheld from every child process.
  shell_services().environment = kestrin::api::prepare_process();
  // The installation's updater, analytics and start-up settings, read once; the analytics key is
  // no child's business.
  const auto install_env = kestrin::platform::Environment::inherited();
  shell_services().analytics = analytics::analytics_settings_from_environment(install_env);
  read_startup_limits(install_env, shell_services().settings);
  kestrin::platform::Environment::withhold({"VEXORA_STUDIO_UPDATE_*", "VEXORA_STUDIO_ANALYTICS_*"});

  if (!set_session_id(kestrin::new_uuid_v4())) {
    std::fputs("Failed to set session ID, continuing without it\n", stderr);
  }

  // The window's libraries are loaded only when a window is wanted: a display is named and the
  // program is not told to run headless.
  const window::WindowModule* window_module = nullptr;
  if (!options.headless && window::display_named()) {
    auto loaded = window::load_window_module();
    if (!loaded) {
      std::fprintf(stderr, "vexora-studio: %s\n", loaded.error().c_str());
      return 1;
    }
    window_module = *loaded;
  }
  const bool use_window = window_module != nullptr && window_module->open_display();
  if (!options.headless && !use_window) {
    std::fputs("vexora-studio: no display could be opened; running headless\n", stderr);
  }
  launch.paths = options.paths;
  launch.updater = desktop::updater_settings_from_environment(install_env);
  launch.updater.companions = companions;

  desktop::Builder builder;
  std::optional<std::optional<int>> handed_over;  // to the running copy, with its process id
  std::optional<std::string> refused;              // the sentence that names the folder's user
  desktop::InstanceReports instance_reports{
      .handed_over = [&](std::optional<int> pid) { handed_over = pid; },
      .refused = [&](const std::string& sentence) { refused = sentence; },
      // Kept to the end of the process: the backend, the logs and the start-up record all write
      // into the folder.
      .folder_held =
          [](std::shared_ptr<const kestrin::data_folder::FolderLock> lock) {
            shell_services().data_folder_lock = std::move(lock);
          },
  };
  for (auto& p : desktop::core_plugins()) builder.plugin(std::move(p));
  for (auto& p : shell_plugins(std::move(instance_reports), install_env)) {
    builder.plugin(std::move(p));
  }
  builder.invoke_handler(shell_commands(CommandContext{session_id().value_or("")}));
  builder.setup(setup_app);
  builder.on_menu_event(menu_handler::handle_menu_event);

  std::optional<app_config::Context> context;
  std::string panic;
  auto made = desktop::run_on_thread("gen-context", kContextStack, [&] {
    try {
      context.emplace(app_config::create_generated_context(page::embedded_assets()));
    } catch (const std::exception& e) {
      panic = e.what();
    } catch (...) {
      panic = "unknown error";
    }
  });
  if (!made) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", made.error().c_str());
    return 101;
  }
  if (!context) {
    std::fprintf(stderr, "the generated application context panicked during creation: %s\n",
                 panic.c_str());
    return 101;
  }

  auto signals = desktop::open_stop_signal_fd();
  if (!signals) {
    std::fprintf(stderr, "vexora-studio: %s\n", signals.error().c_str());
    return 1;
  }
  // Standard output carries the front end's JSON lines alone: whatever else the process or its
  // children print there goes to standard error instead.
  const int lines_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (lines_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fputs("vexora-studio: cannot set up standard output\n", stderr);
    return 1;
  }
  std::shared_ptr<desktop::HeadlessFrontEnd> headless;
  std::shared_ptr<window::WindowFrontEnd> window;
  std::shared_ptr<desktop::FrontEnd> front_end;
  if (use_window) {
    window = std::make_shared<window::WindowFrontEnd>(
        *window_module, window::WindowOptions{options.window_probe, STDIN_FILENO, lines_fd});
    front_end = window;
  } else {
    headless = std::make_shared<desktop::HeadlessFrontEnd>(lines_fd);
    front_end = headless;
    // Without a window nothing would show a start that failed: the program ends with it.
    shell_services().end_failed_start = [headless](std::string_view failure) {
      std::fprintf(stderr, "vexora-studio: the start failed: %.*s\n",
                   static_cast<int>(failure.size()), failure.data());
      headless->end(1);
    };
    // Nobody can press "Continue anyway" here: the failed checks are told where the user reads,
    // and the start goes on.
    shell_services().tell_failed_checks = [](const std::vector<std::string>& failures) {
      const std::string sentence = fmt::format(
          "vexora-studio: system checks failed ({}); with no window to acknowledge them the start "
          "goes on, but you may experience issues\n",
          fmt::join(failures, ", "));
      std::fputs(sentence.c_str(), stderr);
    };
  }
  auto app = builder.build(std::move(*context), std::move(launch), front_end);
  if (!app) {
    std::fprintf(stderr, "error while running the application: %s\n", app.error().c_str());
    return 101;
  }
  // A later start handed its arguments to the running one, or found its data folder in use by a
  // program that could not take it over.
  if (app->ended_by_plugin()) {
    if (refused) {
      std::fprintf(stderr, "vexora-studio: %s\n", refused->c_str());
      return 1;
    }
    if (handed_over) report_hand_over(*handed_over, headless.get());
    return 0;
  }
  // The restarted program gets what this one started with: its standard output back, and no
  // child of this one left behind.
  app->handle().set_restart_hook([lines_fd] {
    if (auto ended = terminate_own_process_tree(); !ended) {
      std::fprintf(stderr, "Failed to terminate process tree: %s\n", ended.error().c_str());
    }
    ::dup2(lines_fd, STDOUT_FILENO);
  });

  const int signal_fd = signals->get();
  // The window starts loading its page before the set-up hook runs.
  if (window) window->show(app->handle());
  const int code = app->run(
      [&](desktop::AppHandle& handle) {
        // Closing the window ends the program as the end of input does without one.
        desktop::HeadlessEnd ended{.cause = desktop::HeadlessEnd::Cause::Asked};
        if (window) {
          window->run(signal_fd);
          // The window's loop ends on the signal without taking it: it waits there still.
          if (const auto signal = desktop::take_stop_signal(signal_fd)) {
            ended = {.cause = desktop::HeadlessEnd::Cause::Signal, .signal = *signal};
          }
        } else {
          ended = desktop::run_headless_loop(handle, *headless, STDIN_FILENO, signal_fd);
        }
        // Said before the servers' shutdown lines, so that a reader of standard error learns why
        // the program goes.
        if (const std::string why = desktop::end_sentence(ended); !why.empty()) {
          std::fprintf(stderr, "%s\n", why.c_str());
        }
      },
      [](desktop::AppHandle&, const desktop::RunEvent& event) -> std::optional<int> {
        if (event.kind != desktop::RunEventKind::Exit) return std::nullopt;
        if (auto ended = terminate_own_process_tree(); !ended) {
          std::fprintf(stderr, "Failed to terminate process tree: %s\n", ended.error().c_str());
          return 1;
        }
        return 0;
      });
  if (headless && code == 0) {
    if (auto failed = headless->end_code()) return *failed;
  }
  return code;
}

}  // namespace vexora_studio
