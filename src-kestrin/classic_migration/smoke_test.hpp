// The smoke test of a migrated app: the app file is started once with the new project's own
// interpreter (PORT, PYTHONPATH and PYTHONUNBUFFERED set, and otherwise only the plain variables
// of a user's session: none of the backend's settings or secrets), its resources path is polled
// until it serves, a screenshot of the running app becomes the output of the app artifact's
// newest version, and the app is stopped. Its output goes to the log and to the project's
// preview log, one stamped line each. Nothing it meets fails the migration; every outcome is a
// log line, and the process never outlives the call.
//
// Log target kestrin::classic_migration::preview. Blocks for the whole test; every wait ends on
// the stop. Thread-safety: safe from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "classic_migration/services.hpp"
#include "platform/file.hpp"

namespace kestrin::classic_migration {

// The smoke test's log file, shared by the test and its two output readers.
class SmokeTestLog {
 public:
  // Creates or empties the file; the system's error text when it cannot.
  static std::expected<std::shared_ptr<SmokeTestLog>, std::string> open(
      const std::filesystem::path& path);
  // "[%Y-%m-%d %H:%M:%S] {text}" and a line feed, in local time; a failed write loses the line.
  void append(std::string_view text);

 private:
  explicit SmokeTestLog(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  std::mutex mu_;
  platform::UniqueFd fd_;  // guarded by mu_
};

// Writes the line when there is a log.
void append_smoke_test_log_line(const std::shared_ptr<SmokeTestLog>& log, std::string_view text);

// Copy one output pipe of the app into the log ("    [stdout] {}" / "    [stderr] {}") and the
// smoke-test log until the pipe ends, a line is not UTF-8, or `st` is stopped.
void pump_smoke_test_stdout(const platform::UniqueFd& pipe, std::shared_ptr<SmokeTestLog> log,
                            std::stop_token st);
void pump_smoke_test_stderr(const platform::UniqueFd& pipe, std::shared_ptr<SmokeTestLog> log,
                            std::stop_token st);

struct SmokeTestRun {
  std::string project_id;         // the new research project
  std::string session_id;         // its seed session
  std::string app_entry;          // the app file, relative to the project's artifacts folder
  std::filesystem::path env_dir;  // the project's environment folder
};

void run_smoke_test(const MigrationServices& services, const SmokeTestRun& run,
                    std::stop_token stop = {});

}  // namespace kestrin::classic_migration
