// Child processes: the one way the backend starts another program.
//
// What every child gets, whoever starts it:
// - the program and its arguments as a list: no shell ever reads them;
// - an environment given in full (this process's environment with changes, or an exact list);
//   this process's own environment is never changed for a child, and the variables it withholds
//   from children (Environment::withhold) are not part of what a child inherits;
// - standard input from /dev/null unless input bytes are given; standard output and standard
//   error captured through pipes (up to a byte limit each: what goes past it is read, dropped
//   and counted) or discarded;
// - a process group of its own, so that the child and everything it starts can be ended at once;
// - the default disposition of every standard signal and an empty signal mask, whatever this
//   process blocks or ignores (it ignores SIGPIPE and blocks its stop signals);
// - no descriptor of this process but the three standard ones.
//
// A group never outlives its leader in this layer: whatever ended the child (its own exit, a
// time-out, a stop), the rest of its group is killed before the child is reaped, so nothing a run
// started keeps running after it. A time-out or a stop sends SIGTERM to the group and SIGKILL once
// the grace period has passed.
//
// Every child is registered with a ChildRegistry, which the Backend owns: it refuses new
// children once shut down, ends every live group at shutdown and reaps detached children (those
// that run on their own), so no child is left behind and none stays a zombie. Children started
// here must be reaped here only: nothing else in the process may wait for them. A registry with a
// ProcessGuardian also has every group it starts ended when this process dies without shutting
// down (see process_guardian.hpp).
//
// Thread-safety: spawn functions and ChildRegistry are safe from any thread; a Child is one
// thread's at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file.hpp"
#include "platform/process_guardian.hpp"

namespace kestrin::platform {

// A child's environment: "NAME=value" entries.
class Environment {
 public:
  // This process's environment as it is now (nothing changes it once threads run), less the
  // variables withheld from children. While a proxy variable is set, no_proxy and NO_PROXY begin
  // with this machine's loopback in every spelling each kind of client reads
  // ("localhost,127.0.0.1,127.0.0.0/8,::1,::ffff:127.0.0.1,localhost.,.localhost"), before the
  // user's own list.
  static Environment inherited();
  // From now on inherited() leaves out every variable of these names; a name ending in '*' stands
  // for every name that begins with the text before it. For the host's own settings and secrets,
  // which no child needs and none may see.
  static void withhold(std::vector<std::string> names);
  // From now on inherited() carries exactly these values for these names, in place of the
  // process's own (withheld or not): what the host hands every child of its own, such as its
  // version and ids. Replaces the list given before.
  static void give_to_children(std::vector<std::pair<std::string, std::string>> entries);
  // Exactly these entries.
  static Environment exactly(std::vector<std::string> entries);

  // Replaces every entry of `name`, or adds one.
  Environment& set(std::string_view name, std::string_view value);
  // Removes every entry of `name`.
  Environment& unset(std::string_view name);
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

enum class Output { Capture, Discard };

struct ProcessSpec {
  // The program, then its arguments. A program without a '/' is looked up in the PATH of
  // `environment` (not this process's).
  std::vector<std::string> argv = {};
  Environment environment = Environment::inherited();
  // The child's working folder; empty: this process's.
  std::filesystem::path working_dir = {};
  // Written to standard input, which is then closed; none: standard input is /dev/null.
  std::optional<std::string> input = {};
  Output stdout_mode = Output::Capture;
  Output stderr_mode = Output::Capture;
  size_t stdout_limit = 8 * 1024 * 1024;
  size_t stderr_limit = 1024 * 1024;
};

struct WaitLimits {
  // No time-out when none.
  std::optional<std::chrono::milliseconds> timeout = {};
  // Between SIGTERM and SIGKILL when the group is ended; zero: SIGKILL at once.
  std::chrono::milliseconds grace{2000};
  // After the child ended, how long output still held open by processes that left its group is
  // waited for.
  std::chrono::milliseconds drain{250};
  // How often the end of the child is checked where the system cannot signal it.
  std::chrono::milliseconds poll_period{20};
};

enum class Outcome {
  Exited,    // the child exited by itself, with a code
  Killed,    // a signal ended it that no limit of the wait sent (a crash, another process)
  TimedOut,  // the time-out passed and the group was ended
  Stopped,   // the stop token was triggered and the group was ended
};

struct CapturedOutput {
  std::string bytes;
  uint64_t dropped = 0;  // bytes read past the limit and not kept
  bool truncated() const { return dropped > 0; }
};

struct ProcessResult {
  Outcome outcome = Outcome::Exited;
  // How the child itself ended: its exit code, or the signal that ended it.
  std::optional<int> exit_code;
  std::optional<int> signal;
  // The group had to be killed with SIGKILL (the grace period passed, or there was none).
  bool forced = false;
  CapturedOutput out;
  CapturedOutput err;

  bool succeeded() const { return outcome == Outcome::Exited && exit_code == 0; }
  // "exited with code 3", "killed by signal 9", "timed out", "stopped".
  std::string describe() const;
};

struct ProcessError {
  enum class Kind { InvalidCommand, ProgramNotFound, SpawnFailed, ShuttingDown };
  Kind kind = Kind::SpawnFailed;
  std::string message;
  std::string display() const { return message; }
};

class ChildRegistry;
namespace detail {
struct RegistryImpl;
}

// A running child owned by this handle. Destroying it before wait() kills the child's group
// with SIGKILL and reaps the child.
class Child {
 public:
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

  // Feeds the input, captures the output and waits until the child ends, the time-out passes or
  // `st` is stopped; then ends the rest of the group and reaps the child. Call once.
  ProcessResult wait(const WaitLimits& limits = {}, std::stop_token st = {});

 private:
  friend std::expected<Child, ProcessError> spawn_process(const ProcessSpec&, ChildRegistry&);
  Child() = default;
  void kill_and_reap();

  std::shared_ptr<detail::RegistryImpl> registry_;
  int pid_ = -1;      // -1 once reaped
  UniqueFd exit_fd_;  // readable once the child has ended; invalid where the system has none
  UniqueFd in_, out_, err_;
  std::string input_;
  size_t out_limit_ = 0, err_limit_ = 0;
};

std::expected<Child, ProcessError> spawn_process(const ProcessSpec& spec, ChildRegistry& registry);

// Where a child started as `name` would be found: `name` itself when it holds a '/', else the
// first executable file of that name in the PATH of `env` (POSIX's default path when unset).
std::optional<std::string> locate_program(const std::string& name, const Environment& env);

// spawn_process and wait in one call.
std::expected<ProcessResult, ProcessError> run_process(const ProcessSpec& spec,
                                                       ChildRegistry& registry,
                                                       const WaitLimits& limits = {},
                                                       std::stop_token st = {});

// Starts a child that runs on its own: its output must be discarded and it takes no input. The
// registry reaps it when it ends; it can be ended through terminate_detached. Gives its id.
std::expected<uint32_t, ProcessError> spawn_detached(const ProcessSpec& spec,
                                                     ChildRegistry& registry);

// How a detached child ended, filled in by its registry when it reaps the child. Safe from any
// thread.
class DetachedExit {
 public:
  // True once the child has been reaped.
  bool ended() const;
  // Once ended: its exit code, or the signal that ended it; neither before, nor when something
  // outside this layer reaped it.
  std::optional<int> exit_code() const;
  std::optional<int> signal() const;
  // The registry's: the reaped child's wait status.
  void record(std::optional<int> wait_status);

 private:
  mutable std::mutex mu_;
  bool ended_ = false;              // guarded by mu_
  std::optional<int> wait_status_;  // guarded by mu_
};

// A detached child whose output goes to its caller: the read ends of its two pipes (non-blocking,
// close-on-exec), which end once every process holding the write ends has ended, and how it
// ended once it has.
struct DetachedChild {
  uint32_t pid = 0;
  UniqueFd out;
  UniqueFd err;
  std::shared_ptr<const DetachedExit> exit;
};

// As spawn_detached, for a child that runs on its own but whose output someone reads (a server
// whose log is kept). Both outputs must be captured; it takes no input. The byte limits of `spec`
// do not apply: the caller reads the pipes as it likes.
std::expected<DetachedChild, ProcessError> spawn_detached_with_output(const ProcessSpec& spec,
                                                                      ChildRegistry& registry);

class ChildRegistry {
 public:
  ChildRegistry();
  // Every group this registry starts is watched by `guardian` until it has been ended.
  explicit ChildRegistry(std::unique_ptr<ProcessGuardian> guardian);
  // Shuts down without a grace period when shutdown() was not called.
  ~ChildRegistry();
  ChildRegistry(const ChildRegistry&) = delete;
  ChildRegistry& operator=(const ChildRegistry&) = delete;

  // Children started through this registry that are not reaped yet.
  size_t live_count() const;

  // Ends the group of a detached child of this registry (SIGTERM, SIGKILL after `grace`) and
  // returns once it is reaped; false when `pid` is not a live detached child of this registry.
  bool terminate_detached(uint32_t pid, std::chrono::milliseconds grace);

  // True while `pid` is a detached child of this registry that has not been reaped: only then is
  // the id still that child's, so only then may it be signalled as ours.
  bool owns_detached(uint32_t pid) const;

  // Kills what left the groups of this registry's live children (a new session, a daemon's double
  // fork) and so is ended by no group's end: the first step of a shutdown, so that nothing that
  // reads a child's output waits for such a process. The live groups are left alone. How many
  // were killed; none without a guardian, whose marker finds them.
  size_t end_leftovers();

  // Refuses new children from now on, sends SIGTERM to every live group, and SIGKILL to every
  // group once its leader has ended or `grace` has passed. Returns once the detached children
  // are reaped; children owned by a Child handle are reaped by that handle.
  void shutdown(std::chrono::milliseconds grace);

 private:
  friend std::expected<Child, ProcessError> spawn_process(const ProcessSpec&, ChildRegistry&);
  friend std::expected<uint32_t, ProcessError> spawn_detached(const ProcessSpec&, ChildRegistry&);
  friend std::expected<DetachedChild, ProcessError> spawn_detached_with_output(const ProcessSpec&,
                                                                               ChildRegistry&);
  std::shared_ptr<detail::RegistryImpl> impl_;
};

}  // namespace kestrin::platform
