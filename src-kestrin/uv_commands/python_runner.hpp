// The one way Python runs on behalf of a project: uv's "run" in the project's environment folder
// with syncing switched off, so the environment's interpreter and packages are used as they
// stand. run_python passes a script path or a module, the caller's arguments, a working folder
// and variables on top of the uv command's environment (an addition wins over a variable that
// uv's command cleared), captures both outputs (decoded as UTF-8, invalid bytes replaced) and
// returns them with the exit code. A non-zero exit is no error of the runner. A time-out, a stop
// or the backend's exit ends the whole process group: uv and the interpreter it started.
//
// Every run first takes a place at the gate of Python runs, which bounds how many run at once
// across the backend (the agent's code steps, runs on demand, the environment manager's runs):
// past the bound a run waits its turn, first come first served, and says so in the log. A stop
// ends the wait too. The time-out counts from the start of the child, not from the queue.
//
// Thread-safety: safe from any thread; runs share nothing but the inputs of the uv command and
// the gate.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/counting_gate.hpp"
#include "platform/process.hpp"
#include "uv_commands/command.hpp"

namespace kestrin::uv_commands {

// How many Python runs may be under way at once when the backend's settings say nothing else:
// each is a process of its own, often with a large library loaded, and a desktop machine has a
// handful of cores.
inline constexpr size_t kPythonRunLimit = 4;

// build_uv_run_command followed by "--project", the folder, "--no-sync" and "python".
uv_commands::UvCommand build_uv_python_command(const std::string& env_dir);

struct PythonRunOutput {
  std::string stdout_text;
  std::string stderr_text;
  int32_t exit_code = 0;
};

struct PythonRunError {
  enum class Kind {
    TimedOut,  // the time-out passed before the child ended; its group was killed
    Io,        // the child could not be started, or waiting for it failed
    Stopped,  // the work it ran for was stopped (or the backend is stopping), maybe before it began
  };
  Kind kind = Kind::Io;
  std::chrono::milliseconds timeout{0};  // TimedOut: the time-out given
  std::string message;                   // Io: the system's error
  // "Python execution timed out after {n} seconds", the Io message, "Python run stopped".
  std::string display() const;
};

struct PythonRun {
  std::string env_dir;
  std::filesystem::path script_path;
  std::optional<std::string> module;
  std::filesystem::path working_dir;
  std::vector<std::string> args;
  std::map<std::string, std::string> env_additions;
  std::optional<std::chrono::milliseconds> timeout;
  // Python's isolated mode (-I): the script's folder, the user's site folder and the PYTHON*
  // variables stay out of the import path.
  bool isolated = false;
};

// The whole argument list after the program, as run_python passes it.
uv_commands::UvCommand python_run_command(const PythonRun& run);

struct RunnerLimits {
  // Captured output kept per stream; what goes past it is read and dropped.
  size_t output_limit = 256u * 1024 * 1024;
  // Between SIGTERM and SIGKILL when a run's group is ended.
  std::chrono::milliseconds grace{2000};
};

// A place at the gate of Python runs for the run of `what` (named in the log while it waits);
// none when `stop` came first. run_python takes its place here, and so does every Python run that
// starts its child itself.
std::optional<CountingGate::Pass> take_run_place(std::string_view what, CountingGate& gate,
                                                 std::stop_token stop);

// `python_runs` is the backend's one gate of Python runs.
std::expected<PythonRunOutput, PythonRunError> run_python(const PythonRun& run,
                                                          platform::ChildRegistry& children,
                                                          CountingGate& python_runs,
                                                          std::stop_token stop = {},
                                                          const RunnerLimits& limits = {});

}  // namespace kestrin::uv_commands
