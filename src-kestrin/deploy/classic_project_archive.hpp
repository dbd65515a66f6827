// The export archive of a classic project: the app's own files from the project's uploads folder
// (only below the ten top-level names a classic app consists of, without build leftovers and
// version-control or editor files), its pyproject.toml edited to install the framework from the
// archive's wheels folder, and those wheels with the licence and readme from the application's
// resources. Files are gathered in a private staging folder under the system's temporary folder,
// which is removed whatever the outcome, and packed by the one ZIP writer. Links are never
// followed: a linked file or folder is left out.
//
// Log target kestrin::deploy::classic_project_archive. Blocking; safe from any thread, and
// parallel exports of one project do not meet (each has its own staging folder).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrin::deploy {

// Whether a file at `relative` ('/'-separated, below the project folder) goes into the archive.
bool is_exported_classic_file(std::string_view relative);

// The archive's bytes, or the text of the step that failed.
std::expected<std::string, std::string> build_classic_project_archive(
    const std::filesystem::path& project_dir, const std::filesystem::path& resources_dir);

}  // namespace kestrin::deploy
