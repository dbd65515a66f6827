// Stopping the processes of an environment's services. Ending processes by their recorded ids
// is not supported by this backend, so every outcome is a reason the caller reports as a
// failure; an environment whose services record no process id gets its metadata written back
// unchanged.
//
// Thread-safety: safe from any thread.
#pragma once

#include <expected>
#include <string>

namespace kestrin::utils {

// Always the reason why nothing was stopped.
std::expected<void, std::string> kill_environment_processes(const std::string& env_name);

}  // namespace kestrin::utils
