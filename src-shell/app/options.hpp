// The program's command line: its options, and the help text that lists them. Folder options
// are made absolute against the working folder when they are read, so that a relative folder
// means the same wherever it is used later. Arguments that are no option (links of the
// application's schemes among them) are left to the plug-ins.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/paths.hpp"

namespace vexora_studio {

struct Options {
  bool help = false;  // -h or --help: print the help text and do nothing else
  bool headless = false;
  bool window_probe = false;  // tests read the window's state through standard input and output
  desktop::PathOverrides paths;
};

// `args`: the program's arguments, the program's path first. The error is the text that says
// what is wrong (an unknown option, a folder option without its folder).
std::expected<Options, std::string> parse_options(const std::vector<std::string>& args,
                                                  const std::filesystem::path& working_dir);

// What -h and --help print, and what a usage error is followed by.
std::string_view help_text();

}  // namespace vexora_studio
