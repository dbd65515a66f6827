// kestrind: the backend's main job. Prepares the application data folder's databases: opens and
// migrates the global database, then every classic project's database, and reports what it did.
// Exits 0 when the global database is ready; a project that fails is reported and does not stop
// the others, as at every backend start.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "db/paths.hpp"
#include "db/registry.hpp"
#include "metadata/init.hpp"
#include "metadata/store.hpp"
#include "migrations/startup.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage: kestrind [--app-data DIR]\n"
    "\n"
    "Opens and migrates the global database and the classic project databases of the\n"
    "application data folder, then exits.\n"
    "\n"
    "Options:\n"
    "  --app-data DIR   the application data folder (default: $XDG_DATA_HOME/com.vexora.studio,\n"
    "                   or $HOME/.local/share/com.vexora.studio when XDG_DATA_HOME is unset,\n"
    "                   empty or not absolute)\n"
    "  -h, --help       show this text\n";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The XDG rule: a relative XDG_DATA_HOME is invalid and ignored.
std::optional<std::filesystem::path> default_app_data() {
  if (auto xdg = env("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg) / "com.vexora.studio";
  }
  if (auto home = env("HOME")) {
    return std::filesystem::path(*home) / ".local" / "share" / "com.vexora.studio";
  }
  return std::nullopt;
}

int fail(std::string_view text) {
  fmt::print(stderr, "kestrind: {}\n", text);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> app_data;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (arg == "--app-data") {
      if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) {
        return fail("--app-data needs a folder");
      }
      app_data = argv[++i];
    } else if (arg.starts_with("--app-data=")) {
      std::string_view v = arg.substr(std::string_view("--app-data=").size());
      if (v.empty()) return fail("--app-data needs a folder");
      app_data = std::filesystem::path(v);
    } else {
      fmt::print(stderr, "{}", kUsage);
      return fail(fmt::format("unknown argument: {}", arg));
    }
  }
  if (!app_data) app_data = default_app_data();
  if (!app_data) return fail("no application data folder: pass --app-data or set HOME");

  std::error_code ec;
  auto absolute = std::filesystem::absolute(*app_data, ec);
  if (!ec) app_data = absolute;
  kestrin::set_app_data_path(app_data->string());
  fmt::print("Application data folder: {}\n", app_data->string());

  // The environment registry must name this process before anything else uses it.
  try {
    if (auto r = kestrin::metadata::initialize_metadata(*app_data); !r) {
      kestrin::log::error("kestrin::api", "Failed to initialize Kestrin metadata file: {}",
                          r.error().display());
      kestrin::log::flush();
      return 1;
    }
  } catch (const kestrin::metadata::MetadataFault& e) {
    return fail(e.what());
  }

  kestrin::log::info("kestrin::api", "Initializing database migrations...");
  if (auto r = kestrin::db::run_global_migrations(); !r) {
    std::string text = fmt::format("Failed to run global migrations: {}", r.error().display());
    kestrin::log::error("kestrin::api", "{}", text);
    kestrin::log::flush();
    return fail(text);
  }
  kestrin::log::info("kestrin::api", "Global database migrations completed");
  auto global = kestrin::db::global_db_path();
  fmt::print("Global database migrated: {}\n", global ? global->string() : "?");

  // This job has no install record to tell a subsequent start apart, so it always migrates.
  kestrin::log::info("kestrin::api",
                     "Upgrade or fresh install detected — running project migrations...");
  kestrin::db::ProjectMigrationReport report;
  auto projects = kestrin::db::migrate_all_project_databases(&report);
  if (projects) {
    kestrin::log::info("kestrin::api", "Project database migrations completed");
  } else {
    kestrin::log::error("kestrin::api", "Failed to migrate project databases: {}",
                        projects.error().display());
    kestrin::log::warn("kestrin::api",
                       "Some project database migrations failed, but continuing with startup");
  }
  kestrin::log::info("kestrin::api", "Database initialized successfully");
  if (report.projects_dir_missing) {
    fmt::print("No project databases yet\n");
  } else {
    fmt::print("Project databases migrated: {} ({} errors)\n", report.migrated, report.errors);
  }
  if (!projects) {
    fmt::print("Some project database migrations failed, but continuing: {}\n",
               projects.error().display());
  }

  // The pools run nothing themselves; checking one connection out proves the database serves.
  auto pools = kestrin::db::init_global_pool();
  if (!pools) return fail(pools.error().display());
  auto conn = pools->first.get();
  if (!conn) return fail(kestrin::db::DbError::pool(conn.error()).display());
  fmt::print("Global database pool ready\n");
  kestrin::log::flush();
  return 0;
}
