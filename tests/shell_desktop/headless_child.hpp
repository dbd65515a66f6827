// vexora-studio --headless as a child process: lines written to its standard input, lines read
// from its standard output with a time limit, its end awaited.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

extern char** environ;

namespace vexora_studio::test {

class HeadlessChild {
 public:
  // `env`: entries added to (or replacing those of) the test's own environment.
  // `stderr_file`: where its standard error goes; empty: nowhere.
  // `program`: the program to start; empty: the built vexora-studio.
  HeadlessChild(std::vector<std::string> args, std::vector<std::string> env,
                std::string stderr_file = {}, std::string program = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (stderr_file.empty()) stderr_file = "/dev/null";
    posix_spawn_file_actions_addopen(&fa, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::string exe = program.empty() ? std::string(KESTRIN_BIN_DIR) + "/vexora-studio" : program;
    args.insert(args.begin(), exe);
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const auto& mine : env) {
        if (entry.substr(0, entry.find('=') + 1) == mine.substr(0, mine.find('=') + 1)) {
          replaced = true;
        }
      }
      if (!replaced) envs.push_back(entry);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~HeadlessChild() {
    close_input();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void send_line(std::string_view line) {
    send(line);
    send("\n");
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The start-up task's events (and the log lines it forwards) are left out of line() unless
  // this is false.
  bool skip_startup_events = true;

  // The next line, or none when the output ended or nothing came in time.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (skip_startup_events && is_startup_event(l)) continue;
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[65536];
      ssize_t n = ::read(out_, buf, sizeof(buf));
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  // The next line as JSON (null when there is none or it does not parse).
  nlohmann::json json_line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto l = line(limit);
    if (!l) return nullptr;
    auto doc = kestrin::json::parse_strict(*l);
    return doc ? *doc : nlohmann::json("unparsable: " + *l);
  }

  // The exit status once it has exited by itself within the limit; -1 if it did not exit
  // normally, none when it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (exit_code_) return exit_code_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return exit_code_;
      }
      ::usleep(5000);
    }
    return std::nullopt;
  }

 private:
  static bool is_startup_event(std::string_view l) {
    for (std::string_view area : {"backend:", "preflight:", "migration:"}) {
      if (l.starts_with(std::string(R"({"event":")") + std::string(area))) return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> exit_code_;
};

}  // namespace vexora_studio::test
