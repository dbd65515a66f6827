/*
 * Locates the shipped programs in three steps, each built on the one before: the folder, an
 * executable file in it, and the folder of uv once that file is known to be there. Failures travel
 * up as text, and the last step adds its own prefix.
 */
#include "process/sidecar.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "platform/programs.hpp"

namespace vexora_studio {

std::expected<std::filesystem::path, std::string> sidecar_folder(const SidecarLocation& location) {
  // A given folder wins and is returned as it stands; whether it holds anything shows only when a
  // program is resolved.
  if (location.sidecar_dir) return *location.sidecar_dir;
  auto exe = location.executable ? location.executable : kestrin::platform::own_executable_path();
  if (!exe) return std::unexpected("the folder of the running program is unknown");
  return exe->parent_path();
}

std::expected<std::filesystem::path, std::string> resolve_sidecar_program(
    std::string_view name, const SidecarLocation& location) {
  auto dir = sidecar_folder(location);
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::filesystem::path program = *dir / kestrin::platform::executable_file_name(name);
  std::error_code ec;
  // The error code overload keeps a missing or unreadable path from throwing; a directory of that
  // name is refused too.
  if (!std::filesystem::is_regular_file(program, ec) || ::access(program.c_str(), X_OK) != 0) {
    return std::unexpected(fmt::format("sidecar program not found: {}", program.string()));
  }
  return program;
}

std::expected<std::filesystem::path, std::string> get_sidecar_path(
    const SidecarLocation& location) {
  auto program = resolve_sidecar_program("uv", location);
  if (!program) {
    return std::unexpected(fmt::format("Failed to create sidecar command: {}", program.error()));
  }
  return program->parent_path();
}

}  // namespace vexora_studio
