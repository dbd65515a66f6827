// The text transformations that turn a classic project's sources into research-project
// artifacts: sibling imports through the `artifacts` package, data files read from uploads/,
// the classic host's plug-in wiring removed, theme.py and pages/layout.py merged into the app
// file when the app uses the classic wiring, and a top-level display() entry point added to the
// chart and data-table components. Each transformation is a function of its texts that returns
// the new text and whether it changed (imports_theme_or_layout alone reads files); the two
// helpers at the end apply them in the migration's order with its progress lines.
//
// Names that reach generated Python code (the filter module of display()) must be dotted Python
// names; another name is left out with a warning, so no classic database value adds code.
//
// Log targets: kestrin::classic_migration::patch for the transformations' own lines,
// kestrin::classic_migration::migrate for the lines that report their use.
// Thread-safety: plain functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "classic_migration/utils.hpp"

namespace kestrin::classic_migration {

struct PatchedText {
  std::string text;
  bool changed = false;
  bool operator==(const PatchedText&) const = default;
};

// The 13 lines through which classic app files import their layout and theme.
extern const std::string_view CLASSIC_WIRING_BLOCK;

// Whether `name` is a dotted Python name (ASCII identifiers joined by single dots).
bool is_dotted_python_name(std::string_view name);

// The dotted names under which the project's Python files import each other (pages/layout.py
// gives pages.layout, pages/__init__.py gives pages); runtime-only files are left out.
std::unordered_set<std::string> collect_module_names(const std::vector<MigrationFile>& files);
// The bare names of the files below data/, in list order (repeats kept).
std::vector<std::string> collect_data_file_names(const std::vector<MigrationFile>& files);

// Whether a Python file other than theme.py, pages/layout.py, the app file and the runtime-only
// files imports theme or pages.layout; unreadable files are passed over.
bool imports_theme_or_layout(const std::vector<MigrationFile>& files, std::string_view app_entry);

// The app text with CLASSIC_WIRING_BLOCK replaced by the theme assignment and the layout text;
// none when the app lacks the exact block or the theme text has no brace-literal assignment.
std::optional<std::string> merge_theme_and_layout(std::string_view app_text,
                                                  std::string_view theme_text,
                                                  std::string_view layout_text);

PatchedText strip_classic_embedding(std::string_view text);
PatchedText rewrite_data_paths(std::string_view text, const std::vector<std::string>& data_files);
PatchedText rewrite_artifact_imports(std::string_view text,
                                     const std::unordered_set<std::string>& module_names);
PatchedText add_display_function(std::string_view text, bool returns_table,
                                 const std::optional<std::string>& filter_module);

// What the migration derives once from the whole file list and the classic components.
struct PatchInputs {
  std::unordered_set<std::string> module_names;
  std::vector<std::string> data_file_names;
  std::optional<std::string> app_entry;
  std::unordered_set<std::string> chart_set;
  std::unordered_set<std::string> table_set;
  std::optional<std::string> filter_module;
};

PatchInputs build_patch_inputs(const std::vector<MigrationFile>& files,
                               std::optional<std::string> app_entry,
                               std::unordered_set<std::string> chart_set,
                               std::unordered_set<std::string> table_set,
                               std::optional<std::string> filter_module);

struct MergePlan {
  // The app file's content when theme.py and pages/layout.py were merged into it.
  std::optional<std::string> merged_app_text;
  // theme.py and pages/layout.py after a merge: they are not migrated on their own.
  std::unordered_set<std::string> skip_set;
};

// The merge decision, made once before any file is migrated, with its progress lines.
MergePlan plan_theme_layout_merge(const std::vector<MigrationFile>& files,
                                  const PatchInputs& inputs);

struct PatchedSource {
  std::string text;
  // The app file lost its classic-only wiring.
  bool embedding_stripped = false;
};

// The per-file patches in order (the app file's wiring, data paths and imports of Python files,
// the display() function of components), each change logged with the file's path.
PatchedSource patch_migrated_source(std::string_view relative_path, std::string text,
                                    const PatchInputs& inputs);

}  // namespace kestrin::classic_migration
