// Runs the real backend executable as a child process with exactly the given environment, its
// output captured in files under `scratch`. The backend serves until signalled: once it reports
// that it is listening it gets SIGTERM, so a run ends either on its own (start failed) or there.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace kestrin::test
