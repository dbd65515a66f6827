// The shell's hooks into the desktop framework that the start-up fills: the set-up hook, the
// start-up task it spawns, the second-start callback and the end of the process tree at exit,
// and the process-wide values the start-up, the backend it hosts and the commands share.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/analytics.hpp"
#include "api/process.hpp"
#include "api/start.hpp"
#include "commands/startup_events.hpp"
#include "data_folder/data_folder_lock.hpp"
#include "desktop/app.hpp"
#include "desktop/single_instance.hpp"
#include "kestrin_client/client.hpp"
#include "platform/process.hpp"
#include "preflight/acknowledgement.hpp"
#include "preflight/runtime_checks.hpp"
#include "preflight/settings.hpp"

namespace vexora_studio {

struct StartupSettings {
  std::chrono::milliseconds health_pause{500};
  uint32_t health_attempts = 30;
  // The start-up's update check, and the check of the command that installs an update.
  std::chrono::milliseconds update_check_limit{5'000};
  std::chrono::milliseconds install_check_limit{10'000};
  // Between the installed update's step and the restart.
  std::chrono::milliseconds restart_pause{1'000};
  uint16_t grpc_port_first = 50051;
  uint16_t http_port_first = 8080;
  uint16_t port_search_span = 1000;
  // Binds in all, within the same span, should another program take a port the search found free
  // before the backend binds it.
  unsigned port_bind_attempts = 10;
  // At exit, how long the backend's own stop may take (its tasks, then its children's grace
  // period) before what is left of the process tree is ended at once.
  std::chrono::milliseconds backend_stop_limit{15'000};
};

// What lives for the whole run. Members are declared so that the preflight workers go before
// the backend (and its registry of child processes) at the end.
class ShellServices {
 public:
  ShellServices();
  ShellServices(const ShellServices&) = delete;
  ShellServices& operator=(const ShellServices&) = delete;

  StartupSettings settings;
  // Set once by the run function before any thread runs.
  analytics::AnalyticsSettings analytics;
  // The process environment as it was before any thread ran; set once by the run function.
  kestrin::api::ProcessEnvironment environment;
  commands::StartupEvents startup_events;
  std::atomic<bool> pending_update{false};
  preflight_checks::PreflightAcknowledgement acknowledgement;
  preflight_checks::PreflightSettings preflight;
  // Called with the failure's text once a start of the backend failed (its event sent), when
  // nothing else would show it: without a window the program then ends. Set once by the run
  // function before the application is built; empty with a window.
  std::function<void(std::string_view failure)> end_failed_start;
  // Told the failure list of the system checks where no window can offer their acknowledgement:
  // the start then goes on without waiting for it. Set once by the run function before the
  // application is built; empty with a window.
  std::function<void(const std::vector<std::string>& failures)> tell_failed_checks;
  // The data folder's lock, held from the single-instance plug-in's start to the end of the
  // process; the backend it hosts holds it through this one. Set once while the application is
  // built, before any thread reads it.
  std::shared_ptr<const kestrin::data_folder::FolderLock> data_folder_lock;

  // Set once; later stores are refused and keep the first value.
  bool set_app_data_dir(std::filesystem::path dir);
  std::optional<std::filesystem::path> app_data_dir() const;
  bool set_http_port(uint16_t port);
  // The backend bound another port than the one set: replaces `from` with `to`, unless the value
  // is not `from` (an earlier start's).
  bool replace_http_port(uint16_t from, uint16_t to);
  std::optional<uint16_t> http_port() const;

  void set_backend(std::shared_ptr<kestrin::api::Backend> backend);
  std::shared_ptr<kestrin::api::Backend> backend() const;
  // The backend once its start has ended well; none when the start failed (see
  // set_backend_start_failed) or `stop` was requested first.
  std::shared_ptr<kestrin::api::Backend> await_backend(std::stop_token stop) const;
  void set_backend_start_failed();
  // The gRPC service's call token from the moment it listens, before the backend's start has
  // ended; the client carries the backend's own once it is set.
  void set_grpc_call_token(std::string token);
  std::string grpc_call_token() const;

  kestrin_client::KestrinClient& client() { return *client_; }

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> app_data_dir_;
  std::atomic<uint16_t> http_port_{0};
  mutable std::condition_variable_any backend_set_;
  std::shared_ptr<kestrin::api::Backend> backend_;
  bool backend_start_failed_ = false;
  std::string grpc_call_token_;
  std::unique_ptr<kestrin_client::KestrinClient> client_;

 public:
  preflight_checks::WorkerThreads workers;
};

ShellServices& shell_services();

// The limits of the start-up that an installation may set, in milliseconds, where they hold a
// positive number: VEXORA_STUDIO_HEALTH_CHECK_PAUSE_MS (the pause before each of the readiness
// check's attempts), VEXORA_STUDIO_UPDATE_CHECK_TIMEOUT_MS (the start-up's update check) and
// VEXORA_STUDIO_UPDATE_INSTALL_CHECK_TIMEOUT_MS (the check of the install command).
void read_startup_limits(const kestrin::platform::Environment& env, StartupSettings& settings);

// Records the event in the start-up list, then sends it to the user interface; a refused send is
// logged and the event stays recorded.
void emit_event(desktop::AppHandle& app, std::string_view event, std::string_view payload);
void emit_backend_log_line(desktop::AppHandle& app, std::string_view line);

// The set-up hook: makes the application data folder (its failure stops the start), sets up
// logging, the device id and the application menu, and spawns the start-up task.
std::expected<void, std::string> setup_app(desktop::AppHandle& app);

// Starts the start-up task on the application's runtime without waiting for it. Called once, by
// setup_app, as its last step.
void spawn_startup_sequence(desktop::AppHandle& app);

// A later start of the program handed its arguments over: logged as the desktop commands do.
void on_second_instance(desktop::AppHandle& app, const desktop::SecondStart& start);

// At the exit event: stops the backend the way it stops itself (its installs, code runs and
// previews told to end within their grace period), for at most the start-up settings'
// backend_stop_limit, then ends every process of this program's tree that is still left. This
// process ends through the run function afterwards. Fails with the reason when the tree cannot
// be ended.
std::expected<void, std::string> terminate_own_process_tree();

}  // namespace vexora_studio
