// Rebuilding the registry from the folders on disk when its file can be neither read nor
// repaired: uploads/<id> with a .venv is a Project, environments/<id> with a .venv a DataView
// (except the retired backend's own folder), every sessions/<id> a ResearchSession, and every
// research project's projects/<id> the environment it runs in: its own (ResearchProject) when it
// holds a .venv, else the shared one as a new session registers it (ResearchSession). Symbolic
// links are never followed into; a name found in a later folder wins. Nothing here fails.
#pragma once

#include <filesystem>

#include "metadata/env_data.hpp"

namespace kestrin::metadata {

inline constexpr std::string_view kLegacyBackendFolder = "application_backend";

EnvData reconstruct_metadata_from_filesystem(const std::filesystem::path& app_data);

}  // namespace kestrin::metadata
