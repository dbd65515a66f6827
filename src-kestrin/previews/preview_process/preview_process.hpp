// The preview process itself: its record in the environment metadata, the support files beside
// the app, the choice of its port, its launch command, and the table of the preview processes
// this backend started.
//
// A preview is a detached child of the backend's ChildRegistry (its own process group, no shell,
// watched by the child guardian), so it ends with the backend however the backend ends. Only a
// process in this table, still an unreaped child of the registry, is ever taken for a running
// preview or signalled: a process id that the metadata records but that this backend did not
// start (an earlier run's, or one the system has handed to another program since) counts as
// stopped and is left alone.
//
// Ports come from one reservation set per backend, held from the choice of a port until its
// preview has ended, so two starts never get the same port; a port that is taken is skipped,
// never used as a fallback.
//
// Thread-safety: every function and PreviewProcesses are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "metadata/env_data.hpp"
#include "platform/process.hpp"
#include "previews/start_preview/preview_log.hpp"
#include "previews/texts.hpp"
#include "uv_commands/command.hpp"

namespace kestrin::previews::preview_process {

inline constexpr std::string_view kPreviewUtilsFile = "preview_utils.py";
inline constexpr std::string_view kNoFreePort = "No available port found for preview server";
// The one address a preview app is told to listen on and is checked at. A name such as localhost
// stands for both loopback families and a client tries [::1] first, where another program may
// listen on the same port once the app holds only 127.0.0.1; a check there would read that
// program's answers as the app's.
inline constexpr std::string_view kAppListenAddress = "127.0.0.1";

// The time-outs, pauses and bounds of previews; tests shorten them.
struct PreviewSettings {
  uint16_t first_port = 8050;
  uint16_t last_port = 9050;
  std::chrono::milliseconds probe_timeout{100};
  // Between SIGTERM and SIGKILL when a preview's group is ended.
  std::chrono::milliseconds stop_grace{2000};
  // The reconciler's wait while another start or stop is under way, and its pause in a restart.
  std::chrono::milliseconds busy_poll{100};
  std::chrono::milliseconds restart_pause{200};
  uint64_t log_cap = start_preview::kPreviewLogCap;
  // An app run's wait for the reconciler to report the process running: one status read per
  // tick until the limit of summed ticks.
  std::chrono::milliseconds run_tick{500};
  std::chrono::milliseconds run_wait_limit{30'000};
  // The app run's health checks, the pause after each failed one, and the time limit of each of
  // its HTTP requests.
  int health_attempts = 60;
  std::chrono::milliseconds health_pause{1000};
  std::chrono::milliseconds http_timeout{2000};
  // StartPreview's wait for a port after its wish: one read per pause until the counted pauses
  // pass the limit.
  std::chrono::milliseconds start_poll{50};
  std::chrono::milliseconds start_wait_limit{599};
  // How long the stop of a deleted project's preview is waited for.
  std::chrono::milliseconds project_stop_limit{15'000};
};

using previews::SupportFile;

// Where a preview runs: the folder of the Python environment, the app's folder and its main file.
struct LaunchPaths {
  std::filesystem::path venv_dir;
  std::filesystem::path env_dir;
  std::filesystem::path app_file;
};
using LaunchCommand = std::function<uv_commands::UvCommand(const LaunchPaths&)>;

// uv's "run" with the saved connection settings, then "--project", the venv folder, "--no-sync"
// and the app file.
uv_commands::UvCommand uv_launch_command(const LaunchPaths& paths);

// A copy of the environment's services; none when the environment is missing, has no list, or
// the metadata cannot be read (logged).
std::optional<std::vector<metadata::Service>> find_environment_services(const std::string& env);

// Puts pid and port on the environment's first preview service (added when there is none). False
// when the metadata could not be written (logged); a missing environment is left as it is.
bool record_preview_service(const std::string& env, uint32_t pid, uint16_t port);
// Takes pid and port off the environment's first preview service. False as above.
bool clear_preview_service(const std::string& env);

class PortReservations;

// A reserved port; the reservation ends with the lease.
class PortLease {
 public:
  PortLease() = default;
  PortLease(PortLease&& o) noexcept
      : owner_(std::exchange(o.owner_, nullptr)), port_(std::exchange(o.port_, 0)) {}
  PortLease& operator=(PortLease&& o) noexcept;
  PortLease(const PortLease&) = delete;
  PortLease& operator=(const PortLease&) = delete;
  ~PortLease() { release(); }

  uint16_t port() const { return port_; }
  void release();

 private:
  friend class PortReservations;
  PortLease(PortReservations* owner, uint16_t port) : owner_(owner), port_(port) {}
  PortReservations* owner_ = nullptr;
  uint16_t port_ = 0;
};

class PortReservations {
 public:
  // The first port of [first, last] that no lease holds, `recorded` does not name and the probe
  // finds free; none when there is no such port. Choices are made one at a time.
  std::optional<PortLease> allocate(const std::set<uint16_t>& recorded, uint16_t first,
                                    uint16_t last, std::chrono::milliseconds probe_timeout);
  bool reserved(uint16_t port) const;

 private:
  friend class PortLease;
  mutable std::mutex mu_;
  std::set<uint16_t> leased_;  // guarded by mu_
};

class PreviewProcesses;

// A free preview port that no environment of the metadata records, reserved; none when every
// port of the range is taken.
std::optional<PortLease> allocate_preview_port(PreviewProcesses& processes);

enum class StopOutcome {
  Ended,    // the group was ended and the child reaped
  NotOurs,  // no preview of this backend has that id: nothing was signalled
};

class PreviewProcesses {
 public:
  PreviewProcesses(std::shared_ptr<platform::ChildRegistry> children, PreviewSettings settings = {},
                   LaunchCommand launch = uv_launch_command,
                   std::vector<SupportFile> support_files = {});
  // Ends every preview still running.
  ~PreviewProcesses();
  PreviewProcesses(const PreviewProcesses&) = delete;
  PreviewProcesses& operator=(const PreviewProcesses&) = delete;

  const PreviewSettings& settings() const { return settings_; }
  platform::ChildRegistry& children() { return *children_; }
  PortReservations& ports() { return ports_; }
  const LaunchCommand& launch_command() const { return launch_; }
  const std::vector<SupportFile>& support_files() const { return support_files_; }

  // The backend's HTTP port, handed to previews; 8080 until the backend records its own.
  void set_backend_http_port(uint16_t port);
  uint16_t backend_http_port() const;
  // The origins the backend lets call it, handed to previews so that they let the same pages
  // embed them.
  void set_allowed_origins(std::vector<std::string> origins);
  std::vector<std::string> allowed_origins() const;

  // Starts `spec` as the preview of `env` on the leased port, its output going to `log`.
  std::expected<uint32_t, std::string> launch(const std::string& env,
                                              const platform::ProcessSpec& spec, PortLease lease,
                                              const std::filesystem::path& log_path);

  // True when `pid` is the preview of `env` this backend started and it still runs. A preview
  // found ended is dropped from the table here.
  bool is_running(const std::string& env, uint32_t pid);

  // Ends the group of `pid` when it is the preview of `env` this backend started, waits for it and
  // lets its port go.
  StopOutcome stop(const std::string& env, uint32_t pid);

  // The process id and port of the preview this backend started for `env`, while it runs; what
  // the metadata says plays no part. A preview found ended is dropped here, as by is_running.
  struct Own {
    uint32_t pid = 0;
    uint16_t port = 0;
  };
  std::optional<Own> own_preview(const std::string& env);

  // Ends every preview of the table and clears their records; the environments they ran for.
  std::vector<std::string> stop_all();

  // The previews of the table, ended ones included until looked at.
  size_t size() const;

 private:
  struct Running {
    uint32_t pid = 0;
    PortLease lease;
    std::jthread out_reader;
    std::jthread err_reader;
  };
  // Ends `r`'s group if it still runs and joins its readers. REQUIRES: `r` is out of the table.
  void finish(Running& r);

  const std::shared_ptr<platform::ChildRegistry> children_;
  const PreviewSettings settings_;
  const LaunchCommand launch_;
  const std::vector<SupportFile> support_files_;
  PortReservations ports_;
  std::atomic<uint16_t> backend_http_port_{8080};
  mutable std::mutex mu_;
  std::vector<std::string> allowed_origins_;  // guarded by mu_
  std::map<std::string, Running> running_;    // guarded by mu_
};

}  // namespace kestrin::previews::preview_process
