// The processes whose environment mentions a text, such as a test's own temporary folder: what
// the test started, wherever it has moved to (its own session, a daemon's double fork), and
// nothing of another test. A process that has ended reads as an empty environment and is left out.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestrin::test {

inline std::vector<uint32_t> processes_mentioning(std::string_view text) {
  std::vector<uint32_t> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<uint32_t>(std::stoul(name));
    if (pid == static_cast<uint32_t>(::getpid())) continue;
    // A process that ends while it is read reads as what was read so far.
    std::ifstream in(e.path() / "environ", std::ios::binary);
    std::string environ;
    try {
      environ.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
    if (environ.find(text) != std::string::npos) found.push_back(pid);
  }
  return found;
}

// The short name the system gives a process ("dbus-daemon", "gnome-keyring-d"); empty once gone.
inline std::string process_name(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Kills every process processes_mentioning finds, so that nothing a test started outlives it.
class EndProcessesMentioning {
 public:
  explicit EndProcessesMentioning(std::string text) : text_(std::move(text)) {}
  ~EndProcessesMentioning() {
    for (int pass = 0; pass < 10; ++pass) {
      const auto left = processes_mentioning(text_);
      if (left.empty()) return;
      for (uint32_t pid : left) ::kill(static_cast<pid_t>(pid), SIGKILL);
      ::usleep(50'000);
    }
  }
  EndProcessesMentioning(const EndProcessesMentioning&) = delete;
  EndProcessesMentioning& operator=(const EndProcessesMentioning&) = delete;

 private:
  std::string text_;
};

}  // namespace kestrin::test
