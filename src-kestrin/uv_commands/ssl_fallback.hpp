// Running a uv command that reaches the package index (venv, sync, export) under the TLS
// strategy that works on this network. The saved strategy is tried first, then the others in
// their fixed order; another strategy is tried while the failure looks like a certificate
// problem, and once after the saved strategy's first attempt fails in any other way (the network
// may have changed since it was saved). Any other failure (uv missing, a bad project file, an
// unreachable index) ends the call with its own result. A strategy that succeeds after another
// failed is saved in the metadata file, changing nothing else there. At most three runs happen.
//
// Thread-safety: safe from any thread; blocks the caller while uv runs.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.hpp"
#include "platform/process.hpp"
#include "uv_commands/command.hpp"

namespace kestrin::uv_commands {

// True when `text` holds one of the certificate-error phrases (case-sensitive).
bool is_certificate_error(std::string_view text);

// The output of the last run, whatever its exit status; an Internal status when uv could not be
// started or its run was stopped or timed out. `env_name` only names the environment in that
// message.
std::expected<platform::ProcessResult, Status> run_uv_command_with_ssl_fallback(
    const UvContext& ctx, std::string_view subcommand, const std::vector<std::string>& args,
    std::string_view env_name);

}  // namespace kestrin::uv_commands
