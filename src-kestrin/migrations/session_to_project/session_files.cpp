#include "migrations/session_to_project/session_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "common/regex.hpp"
#include "common/utf8.hpp"
#include "platform/file.hpp"

namespace kestrin::migrations::session_to_project {
namespace {

// "from <module> ..." of a sibling module becomes "from artifacts.<module> ...".
std::string patch_import_line(std::string_view line,
                              const std::set<std::string, std::less<>>& modules) {
  const std::string_view statement = utf8::trim_start(line);
  if (statement.empty() || statement.starts_with('#') || !statement.starts_with("from ")) {
    return std::string(line);
  }
  const std::string_view after = statement.substr(5);
  const size_t space = after.find(' ');
  const std::string_view module = after.substr(0, space);
  if (module.find('.') != std::string_view::npos || modules.empty() || !modules.contains(module)) {
    return std::string(line);
  }
  const std::string_view indent = line.substr(0, line.size() - statement.size());
  const std::string_view rest =
      space == std::string_view::npos ? std::string_view() : after.substr(space + 1);
  return fmt::format("{}from artifacts.{} {}", indent, module, rest);
}

std::string patch_imports(std::string_view text,
                          const std::set<std::string, std::less<>>& modules) {
  std::string out;
  out.reserve(text.size() + 64);
  size_t pos = 0;
  while (true) {
    const size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    const bool cr = line.ends_with('\r');
    if (cr) line.remove_suffix(1);
    out += patch_import_line(line, modules);
    if (cr) out.push_back('\r');
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    pos = nl + 1;
  }
  return out;
}

// One rewrite of a data folder's path: every match becomes `before`, the first group, `after`.
struct PathRewrite {
  std::unique_ptr<regex::Pattern> pattern;
  std::string_view before;
  std::string_view after;
};

const std::vector<PathRewrite>& path_rewrites() {
  static const std::vector<PathRewrite>* rewrites = [] {
    auto* out = new std::vector<PathRewrite>();
    for (std::string_view dir : kMigratedDataDirs) {
      auto make = [&](std::string_view format, std::string_view before, std::string_view after) {
        out->push_back({std::make_unique<regex::Pattern>(fmt::format(fmt::runtime(format), dir)),
                        before, after});
      };
      make(R"(Path\(__file__\)\.parent\s*/\s*(["']{}["']))", "Path(", ")");
      make(R"(Path\(__file__\)\.parent\.joinpath\((["']{}["']))", "Path(", "");
      make(R"(os\.path\.join\(\s*os\.path\.dirname\(__file__\)\s*,\s*(["']{}["']\s*))",
           "os.path.join(", "");
    }
    return out;
  }();
  return *rewrites;
}

std::string replace_all(std::string text, const PathRewrite& rewrite) {
  std::string out;
  size_t copied = 0;
  bool any = false;
  regex::for_each_match<2>(*rewrite.pattern, text, [&](const regex::Match<2>& m) {
    any = true;
    out.append(text, copied, m.start - copied);
    out.append(rewrite.before);
    out.append(m.groups[1]);
    out.append(rewrite.after);
    copied = m.end;
  });
  if (!any) return text;
  out.append(text, copied);
  return out;
}

}  // namespace

bool is_skipped_session_entry(std::string_view name) {
  return std::find(kSkippedSessionEntries.begin(), kSkippedSessionEntries.end(), name) !=
         kSkippedSessionEntries.end();
}

std::set<std::string, std::less<>> session_module_names(const std::vector<std::string>& names) {
  std::set<std::string, std::less<>> modules;
  for (const std::string& name : names) {
    if (name.size() >= 3 && name.ends_with(".py")) modules.insert(name.substr(0, name.size() - 3));
  }
  return modules;
}

std::string patch_migrated_session_code(std::string_view text,
                                        const std::set<std::string, std::less<>>& modules) {
  std::string out = patch_imports(text, modules);
  for (const PathRewrite& rewrite : path_rewrites()) out = replace_all(std::move(out), rewrite);
  return out;
}

std::vector<MigratedFile> collect_session_files(const std::filesystem::path& base,
                                                const std::filesystem::path& folder) {
  auto entries = platform::list_directory_beneath(base, folder);
  if (!entries) return {};
  std::vector<std::string> names;
  for (const auto& entry : *entries) {
    if (is_skipped_session_entry(entry.name) || entry.name == "uploads") continue;
    if (entry.type != platform::EntryType::File || !utf8::is_valid(entry.name)) continue;
    names.push_back(entry.name);
  }
  const auto modules = session_module_names(names);
  std::vector<MigratedFile> files;
  platform::OpenOptions read;
  read.follow_symlinks = false;
  for (const std::string& name : names) {
    auto fd = platform::open_beneath(base, folder / name, read);
    if (!fd) continue;
    auto text = platform::read_all(*fd);
    if (!text || !utf8::is_valid(*text)) continue;
    files.push_back({name, patch_migrated_session_code(*text, modules)});
  }
  return files;
}

}  // namespace kestrin::migrations::session_to_project
