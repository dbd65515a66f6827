// The per-turn workspace context: one user message that tells the agent what its working folder
// holds right now (the Python modules it can import and how, the data files in package folders,
// the uploads, the utilities imports), the project's artifact listing and the names of the
// project's stored credentials (never their values). Rebuilt from the file system on every turn;
// never stored. Every file-system or credential failure only leaves out the affected lines.
//
// Folders are read without following links: a link is listed like a file and never entered, and
// module sources are read only from regular files of at most `max_module_bytes`.
// Thread-safety: safe from any thread; it shares no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/records.hpp"

namespace kestrin::agent::context::workspace_context {

struct WorkspaceContextInput {
  std::string_view app_data_folder;
  std::string_view session_id;
  std::optional<std::string_view> project_id;
  std::optional<std::string_view> artifacts_listing;
};

struct WorkspaceSources {
  // The listing lines of one module; unset: no module lines.
  std::function<std::vector<std::string>(std::string_view source, std::string_view module,
                                         std::string_view prefix)>
      scan_project_modules;
  // The project's credential names, sorted; unset: no credentials line.
  std::function<std::vector<std::string>(std::string_view project_id)> project_credential_names;
  std::uint64_t max_module_bytes = 1024 * 1024;
};

inline constexpr std::size_t kDataFileLimit = 200;

// None when there is nothing to tell.
std::optional<llm::LlmMessage> build_workspace_context(const WorkspaceContextInput& input,
                                                       const WorkspaceSources& sources);

// "{size}, modified {%Y-%m-%d %H:%M UTC}", or empty when the file's metadata cannot be read.
std::string format_size(const std::filesystem::path& file);
// "512 B", "1.0 KB", "23.0 MB", ..., "2.0 TB".
std::string size_text(std::uint64_t bytes);

// Adds the data files below `folder` to `out`, depth first, stopping once it holds 201 paths.
void collect_data_files(const std::filesystem::path& folder,
                        std::vector<std::filesystem::path>& out);

}  // namespace kestrin::agent::context::workspace_context
