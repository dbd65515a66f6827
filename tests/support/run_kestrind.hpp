// Runs the real backend executable as a child process with exactly the given environment, its
// output captured in files under `scratch`. The backend serves until signalled: once it reports
// that it is listening it gets SIGTERM, so a run ends either on its own (start failed) or there.
// Running keeps it serving in the background until the test ends it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace kestrin::test {

struct KestrindRun {
  int code = -1;  // exit status, -1 when it did not exit normally or could not start
  std::string out;
  std::string err;
};

inline std::string slurp_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process that the data folder's metadata file names as the backend that last started on it;
// -1 when the file holds none. The file is rewritten in place, so a read that meets it half
// written is made again.
inline int64_t metadata_pid(const std::filesystem::path& app_data) {
  for (int i = 0; i < 500; ++i) {
    auto doc = nlohmann::json::parse(slurp_file(app_data / ".kestrin-metadata"), nullptr, false);
    if (!doc.is_object() || !doc["kestrin"].is_object()) {
      usleep(10'000);
      continue;
    }
    const auto& pid = doc["kestrin"]["pid"];
    return pid.is_number_integer() ? pid.get<int64_t>() : -1;
  }
  return -1;
}

// `exe` empty: the build's kestrind.
inline KestrindRun run_kestrind(const std::filesystem::path& scratch, std::vector<std::string> args,
                                std::vector<std::string> env, std::string exe = {}) {
  if (exe.empty()) exe = std::string(KESTRIN_BIN_DIR) + "/kestrind";
  auto out = scratch / "stdout.txt";
  auto err = scratch / "stderr.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  args.insert(args.begin(), {exe, "--http-port", "0"});
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  KestrindRun r;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 3000 && !ended; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
    } else if (slurp_file(out).find("listening on http://127.0.0.1:") != std::string::npos) {
      kill(pid, SIGTERM);
      waitpid(pid, &status, 0);
      ended = true;
    } else {
      usleep(10'000);
    }
  }
  if (!ended) {  // never started listening nor exited: do not leave it behind
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return r;
  }
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp_file(out);
  r.err = slurp_file(err);
  return r;
}

// The process groups of the backends a test runs in the background. Being groups of their own,
// they would outlive a test process stopped by a signal (the test command stopped by its user):
// a SIGTERM, SIGINT or SIGHUP that ends the test process ends them first with SIGTERM (and
// SIGCONT, for one the test has stopped), unless the test handles the signal itself.
namespace started_groups {
inline std::array<std::atomic<pid_t>, 64> groups{};
// The test process: a child it forks without exec keeps the handler, and ends no group.
inline std::atomic<pid_t> owner{0};

inline void end_all(int sig) {
  for (auto& g : groups) {
    if (::getpid() != owner.load()) break;
    const pid_t group = g.load();
    if (group <= 0) continue;
    ::kill(-group, SIGTERM);
    ::kill(-group, SIGCONT);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

inline void remember(pid_t group) {
  static std::once_flag once;
  std::call_once(once, [] {
    owner = ::getpid();
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction on_end {};
      on_end.sa_handler = end_all;
      sigemptyset(&on_end.sa_mask);
      ::sigaction(sig, &on_end, nullptr);
    }
  });
  for (auto& g : groups) {
    pid_t none = 0;
    if (g.compare_exchange_strong(none, group)) return;
  }
}

inline void forget(pid_t group) {
  for (auto& g : groups) {
    pid_t it = group;
    if (g.compare_exchange_strong(it, 0)) return;
  }
}
}  // namespace started_groups

// The backend executable running in the background: started with `args` (behind an optional
// command that execs it), answered once it prints its address, killed by the test. It runs in a
// process group of its own (with whatever it forks itself), so that the test can kill the whole
// of it as a terminal would.
struct RunningOptions {
  std::vector<std::string> wrapper = {};
  // None: the test's own environment.
  std::optional<std::vector<std::string>> env = {};
  // Where its standard error goes; empty: nowhere.
  std::filesystem::path stderr_file = {};
};

class Running {
 public:
  Running(const std::filesystem::path& scratch, std::vector<std::string> args,
          RunningOptions options = {})
      : out_(scratch / "running-stdout.txt") {
    std::string exe = std::string(KESTRIN_BIN_DIR) + "/kestrind";
    args.insert(args.begin(), {exe, "--http-port", "0"});
    args.insert(args.begin(), options.wrapper.begin(), options.wrapper.end());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string err =
        options.stderr_file.empty() ? "/dev/null" : options.stderr_file.string();
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (options.env) {
      for (auto& e : *options.env) envp.push_back(e.data());
      envp.push_back(nullptr);
    }
    if (posix_spawn(&pid_, args[0].c_str(), &fa, &attr, argv.data(),
                    options.env ? envp.data() : environ) != 0) {
      pid_ = 0;
    } else {
      started_groups::remember(pid_);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 3000 && pid_ > 0 && port_ == 0; ++i) {
      std::string out = slurp_file(out_);
      static constexpr std::string_view kLine = "listening on http://127.0.0.1:";
      if (auto at = out.find(kLine); at != std::string::npos && out.find('\n', at) != out.npos) {
        port_ = static_cast<uint16_t>(std::stoi(out.substr(at + kLine.size())));
      } else {
        usleep(10'000);
      }
    }
  }
  ~Running() { end(SIGKILL); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }
  // Waits up to `limit` for the backend to end by itself, and reaps it: its exit status (-1 when a
  // signal ended it); none while it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        started_groups::forget(pid_);
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      usleep(10'000);
    }
    return std::nullopt;
  }
  // Signals the backend alone, or its whole process group, and reaps it.
  void end(int sig, bool whole_group = false) {
    if (pid_ <= 0) return;
    kill(whole_group ? -pid_ : pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    started_groups::forget(pid_);
    pid_ = 0;
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = 0;
  uint16_t port_ = 0;
};

}  // namespace kestrin::test
