// Ending the shell's own process tree at exit: every process the shell started, directly or
// not (uv, Python interpreters, previews and what they started), each after its descendants, and
// the shell itself last. Programs started for the user (a browser opened on a link) run outside
// the tree (platform/process_tree.hpp) and are left alone.
//
// Parent ids are followed as the process table gives them; an id already visited is never walked
// again, and a process that started before the process it names as its parent cannot be its
// child (the parent's id was reused) and is skipped.
//
// Thread-safety: one walk at a time; other threads run on until the shell ends.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "platform/process_tree.hpp"

namespace vexora_studio::platform::process_mgmt {

// What the walk asks of the system; the default is the real process table.
struct ProcessOps {
  std::function<std::expected<std::vector<kestrin::platform::ProcessEntry>, std::error_code>()>
      snapshot = kestrin::platform::snapshot_processes;
  std::function<std::expected<void, kestrin::platform::EndFailure>(
      const kestrin::platform::ProcessEntry&)>
      end = kestrin::platform::end_process;
  // Ends this process with exit code 0 (the walk's last step on its own id).
  std::function<void()> end_self = [] { std::_Exit(0); };
};

// Ends `pid` after all its descendants. Errors: "Failed to create process snapshot", "Failed to
// open process {}" (the process is gone, or is not the one the table listed), "Failed to
// terminate process {}". A descendant's failure is logged ("Failed to kill child process {}:
// {}") and the walk goes on. Called on this process's own id it does not return unless it fails.
std::expected<void, std::string> kill_process_tree(uint32_t pid, const ProcessOps& ops = {});

// The run events of the desktop event loop, as far as the exit hook tells them apart.
enum class RunEvent { Exit, ExitRequested, Other };

// The run-event hook: on Exit ends the own tree; a failure prints "Failed to terminate process
// tree: {}" on standard error and ends the process with exit code 1. Other events do nothing.
void terminate_own_process_tree(RunEvent event, const ProcessOps& ops = {});

}  // namespace vexora_studio::platform::process_mgmt
