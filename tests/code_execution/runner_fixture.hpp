// An environment without packages made by the real uv (no package index needed), registered
// under "proj", and helpers to watch the processes a run starts.
#pragma once

#include <signal.h>

#include <chrono>
#include <thread>

#include "support/python_env.hpp"
#include "uv_commands/ssl_fallback.hpp"

namespace kestrin::test {

class RunnerTest : public PythonEnvTest {
 protected:
  void SetUp() override {
    prepare(Uv::Real);
    env_ = app_ / "projects" / "proj";
    ASSERT_NO_FATAL_FAILURE(make_empty_env(env_, "proj"));
    register_env("proj", metadata::EnvType::ResearchProject, env_, "");
  }

  fs::path script(const std::string& name, const std::string& text) {
    fs::path p = env_ / name;
    write_text(p, text);
    return p;
  }

  // Waits until `file` holds a line per process id, as a script under test writes them.
  static std::vector<pid_t> wait_for_pids(const fs::path& file, size_t count) {
    for (int i = 0; i < 3000; ++i) {
      std::vector<pid_t> pids;
      std::istringstream in(read_text(file));
      for (pid_t p; in >> p;) pids.push_back(p);
      if (pids.size() >= count) return pids;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }
  // True once no process of that id is left (a zombie is reaped by its new parent soon after).
  static bool gone(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
      if (::kill(pid, 0) != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // A script that records its own id and that of a child it starts, then waits.
  std::string sleeper(const fs::path& pid_file, bool ignore_term) {
    return "import os, signal, subprocess, sys, time\n" +
           std::string(ignore_term ? "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n" : "") +
           "child = subprocess.Popen(['sleep', '300'])\n"
           "with open(" +
           "'" + pid_file.string() + "'" +
           ", 'w') as f:\n"
           "    f.write(f'{os.getpid()}\\n{child.pid}\\n')\n"
           "time.sleep(300)\n";
  }

  fs::path env_;
};

}  // namespace kestrin::test
