/*
 * Runs the preview processes of this backend, from choosing a port to ending the process and its
 * log readers. The lease from allocate_preview_port is moved into launch, which keeps it in
 * running_ together with the pid and the two reader threads. Methods that end a preview take its
 * entry out of running_ under mu_ and call finish after unlocking, so slow waits never hold that
 * lock. The metadata records are a separate track: launch does not write them, and stop_all is the
 * one method here that clears them while ending processes.
 */
#include "previews/preview_process/preview_process.hpp"

#include <fmt/format.h>

#include <system_error>

#include "common/logging.hpp"
#include "metadata/store.hpp"
#include "platform/file.hpp"
#include "platform/ports.hpp"

namespace kestrin::previews::preview_process {

namespace {

constexpr std::string_view kPreviewProcessTarget = "kestrin::previews::preview_process";

bool is_preview(const metadata::Service& s) {
  return s.service_type == metadata::ServiceType::Preview;
}

// One locked change of the environment's services; false when it could not be written.
bool update_services(const std::string& env, std::string_view what,
                     const std::function<bool(metadata::EnvDetails&)>& change) {
  // A captured fault is logged, whereas an outcome other than Written gives false without a
  // warning.
  auto outcome =
      metadata::capture_fault([&] { return metadata::try_update_environment(env, change); });
  if (!outcome) {
    log::warn(kPreviewProcessTarget, "Failed to {} for {}: {}", what, env, outcome.error().what());
    return false;
  }
  return *outcome == metadata::WriteOutcome::Written;
}

}  // namespace

uv_commands::UvCommand uv_launch_command(const LaunchPaths& paths) {
  auto command = uv_commands::build_uv_run_command();
  // The options must precede the app file, because uv hands whatever follows the command to the
  // app. With "--no-sync" uv leaves the environment as it is instead of updating it before the
  // run.
  command.arg("--project").arg(paths.venv_dir.string()).arg("--no-sync");
  command.arg(paths.app_file.string());
  return command;
}

// Nothing is returned in three cases: the read failed, the environment is unknown, or it has no
// service list. A list that exists but is empty comes back as an empty vector.
std::optional<std::vector<metadata::Service>> find_environment_services(const std::string& env) {
  auto data = metadata::capture_fault([] { return metadata::read_env_metadata(); });
  if (!data) {
    log::warn(kPreviewProcessTarget, "Failed to read the services of {}: {}", env,
              data.error().what());
    return std::nullopt;
  }
  auto it = data->environments.find(env);
  if (it == data->environments.end()) return std::nullopt;
  return it->second.services;
}

bool record_preview_service(const std::string& env, uint32_t pid, uint16_t port) {
  return update_services(env, "record the preview service", [&](metadata::EnvDetails& details) {
    metadata::Service service{.service_type = metadata::ServiceType::Preview,
                              .whl_file = std::string(),
                              .uv_command = std::string(),
                              .pid = pid,
                              .port = port};
    if (!details.services) {
      details.services.emplace({service});
      return true;
    }
    auto& list = *details.services;
    // An existing preview entry is overwritten whole, so repeated starts do not pile up entries,
    // and services of other types stay untouched.
    auto it = std::find_if(list.begin(), list.end(), is_preview);
    if (it == list.end()) {
      list.push_back(service);
    } else {
      *it = service;
    }
    return true;
  });
}

bool clear_preview_service(const std::string& env) {
  return update_services(env, "clear the preview service", [](metadata::EnvDetails& details) {
    if (!details.services) return false;
    auto& list = *details.services;
    auto it = std::find_if(list.begin(), list.end(), is_preview);
    // The entry itself stays in the list and loses only its pid and port. With both already unset,
    // the change function reports that there is nothing to write.
    if (it == list.end() || (!it->pid && !it->port)) return false;
    it->pid.reset();
    it->port.reset();
    return true;
  });
}

// ---- ports ----

PortLease& PortLease::operator=(PortLease&& o) noexcept {
  // Without this check a self-assignment would release the port it is meant to keep. The source is
  // left without an owner, so a later release on it does nothing and the port is not freed twice.
  if (this != &o) {
    release();
    owner_ = std::exchange(o.owner_, nullptr);
    port_ = std::exchange(o.port_, 0);
  }
  return *this;
}

// Can be called repeatedly, since the first call clears the owner. The lease points back at its
// PortReservations, which must therefore outlive it.
void PortLease::release() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mu_);
  owner_->leased_.erase(port_);
  owner_ = nullptr;
  port_ = 0;
}

std::optional<PortLease> PortReservations::allocate(const std::set<uint16_t>& recorded,
                                                    uint16_t first, uint16_t last,
                                                    std::chrono::milliseconds probe_timeout) {
  // Held through the probes, so two callers cannot settle on the same port; the price is that
  // other lease calls wait meanwhile. With 8000 leased, 8001 recorded and 8002 free, the range
  // from 8000 gives 8002.
  std::lock_guard lock(mu_);
  // The counter is wider than a port so that a range ending at 65535 terminates; a 16-bit counter
  // would wrap to 0 and go on.
  for (uint32_t p = first; p <= last; ++p) {
    const auto port = static_cast<uint16_t>(p);
    // A leased port may not be bound yet, because its process is still starting, and a probe alone
    // would then find it free.
    if (leased_.contains(port)) continue;
    if (recorded.contains(port)) {
      log::debug(kPreviewProcessTarget, "Port {} is tracked as in use in metadata, skipping", port);
      continue;
    }
    if (!platform::loopback_port_free(port, probe_timeout)) continue;
    leased_.insert(port);
    return PortLease(this, port);
  }
  return std::nullopt;
}

bool PortReservations::reserved(uint16_t port) const {
  std::lock_guard lock(mu_);
  return leased_.contains(port);
}

std::optional<PortLease> allocate_preview_port(PreviewProcesses& processes) {
  std::set<uint16_t> recorded;
  auto data = metadata::capture_fault([] { return metadata::read_env_metadata(); });
  if (!data) {
    // Without the records a port another backend's preview holds may be probed free only while
    // that preview is between restarts; the probe still refuses every port in use.
    log::warn(kPreviewProcessTarget, "Failed to read the recorded ports: {}", data.error().what());
  } else {
    // Services of all types and environments count, including the one about to start: while its
    // old record still names a port, that port is passed over.
    for (const auto& [name, details] : data->environments) {
      if (!details.services) continue;
      for (const auto& s : *details.services) {
        if (s.port) recorded.insert(*s.port);
      }
    }
  }
  const auto& settings = processes.settings();
  return processes.ports().allocate(recorded, settings.first_port, settings.last_port,
                                    settings.probe_timeout);
}

// ---- the backend's previews ----

PreviewProcesses::PreviewProcesses(std::shared_ptr<platform::ChildRegistry> children,
                                   PreviewSettings settings, LaunchCommand launch,
                                   std::vector<SupportFile> support_files)
    : children_(std::move(children)),
      settings_(settings),
      launch_(std::move(launch)),
      support_files_(std::move(support_files)) {}

// Blocks until the remaining previews have been ended and their readers joined, because the reader
// threads and leases belong to this object.
PreviewProcesses::~PreviewProcesses() { (void)stop_all(); }

void PreviewProcesses::set_backend_http_port(uint16_t port) { backend_http_port_ = port; }
uint16_t PreviewProcesses::backend_http_port() const { return backend_http_port_; }

void PreviewProcesses::set_allowed_origins(std::vector<std::string> origins) {
  std::lock_guard lock(mu_);
  allowed_origins_ = std::move(origins);
}

// Returns a copy taken under the lock, so a later set_allowed_origins cannot change the list while
// the caller reads it.
std::vector<std::string> PreviewProcesses::allowed_origins() const {
  std::lock_guard lock(mu_);
  return allowed_origins_;
}

std::expected<uint32_t, std::string> PreviewProcesses::launch(
    const std::string& env, const platform::ProcessSpec& spec, PortLease lease,
    const std::filesystem::path& log_path) {
  auto child = platform::spawn_detached_with_output(spec, *children_);
  if (!child) {
    return std::unexpected(
        fmt::format("Failed to spawn preview process: {}", child.error().display()));
  }
  Running r;
  r.pid = child->pid;
  r.lease = std::move(lease);
  auto log = start_preview::PreviewLog::open(log_path, env, r.lease.port(), settings_.log_cap);
  if (!log) {
    // The child already runs but is not in running_, so no later stop would find it. It has to be
    // ended here, and it gets no grace time.
    children_->terminate_detached(r.pid, std::chrono::milliseconds(0));
    return std::unexpected(fmt::format("Failed to open log file: {}", log.error()));
  }
  // Each stream has its own thread and owns its pipe end. With one thread reading them in turn,
  // the child could block on a full pipe while the other was being read.
  r.out_reader = std::jthread([log = *log, fd = std::move(child->out)](std::stop_token st) mutable {
    start_preview::read_preview_output(log, std::move(fd), st);
  });
  r.err_reader = std::jthread([log = *log, fd = std::move(child->err)](std::stop_token st) mutable {
    start_preview::read_preview_output(log, std::move(fd), st);
  });
  // The old preview is moved out under the lock and finished after it, as finishing can take the
  // whole grace time. It keeps its lease until then.
  std::optional<Running> replaced;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(env);
    if (it != running_.end()) {
      replaced.emplace(std::move(it->second));
      // The old entry must go first, since emplace leaves an existing key unchanged.
      running_.erase(it);
    }
    running_.emplace(env, std::move(r));
  }
  if (replaced) finish(*replaced);
  return child->pid;
}

bool PreviewProcesses::is_running(const std::string& env, uint32_t pid) {
  std::optional<Running> ended;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(env);
    // A different pid means the environment was launched again. Asking about 100 when 120 is
    // registered gives false and leaves 120 running.
    if (it == running_.end() || it->second.pid != pid) return false;
    if (children_->owns_detached(pid)) return true;
    // The question also cleans up: a process found to have ended is removed, its readers are
    // joined and its port is freed before the call returns.
    ended.emplace(std::move(it->second));
    running_.erase(it);
  }
  finish(*ended);
  return false;
}

// Looks the preview up without a known pid and cleans up an ended one in the same way. The answer
// can be out of date once the lock is released, which is why stop compares the pid again.
std::optional<PreviewProcesses::Own> PreviewProcesses::own_preview(const std::string& env) {
  std::optional<Running> ended;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(env);
    if (it == running_.end()) return std::nullopt;
    if (children_->owns_detached(it->second.pid)) {
      return Own{.pid = it->second.pid, .port = it->second.lease.port()};
    }
    ended.emplace(std::move(it->second));
    running_.erase(it);
  }
  finish(*ended);
  return std::nullopt;
}

// Taking the entry out under the lock lets one of two simultaneous callers end the process; the
// other gets NotOurs, possibly before the process has gone. The metadata record is left for the
// caller to clear.
StopOutcome PreviewProcesses::stop(const std::string& env, uint32_t pid) {
  std::optional<Running> r;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(env);
    if (it == running_.end() || it->second.pid != pid) return StopOutcome::NotOurs;
    r.emplace(std::move(it->second));
    running_.erase(it);
  }
  finish(*r);
  return StopOutcome::Ended;
}

// Call this without mu_ held and with the entry already out of running_, as it waits for the
// process and for both readers.
void PreviewProcesses::finish(Running& r) {
  // The registry signals the group only while its leader is its unreaped child.
  children_->terminate_detached(r.pid, settings_.stop_grace);
  // The group has ended, so its pipes have: the readers take what the pipes hold and end. A
  // process that left the group and keeps one open, writing or not, does not hold the stop.
  r.out_reader.request_stop();
  // Both readers are asked to stop before either is joined, so they wind down side by side.
  r.err_reader.request_stop();
  if (r.out_reader.joinable()) r.out_reader.join();
  if (r.err_reader.joinable()) r.err_reader.join();
  // The port is given back last, so that allocate cannot hand it out while the old process is
  // still being ended.
  r.lease.release();
}

std::vector<std::string> PreviewProcesses::stop_all() {
  std::map<std::string, Running> all;
  {
    std::lock_guard lock(mu_);
    // The swap empties running_ in one step. A preview launched after it is not part of this round
    // and stays registered.
    all.swap(running_);
  }
  std::vector<std::string> ended;
  for (auto& [env, r] : all) {
    finish(r);
    (void)clear_preview_service(env);
    // The name is listed even when clearing its metadata record failed, because the process has
    // been ended either way.
    ended.push_back(env);
  }
  return ended;
}

// Counts registered entries, including a process that has ended but has not yet been noticed by
// is_running or own_preview.
size_t PreviewProcesses::size() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

}  // namespace kestrin::previews::preview_process
