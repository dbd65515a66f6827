/*
 * Produces the text of an environment's pyproject.toml and the pieces it is made of.
 * render_pyproject chooses the dependencies and project names by kind, then joins them with the
 * find-links folder. Escaping is split: toml_basic_string escapes, format_toml_string_array writes
 * its items as they come, so whatever enters the array must be escaped already.
 */
#include "environments/templates.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "common/utf8.hpp"
#include "uv_commands/command.hpp"

namespace kestrin::environments {

// Base packages come first, then the required ones; a package in both lists appears twice.
std::vector<std::string> research_requirements() {
  std::vector<std::string> out(RESEARCH_BASE_PACKAGES.begin(), RESEARCH_BASE_PACKAGES.end());
  out.insert(out.end(), REQUIRED_PACKAGES.begin(), REQUIRED_PACKAGES.end());
  return out;
}

std::set<std::string> base_requirements_set() {
  return {DEFAULT_PROJECT_DEPENDENCIES.begin(), DEFAULT_PROJECT_DEPENDENCIES.end()};
}

// {"a", "b"} gives one quoted item per line with a comma after "a" only; an empty list gives "["
// and "]" on two lines, which is still valid TOML.
std::string format_toml_string_array(const std::vector<std::string>& items) {
  std::string out = "[\n";
  for (size_t i = 0; i < items.size(); ++i) {
    out += "    \"";
    out += items[i];
    out += '"';
    if (i + 1 < items.size()) out += ',';
    out += '\n';
  }
  out += ']';
  return out;
}

// The result includes the surrounding quotes.
std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{:04X}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string find_links_folder(const std::string& resources_path) {
  // uv reads a relative find-links entry against the environment's folder, where it names
  // nothing: the file gets the folder as the backend sees it.
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(resources_path, ec);
  if (ec) folder = resources_path;
  // Normalised so that one folder has one spelling, as repair_find_links compares text:
  // "/opt/x/../studio" gives "/opt/studio/resources".
  std::string text = (folder.lexically_normal() / "resources").string();
  // The empty string tells callers there is no folder to name; repair_find_links then changes
  // nothing.
  return utf8::is_valid(text) ? text : std::string();
}

std::string render_pyproject(metadata::EnvType kind, const std::string& find_links,
                             const std::vector<std::string>& extra_dependencies) {
  const bool research =
      kind == metadata::EnvType::ResearchSession || kind == metadata::EnvType::ResearchProject;
  std::vector<std::string> deps =
      research ? research_requirements()
               : std::vector<std::string>(DEFAULT_PROJECT_DEPENDENCIES.begin(),
                                          DEFAULT_PROJECT_DEPENDENCIES.end());
  // A kept requirement may carry a marker in double quotes: escaped for the TOML string the list
  // writes it in (the template's own entries need none).
  for (const auto& extra : extra_dependencies) {
    // The outer quotes are cut off because format_toml_string_array adds its own. There are always
    // two, so the length cannot underflow.
    const std::string quoted = toml_basic_string(extra);
    deps.push_back(quoted.substr(1, quoted.size() - 2));
  }
  // The find-links folder goes through toml_basic_string, so the backslashes of a Windows path are
  // doubled and not read as escapes.
  return fmt::format(
      "[project]\n"
      "name = \"{}\"\n"
      "version = \"0.1.0\"\n"
      "description = \"{}\"\n"
      "requires-python = \">={}\"\n"
      "dependencies = {}\n"
      "\n"
      "[tool.uv]\n"
      "find-links = [{}]\n",
      research ? "research-mode" : "vexora-studio-project",
      research ? "Vexora Studio agent session" : "Vexora Studio generated project",
      uv_commands::kPythonVersion, format_toml_string_array(deps), toml_basic_string(find_links));
}

}  // namespace kestrin::environments
