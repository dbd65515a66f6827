#include "platform/process_tree.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <string_view>

#include "platform/process_info.hpp"

namespace kestrin::platform {
namespace {

// Where the kernel has no process descriptors, the id is checked against the start time just
// before the signal instead, which leaves a window of one system call.
std::expected<void, EndFailure> end_by_id(const ProcessEntry& entry) {
  auto now = read_process_stat(entry.pid);
  if (!now || now->start_time != entry.start_time || now->state == 'Z') {
    return std::unexpected(EndFailure::NotOpened);
  }
  if (::kill(static_cast<pid_t>(entry.pid), SIGKILL) != 0) {
    return std::unexpected(errno == ESRCH ? EndFailure::NotOpened : EndFailure::NotTerminated);
  }
  return {};
}

std::string resolve_program(const std::string& program, const Environment& environment) {
  if (program.find('/') != std::string::npos) return program;
  std::string path = environment.get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::string_view rest = path;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return program;
}

[[noreturn]] void child_fail(int fd) {
  int err = errno;
  (void)!::write(fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

std::expected<std::vector<ProcessEntry>, std::error_code> snapshot_processes() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) return std::unexpected(ec);
  std::vector<ProcessEntry> out;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const std::string name = it->path().filename().string();
    uint32_t pid = 0;
    auto [p, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || p != name.data() + name.size()) continue;
    auto stat = read_process_stat(pid);  // a process that ended meanwhile is left out
    if (!stat || stat->state == 'Z' || stat->state == 'X') continue;
    out.push_back({pid, static_cast<uint32_t>(stat->parent), stat->start_time});
  }
  return out;
}

std::expected<void, EndFailure> end_process(const ProcessEntry& entry) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(entry.pid), 0));
  if (fd < 0) {
    if (errno == ENOSYS) return end_by_id(entry);
    return std::unexpected(EndFailure::NotOpened);
  }
  UniqueFd process(fd);
  // The descriptor names one process for good: if it is the snapshot's, the signal reaches it.
  auto now = read_process_stat(entry.pid);
  if (!now || now->start_time != entry.start_time) return std::unexpected(EndFailure::NotOpened);
  if (::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0) != 0) {
    return std::unexpected(errno == ESRCH ? EndFailure::NotOpened : EndFailure::NotTerminated);
  }
  return {};
#else
  return end_by_id(entry);
#endif
}

std::expected<uint32_t, std::error_code> start_outside_own_tree(
    const std::vector<std::string>& argv, const Environment& environment) {
  if (argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Everything the children need is made before the fork: between fork and exec only
  // async-signal-safe calls are allowed in a process with threads.
  const std::string program = resolve_program(argv[0], environment);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const auto& e : environment.entries()) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  int report[2];  // the grandchild's id, or the errno of a failed start
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(last_system_error());
  UniqueFd read_end(report[0]), write_end(report[1]);

  pid_t middle = ::fork();
  if (middle < 0) return std::unexpected(last_system_error());
  if (middle == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    if (::setsid() < 0) child_fail(write_end.get());
    pid_t program_pid = ::fork();
    if (program_pid < 0) child_fail(write_end.get());
    if (program_pid > 0) {
      int32_t id = static_cast<int32_t>(program_pid);
      (void)!::write(write_end.get(), &id, sizeof id);
      ::_exit(0);  // the program is orphaned and taken over by the system's reaper
    }
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) child_fail(write_end.get());
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(program.c_str(), args.data(), env.data());
    child_fail(write_end.get());
  }
  write_end.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The middle process writes the id; a failed exec in the program adds its errno after it.
  int32_t id = 0;
  ssize_t got = ::read(read_end.get(), &id, sizeof id);
  if (got != static_cast<ssize_t>(sizeof id)) return std::unexpected(last_system_error());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(std::error_code(id, std::generic_category()));
  }
  int exec_errno = 0;
  if (::read(read_end.get(), &exec_errno, sizeof exec_errno) ==
      static_cast<ssize_t>(sizeof exec_errno)) {
    return std::unexpected(std::error_code(exec_errno, std::generic_category()));
  }
  return static_cast<uint32_t>(id);
}

}  // namespace kestrin::platform
