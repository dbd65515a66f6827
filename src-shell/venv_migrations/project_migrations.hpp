// The project migrations after a fresh install or an upgrade, over the classic projects under
// <app data>/uploads: environments for projects that lack one or whose last sync did not finish,
// the default dependencies a project's pyproject.toml does not list, the framework package pins,
// and the app.py run block that still switches the development server's reloader on. Each
// reports through "migration:" events (started, one progress per project, complete) and ends
// with a summary line; a project that fails never stops the others. They keep no record: their
// need tests look at the folders afresh each time.
//
// Thread-safety: each runs on the calling thread, one backend call at a time.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "venv_migrations/defaults.hpp"

namespace vexora_studio::venv_migrations {

std::expected<void, std::string> migrate_project_venvs(const MigrationContext& context);
std::expected<void, std::string> migrate_project_dependencies(const MigrationContext& context);
std::expected<void, std::string> migrate_hot_reload(const MigrationContext& context);

// Appends `missing` to [project].dependencies of <root>/<project>/pyproject.toml (made when
// absent), sorts the array by text and writes the whole document back. Nothing is added when
// [project] is no table or dependencies no array, but the file is still rewritten. Before the
// write the project's folder gets the environment's mark of a pending sync, which the next
// successful sync of the environment removes.
std::expected<void, std::string> add_dependencies_to_pyproject(
    const std::filesystem::path& root, const std::string& project,
    const std::vector<std::string>& missing);

// The run block of app.py that leaves reloads to the development server, and the one that
// leaves them to the backend.
std::string_view old_run_block();
std::string_view new_run_block();

// The four in their order, each awaited; a failure is logged (target "vexora_studio_lib") and
// the next one runs. The start-up task calls this on a fresh install or an upgrade only.
void run_project_migrations(const MigrationContext& context);

}  // namespace vexora_studio::venv_migrations
