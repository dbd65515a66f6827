/*
 * Builds the message that describes the agent's working folder, reading the disk afresh on each
 * call. The project id, or else the session id, selects the folder; its modules, package data
 * files, uploads and utilities each add text to a list of sections. Those sections are joined into
 * one text part, and the artifact listing and credential names follow as parts of their own.
 * Folder listings pass through list(), which marks links so that the walks never enter them, and
 * what cannot be read is left out instead of failing the call.
 */
#include "agent/context/workspace_context/workspace_context.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "agent/context/module_scanner/module_scanner.hpp"
#include "common/path_safety.hpp"
#include "platform/file.hpp"

namespace kestrin::agent::context::workspace_context {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  fs::path path;
  bool folder = false;  // a directory, not a link
  bool link = false;
};

// The entries of a folder; a listing error gives what was read so far, an unreadable entry is
// skipped.
std::vector<Entry> list(const fs::path& folder) {
  std::vector<Entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // symlink_status describes the link itself, not its target. A link to a directory therefore
    // has `folder` false, which keeps the recursive walk out of it and free of cycles.
    auto st = it->symlink_status(sec);
    if (sec) continue;
    Entry e;
    e.path = it->path();
    e.name = e.path.filename().string();
    e.link = fs::is_symlink(st);
    e.folder = !e.link && fs::is_directory(st);
    out.push_back(std::move(e));
  }
  return out;
}

// Directory iteration has no specified order, so sorting keeps the message the same between turns.
// The comparison is by bytes: "B.py" comes before "a.py".
void sort_by_name(std::vector<Entry>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
}

// Looks at the name only, so a folder or link called "x.py" passes here and is turned away by
// read_module_source.
bool is_python_module_file(const Entry& e) {
  return e.name.ends_with(".py") && !e.name.starts_with("_");
}

// The "__" test also covers "__pycache__". A name with a single leading underscore still counts as
// a package.
bool is_package_dir(const Entry& e) {
  return e.folder && !e.name.starts_with(".") && !e.name.starts_with("__") && e.name != "utils" &&
         e.name != "uploads" && e.name != "node_modules";
}

// Links are left out here, whereas walk_data_files lists a link as a plain path.
bool is_upload_file(const Entry& e) { return !e.folder && !e.link && !e.name.starts_with("."); }

void append_module_lines(std::vector<std::string>& lines, const fs::path& folder,
                         std::string_view prefix, const WorkspaceSources& sources) {
  auto entries = list(folder);
  sort_by_name(entries);
  for (const auto& e : entries) {
    if (!is_python_module_file(e)) continue;
    // Read through the descriptor it opens without following links: a module replaced by a link
    // after the listing is not read through it.
    auto text = module_scanner::read_module_source(e.path, {sources.max_module_bytes});
    if (!text || !sources.scan_project_modules) continue;
    std::string module = e.path.stem().string();
    for (auto& line : sources.scan_project_modules(*text, module, prefix)) {
      lines.push_back(std::move(line));
    }
  }
}

void walk_data_files(const fs::path& folder, std::vector<fs::path>& out) {
  // Stops only above the limit, so `out` can reach 201 paths. The extra one tells the caller that
  // the listing was cut. The count is shared by the whole recursion and includes whatever `out`
  // held at the start.
  if (out.size() > kDataFileLimit) return;
  for (const auto& e : list(folder)) {
    if (out.size() > kDataFileLimit) return;
    if (e.name.starts_with("__")) continue;
    if (!e.folder) {
      // Python files are not data files; the module lines deal with them.
      if (!e.name.starts_with(".") && !e.name.ends_with(".py")) out.push_back(e.path);
      continue;
    }
    if (e.name.starts_with(".") || e.name == "utils" || e.name == "uploads" ||
        e.name == "__pycache__" || e.name == "node_modules") {
      continue;
    }
    walk_data_files(e.path, out);
  }
}

std::string slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace

// Each step divides by 1024 until the value drops below it: 1536 gives "1.5 KB", and 1048576
// passes 1024.0 KB and gives "1.0 MB". After the loop `v` is in GB, so one more division gives TB,
// the largest unit.
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::string_view kUnits[] = {"KB", "MB", "GB"};
  double v = static_cast<double>(bytes);
  for (std::string_view unit : kUnits) {
    v /= 1024.0;
    if (v < 1024.0) return fmt::format("{:.1f} {}", v, unit);
  }
  return fmt::format("{:.1f} TB", v / 1024.0);
}

std::string format_size(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec) return {};
  auto written = fs::last_write_time(file, ec);
  if (ec) return {};
  // The file clock may count from a different epoch than the system clock, so the time is
  // converted before it is formatted as UTC.
  auto sys = std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(written));
  return fmt::format("{}, modified {:%Y-%m-%d %H:%M} UTC", size_text(size), sys);
}

void collect_data_files(const fs::path& folder, std::vector<fs::path>& out) {
  walk_data_files(folder, out);
}

std::optional<llm::LlmMessage> build_workspace_context(const WorkspaceContextInput& input,
                                                       const WorkspaceSources& sources) {
  const bool has_project = input.project_id.has_value();
  const std::string_view id = has_project ? *input.project_id : input.session_id;
  std::vector<std::string> sections;

  // An id that is not one path segment names no folder of ours.
  if (is_single_path_segment(id)) {
    const std::string working_text =
        fmt::format("{}/{}/{}", input.app_data_folder, has_project ? "projects" : "sessions", id);
    const fs::path working(working_text);
    // The working folder and its fixed folders are reached without a link below the data
    // folder: a link planted as one of them shows nothing from outside.
    const fs::path base(input.app_data_folder);
    const fs::path relative = fs::path(has_project ? "projects" : "sessions") / std::string(id);
    // An empty name stands for the working folder itself.
    auto is_folder = [&](std::string_view name) {
      return platform::is_directory_beneath(base, name.empty() ? relative : relative / name);
    };
    if (is_folder("")) {
      // A project's modules live in "artifacts" and are imported from the project root, so
      // artifacts/load.py is listed under "artifacts." and a package "lib" under "artifacts.lib.".
      // A session's modules sit directly in its folder and take no prefix.
      const fs::path scan = has_project ? working / "artifacts" : working;
      const std::string prefix = has_project ? "artifacts." : "";
      if (is_folder(has_project ? "artifacts" : "")) {
        std::vector<std::string> lines;
        append_module_lines(lines, scan, prefix, sources);
        auto packages = list(scan);
        sort_by_name(packages);
        for (const auto& pkg : packages) {
          if (!is_package_dir(pkg)) continue;
          // Goes one level down only: modules in folders inside a package are not listed, while
          // its data files are collected at every depth.
          append_module_lines(lines, pkg.path, prefix + pkg.name + ".", sources);
          std::vector<fs::path> files;
          collect_data_files(pkg.path, files);
          if (files.empty()) continue;
          // The walk adds paths in directory order, so they are sorted before the cut. With 201
          // paths the last in sorted order is dropped and the truncation line is added.
          std::sort(files.begin(), files.end());
          const bool truncated = files.size() > kDataFileLimit;
          if (truncated) files.resize(kDataFileLimit);
          // The leading line feed becomes a blank line before the package heading when the lines
          // are joined below.
          lines.push_back("\n" + pkg.name + "/");
          for (const auto& f : files) {
            // Relative to the scanned folder, so a project's file reads "lib/a.csv", without
            // "artifacts/".
            std::string rel = slashes(f.lexically_relative(scan).string());
            lines.push_back(fmt::format("  - {} ({})", rel, format_size(f)));
          }
          if (truncated) {
            lines.push_back(
                fmt::format("  - ... file listing truncated at {} files", kDataFileLimit));
          }
        }
        if (!lines.empty()) {
          std::string section = "Working directory (use these exact import paths):\n\n";
          for (size_t i = 0; i < lines.size(); ++i) {
            if (i) section += '\n';
            section += lines[i];
          }
          section += "\n\nEvery step needs its own imports (`import pandas as pd`, etc.).";
          sections.push_back(std::move(section));
        }
      }

      const fs::path uploads = working / "uploads";
      if (is_folder("uploads")) {
        auto entries = list(uploads);
        sort_by_name(entries);
        std::string section =
            has_project ? "Uploads (scripts run from the project root — use path strings or "
                          "Path('uploads/filename'), NOT Path(__file__).parent):"
                        : "Uploads:";
        // Keeps the heading from being sent alone when the folder holds nothing but hidden files,
        // links or subfolders.
        bool any = false;
        for (const auto& e : entries) {
          if (!is_upload_file(e)) continue;
          any = true;
          section += fmt::format("\n- uploads/{} ({})", e.name, format_size(e.path));
        }
        if (any) sections.push_back(std::move(section));
      }

      // The import lines are fixed text; only the presence of the folder is checked.
      if (is_folder("utils")) {
        sections.push_back(
            "Utils:\nfrom utils.get_credential_util import get_credential\nfrom "
            "utils.studio_data_util import register_data");
      }
    }
  }

  std::vector<llm::ContentPart> parts;
  if (!sections.empty()) {
    std::string text;
    for (size_t i = 0; i < sections.size(); ++i) {
      if (i) text += "\n\n";
      text += sections[i];
    }
    parts.push_back(llm::TextPart{std::move(text), std::nullopt});
  }
  if (input.artifacts_listing) {
    parts.push_back(llm::TextPart{std::string(*input.artifacts_listing), std::nullopt});
  }
  // Credentials belong to projects, so a session never gets this line, and an empty list adds no
  // part.
  if (has_project && sources.project_credential_names) {
    auto names = sources.project_credential_names(*input.project_id);
    if (!names.empty()) {
      std::string line = "Available project credentials: ";
      for (size_t i = 0; i < names.size(); ++i) {
        if (i) line += ", ";
        line += names[i];
      }
      parts.push_back(llm::TextPart{std::move(line), std::nullopt});
    }
  }
  if (parts.empty()) return std::nullopt;
  return llm::LlmMessage(llm::UserMessage{std::move(parts)});
}

}  // namespace kestrin::agent::context::workspace_context
