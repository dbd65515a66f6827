// The checks of the programs shipped with the application: the Python runtime unpacked into the
// application data folder, the uv sidecar (with a functional test that makes an environment and
// installs one package), and TLS inside that Python. They name the cause of a failure in their
// messages and never report an error.
//
// Thread-safety: safe from any thread; every child process goes through the given registry.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "preflight/check_result.hpp"
#include "preflight/settings.hpp"

namespace vexora_studio::preflight_checks {

// Threads that a check starts and does not wait for: the uv check's sync outlives the check when
// it times out. The owner stops and joins them when it goes away, so none outlives what it uses
// (the child registry above all); it must outlive every check that is given it.
class WorkerThreads {
 public:
  WorkerThreads() = default;
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Runs `body` on a thread of its own; false (and `body` dropped) when no thread can be made.
  bool start(std::function<void(std::stop_token)> body);

 private:
  std::mutex mu_;
  std::vector<std::jthread> threads_;
};

// What the program checks run with.
struct CheckProcesses {
  kestrin::platform::ChildRegistry& children;
  WorkerThreads& workers;
  // Ends a running child (and so the check) early.
  std::stop_token stop = {};
};

// <application data>/python-runtime/<the runtime's interpreter>.
std::filesystem::path python_interpreter_path(const std::filesystem::path& app_data_dir);
// <application data>/.preflight_test
std::filesystem::path preflight_test_dir(const std::filesystem::path& app_data_dir);

// The project the uv check installs: one small package from the index, for the shipped runtime.
std::string_view preflight_test_project();
// The script of the HTTPS test; the address to open is its first argument.
std::string_view https_test_script();

PreflightCheckResult check_python_binary(const std::filesystem::path& app_data_dir,
                                         const CheckProcesses& processes);
PreflightCheckResult check_uv_binary(const std::filesystem::path& sidecar_dir,
                                     const std::filesystem::path& app_data_dir,
                                     const PreflightSettings& settings,
                                     const CheckProcesses& processes);
PreflightCheckResult check_openssl_support(const std::filesystem::path& app_data_dir,
                                           const PreflightSettings& settings,
                                           const CheckProcesses& processes);

}  // namespace vexora_studio::preflight_checks
