#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

extern char** environ;

namespace kestrin::platform {

using Clock = std::chrono::steady_clock;

namespace detail {

// The bookkeeping of one registry. Every reap of a child and every signal to a group from
// outside the child's owner happens under `mu`: a group is signalled only while its leader is
// unreaped, so its id can never belong to another process by then.
struct RegistryImpl {
  struct Entry {
    bool detached = false;
    UniqueFd exit_fd;  // detached children only; the owner of a Child keeps its own
    // Detached children with output: told how the child ended.
    std::shared_ptr<DetachedExit> exit_record;
  };

  std::mutex mu;
  std::condition_variable cv;    // notified whenever an entry leaves
  std::map<pid_t, Entry> live;   // guarded by mu
  bool closed = false;           // guarded by mu
  bool reaper_stopping = false;  // guarded by mu
  std::thread reaper;            // started with the first detached child; guarded by mu
  UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  // Told of every group while it is live; none: groups end only with the registry's own work.
  std::unique_ptr<ProcessGuardian> guardian;

  // Kills what is left of the group, reaps the ended leader and forgets it; its wait status, or
  // none when something outside this layer reaped it first.
  // REQUIRES: mu held; the leader has ended.
  std::optional<int> finish_locked(pid_t pid) {
    ::kill(-pid, SIGKILL);
    if (guardian) guardian->forget(pid);
    int status = 0;
    pid_t got = -1;
    do {
      got = ::waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (auto it = live.find(pid); it != live.end() && it->second.exit_record) {
      it->second.exit_record->record(got == pid ? std::optional<int>(status) : std::nullopt);
    }
    live.erase(pid);
    cv.notify_all();
    if (got != pid) return std::nullopt;
    return status;
  }

  std::optional<int> finish(pid_t pid) {
    std::lock_guard lock(mu);
    return finish_locked(pid);
  }

  void wake_reaper() {
    uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  void reap_detached();
};

}  // namespace detail

namespace {

constexpr auto kShutdownCheck = std::chrono::milliseconds(20);

// True once the child has ended; it stays unreaped (a zombie), so its id stays reserved.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return true;  // not our child any more: nothing left to wait for
  }
  return info.si_pid == pid;
}

// Blocks until the child has ended, without reaping it.
void await_end(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

int ms_until(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

ProcessError error(ProcessError::Kind kind, std::string message) {
  return ProcessError{kind, std::move(message)};
}

bool valid_entry(const std::string& e) {
  size_t eq = e.find('=');
  return eq != std::string::npos && eq > 0 && e.find('\0') == std::string::npos;
}

std::optional<std::string> find_program(const std::string& name, const Environment& env) {
  if (name.find('/') != std::string::npos) return name;
  // The search path that POSIX prescribes where PATH is unset.
  std::string path = env.get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// A descriptor that becomes readable when the child ends; invalid where the kernel has none, and
// the child is then polled. The raw call, because the C library's declaration of the wrapper is
// unusable from C++ in some versions.
UniqueFd open_exit_fd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return UniqueFd(fd);
#else
  (void)pid;
  return UniqueFd();
#endif
}

struct Pipe {
  UniqueFd read, write;
};

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_system_error());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void set_nonblocking(const UniqueFd& fd) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

struct Started {
  pid_t pid = -1;
  UniqueFd exit_fd, in, out, err;
};

// Starts the child; registers it with `impl` in the same critical section, so that a shutdown
// either refuses it or sees it.
enum class Ownership { Owned, Detached, DetachedWithOutput };

std::expected<Started, ProcessError> start(const ProcessSpec& spec, detail::RegistryImpl& impl,
                                           Ownership ownership) {
  const bool detached = ownership != Ownership::Owned;
  using Kind = ProcessError::Kind;
  if (spec.argv.empty() || spec.argv[0].empty()) {
    return std::unexpected(error(Kind::InvalidCommand, "no program to run"));
  }
  for (const auto& a : spec.argv) {
    if (a.find('\0') != std::string::npos) {
      return std::unexpected(
          error(Kind::InvalidCommand, "an argument of " + spec.argv[0] + " holds a NUL byte"));
    }
  }
  for (const auto& e : spec.environment.entries()) {
    if (!valid_entry(e)) {
      return std::unexpected(error(
          Kind::InvalidCommand,
          "environment entry \"" + e.substr(0, e.find('\0')) + "\" is not of the form NAME=value"));
    }
  }
  if (ownership == Ownership::Detached &&
      (spec.input || spec.stdout_mode == Output::Capture || spec.stderr_mode == Output::Capture)) {
    return std::unexpected(
        error(Kind::InvalidCommand, "a detached child takes no input and its output is discarded"));
  }
  if (ownership == Ownership::DetachedWithOutput &&
      (spec.input || spec.stdout_mode != Output::Capture || spec.stderr_mode != Output::Capture)) {
    return std::unexpected(error(Kind::InvalidCommand,
                                 "a detached child with output takes no input and captures both"));
  }
  std::error_code dir_ec;
  if (!spec.working_dir.empty() && !std::filesystem::is_directory(spec.working_dir, dir_ec)) {
    return std::unexpected(error(
        Kind::InvalidCommand, "working folder " + spec.working_dir.string() + " does not exist"));
  }
  auto program = find_program(spec.argv[0], spec.environment);
  if (!program) {
    return std::unexpected(error(Kind::ProgramNotFound, "program not found: " + spec.argv[0]));
  }

  auto spawn_failed = [&](const std::error_code& ec) {
    return std::unexpected(
        error(Kind::SpawnFailed, "Failed to start " + spec.argv[0] + ": " + ec.message()));
  };
  Started s;
  std::optional<Pipe> in, out, err;
  auto open_pipe = [&](std::optional<Pipe>& p) -> std::error_code {
    auto made = make_pipe();
    if (!made) return made.error();
    p = std::move(*made);
    return {};
  };
  if (spec.input) {
    if (auto ec = open_pipe(in)) return spawn_failed(ec);
  }
  if (spec.stdout_mode == Output::Capture) {
    if (auto ec = open_pipe(out)) return spawn_failed(ec);
  }
  if (spec.stderr_mode == Output::Capture) {
    if (auto ec = open_pipe(err)) return spawn_failed(ec);
  }

  SpawnAttributes sa;
  auto* fa = &sa.actions_;
  if (in) {
    posix_spawn_file_actions_adddup2(fa, in->read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out) {
    posix_spawn_file_actions_adddup2(fa, out->write.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err) {
    posix_spawn_file_actions_adddup2(fa, err->write.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!spec.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(fa, spec.working_dir.c_str());
  }
  // Descriptors opened without close-on-exec (by a library, say) must not reach the child.
  posix_spawn_file_actions_addclosefrom_np(fa, 3);

  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig = 1; sig < 32; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
  }
  posix_spawnattr_setflags(&sa.attr_,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&sa.attr_, 0);
  posix_spawnattr_setsigmask(&sa.attr_, &none);
  posix_spawnattr_setsigdefault(&sa.attr_, &defaults);

  std::vector<char*> argv, envp;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The marker that finds the child and its descendants wherever they move (process_guardian.hpp);
  // one the caller's environment carries from elsewhere is replaced.
  const std::string* marker = impl.guardian ? &impl.guardian->marker() : nullptr;
  for (const auto& e : spec.environment.entries()) {
    if (marker != nullptr && e.starts_with(kChildOwnerVariable) &&
        e.size() > kChildOwnerVariable.size() && e[kChildOwnerVariable.size()] == '=') {
      continue;
    }
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  if (marker != nullptr) envp.push_back(const_cast<char*>(marker->c_str()));
  envp.push_back(nullptr);

  {
    std::lock_guard lock(impl.mu);
    if (impl.closed) {
      return std::unexpected(error(Kind::ShuttingDown, "Failed to start " + spec.argv[0] +
                                                           ": the backend is shutting down"));
    }
    // posix_spawn returns once the child has called exec (or failed to), so the child is in its
    // own group before anyone can signal that group.
    int rc = ::posix_spawn(&s.pid, program->c_str(), fa, &sa.attr_, argv.data(), envp.data());
    if (rc != 0) return spawn_failed(std::error_code(rc, std::generic_category()));
    detail::RegistryImpl::Entry entry;
    entry.detached = detached;
    impl.live.emplace(s.pid, std::move(entry));
    if (impl.guardian) impl.guardian->watch(s.pid);
  }
  s.exit_fd = open_exit_fd(s.pid);
  if (in) {
    s.in = std::move(in->write);
    set_nonblocking(s.in);
  }
  if (out) {
    s.out = std::move(out->read);
    set_nonblocking(s.out);
  }
  if (err) {
    s.err = std::move(err->read);
    set_nonblocking(s.err);
  }
  return s;
}

// Reads what the pipe holds now, keeping up to `limit` bytes in all; closes it at its end. Reads
// a bounded amount per call so that a fast writer cannot keep the wait from its deadlines.
void read_available(UniqueFd& fd, CapturedOutput& into, size_t limit) {
  char buf[64 * 1024];
  for (int round = 0; round < 16 && fd.valid(); ++round) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      size_t room = limit > into.bytes.size() ? limit - into.bytes.size() : 0;
      size_t keep = std::min(room, static_cast<size_t>(n));
      into.bytes.append(buf, keep);
      into.dropped += static_cast<uint64_t>(n) - keep;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return;
    } else {
      fd.reset();
    }
  }
}

// A write to a pipe whose reader is gone fails with EPIPE instead of raising SIGPIPE, even in a
// process that has not ignored the signal: it is blocked for the call and a signal the call
// raised is taken back.
ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_only, old, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

}  // namespace

std::optional<std::string> locate_program(const std::string& name, const Environment& env) {
  return find_program(name, env);
}

// ---- Environment ----

namespace {

std::mutex g_withheld_mu;
std::vector<std::string> g_withheld;                       // guarded by g_withheld_mu
std::vector<std::pair<std::string, std::string>> g_given;  // guarded by g_withheld_mu

bool withheld(std::string_view entry, const std::vector<std::string>& patterns) {
  std::string_view name = entry.substr(0, entry.find('='));
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
    if (!p.empty() && p.back() == '*') {
      return name.starts_with(std::string_view(p).substr(0, p.size() - 1));
    }
    return name == p;
  });
}

}  // namespace

namespace {

// While a proxy variable is set, children get no_proxy (both spellings) with this machine's
// loopback in front of the user's list: they call back on it (code and previews the backend, a
// preview its own port, a check a loopback address) and no proxy can reach it. Each reader needs
// its own spellings: curl, uv and requests match IPv4 networks; Python's urllib and httpx match
// names and whole addresses only, so "localhost." (the name with its final dot) and
// ".localhost" (its subdomains, for httpx) are listed; requests and httpx match
// "::ffff:127.0.0.1" without brackets. "[::1]", which urllib would need for that address, is
// left out: httpx refuses a list with a bracketed entry (or an IPv6 network), and every client it
// makes then fails. A list of "*" exempts everything already.
constexpr std::string_view kChildrenLoopbackNoProxy =
    "localhost,127.0.0.1,127.0.0.0/8,::1,::ffff:127.0.0.1,localhost.,.localhost";

void keep_loopback_off_proxies(Environment& env) {
  bool proxied = false;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    proxied = proxied || env.get(name).has_value();
  }
  if (!proxied) return;
  std::optional<std::string> listed = env.get("no_proxy");
  if (!listed) listed = env.get("NO_PROXY");
  if (listed && *listed == "*") return;
  std::string list(kChildrenLoopbackNoProxy);
  if (listed && !listed->empty()) list += "," + *listed;
  env.set("no_proxy", list);
  env.set("NO_PROXY", list);
}

}  // namespace

Environment Environment::inherited() {
  std::vector<std::string> patterns;
  std::vector<std::pair<std::string, std::string>> given;
  {
    std::lock_guard lock(g_withheld_mu);
    patterns = g_withheld;
    given = g_given;
  }
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!withheld(*e, patterns)) env.entries_.emplace_back(*e);
  }
  for (const auto& [name, value] : given) env.set(name, value);
  keep_loopback_off_proxies(env);
  return env;
}

void Environment::give_to_children(std::vector<std::pair<std::string, std::string>> entries) {
  std::lock_guard lock(g_withheld_mu);
  g_given = std::move(entries);
}

void Environment::withhold(std::vector<std::string> names) {
  std::lock_guard lock(g_withheld_mu);
  g_withheld.insert(g_withheld.end(), std::make_move_iterator(names.begin()),
                    std::make_move_iterator(names.end()));
}

Environment Environment::exactly(std::vector<std::string> entries) {
  Environment env;
  env.entries_ = std::move(entries);
  return env;
}

namespace {
bool entry_named(const std::string& entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
         entry[name.size()] == '=';
}
}  // namespace

Environment& Environment::set(std::string_view name, std::string_view value) {
  unset(name);
  std::string entry(name);
  entry += '=';
  entry += value;
  entries_.push_back(std::move(entry));
  return *this;
}

Environment& Environment::unset(std::string_view name) {
  std::erase_if(entries_, [&](const std::string& e) { return entry_named(e, name); });
  return *this;
}

std::optional<std::string> Environment::get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (entry_named(e, name)) return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

// ---- ProcessResult ----

std::string ProcessResult::describe() const {
  switch (outcome) {
    case Outcome::Exited:
      return "exited with code " + std::to_string(exit_code.value_or(-1));
    case Outcome::Killed:
      if (!signal) return "ended without an exit status";
      return "killed by signal " + std::to_string(*signal);
    case Outcome::TimedOut:
      return "timed out";
    case Outcome::Stopped:
      return "stopped";
  }
  return "ended";
}

// ---- Child ----

Child::Child(Child&& o) noexcept
    : registry_(std::move(o.registry_)),
      pid_(std::exchange(o.pid_, -1)),
      exit_fd_(std::move(o.exit_fd_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      input_(std::move(o.input_)),
      out_limit_(o.out_limit_),
      err_limit_(o.err_limit_) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    kill_and_reap();
    registry_ = std::move(o.registry_);
    pid_ = std::exchange(o.pid_, -1);
    exit_fd_ = std::move(o.exit_fd_);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    input_ = std::move(o.input_);
    out_limit_ = o.out_limit_;
    err_limit_ = o.err_limit_;
  }
  return *this;
}

Child::~Child() { kill_and_reap(); }

void Child::kill_and_reap() {
  if (pid_ < 0) return;
  // Unreaped, so the group id is still this child's.
  ::kill(-pid_, SIGKILL);
  await_end(pid_);
  registry_->finish(pid_);
  pid_ = -1;
}

ProcessResult Child::wait(const WaitLimits& limits, std::stop_token st) {
  ProcessResult result;
  if (pid_ < 0) return result;

  UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const int stop_raw = stop_fd.get();
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (st.stop_possible() && stop_raw >= 0) {
    on_stop.emplace(st, std::function<void()>([stop_raw] {
                      uint64_t one = 1;
                      (void)!::write(stop_raw, &one, sizeof one);
                    }));
  }

  enum class Phase { Running, Terminating, Killing } phase = Phase::Running;
  std::optional<Outcome> ended_by;
  const bool has_deadline = limits.timeout.has_value();
  const Clock::time_point deadline =
      has_deadline ? Clock::now() + *limits.timeout : Clock::time_point::max();
  Clock::time_point kill_at{};
  size_t written = 0;
  if (in_.valid() && input_.empty()) in_.reset();

  auto signal_group = [&](int sig) { ::kill(-pid_, sig); };
  auto end_group = [&](Outcome why) {
    ended_by = why;
    if (limits.grace.count() <= 0) {
      signal_group(SIGKILL);
      result.forced = true;
      phase = Phase::Killing;
    } else {
      signal_group(SIGTERM);
      kill_at = Clock::now() + limits.grace;
      phase = Phase::Terminating;
    }
  };

  while (true) {
    pollfd fds[5];
    int n = 0, i_out = -1, i_err = -1, i_in = -1, i_exit = -1, i_stop = -1;
    if (out_.valid()) fds[i_out = n++] = {out_.get(), POLLIN, 0};
    if (err_.valid()) fds[i_err = n++] = {err_.get(), POLLIN, 0};
    if (in_.valid()) fds[i_in = n++] = {in_.get(), POLLOUT, 0};
    if (exit_fd_.valid()) fds[i_exit = n++] = {exit_fd_.get(), POLLIN, 0};
    if (stop_raw >= 0) fds[i_stop = n++] = {stop_raw, POLLIN, 0};

    int wait_ms = -1;
    auto cap = [&wait_ms](int ms) { wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms); };
    if (phase == Phase::Running && has_deadline) cap(ms_until(deadline));
    if (phase == Phase::Terminating) cap(ms_until(kill_at));
    if (!exit_fd_.valid() || (phase == Phase::Running && stop_raw < 0 && st.stop_possible())) {
      cap(static_cast<int>(limits.poll_period.count()));
    }

    int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0 && errno != EINTR) break;  // cannot wait: end the child below
    if (ready > 0) {
      if (i_out >= 0 && fds[i_out].revents != 0) read_available(out_, result.out, out_limit_);
      if (i_err >= 0 && fds[i_err].revents != 0) read_available(err_, result.err, err_limit_);
      if (i_in >= 0 && fds[i_in].revents != 0) {
        if ((fds[i_in].revents & POLLOUT) != 0) {
          size_t chunk = std::min<size_t>(input_.size() - written, 64 * 1024);
          ssize_t w = write_without_sigpipe(in_.get(), input_.data() + written, chunk);
          if (w > 0) written += static_cast<size_t>(w);
          if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input_.size()) {
            in_.reset();
          }
        } else {
          in_.reset();  // the child closed its end
        }
      }
      if (i_stop >= 0 && fds[i_stop].revents != 0) {
        uint64_t v = 0;
        (void)!::read(stop_raw, &v, sizeof v);
      }
    }
    if (has_ended(pid_)) break;
    if (phase == Phase::Running) {
      if (st.stop_requested()) {
        end_group(Outcome::Stopped);
      } else if (has_deadline && Clock::now() >= deadline) {
        end_group(Outcome::TimedOut);
      }
    } else if (phase == Phase::Terminating && Clock::now() >= kill_at) {
      signal_group(SIGKILL);
      result.forced = true;
      phase = Phase::Killing;
    }
  }
  if (!has_ended(pid_)) {  // only when poll itself failed
    signal_group(SIGKILL);
    result.forced = true;
    await_end(pid_);
  }
  in_.reset();
  const std::optional<int> status = registry_->finish(pid_);
  pid_ = -1;
  exit_fd_.reset();

  // Everything the child wrote is in the pipes by now; what is still open belongs to processes
  // that left its group, and is read only for a short while, however much they keep writing.
  const auto drain_until = Clock::now() + limits.drain;
  while (out_.valid() || err_.valid()) {
    read_available(out_, result.out, out_limit_);
    read_available(err_, result.err, err_limit_);
    if ((!out_.valid() && !err_.valid()) || Clock::now() >= drain_until) break;
    pollfd fds[2];
    int n = 0;
    if (out_.valid()) fds[n++] = {out_.get(), POLLIN, 0};
    if (err_.valid()) fds[n++] = {err_.get(), POLLIN, 0};
    int ready = ::poll(fds, static_cast<nfds_t>(n), ms_until(drain_until));
    if (ready == 0 || (ready < 0 && errno != EINTR)) break;
  }
  out_.reset();
  err_.reset();

  if (status && WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
  if (status && WIFSIGNALED(*status)) result.signal = WTERMSIG(*status);
  if (ended_by) {
    result.outcome = *ended_by;
  } else {
    result.outcome = result.exit_code ? Outcome::Exited : Outcome::Killed;
  }
  return result;
}

// ---- spawning ----

std::expected<Child, ProcessError> spawn_process(const ProcessSpec& spec, ChildRegistry& registry) {
  auto s = start(spec, *registry.impl_, Ownership::Owned);
  if (!s) return std::unexpected(std::move(s.error()));
  Child child;
  child.registry_ = registry.impl_;
  child.pid_ = s->pid;
  child.exit_fd_ = std::move(s->exit_fd);
  child.in_ = std::move(s->in);
  child.out_ = std::move(s->out);
  child.err_ = std::move(s->err);
  if (spec.input) child.input_ = *spec.input;
  child.out_limit_ = spec.stdout_limit;
  child.err_limit_ = spec.stderr_limit;
  return child;
}

std::expected<ProcessResult, ProcessError> run_process(const ProcessSpec& spec,
                                                       ChildRegistry& registry,
                                                       const WaitLimits& limits,
                                                       std::stop_token st) {
  auto child = spawn_process(spec, registry);
  if (!child) return std::unexpected(std::move(child.error()));
  return child->wait(limits, std::move(st));
}

namespace {

// From now on the registry's reaper watches the detached child `s` and reaps it when it ends.
void hand_to_reaper(detail::RegistryImpl& impl, Started& s,
                    std::shared_ptr<DetachedExit> exit_record = nullptr) {
  {
    std::lock_guard lock(impl.mu);
    auto it = impl.live.find(s.pid);
    if (it != impl.live.end()) {
      it->second.exit_fd = std::move(s.exit_fd);
      it->second.exit_record = std::move(exit_record);
    }
    if (!impl.reaper.joinable()) {
      detail::RegistryImpl* raw = &impl;
      impl.reaper = std::thread([raw] { raw->reap_detached(); });
    }
  }
  impl.wake_reaper();
}

}  // namespace

std::expected<uint32_t, ProcessError> spawn_detached(const ProcessSpec& spec,
                                                     ChildRegistry& registry) {
  auto& impl = *registry.impl_;
  auto s = start(spec, impl, Ownership::Detached);
  if (!s) return std::unexpected(std::move(s.error()));
  hand_to_reaper(impl, *s);
  return static_cast<uint32_t>(s->pid);
}

std::expected<DetachedChild, ProcessError> spawn_detached_with_output(const ProcessSpec& spec,
                                                                      ChildRegistry& registry) {
  auto& impl = *registry.impl_;
  auto s = start(spec, impl, Ownership::DetachedWithOutput);
  if (!s) return std::unexpected(std::move(s.error()));
  auto exit = std::make_shared<DetachedExit>();
  hand_to_reaper(impl, *s, exit);
  return DetachedChild{static_cast<uint32_t>(s->pid), std::move(s->out), std::move(s->err),
                       std::move(exit)};
}

bool DetachedExit::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

std::optional<int> DetachedExit::exit_code() const {
  std::lock_guard lock(mu_);
  if (!wait_status_ || !WIFEXITED(*wait_status_)) return std::nullopt;
  return WEXITSTATUS(*wait_status_);
}

std::optional<int> DetachedExit::signal() const {
  std::lock_guard lock(mu_);
  if (!wait_status_ || !WIFSIGNALED(*wait_status_)) return std::nullopt;
  return WTERMSIG(*wait_status_);
}

void DetachedExit::record(std::optional<int> wait_status) {
  std::lock_guard lock(mu_);
  ended_ = true;
  wait_status_ = wait_status;
}

// ---- ChildRegistry ----

void detail::RegistryImpl::reap_detached() {
  pthread_setname_np(pthread_self(), "child-reaper");
  std::vector<pollfd> fds;
  while (true) {
    bool poll_all = false;
    fds.clear();
    fds.push_back({wake.get(), POLLIN, 0});
    {
      std::lock_guard lock(mu);
      bool any = false;
      for (auto it = live.begin(); it != live.end();) {
        pid_t pid = it->first;
        Entry& e = it->second;
        ++it;
        if (!e.detached) continue;
        if (has_ended(pid)) {
          finish_locked(pid);  // erases the entry; `it` already points past it
          continue;
        }
        any = true;
        if (e.exit_fd.valid()) {
          fds.push_back({e.exit_fd.get(), POLLIN, 0});
        } else {
          poll_all = true;
        }
      }
      if (reaper_stopping && !any) return;
    }
    int timeout = poll_all ? static_cast<int>(kShutdownCheck.count()) : -1;
    if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout) > 0 &&
        (fds[0].revents & POLLIN) != 0) {
      uint64_t v = 0;
      (void)!::read(wake.get(), &v, sizeof v);
    }
  }
}

ChildRegistry::ChildRegistry() : impl_(std::make_shared<detail::RegistryImpl>()) {}

ChildRegistry::ChildRegistry(std::unique_ptr<ProcessGuardian> guardian) : ChildRegistry() {
  impl_->guardian = std::move(guardian);
}

ChildRegistry::~ChildRegistry() { shutdown(std::chrono::milliseconds(0)); }

size_t ChildRegistry::live_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->live.size();
}

bool ChildRegistry::terminate_detached(uint32_t pid, std::chrono::milliseconds grace) {
  auto& impl = *impl_;
  const pid_t id = static_cast<pid_t>(pid);
  std::unique_lock lock(impl.mu);
  auto is_live = [&] {
    auto it = impl.live.find(id);
    return it != impl.live.end() && it->second.detached;
  };
  if (!is_live()) return false;
  ::kill(-id, grace.count() > 0 ? SIGTERM : SIGKILL);
  if (grace.count() > 0 && !impl.cv.wait_for(lock, grace, [&] { return !is_live(); })) {
    ::kill(-id, SIGKILL);
  }
  impl.cv.wait(lock, [&] { return !is_live(); });
  return true;
}

bool ChildRegistry::owns_detached(uint32_t pid) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->live.find(static_cast<pid_t>(pid));
  return it != impl_->live.end() && it->second.detached;
}

size_t ChildRegistry::end_leftovers() {
  auto& impl = *impl_;
  // Under the lock no child starts, so no new group is taken for a leftover.
  std::lock_guard lock(impl.mu);
  if (!impl.guardian) return 0;
  std::vector<pid_t> groups;
  groups.reserve(impl.live.size());
  for (const auto& [pid, entry] : impl.live) groups.push_back(pid);
  return impl.guardian->end_marked_processes_outside(groups);
}

void ChildRegistry::shutdown(std::chrono::milliseconds grace) {
  auto& impl = *impl_;
  std::thread reaper;
  {
    std::unique_lock lock(impl.mu);
    impl.closed = true;
    for (const auto& [pid, entry] : impl.live) ::kill(-pid, grace.count() > 0 ? SIGTERM : SIGKILL);
    const auto deadline = Clock::now() + grace;
    auto all_ended = [&] {
      return std::all_of(impl.live.begin(), impl.live.end(),
                         [](const auto& e) { return has_ended(e.first); });
    };
    while (Clock::now() < deadline && !all_ended()) {
      impl.cv.wait_for(lock, std::min<Clock::duration>(kShutdownCheck, deadline - Clock::now()));
    }
    // Leaders that ignored SIGTERM, and whatever their groups still hold; every leader here is
    // unreaped, so each group id is still its own.
    for (const auto& [pid, entry] : impl.live) ::kill(-pid, SIGKILL);
    // And whatever left those groups: no new child can start now.
    if (impl.guardian) impl.guardian->end_marked_processes();
    impl.reaper_stopping = true;
    reaper = std::move(impl.reaper);
  }
  impl.wake_reaper();
  if (reaper.joinable()) reaper.join();
}

}  // namespace kestrin::platform
