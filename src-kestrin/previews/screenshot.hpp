// A full-page PNG of a running app, taken by a Python script that drives a headless Chromium
// through the browser package of the project's environment: the script is written into the
// project's "utils" folder (only when it differs from the carried text), run through the one
// Python runner (so it waits its turn at the gate of Python runs), and writes the PNG to a new
// temporary file that is read back and deleted. Every failure is a warning and gives no PNG: no
// caller ever fails because a screenshot could not be taken.
//
// Thread-safety: safe from any thread; captures share nothing but the script file, which they
// rewrite with identical bytes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "common/counting_gate.hpp"
#include "platform/process.hpp"

namespace kestrin::previews {

inline constexpr std::string_view kScreenshotScriptFile = "flarn_screenshot.py";

// The script as written (CR LF line ends).
const std::string& screenshot_script_text();

struct ScreenshotSettings {
  // The longest run of the script; past it the script's process group is killed. The script
  // gives its own browser session less than this.
  std::chrono::milliseconds timeout{std::chrono::seconds(25)};
};

// The PNG bytes of `url` as rendered at 1280x800 (the whole page when it is taller), or nothing.
// `env_dir` is the environment the script runs in (it must hold the browser package), the
// working folder is `project_dir`. A stop ends the run (or its wait at the gate) and gives
// nothing.
std::optional<std::string> capture_app_screenshot(
    platform::ChildRegistry& children, CountingGate& python_runs, const std::string& env_dir,
    const std::filesystem::path& project_dir, const std::string& url,
    const ScreenshotSettings& settings = {}, std::stop_token stop = {});

}  // namespace kestrin::previews
