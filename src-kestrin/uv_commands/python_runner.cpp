/*
 * Runs a script or module through uv's "run" command and turns the result into output or a typed
 * error. A run first gets a place at the shared gate, then its command line is built in layers
 * (uv's arguments, the interpreter's, the program's own), and platform::run_process waits for the
 * child under the caller's time-out and stop token. A child that ended by itself counts as output
 * whatever its exit code; only time-outs, stops and process errors become a PythonRunError.
 */
#include "uv_commands/python_runner.hpp"

#include <fmt/format.h>

#include "common/logging.hpp"
#include "common/utf8.hpp"

namespace kestrin::uv_commands {
namespace {

constexpr std::string_view kPythonRunnerTarget = "kestrin::uv_commands";

}  // namespace

std::optional<CountingGate::Pass> take_run_place(std::string_view what, CountingGate& gate,
                                                 std::stop_token stop) {
  // Tried without waiting first, so a run that finds a free slot starts with no log record.
  if (auto pass = gate.try_enter()) return pass;
  // The waiting count gets one added because this run has not joined the queue yet. It is a
  // snapshot for the log and decides nothing.
  log::info(kPythonRunnerTarget,
            "Python run of {} waits for a free run slot ({} runs at most, {} waiting)", what,
            gate.limit(), gate.waiting() + 1);
  const auto since = std::chrono::steady_clock::now();
  auto pass = gate.enter(stop);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - since);
  if (pass) {
    log::info(kPythonRunnerTarget, "Python run of {} starts after waiting {} ms for a run slot",
              what, waited.count());
  } else {
    log::info(kPythonRunnerTarget, "Python run of {} stopped after waiting {} ms for a run slot",
              what, waited.count());
  }
  return pass;
}

uv_commands::UvCommand build_uv_python_command(const std::string& env_dir) {
  uv_commands::UvCommand cmd = uv_commands::build_uv_run_command();
  // "python" has to come last here: uv reads what stands before it, and whatever callers append
  // goes to the interpreter.
  cmd.arg("--project").arg(env_dir).arg("--no-sync").arg("python");
  return cmd;
}

std::string PythonRunError::display() const {
  switch (kind) {
    case Kind::TimedOut:
      // The cast drops fractions, so a time-out of 1500 ms reads "1 seconds".
      return fmt::format("Python execution timed out after {} seconds",
                         std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    case Kind::Io:
      return message;
    case Kind::Stopped:
      return "Python run stopped";
  }
  return message;
}

uv_commands::UvCommand python_run_command(const PythonRun& run) {
  uv_commands::UvCommand cmd = build_uv_python_command(run.env_dir);
  // Must precede "-m" or the script, since Python hands everything after those to the program as
  // its own arguments.
  if (run.isolated) cmd.arg("-I");
  if (run.module) {
    // A module wins over script_path, which is then ignored.
    cmd.arg("-m").arg(*run.module);
  } else {
    cmd.arg(run.script_path.string());
  }
  for (const auto& a : run.args) cmd.arg(a);
  for (const auto& [name, value] : run.env_additions) cmd.set_env(name, value);
  return cmd;
}

std::expected<PythonRunOutput, PythonRunError> run_python(const PythonRun& run,
                                                          platform::ChildRegistry& children,
                                                          CountingGate& python_runs,
                                                          std::stop_token stop,
                                                          const RunnerLimits& limits) {
  const std::string what = run.module ? "module " + *run.module : run.script_path.string();
  // Held in a local until the function returns, so the place covers the child's whole run.
  std::optional<CountingGate::Pass> place = take_run_place(what, python_runs, stop);
  if (!place) return std::unexpected(PythonRunError{PythonRunError::Kind::Stopped, {}, {}});

  platform::ProcessSpec spec =
      uv_commands::to_process_spec(python_run_command(run), run.working_dir);
  // A working folder that is not there fails the start, as the system's own spawn would.
  if (run.working_dir.empty()) spec.working_dir = ".";
  spec.stdout_limit = limits.output_limit;
  spec.stderr_limit = limits.output_limit;

  platform::WaitLimits wait;
  wait.timeout = run.timeout;
  wait.grace = limits.grace;
  auto result = platform::run_process(spec, children, wait, stop);
  if (!result) {
    // A registry that is shutting down is reported as a stop, not as an I/O failure of this run.
    if (result.error().kind == platform::ProcessError::Kind::ShuttingDown) {
      return std::unexpected(PythonRunError{PythonRunError::Kind::Stopped, {}, {}});
    }
    return std::unexpected(PythonRunError{PythonRunError::Kind::Io, {}, result.error().display()});
  }
  switch (result->outcome) {
    case platform::Outcome::TimedOut:
      return std::unexpected(PythonRunError{
          PythonRunError::Kind::TimedOut, run.timeout.value_or(std::chrono::milliseconds{0}), {}});
    case platform::Outcome::Stopped:
      return std::unexpected(PythonRunError{PythonRunError::Kind::Stopped, {}, {}});
    case platform::Outcome::Exited:
    // A killed child still yields the output captured so far, with the exit code set below.
    case platform::Outcome::Killed:
      break;
  }
  PythonRunOutput out;
  // The output limit counts bytes and may cut a character in two, one more source of invalid UTF-8
  // at the end.
  out.stdout_text = utf8::repair(result->out.bytes);
  out.stderr_text = utf8::repair(result->err.bytes);
  // A child ended by a signal has no exit code; it reads as a failure, -1.
  out.exit_code = result->exit_code.value_or(-1);
  return out;
}

}  // namespace kestrin::uv_commands
