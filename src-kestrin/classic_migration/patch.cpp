/*
 * Rewrites the Python sources of a classic project for use as artifacts of a research project,
 * with regular expressions and literal replacement rather than by parsing Python.
 * build_patch_inputs gathers the project's module and data file names once.
 * plan_theme_layout_merge uses them to decide whether the theme and layout fold into the app file,
 * and patch_migrated_source uses them to patch one source at a time. The patches form a chain in
 * which each works on the text the previous one left. Text that fits no pattern stays as it was,
 * and a merge that can't be done gives an empty plan, which keeps the three files separate.
 */
#include "classic_migration/patch.hpp"

#include <algorithm>

#include "classic_migration/log_targets.hpp"
#include "classic_migration/preview.hpp"
#include "common/logging.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace kestrin::classic_migration {

// merge_theme_and_layout searches for this text exactly, after turning CRLF into LF. An app whose
// wiring differs by a single space is not merged, so any edit here changes which apps qualify.
const std::string_view CLASSIC_WIRING_BLOCK =
    "layout = None\n"
    "component_registry = {}\n"
    "failed_components = {}\n"
    "theme = None\n"
    "try:\n"
    "    from pages.layout import component as layout, component_registry, failed_components\n"
    "except Exception as e:\n"
    "    print(\"Error importing component_registry or layout:\", e)\n"
    "\n"
    "try:\n"
    "    from theme import theme\n"
    "except Exception as e:\n"
    "    print(\"Error importing theme:\", e)\n";

namespace {

// Every match of `p` for which `fn` gives a replacement is replaced by it, literally; the other
// matches stay as they are.
template <size_t N, class F>
PatchedText replace_matches(const regex::Pattern& p, std::string_view text, F&& fn) {
  // `last` is the end of the last replaced match, not of the last match seen. A match that `fn`
  // declines leaves it alone, so that text is copied with the next append or with the tail.
  std::string out;
  size_t last = 0;
  bool changed = false;
  regex::for_each_match<N>(p, text, [&](const regex::Match<N>& m) {
    std::optional<std::string> replacement = fn(m);
    if (!replacement) return;
    out.append(text.substr(last, m.start - last));
    out += *replacement;
    last = m.end;
    changed = true;
  });
  if (!changed) return {std::string(text), false};
  out.append(text.substr(last));
  return {std::move(out), true};
}

PatchedText remove_matches(const regex::Pattern& p, std::string_view text) {
  return replace_matches<1>(p, text, [](const auto&) { return std::optional<std::string>(""); });
}

// Strips repeatedly, so "a.py.py" gives "a".
std::string strip_py_suffixes(std::string_view path) {
  while (path.ends_with(".py")) path.remove_suffix(3);
  return std::string(path);
}

// The pointer refers into `files` and holds only while that vector is unchanged; null means that
// no path is exactly equal to `rel`.
const MigrationFile* find_file(const std::vector<MigrationFile>& files, std::string_view rel) {
  auto it = std::ranges::find(files, rel, &MigrationFile::relative_path);
  return it == files.end() ? nullptr : &*it;
}

}  // namespace

// Checks the form of the whole string: "pages.filter" passes, while "", "a..b", "my-filter" and a
// name with a trailing newline fail. add_display_function relies on this before it writes a name
// into code.
bool is_dotted_python_name(std::string_view name) {
  static const regex::Pattern kName(R"(^[A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)*$)");
  return re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), kName.re());
}

// Gives the names by which imports refer to the project's own files: "pages/chart.py" becomes
// "pages.chart". Runtime-only files are left out, so imports of them are never given the artifacts
// prefix.
std::unordered_set<std::string> collect_module_names(const std::vector<MigrationFile>& files) {
  std::unordered_set<std::string> names;
  for (const auto& f : files) {
    if (!f.relative_path.ends_with(".py") || is_runtime_only(f.relative_path)) continue;
    std::string name = strip_py_suffixes(f.relative_path);
    std::ranges::replace(name, '/', '.');
    // A package is imported by its folder name, so "pages/__init__.py" counts as "pages"; 9 is the
    // length of ".__init__".
    if (name.ends_with(".__init__")) name.resize(name.size() - 9);
    names.insert(std::move(name));
  }
  return names;
}

std::vector<std::string> collect_data_file_names(const std::vector<MigrationFile>& files) {
  std::vector<std::string> names;
  for (const auto& f : files) {
    const std::string& rel = f.relative_path;
    // The size check drops a bare "data/", which would give an empty name.
    if (!rel.starts_with("data/") || rel.size() <= 5) continue;
    names.push_back(rel.substr(rel.rfind('/') + 1));
  }
  return names;
}

// Tells whether a file other than the app, theme and layout imports theme or layout directly. Such
// an import would lose its module if the two were folded into the app. The app itself is exempt
// because its wiring block contains these very imports, and the merge replaces that block.
bool imports_theme_or_layout(const std::vector<MigrationFile>& files, std::string_view app_entry) {
  static const regex::Pattern kPatterns[] = {
      regex::Pattern(R"((?m)^\s*from\s+theme\s+import\s)"),
      regex::Pattern(R"((?m)^\s*import\s+theme\b)"),
      regex::Pattern(R"((?m)^\s*from\s+pages\.layout\s+import\s)"),
      regex::Pattern(R"((?m)^\s*from\s+pages\s+import\s+layout\b)"),
      regex::Pattern(R"((?m)^\s*import\s+pages\.layout\b)"),
  };
  for (const auto& f : files) {
    const std::string& rel = f.relative_path;
    if (!rel.ends_with(".py") || rel == "theme.py" || rel == "pages/layout.py" ||
        rel == app_entry || is_runtime_only(rel)) {
      continue;
    }
    auto source = read_source_text(f.absolute_path);
    // A file that can't be read counts as not importing either module.
    if (!source) continue;
    for (const auto& p : kPatterns) {
      if (regex::first_match<1>(p, source->text)) return true;
    }
  }
  return false;
}

// Replaces the wiring block in the app with the theme's dict literal followed by the whole layout
// source. Returns nullopt if the block or the literal isn't found.
std::optional<std::string> merge_theme_and_layout(std::string_view app_text,
                                                  std::string_view theme_text,
                                                  std::string_view layout_text) {
  // Allows one level of nested braces: `theme = {"a": {"b": 1}}` matches, but a dict inside the
  // inner one does not, and the merge is then refused. Braces inside strings count as well.
  static const regex::Pattern kTheme(R"(theme\s*=\s*\{[^{}]*(?:\{[^{}]*\}[^{}]*)*\})");
  const bool crlf = app_text.find("\r\n") != std::string_view::npos;
  std::string app(app_text), theme(theme_text), layout(layout_text);
  // The wiring block holds bare LF, so a CRLF app could not match it otherwise. This also leaves
  // no CRLF behind, so the conversion back at the end can't double a carriage return.
  for (std::string* t : {&app, &theme, &layout}) replace_all(*t, "\r\n", "\n");
  if (app.find(CLASSIC_WIRING_BLOCK) == std::string::npos) return std::nullopt;
  auto m = regex::first_match<1>(kTheme, theme);
  if (!m) return std::nullopt;
  // The block bound the layout's `component` to the name `layout`; the closing assignment does the
  // same now that the source is inline. Its final newline stands in for the block's own, without
  // which the app's next line would join the assignment.
  const std::string replacement = std::string(m->groups[0]) + "\n\n" +
                                  std::string(utf8::trim_end(layout)) + "\n\nlayout = component\n";
  replace_all(app, CLASSIC_WIRING_BLOCK, replacement);
  if (crlf) replace_all(app, "\n", "\r\n");
  return app;
}

// Removes the embedding plugin, the preview_utils import and lastly the flarn_embedded import,
// whose removal depends on what the earlier steps achieved.
PatchedText strip_classic_embedding(std::string_view text) {
  // kP1 takes a plugins argument that fills its own line, newline included; kP2 then catches one
  // that shares a line with other arguments. Neither matches a call with a ")" inside its
  // arguments, such as `Embeddable(f())`.
  static const regex::Pattern kP1(
      R"((?m)^\s*plugins=\[flarn_embedded\.Embeddable\([^)]*\)\],?\s*\n)");
  static const regex::Pattern kP2(
      R"(plugins\s*=\s*\[\s*flarn_embedded\.Embeddable\([^)]*\)\s*\]\s*,?\s*)");
  static const regex::Pattern kP3(
      R"((?m)^[ \t]*(?:#[^\n]*\r?\n)?[ \t]*try:\r?\n[ \t]+import preview_utils\r?\n[ \t]*except[^\n]*:\r?\n[ \t]+pass(?:\r?\n)?)");
  static const regex::Pattern kP4(R"((?m)^\s*import flarn_embedded\s*\n)");
  PatchedText out{std::string(text), false};
  for (const auto* p : {&kP1, &kP2, &kP3}) {
    auto step = remove_matches(*p, out.text);
    if (step.changed) out = {std::move(step.text), true};
  }
  // The dot matters: the plain import line has none and so doesn't count as a use. If a use
  // remains, dropping the import would turn it into a NameError at run time.
  if (out.text.find("flarn_embedded.") != std::string::npos) {
    log::warn(kPatchLogTarget,
              "    warning: flarn_embedded is still referenced after patching -- leaving `import "
              "flarn_embedded` in place; patch this file manually");
    return out;
  }
  auto step = remove_matches(kP4, out.text);
  if (step.changed) out = {std::move(step.text), true};
  return out;
}

// Replaces complete string literals only: "data/sales.csv" becomes "uploads/sales.csv" in either
// quote style. The closing quote keeps the name "sales.csv" from also matching
// "data/sales.csv.bak". A duplicate name does no harm, as its second pass finds nothing left.
PatchedText rewrite_data_paths(std::string_view text, const std::vector<std::string>& data_files) {
  PatchedText out{std::string(text), false};
  for (const auto& name : data_files) {
    for (char quote : {'"', '\''}) {
      const std::string q(1, quote);
      const std::string from = q + "data/" + name + q;
      if (out.text.find(from) == std::string::npos) continue;
      replace_all(out.text, from, q + "uploads/" + name + q);
      out.changed = true;
    }
  }
  return out;
}

// Turns `from pages.chart import x` into `from artifacts.pages.chart import x`, and `import
// helpers` into `import artifacts.helpers as helpers`, where the alias keeps later uses of
// `helpers` valid. Names outside module_names, such as installed packages, stay as they are.
PatchedText rewrite_artifact_imports(std::string_view text,
                                     const std::unordered_set<std::string>& module_names) {
  // The leading \s* can run over blank lines before the import, so group 1 must be written back
  // whole and not just as indentation.
  static const regex::Pattern kFrom(R"((?m)^(\s*)from\s+([A-Za-z_][A-Za-z0-9_.]*)(\s+import\s))");
  static const regex::Pattern kImport(
      R"((?m)^(\s*)import\s+([A-Za-z_][A-Za-z0-9_]*)[ \t]*(#[^\r\n]*)?(\r?)$)");
  auto first = replace_matches<4>(kFrom, text, [&](const regex::Match<4>& m) {
    if (!module_names.contains(std::string(m.groups[2]))) return std::optional<std::string>();
    return std::optional<std::string>(std::string(m.groups[1]) + "from artifacts." +
                                      std::string(m.groups[2]) + std::string(m.groups[3]));
  });
  auto second = replace_matches<5>(kImport, first.text, [&](const regex::Match<5>& m) {
    const std::string name(m.groups[2]);
    if (!module_names.contains(name)) return std::optional<std::string>();
    std::string line = std::string(m.groups[1]) + "import artifacts." + name + " as " + name;
    if (m.has(3)) line += "  " + std::string(m.groups[3]);
    // The pattern consumes the carriage return of a CRLF line, so it has to be put back.
    line += m.groups[4];
    return std::optional<std::string>(std::move(line));
  });
  return {std::move(second.text), first.changed || second.changed};
}

// Appends a display() that calls the component's update function with the default inputs.
PatchedText add_display_function(std::string_view text, bool returns_table,
                                 const std::optional<std::string>& filter_module) {
  static const regex::Pattern kDisplay(R"((?m)^def display\()");
  // Only a definition at column 0 counts, not a method or nested function. The check also keeps a
  // second pass from appending another display().
  if (regex::first_match<1>(kDisplay, text)) return {std::string(text), false};
  std::vector<std::string> lines = {"", "", "def display():", "    kwargs = {}"};
  if (filter_module && is_dotted_python_name(*filter_module)) {
    // The alias is needed: importing it as plain `component` would make that name local to
    // display(), and the component() call below would reach the filter instead of this file's own
    // component.
    lines.push_back("    from artifacts." + *filter_module +
                    " import component as _filter_component");
    lines.push_back("    kwargs.update(");
    lines.push_back(
        "        {k: v[\"default\"] for k, v in _filter_component()[\"test_inputs\"].items()}");
    lines.push_back("    )");
  } else if (filter_module) {
    // The name would become code; one that is not a Python name is never written.
    log::warn(kPatchLogTarget,
              "    warning: filter module {} is not a dotted Python name -- display() uses the "
              "component's own defaults only",
              debug_quoted(*filter_module));
  }
  // This update comes after the filter's, so the component's defaults win on a shared key: filter
  // {region: "EU"} and component {region: "US", n: 5} give {region: "US", n: 5}.
  lines.push_back("    kwargs.update(");
  lines.push_back("        {k: v[\"default\"] for k, v in component()[\"test_inputs\"].items()}");
  lines.push_back("    )");
  // This lookup has to bind `fn`, which the next generated line calls.
  lines.push_back(build_update_fn_lookup("globals()"));
  lines.push_back("    result = fn(**kwargs)");
  if (returns_table) {
    for (auto l : DATA_TABLE_RESULT_UNWRAP) lines.emplace_back(l);
  } else {
    for (auto l : CHART_RESULT_UNWRAP) lines.emplace_back(l);
  }
  lines.push_back("");
  std::string block = join_lines(lines);
  if (text.find("\r\n") != std::string_view::npos) replace_all(block, "\n", "\r\n");
  return {std::string(text) + block, true};
}

PatchInputs build_patch_inputs(const std::vector<MigrationFile>& files,
                               std::optional<std::string> app_entry,
                               std::unordered_set<std::string> chart_set,
                               std::unordered_set<std::string> table_set,
                               std::optional<std::string> filter_module) {
  // The values are matched to the fields by position. chart_set and table_set have the same type,
  // so swapping them would still compile and would give charts the table unwrapping.
  return PatchInputs{collect_module_names(files), collect_data_file_names(files),
                     std::move(app_entry),        std::move(chart_set),
                     std::move(table_set),        std::move(filter_module)};
}

MergePlan plan_theme_layout_merge(const std::vector<MigrationFile>& files,
                                  const PatchInputs& inputs) {
  MergePlan plan;
  if (!inputs.app_entry) return plan;
  const std::string& app = *inputs.app_entry;
  const MigrationFile* theme = find_file(files, "theme.py");
  const MigrationFile* layout = find_file(files, "pages/layout.py");
  const MigrationFile* app_file = find_file(files, app);
  if (!theme || !layout || !app_file) return plan;
  if (imports_theme_or_layout(files, app)) {
    log::info(kMigrateLogTarget,
              "Note: theme.py/pages/layout.py will NOT be merged into {} -- another migrated file "
              "imports one of them directly; migrating all three as separate files instead.",
              app);
    return plan;
  }
  auto theme_text = read_source_text(theme->absolute_path);
  auto layout_text = read_source_text(layout->absolute_path);
  auto app_text = read_source_text(app_file->absolute_path);
  if (!theme_text || !layout_text || !app_text) {
    log::warn(kMigrateLogTarget,
              "  theme.py/pages/layout.py will NOT be merged into {} -- failed to read one of "
              "them; migrating all three as separate files instead.",
              app);
    return plan;
  }
  // Theme and layout are rewritten before they are merged, as they will not pass through
  // patch_migrated_source as files of their own.
  auto prepare = [&](const std::string& t) {
    return rewrite_artifact_imports(rewrite_data_paths(t, inputs.data_file_names).text,
                                    inputs.module_names)
        .text;
  };
  auto merged =
      merge_theme_and_layout(app_text->text, prepare(theme_text->text), prepare(layout_text->text));
  if (!merged) {
    log::warn(kMigrateLogTarget,
              "  theme.py/pages/layout.py will NOT be merged into {} -- its classic wiring didn't "
              "match the expected pattern; migrating all three as separate files instead.",
              app);
    return plan;
  }
  log::info(kMigrateLogTarget,
            "Merging theme.py and pages/layout.py directly into {} (matches agentic mode's "
            "single-file flarn app convention) -- they will not be migrated as separate artifacts.",
            app);
  plan.merged_app_text = std::move(*merged);
  // Set only together with the merged text, so the two files are skipped only when their content
  // is already in the app.
  plan.skip_set = {"theme.py", "pages/layout.py"};
  return plan;
}

// The flag in the result reports only the removal of the embedding wiring; the later steps replace
// the text without setting it.
PatchedSource patch_migrated_source(std::string_view relative_path, std::string text,
                                    const PatchInputs& inputs) {
  PatchedSource out{std::move(text), false};
  if (inputs.app_entry && relative_path == *inputs.app_entry) {
    auto stripped = strip_classic_embedding(out.text);
    if (stripped.changed) {
      out = {std::move(stripped.text), true};
      log::info(kMigrateLogTarget,
                "  Patched {}: removed classic-only flarn_embedded/preview_utils wiring",
                relative_path);
    }
  }
  if (relative_path.ends_with(".py")) {
    auto data = rewrite_data_paths(out.text, inputs.data_file_names);
    if (data.changed) {
      out.text = std::move(data.text);
      log::info(kMigrateLogTarget, "  Patched {}: rewrote \"data/...\" path(s) to \"uploads/...\"",
                relative_path);
    }
    auto imports = rewrite_artifact_imports(out.text, inputs.module_names);
    if (imports.changed) {
      out.text = std::move(imports.text);
      log::info(kMigrateLogTarget,
                "  Patched {}: rewrote intra-project import(s) to use artifacts.*", relative_path);
    }
  }
  const std::string path(relative_path);
  // Unset means neither chart nor table, and then no display() is added. A path in both sets
  // counts as a chart.
  std::optional<bool> returns_table;
  if (inputs.chart_set.contains(path)) {
    returns_table = false;
  } else if (inputs.table_set.contains(path)) {
    returns_table = true;
  }
  // Tests whether a kind was found, not its value: a chart holds false and still enters.
  if (returns_table) {
    auto display = add_display_function(out.text, *returns_table, inputs.filter_module);
    if (display.changed) {
      out.text = std::move(display.text);
      log::info(kMigrateLogTarget, "  Patched {}: added a display() function for re-run support",
                relative_path);
    }
  }
  return out;
}

}  // namespace kestrin::classic_migration
