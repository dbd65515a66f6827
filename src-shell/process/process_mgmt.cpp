/*
 * Ends a process tree depth first, so that a parent is still in the table while its descendants
 * are sought. kill_process_tree finds the root entry and starts a Walk, which recurses through the
 * children and ends each process on the way back up. The exit hook runs this on the shell's own
 * id.
 */
#include "process/process_mgmt.hpp"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "common/logging.hpp"
#include "platform/process_info.hpp"

namespace vexora_studio::platform::process_mgmt {
namespace {

using kestrin::platform::EndFailure;
using kestrin::platform::ProcessEntry;

constexpr std::string_view kProcessMgmtTarget =
    "vexora_studio_lib::platform::windows::process_mgmt";

// One Walk serves a whole run: the recursion shares its visited set.
struct Walk {
  const ProcessOps& ops;
  uint32_t own_pid;
  std::set<uint32_t> visited;

  std::expected<void, std::string> kill(const ProcessEntry& process) {
    // Marked before the children are looked at, so a loop of parent ids cannot recurse forever.
    visited.insert(process.pid);
    // Taken anew for each process, so children started since the caller's snapshot are found too.
    auto table = ops.snapshot();
    if (!table) return std::unexpected("Failed to create process snapshot");
    for (const ProcessEntry& entry : *table) {
      if (entry.parent != process.pid || entry.pid == process.pid) continue;
      if (visited.contains(entry.pid)) continue;
      // Started before its supposed parent: a child of an earlier process with the same id.
      if (entry.start_time < process.start_time) continue;
      if (auto r = kill(entry); !r) {
        kestrin::log::warn(kProcessMgmtTarget, "Failed to kill child process {}: {}", entry.pid,
                           r.error());
      }
    }
    // Checked only after the loop, since ending this process earlier would leave its remaining
    // children running.
    if (process.pid == own_pid) {
      ops.end_self();
      // Reached only when a replaced end_self returns; the default one does not.
      return {};
    }
    if (auto r = ops.end(process); !r) {
      if (r.error() == EndFailure::NotOpened) {
        return std::unexpected(fmt::format("Failed to open process {}", process.pid));
      }
      return std::unexpected(fmt::format("Failed to terminate process {}", process.pid));
    }
    return {};
  }
};

}  // namespace

std::expected<void, std::string> kill_process_tree(uint32_t pid, const ProcessOps& ops) {
  auto table = ops.snapshot();
  if (!table) return std::unexpected("Failed to create process snapshot");
  const ProcessEntry* root = nullptr;
  for (const ProcessEntry& entry : *table) {
    if (entry.pid == pid) root = &entry;
  }
  if (!root) return std::unexpected(fmt::format("Failed to open process {}", pid));
  Walk walk{ops, kestrin::platform::current_pid(), {}};
  return walk.kill(*root);
}

void terminate_own_process_tree(RunEvent event, const ProcessOps& ops) {
  if (event != RunEvent::Exit) return;
  if (auto r = kill_process_tree(kestrin::platform::current_pid(), ops); !r) {
    std::string line = fmt::format("Failed to terminate process tree: {}\n", r.error());
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    // _Exit need not flush C streams, so the message is pushed out first.
    std::fflush(stderr);
    std::_Exit(1);
  }
}

}  // namespace vexora_studio::platform::process_mgmt
