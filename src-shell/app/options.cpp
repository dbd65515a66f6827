#include "app/options.hpp"

#include <fmt/format.h>

#include <optional>

namespace vexora_studio {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHelpText =
    "Usage: vexora-studio [options] [link ...]\n"
    "\n"
    "Opens the Vexora Studio window and starts its backend in this process. Without a display,\n"
    "or with --headless, it runs without a window and is driven through JSON lines. While one\n"
    "copy runs, a later start hands its links over to it and ends.\n"
    "\n"
    "Options:\n"
    "  --headless              no window: commands are read as JSON lines from standard input,\n"
    "                          events and answers are written as JSON lines to standard output\n"
    "  --sidecar-path DIR      the folder that holds the uv program (default: the program's\n"
    "                          own folder)\n"
    "  --resources-path DIR    the resources folder: the Python runtime archive and the\n"
    "                          studio's own wheels (default: the program's own folder)\n"
    "  --debug-window-probe    for tests: the window's state is read and its page scripted\n"
    "                          through standard input and output\n"
    "  -h, --help              show this text\n"
    "\n"
    "Arguments that are links of the application's schemes (vexora-studio://...) are opened by\n"
    "the running copy. The data folder is $XDG_DATA_HOME/com.vexora.studio, or\n"
    "$HOME/.local/share/com.vexora.studio when XDG_DATA_HOME is unset.\n";

}  // namespace

std::string_view help_text() { return kHelpText; }

std::expected<Options, std::string> parse_options(const std::vector<std::string>& args,
                                                  const fs::path& working_dir) {
  Options o;
  auto absolute = [&](const std::string& folder) {
    const fs::path p(folder);
    return p.is_absolute() ? p : working_dir / p;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "-h" || a == "--help") {
      o.help = true;
      continue;
    }
    if (a == "--headless") {
      o.headless = true;
      continue;
    }
    if (a == "--debug-window-probe") {
      o.window_probe = true;
      continue;
    }
    // Anything else that is no option (links of the application's schemes among them) is for
    // the plug-ins.
    if (!a.starts_with("-")) continue;
    std::string_view name = a;
    std::optional<std::string> value;
    if (auto eq = a.find('='); a.starts_with("--") && eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = std::string(a.substr(eq + 1));
    }
    if (name != "--sidecar-path" && name != "--resources-path") {
      return std::unexpected(fmt::format("unknown option: {}", a));
    }
    if (!value) {
      if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a folder", name));
      value = args[++i];
    }
    if (value->empty()) return std::unexpected(fmt::format("{} needs a folder", name));
    (name == "--sidecar-path" ? o.paths.sidecar_dir : o.paths.resources_dir) = absolute(*value);
  }
  return o;
}

}  // namespace vexora_studio
