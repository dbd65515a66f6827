// The shell's hooks into the desktop framework that the start-up fills: the set-up hook, the
// start-up task it spawns, the second-start callback and the end of the process tree at exit.
#pragma once

#include <expected>
#include <string>

#include "desktop/app.hpp"
#include "desktop/single_instance.hpp"

namespace vexora_studio {

// The set-up hook: makes the application data folder (its failure stops the start), installs
// an empty application menu and spawns the start-up task.
std::expected<void, std::string> setup_app(desktop::AppHandle& app);

// Starts the start-up task on the application's runtime without waiting for it. Called once, by
// setup_app, as its last step.
void spawn_startup_sequence(desktop::AppHandle& app);

// A later start of the program handed its arguments over: logged as the desktop commands do.
void on_second_instance(desktop::AppHandle& app, const desktop::SecondStart& start);

// At the exit event: ends every process this program started, then reports. The exit code is 1
// when it fails.
std::expected<void, std::string> terminate_own_process_tree();

}  // namespace vexora_studio
