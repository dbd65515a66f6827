// What a failed uv run tells a user, in one sentence: uv's own error line (and the cause it gives
// under it), with the errors a user can act on put in plain words. uv writes its errors to
// standard error as "error: ..." followed by indented "Caused by: ..." lines.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace kestrin::uv_commands {

// The sentence for uv's standard error text of a run of `subcommand` that ended as `how` ("exited
// with code 2"): "uv could not read the find-links folder /x: No such file or directory (os
// error 2)", "uv sync failed: No solution found ...", or, when uv wrote no error line, its last
// line or "uv sync exited with code 2". Never longer than about 500 bytes.
std::string describe_uv_failure(std::string_view subcommand, std::string_view stderr_text,
                                std::string_view how);

// The same for a finished run.
std::string describe_uv_failure(std::string_view subcommand, const platform::ProcessResult& run);

// Whether uv refused a run for what it was asked, which the same request would meet again: it
// ended by itself with 1 and said that no versions meet the requirements (a name or a version
// the index does not have among them) or that a requirement did not build, and no full disk or
// lost network is named beside that. Every other failure may pass (a download cut or garbled, a
// TLS failure, a cache entry that cannot be read or written, exit 2 for an error uv did not
// expect), and so does a run that did not exit by itself.
bool failed_on_request(const platform::ProcessResult& run);

}  // namespace kestrin::uv_commands
