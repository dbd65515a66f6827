// What kind of start this is, told from the record the last complete start-up left in ".studio":
// the first run of the installed version, the first run after an upgrade, or a repeat start.
//
// Thread-safety: safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "state/studio_state.hpp"

namespace vexora_studio {

enum class StartKind { FreshInstall, Upgrade, Subsequent };

std::string_view start_kind_name(StartKind kind);

struct StartKindResult {
  StartKind kind = StartKind::FreshInstall;
  std::optional<StudioState> record;  // none when the file could not be read or parsed
};

// Never fails and never writes; logs its decision.
StartKindResult detect_start_kind(const std::filesystem::path& app_data_dir,
                                  std::string_view version = kApplicationVersion);

}  // namespace vexora_studio
