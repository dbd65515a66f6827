// The program's default window icon: the bundle icon of the system's large-icon size from the
// icons beside the program.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app_config/context.hpp"

namespace vexora_studio::app_config {

// The large-icon size of this platform's desktops, which report none.
inline constexpr uint32_t kLargeIconSize = 32;

// The icon from the bundle icons (paths relative to the program's folder), decoded to RGBA; an
// error saying why when none of them is a PNG image that decodes.
std::expected<Icon, std::string> load_default_window_icon(const std::vector<std::string>& icons);

// The same from `folder`: the first PNG of `icons` that is kLargeIconSize square, else the first
// PNG that decodes, at its own size.
std::expected<Icon, std::string> load_window_icon(const std::filesystem::path& folder,
                                                  const std::vector<std::string>& icons);

}  // namespace vexora_studio::app_config
