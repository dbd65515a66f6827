/*
 * Repairs existing projects at start-up: it sets up missing or half-synced environments, adds
 * missing default dependencies and rewrites an old run block in app.py. These three migrations
 * pass their own texts and callbacks to run_frame(), which scans the uploads folder, queues the
 * projects that need work and handles them one at a time with progress events. Environment work
 * goes through the backend client, while file edits are made here by atomic writes below the data
 * folder. run_project_migrations() runs them in a fixed order, together with the framework pin
 * migration, and a failure of one does not stop the next.
 */
#include "venv_migrations/project_migrations.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <system_error>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "environments/interrupted_sync.hpp"
#include "platform/file.hpp"
#include "venv_migrations/flarn_packages.hpp"

namespace vexora_studio::venv_migrations {
namespace fs = std::filesystem;
namespace log = kestrin::log;

namespace {

constexpr std::string_view kProjectMigrationsTarget = "vexora_studio_lib::venv_migrations";

std::expected<std::string, std::string> read_utf8(const fs::path& path) {
  // Binary mode keeps line ends as they are, so a file that is read, edited and written back
  // changes only where it was edited.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::stringstream s;
  // An empty file inserts nothing and sets the fail bit on `s` alone, so it gives an empty text
  // and not an error.
  s << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("read failed"));
  std::string text = s.str();
  // Refused here, before any edit: a file in another encoding is reported and left untouched.
  if (!kestrin::utf8::is_valid(text)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return text;
}

// Writes `relative` below `root` whole or not at all. A link planted as a project folder is
// refused, as the backend refuses it, so no rewrite lands outside the application data folder.
std::expected<void, std::string> write_text(const fs::path& root, const fs::path& relative,
                                            std::string_view text) {
  if (auto written = kestrin::platform::write_file_atomic_beneath(root, relative, text, 0644);
      !written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

// Each name is quoted on its own, so a name that contains a comma or a space can still be told
// apart in the log.
std::string quoted_list(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  quoted.reserve(items.size());
  for (const auto& item : items) quoted.push_back(kestrin::debug_quoted(item));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// The wording of one migration. The tables below fill it by position and each field has the same
// type, so two swapped entries would still compile. Several fields are format strings checked only
// when used: `found` takes the count and the list, `progress` the position and the total,
// `complete_mixed` the successes and the total, `summary` the successes and the failures. A
// placeholder without an argument would throw at run time.
struct Texts {
  std::string_view scan, empty, found, started_event, started_one, started_many, progress_event,
      progress, complete_event, complete_one, complete_all, complete_none, complete_mixed, summary;
};

// What the scan hands on to the work step. `missing` is filled by the dependency migration only;
// the others queue just the name.
struct Queued {
  std::string name;
  std::vector<std::string> missing;
};

// The shared shape of the environment, dependency and hot reload migrations: scan uploads,
// queue what `need` selects, then one started event, one progress event and one run of
// `work` per project, one complete event and a summary line.
std::expected<void, std::string> run_frame(
    const MigrationContext& context, const Texts& texts,
    const std::function<std::optional<Queued>(const std::string& name, const fs::path& dir)>& need,
    const std::function<void(const Queued&)>& project_line,
    const std::function<bool(const Queued&, const fs::path& root)>& work,
    const std::function<void()>& before_listing = {}) {
  log::debug(kProjectMigrationsTarget, "{}", texts.scan);
  auto app_data = context.app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());
  auto root = *app_data / "uploads";
  if (!entry_exists(root)) {
    log::debug(kProjectMigrationsTarget, "Projects folder does not exist yet: {}", root.string());
    return {};
  }
  // Runs only when there is a folder to scan, and before the first call of `need`, which may rely
  // on what it prepares.
  if (before_listing) before_listing();
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::unexpected(ec.message());
  // The queue is completed before any work starts, because the events need the total, and because
  // the work changes the project folders that are being listed.
  std::vector<Queued> queue;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    std::error_code dir_ec;
    // Plain files and entries whose type cannot be read are passed over without an error.
    // is_directory() follows links, so a link to a folder does get through to `need`.
    if (!fs::is_directory(it->path(), dir_ec) || it->path().filename().empty()) continue;
    auto name = it->path().filename().string();
    if (auto queued = need(name, it->path())) queue.push_back(std::move(*queued));
  }
  // A failed increment() ends the loop by making the iterator the end iterator, so the error has
  // to be tested here as well. Otherwise a partial queue would be taken for the full one.
  if (ec) return std::unexpected(ec.message());
  if (queue.empty()) {
    log::debug(kProjectMigrationsTarget, "{}", texts.empty);
    // Leaving here, before the first event, means that a start with nothing to do sends no events.
    return {};
  }
  std::vector<std::string> names;
  for (const auto& q : queue) names.push_back(q.name);
  log::debug(kProjectMigrationsTarget, fmt::runtime(texts.found), queue.size(), quoted_list(names));
  emit_migration_event(context, texts.started_event,
                       queue.size() == 1
                           ? std::string(texts.started_one)
                           : fmt::format(fmt::runtime(texts.started_many), queue.size()));
  size_t succeeded = 0;
  std::vector<std::string> failed;
  for (size_t i = 0; i < queue.size(); ++i) {
    project_line(queue[i]);
    emit_migration_event(context, texts.progress_event,
                         fmt::format(fmt::runtime(texts.progress), i + 1, queue.size()));
    // A failed project is noted and the loop goes on, so each queued project gets its one attempt.
    if (work(queue[i], root)) {
      ++succeeded;
    } else {
      failed.push_back(queue[i].name);
    }
  }
  std::string complete;
  // The queue is not empty here, so the two counts are never both zero. With 3 projects, 3
  // successes give the `complete_all` text with 3, none gives `complete_none`, and 2 successes
  // with 1 failure give "2 of 3".
  if (failed.empty()) {
    complete = succeeded == 1 ? std::string(texts.complete_one)
                              : fmt::format(fmt::runtime(texts.complete_all), succeeded);
  } else if (succeeded == 0) {
    complete = texts.complete_none;
  } else {
    complete =
        fmt::format(fmt::runtime(texts.complete_mixed), succeeded, succeeded + failed.size());
  }
  emit_migration_event(context, texts.complete_event, complete);
  log::debug(kProjectMigrationsTarget, fmt::runtime(texts.summary), succeeded, failed.size());
  // Success here means that the frame ran to its end. Failed projects show only in the completion
  // event and the log.
  return {};
}

::kestrin::EnvironmentConfig environment_request(const std::string& name) {
  ::kestrin::EnvironmentConfig config;
  config.set_name(name);
  config.set_env_type(1);
  return config;
}

constexpr Texts kVenvTexts{
    "Scanning projects for venv migration...",
    "No projects need venv migration",
    "Found {} projects to migrate: {}",
    "migration:project-venvs-started",
    "Setting up 1 project environment...",
    "Setting up {} project environments...",
    "migration:project-venv-progress",
    "Setting up project environment ({} of {})...",
    "migration:project-venv-complete",
    "Project environment ready",
    "{} project environments ready",
    "Failed to set up project environments",
    "{} of {} project environments ready",
    "Project venv migration complete: {} succeeded, {} failed",
};

constexpr Texts kDependencyTexts{
    "Scanning projects for dependency migration...",
    "No projects need dependency migration",
    "Found {} projects to migrate dependencies: {}",
    "migration:project-deps-started",
    "Updating 1 project dependencies...",
    "Updating {} project dependencies...",
    "migration:project-deps-progress",
    "Updating project dependencies ({} of {})...",
    "migration:project-deps-complete",
    "Project dependencies updated",
    "{} project dependencies updated",
    "Failed to update project dependencies",
    "{} of {} project dependencies updated",
    "Project dependency migration complete: {} succeeded, {} failed",
};

constexpr Texts kHotReloadTexts{
    "Scanning projects for hot reload migration...",
    "No projects need hot reload migration",
    "Found {} projects to migrate for hot reload: {}",
    "migration:hot-reload-started",
    "Updating 1 project configuration...",
    "Updating {} project configurations...",
    "migration:hot-reload-progress",
    "Updating project configuration ({} of {})...",
    "migration:hot-reload-complete",
    "Project configuration updated",
    "{} project configurations updated",
    "Failed to update project configurations",
    "{} of {} project configurations updated",
    "Hot reload migration complete: {} succeeded, {} failed",
};

// Searched for byte by byte, so a block with other spacing or line ends is not found. The first
// line has no indentation because the match begins at the `#`, and the spaces before it in the
// file stay in place. The four backslashes of the literal are two in the Python text.
constexpr std::string_view kOldRunBlock =
    "# Set Werkzeug environment variables to only watch .py files\n"
    "    os.environ[\"WERKZEUG_RELOADER_TYPE\"] = \"stat\"\n"
    "    os.environ[\"WERKZEUG_WATCH_INCLUDE_PATTERNS\"] = r\"\\\\.py$\"\n"
    "\n"
    "    # Run the app normally\n"
    "    app.run(debug=os.getenv(\"FLARN_DEBUG\", \"True\").lower() in (\"true\", \"1\", "
    "\"yes\"), use_reloader=True)";

// Begins without indentation and ends without a line end, like the old block, so that the text
// around it still fits. It names none of the WERKZEUG variables, and the scan of
// migrate_hot_reload() looks for one of those.
constexpr std::string_view kNewRunBlock =
    "# IMPORTANT: Hot reload is disabled. Reloads are managed externally by kestrin\n"
    "    # to prevent race conditions and empty app insertions during file updates.\n"
    "    app.run(\n"
    "        debug=os.getenv(\"FLARN_DEBUG\", \"True\").lower() in (\"true\", \"1\", \"yes\"),\n"
    "        use_reloader=False,  # Disabled - managed by kestrin\n"
    "        dev_tools_hot_reload=False,  # Disable dev tools hot reload polling\n"
    "        host=os.getenv(\"HOST\", \"0.0.0.0\"),\n"
    "        port=int(os.getenv(\"PORT\", \"8050\"))\n"
    "    )";

}  // namespace

std::string_view old_run_block() { return kOldRunBlock; }
std::string_view new_run_block() { return kNewRunBlock; }

// Asks the backend to activate each project that lacks its .venv or its pyproject.toml, or that
// carries the mark of an unfinished sync. Nothing is written here directly.
std::expected<void, std::string> migrate_project_venvs(const MigrationContext& context) {
  // Tested before the frame starts, so the work step can use the pointer freely and no started
  // event is sent for work that cannot be done.
  if (context.client == nullptr) return std::unexpected(std::string(kNoClient));
  return run_frame(
      context, kVenvTexts,
      [](const std::string& name, const fs::path& dir) -> std::optional<Queued> {
        // Either one missing is enough, so a project folder with neither of them is queued as
        // well.
        if (!entry_exists(dir / ".venv") || !entry_exists(dir / "pyproject.toml")) {
          log::debug(kProjectMigrationsTarget, "Project {} needs venv migration", name);
          return Queued{name, {}};
        }
        // No uv step of this start runs in a project's folder yet: a mark there is one that a
        // quit or a kill left, after the dependency migration's edit or in the middle of a sync.
        if (entry_exists(dir / kestrin::environments::kPendingUvStepMark)) {
          log::debug(kProjectMigrationsTarget,
                     "Project {} needs venv migration: its last environment sync did not finish",
                     name);
          return Queued{name, {}};
        }
        return std::nullopt;
      },
      [](const Queued& q) {
        log::debug(kProjectMigrationsTarget, "Migrating project: {}", q.name);
      },
      [&](const Queued& q, const fs::path&) {
        auto activated = context.client->activate_project(environment_request(q.name));
        if (!activated) {
          log::debug(kProjectMigrationsTarget, "✗ Failed to migrate project {}: {}", q.name,
                     activated.error().display());
          return false;
        }
        log::debug(kProjectMigrationsTarget, "✓ Successfully migrated project: {}", q.name);
        return true;
      });
}

// Adds the specifiers to [project].dependencies and writes the list back sorted. The new text is
// fully rendered before anything on disk changes; then the pending mark is set, and only after it
// is the file replaced.
std::expected<void, std::string> add_dependencies_to_pyproject(
    const fs::path& root, const std::string& project, const std::vector<std::string>& missing) {
  const fs::path relative = fs::path(project) / "pyproject.toml";
  auto text = read_utf8(root / relative);
  if (!text) return std::unexpected(text.error());
  auto doc = parse_pyproject_toml(*text);
  if (!doc) return std::unexpected(doc.error());
  // Inside this block `project` is the TOML table and hides the parameter of the same name; the
  // mark below uses the parameter again.
  if (auto* project = (*doc)["project"].as_table()) {
    // A project table without the list gets an empty one, so the specifiers have a place to go.
    if (!project->contains("dependencies")) project->insert("dependencies", toml::array{});
    if (auto* deps = (*project)["dependencies"].as_array()) {
      for (const auto& specifier : missing) deps->push_back(specifier);
      // Pointers are sorted in place of the nodes themselves, which lets entries of different
      // types be reordered without converting them.
      std::vector<toml::node*> nodes;
      for (auto& node : *deps) nodes.push_back(&node);
      // An entry that is not a string counts as empty text and therefore sorts to the front; the
      // stable sort keeps several of them in their old order.
      auto text_of = [](const toml::node* n) -> std::string_view {
        const auto* s = n->as_string();
        return s != nullptr ? std::string_view(s->get()) : std::string_view{};
      };
      // The whole list is ordered byte by byte, not just the additions: "pandas", "alpha" with
      // "flarn" added becomes "alpha", "flarn", "pandas".
      std::ranges::stable_sort(
          nodes, [&](const toml::node* a, const toml::node* b) { return text_of(a) < text_of(b); });
      toml::array sorted;
      // Copies each node into a new array. The pointers refer to elements of `*deps`, so that
      // array must stay unchanged until the loop is done.
      for (auto* node : nodes) sorted.push_back(*node);
      *deps = std::move(sorted);
      log::debug(kProjectMigrationsTarget, "Added {} dependencies to pyproject.toml",
                 missing.size());
    }
  }
  // Rendered before the mark is set, so a failure here leaves neither a mark nor a changed file.
  auto rendered = kestrin::environments::serialize_toml_document(*doc);
  if (!rendered) return std::unexpected(rendered.error());
  // The environment counts as unsynced from before the edit until the backend's sync succeeds,
  // so that a start cut short in between is followed by one that syncs it.
  if (auto marked = kestrin::environments::leave_pending_sync_mark(root, project); !marked) {
    return std::unexpected(fmt::format("Failed to mark the environment as awaiting a sync: {}",
                                       marked.error().message()));
  }
  // If this write fails the mark stays behind, since nothing here takes it away again.
  return write_text(root, relative, *rendered);
}

// Queues projects whose pyproject.toml lacks a default package, edits the file and then has the
// backend sync the environment. A file that is absent, unreadable or not valid TOML keeps its
// project out of the queue, so it is not counted as a failure.
std::expected<void, std::string> migrate_project_dependencies(const MigrationContext& context) {
  if (context.client == nullptr) return std::unexpected(std::string(kNoClient));
  // Captured by reference and still empty here. The last callback fills it before the scan begins;
  // with an empty set no project would ever be missing anything.
  NameSet defaults;
  return run_frame(
      context, kDependencyTexts,
      [&](const std::string& name, const fs::path& dir) -> std::optional<Queued> {
        auto pyproject = dir / "pyproject.toml";
        if (!entry_exists(pyproject)) {
          log::debug(kProjectMigrationsTarget,
                     "Project {} has no pyproject.toml, skipping dependency migration", name);
          return std::nullopt;
        }
        auto text = read_utf8(pyproject);
        if (!text) {
          log::warn(kProjectMigrationsTarget, "Failed to read pyproject.toml for project {}: {}",
                    name, text.error());
          return std::nullopt;
        }
        auto present = read_pyproject_dependencies(*text);
        if (!present) {
          log::warn(kProjectMigrationsTarget, "Failed to parse pyproject.toml for project {}: {}",
                    name, present.error());
          return std::nullopt;
        }
        // Compared by name only, so a default package that is listed with another version is not
        // missing and its specifier stays as it is.
        auto missing = missing_default_dependencies(*present, defaults);
        if (missing.empty()) {
          log::debug(kProjectMigrationsTarget, "Project {} has all required dependencies", name);
          return std::nullopt;
        }
        log::debug(kProjectMigrationsTarget, "Project {} is missing {} dependencies: {}", name,
                   missing.size(), quoted_list(missing));
        // The list is carried along to the work step, which adds exactly what was logged here
        // without comparing again.
        return Queued{name, std::move(missing)};
      },
      [](const Queued& q) {
        log::debug(kProjectMigrationsTarget,
                   "Migrating dependencies for project {}: adding {} dependencies", q.name,
                   q.missing.size());
      },
      [&](const Queued& q, const fs::path& root) {
        if (auto updated = add_dependencies_to_pyproject(root, q.name, q.missing); !updated) {
          log::warn(kProjectMigrationsTarget,
                    "✗ Failed to update pyproject.toml for project {}: {}", q.name,
                    updated.error());
          return false;
        }
        log::debug(kProjectMigrationsTarget, "✓ Updated pyproject.toml for project: {}", q.name);
        // The file already holds the new entries at this point. If the sync fails, the next scan
        // finds nothing missing, so it is the pending mark that lets migrate_project_venvs() pick
        // the project up at a later start.
        auto synced = context.client->activate_project(environment_request(q.name));
        if (!synced) {
          log::warn(kProjectMigrationsTarget, "✗ Failed to sync dependencies for project {}: {}",
                    q.name, synced.error().display());
          return false;
        }
        log::debug(kProjectMigrationsTarget, "✓ Successfully synced dependencies for project: {}",
                   q.name);
        return true;
      },
      [&] {
        // Built once per run and shared by all projects of the scan.
        defaults = default_dependency_names();
        log::debug(kProjectMigrationsTarget, "Default dependencies to check: {}", defaults.size());
      });
}

// Swaps the old run block of each selected app.py for the new one. It works on files alone and
// needs no backend client, so it can run when the other migrations cannot.
std::expected<void, std::string> migrate_hot_reload(const MigrationContext& context) {
  return run_frame(
      context, kHotReloadTexts,
      [](const std::string& name, const fs::path& dir) -> std::optional<Queued> {
        auto app = dir / "app.py";
        if (!entry_exists(app)) return std::nullopt;
        auto text = read_utf8(app);
        if (!text) {
          log::warn(kProjectMigrationsTarget, "Failed to read app.py for project {}: {}", name,
                    text.error());
          return std::nullopt;
        }
        // The old block sets this variable and the new one does not, so a replaced block no longer
        // causes its project to be selected.
        if (text->find("WERKZEUG_RELOADER_TYPE") == std::string::npos) return std::nullopt;
        log::debug(kProjectMigrationsTarget, "Project {} needs hot reload migration", name);
        return Queued{name, {}};
      },
      [](const Queued& q) {
        log::debug(kProjectMigrationsTarget, "Migrating hot reload for project: {}", q.name);
      },
      [](const Queued& q, const fs::path& root) {
        const fs::path relative = fs::path(q.name) / "app.py";
        // Read again, because the scan kept only the project's name; the edit thus starts from the
        // file as it is now.
        auto text = read_utf8(root / relative);
        if (!text) {
          log::warn(kProjectMigrationsTarget, "✗ Failed to read app.py for project {}: {}", q.name,
                    text.error());
          return false;
        }
        std::string out;
        std::string_view rest = *text;
        // Replaces every occurrence. `rest` is a view into `*text` that shrinks past each match,
        // so inserted text is never searched: for "A", old block, "B", the first pass appends "A"
        // and the new block and leaves "B".
        for (auto at = rest.find(kOldRunBlock); at != std::string_view::npos;
             at = rest.find(kOldRunBlock)) {
          out.append(rest.substr(0, at)).append(kNewRunBlock);
          rest.remove_prefix(at + kOldRunBlock.size());
        }
        // Adds what follows the last match, or the whole text when there was none; without it the
        // end of the file would be lost.
        out.append(rest);
        if (auto written = write_text(root, relative, out); !written) {
          log::warn(kProjectMigrationsTarget, "✗ Failed to write app.py for project {}: {}", q.name,
                    written.error());
          return false;
        }
        log::debug(kProjectMigrationsTarget, "✓ Successfully updated app.py for project: {}",
                   q.name);
        return true;
      });
}

// The order matters. The environment migration goes first, while a pending mark can only come from
// an earlier start, since the dependency migration sets new ones. The pin migration follows the
// dependency migration and so also sees the entries just added. Each error is logged and dropped,
// so a later migration still runs after an earlier one has failed.
void run_project_migrations(const MigrationContext& context) {
  constexpr std::string_view kShell = "vexora_studio_lib";
  if (auto r = migrate_project_venvs(context); !r) {
    log::debug(kShell, "Project venv migration failed: {}", r.error());
  }
  if (auto r = migrate_project_dependencies(context); !r) {
    log::debug(kShell, "Project dependency migration failed: {}", r.error());
  }
  if (auto r = migrate_flarn_package_versions(context); !r) {
    log::debug(kShell, "Flarn packages migration failed: {}", r.error());
  }
  if (auto r = migrate_hot_reload(context); !r) {
    log::debug(kShell, "Hot reload migration failed: {}", r.error());
  }
}

}  // namespace vexora_studio::venv_migrations
