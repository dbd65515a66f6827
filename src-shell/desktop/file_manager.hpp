// The user's file manager, asked over the session bus to show items selected in their folders.
//
// Thread-safety: safe from any thread; a call blocks on the bus until the file manager answers,
// the timeout passes or `stop` is triggered.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

namespace vexora_studio::desktop {

// Has the file manager that owns "org.freedesktop.FileManager1" on the session bus show
// `items` (absolute paths), each selected in its folder. An error with the bus's words when no
// session bus answers, no file manager owns the name, or it does not answer in time.
std::expected<void, std::string> show_items_in_file_manager(
    const std::vector<std::filesystem::path>& items, std::chrono::milliseconds timeout,
    std::stop_token stop);

}  // namespace vexora_studio::desktop
