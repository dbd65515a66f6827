// EnsurePython: unpacks the shipped Python runtime into <application data>/python-runtime when
// no current copy is there (the marker ".python_version" holds the runtime version), records
// its interpreter process-wide so that every uv command uses it, and logs start-up diagnostics.
// The archive is looked for in the resources folder, then in its "resources" subfolder.
// Installation problems are answered in `error`, never as a failed call. Overlapping calls run
// one after the other, so two never unpack into the same folder at once.
//
// Thread-safety: safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrin::handlers::ensure_python {

struct EnsurePythonResponse {
  std::string python_path;
  std::optional<std::string> error;
  bool operator==(const EnsurePythonResponse&) const = default;
};

EnsurePythonResponse ensure_python();

// Writes <dir>/.python_version with the runtime version and one line feed; on failure
// "Failed to write version file: {}".
std::optional<std::string> write_python_version_file(const std::filesystem::path& dir);

void log_startup_diagnostics();

}  // namespace kestrin::handlers::ensure_python
