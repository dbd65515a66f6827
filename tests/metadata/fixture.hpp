// A fresh application data folder per test, set as APP_DATA_PATH, plus file helpers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "platform/file_lock.hpp"
#include "support/lock_holder.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr platform::LockSchedule kShortLock{
    std::chrono::milliseconds(5), std::chrono::milliseconds(50), std::chrono::milliseconds(300)};

class AppDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_app_data_path(dir_.string());
    log::set_stderr_enabled(false);
  }
  void TearDown() override { set_app_data_path(""); }

  fs::path file() const { return dir_ / ".kestrin-metadata"; }

  static void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void make_dir(const fs::path& rel) { fs::create_directories(dir_ / rel); }

  // A child process holding the exclusive lock on the metadata file until released (see
  // LockHolder::Options for a hold time and a rewrite).
  std::unique_ptr<LockHolder> hold_lock_in_child(LockHolder::Options options = {}) {
    return std::make_unique<LockHolder>(file(), std::move(options));
  }

  // Runs `body` in a child process; its exit code (0 on success, 1 on an exception).
  static pid_t run_in_child(const std::function<void()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int code = 0;
      try {
        body();
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    return pid;
  }
  static int reap(pid_t pid) { return reap_child(pid); }

  TempDir temp_{"meta"};
  const fs::path dir_ = temp_.path();
};

}  // namespace kestrin::test
