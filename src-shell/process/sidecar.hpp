// Where the auxiliary programs shipped with the application (the sidecars, `uv` among them) lie:
// the folder given at start, else the folder of the running program.
//
// Thread-safety: safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vexora_studio {

struct SidecarLocation {
  std::optional<std::filesystem::path> sidecar_dir;  // given at start; none: beside the program
  std::optional<std::filesystem::path> executable;   // none: the running program's file
};

// The folder the sidecars lie in. Error: the running program's folder is unknown.
std::expected<std::filesystem::path, std::string> sidecar_folder(const SidecarLocation& location);

// The file a sidecar called `name` is started from. Errors: the program's folder is unknown, or
// no executable file of that name is there.
std::expected<std::filesystem::path, std::string> resolve_sidecar_program(
    std::string_view name, const SidecarLocation& location);

// The folder of the `uv` sidecar. Errors: "Failed to create sidecar command: {}" with why the
// program could not be resolved.
std::expected<std::filesystem::path, std::string> get_sidecar_path(const SidecarLocation& location);

}  // namespace vexora_studio
