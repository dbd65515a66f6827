// The framework's plug-ins that the shell registers by name, and its built-in core modules.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data_folder/data_folder_lock.hpp"
#include "desktop/app.hpp"
#include "desktop/single_instance.hpp"

namespace vexora_studio::desktop {

// The core modules the framework always has; "app" answers its queries from the context.
std::vector<Plugin> core_plugins();

// A plug-in whose commands come with the window back end; registered so that its name is known.
Plugin named_plugin(std::string name);

// The link of an argument when its scheme is one of `schemes` (case-insensitive); none else.
std::optional<std::string> app_link(std::string_view arg, const std::vector<std::string>& schemes);

// Takes the links of the configured schemes from the program's arguments and from those a
// second start hands over, keeps the latest as the current ones ("get_current") and announces
// handed-over ones as the event "deep-link:new-url" (an array of the links). Other arguments are
// never acted on.
Plugin deep_link_plugin();

using SecondStartFn = std::function<void(AppHandle&, const SecondStart&)>;

// What the single-instance plug-in tells the program of its start.
struct InstanceReports {
  // This start was handed over to the running instance (its process id when known).
  std::function<void(std::optional<int> running_pid)> handed_over;
  // Another program uses the data folder and cannot take this start over: the one sentence that
  // says which process it is.
  std::function<void(const std::string& sentence)> refused;
  // This start holds the data folder from now on, for as long as the lock is kept.
  std::function<void(std::shared_ptr<const kestrin::data_folder::FolderLock>)> folder_held;
};

// The data folder first: a start whose folder another process holds hands its arguments over to
// that process when it named a socket for them, and is refused otherwise, before anything touches
// the folder. A start that holds the folder listens for later ones unless one listens in its
// runtime folder already, to which it hands over. A start that hands over or is refused says so
// through `reports` and ends the program's part (PluginStart::EndProcess). A hand-over passes the
// deep-link plug-in first.
Plugin single_instance_plugin(SecondStartFn on_second_instance, InstanceReports reports = {});

}  // namespace vexora_studio::desktop
