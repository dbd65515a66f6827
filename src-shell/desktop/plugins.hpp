// The framework's plug-ins that the shell registers by name, and its built-in core modules.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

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
// A later start has handed over to the running instance (its process id when known).
using HandedOverFn = std::function<void(std::optional<int> running_pid)>;

// The first start listens for later ones; a later start hands its arguments over, tells
// `on_handed_over`, and ends the program's part (PluginStart::EndProcess). A hand-over passes
// the deep-link plug-in first.
Plugin single_instance_plugin(SecondStartFn on_second_instance, HandedOverFn on_handed_over = {});

}  // namespace vexora_studio::desktop
