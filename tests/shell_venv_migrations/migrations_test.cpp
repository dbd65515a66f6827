// The project migrations on real project folders under a real backend's application data folder,
// with uv replaced by the recording stand-in.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/logging.hpp"
#include "environments/interrupted_sync.hpp"
#include "environments/pyproject.hpp"
#include "shell_client/shell_backend_fixture.hpp"
#include "venv_migrations/flarn_packages.hpp"
#include "venv_migrations/project_migrations.hpp"

namespace vexora_studio::venv_migrations {
namespace {

namespace fs = std::filesystem;
using kestrin::log::CaptureSink;
using Event = std::pair<std::string, std::string>;

// Binary mode keeps the line ends as they are on disk, which the CRLF comparison in the hot reload
// test relies on. A file that cannot be opened reads as empty text, so its absence shows as a
// mismatch and not as an exception.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// Each entry is followed by a comma, the last one too, which a TOML array allows; an empty list
// gives `dependencies = []`.
std::string pyproject(std::initializer_list<std::string_view> deps) {
  std::string out = "[project]\nname = \"p\"\nversion = \"0.1.0\"\ndependencies = [";
  for (auto d : deps) out += fmt::format("\"{}\", ", d);
  return out + "]\n";
}
// A parse failure is recorded without ending the test, and the empty list returned then keeps the
// code from dereferencing a result that holds no document.
std::vector<std::string> deps_of(const fs::path& p) {
  auto doc = kestrin::environments::parse_toml_document(read(p));
  EXPECT_TRUE(doc);
  return doc ? kestrin::environments::read_project_dependencies(*doc) : std::vector<std::string>{};
}

class ProjectMigrationsTest : public test::ShellBackendTest {
 protected:
  void SetUp() override {
    start_backend();
    // A fatal assertion inside start_backend leaves only that function, so it has to be asked for
    // here before the context is built on the backend.
    if (HasFatalFailure()) return;
    context_.app_data_dir = [this]() -> std::expected<fs::path, std::string> { return app_data(); };
    context_.emit = [this](std::string_view name,
                           const nlohmann::json& payload) -> std::expected<void, std::string> {
      // The conversion throws for a payload that is not a JSON string, so recording an event also
      // checks the type of its payload.
      events_.emplace_back(name, payload.get<std::string>());
      return {};
    };
    // The context holds a plain pointer, so whatever client it names must live for as long as
    // migrations run with it.
    context_.client = &shell();
  }
  fs::path uploads() const { return app_data() / "uploads"; }
  // Registers the project with the backend as the environment migration would.
  void activate(const std::string& name) {
    ::kestrin::EnvironmentConfig config;
    config.set_name(name);
    config.set_env_type(1);
    // A failure here returns only from this helper; callers must check HasFatalFailure before they
    // rely on the registration.
    ASSERT_TRUE(shell().activate_project(config)) << name;
  }
  std::vector<std::string> names(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& [name, _] : events_) {
      if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
  }
  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.second);
    return out;
  }

  MigrationContext context_;
  // Name and payload text in the order of sending. Tests that run a migration twice clear it in
  // between, so that the second run is judged alone.
  std::vector<Event> events_;
};

TEST_F(ProjectMigrationsTest, WithoutProjectFoldersNothingIsEmitted) {
  ASSERT_FALSE(HasFatalFailure());
  fs::remove_all(uploads());
  CaptureSink logs;
  EXPECT_TRUE(migrate_project_venvs(context_));
  EXPECT_TRUE(migrate_project_dependencies(context_));
  EXPECT_TRUE(migrate_hot_reload(context_));
  EXPECT_TRUE(migrate_flarn_package_versions(context_));
  // The two texts differ in the case of the F, so neither contains the other and the counts stay
  // apart.
  EXPECT_EQ(logs.count("Projects folder does not exist yet: "), 3u);
  EXPECT_EQ(logs.count("Folder does not exist yet: "), 2u);
  EXPECT_TRUE(logs.contains("No projects found for Flarn/FDK version migration"));
  EXPECT_TRUE(events_.empty());

  // Folders that are no projects: the backend's own, plain files, folders without a project file.
  fs::create_directories(uploads() / "application_backend");
  // The entry flarn==1 would call for a new pin, so the silence checked below comes from skipping
  // the folder and not from a list that is already current.
  write(uploads() / "application_backend" / "pyproject.toml", pyproject({"flarn==1"}));
  write(uploads() / "notes.txt", "x");
  fs::create_directories(uploads() / "empty" / ".venv");
  write(uploads() / "empty" / "pyproject.toml", pyproject({}));
  // Taking the file away again leaves a folder that has an environment but no project file.
  fs::remove(uploads() / "empty" / "pyproject.toml");
  EXPECT_TRUE(migrate_flarn_package_versions(context_));
  EXPECT_TRUE(logs.contains("Skipping application_backend in Flarn package migration"));
  EXPECT_TRUE(events_.empty());
}

TEST_F(ProjectMigrationsTest, EnvironmentMigrationCountsEachProjectOnItsOwn) {
  ASSERT_FALSE(HasFatalFailure());
  // Four folders need work: sales lacks an environment, bare lacks both parts, only-venv lacks the
  // project file, and linked is a link to an empty folder. The folder ready has both parts and
  // must not be counted.
  write(uploads() / "sales" / "pyproject.toml", pyproject({"pandas"}));
  fs::create_directories(uploads() / "bare");
  fs::create_directories(uploads() / "ready" / ".venv");
  write(uploads() / "ready" / "pyproject.toml", pyproject({}));
  fs::create_directories(uploads() / "only-venv" / ".venv");
  // A link planted as a project folder: the backend refuses to make an environment through it.
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", uploads() / "linked");

  CaptureSink logs;
  ASSERT_TRUE(migrate_project_venvs(context_));
  EXPECT_TRUE(logs.contains("Found 4 projects to migrate: ["));
  EXPECT_FALSE(logs.contains("Project ready needs venv migration"));
  EXPECT_TRUE(logs.contains("Project only-venv needs venv migration"));
  EXPECT_TRUE(logs.contains("✗ Failed to migrate project linked: "));
  // The progress texts carry positions and no names, so this list holds in whatever order the
  // folders are read. The failed project still takes its step; only the closing text tells 3 from
  // 4.
  EXPECT_EQ(payloads(), (std::vector<std::string>{
                            "Setting up 4 project environments...",
                            "Setting up project environment (1 of 4)...",
                            "Setting up project environment (2 of 4)...",
                            "Setting up project environment (3 of 4)...",
                            "Setting up project environment (4 of 4)...",
                            "3 of 4 project environments ready",
                        }));
  EXPECT_EQ(events_.front().first, "migration:project-venvs-started");
  EXPECT_EQ(events_.back().first, "migration:project-venv-complete");
  EXPECT_TRUE(logs.contains("Project venv migration complete: 3 succeeded, 1 failed"));
  EXPECT_TRUE(fs::exists(uploads() / "bare" / "pyproject.toml"));
  EXPECT_TRUE(fs::exists(uploads() / "bare" / ".venv"));
  // Making the environment must not touch an existing dependency list, and no defaults are added
  // at this stage; that is the work of the dependency migration.
  EXPECT_EQ(deps_of(uploads() / "sales" / "pyproject.toml"), std::vector<std::string>{"pandas"});
  EXPECT_TRUE(fs::is_empty(dir_.path() / "elsewhere"));

  // Now every project has both: nothing to do, nothing emitted.
  fs::remove(uploads() / "linked");
  // Removing the link deletes the link itself and not its target. It had failed before, so leaving
  // it in place would give this run a project to take up again.
  events_.clear();
  ASSERT_TRUE(migrate_project_venvs(context_));
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(logs.contains("No projects need venv migration"));
}

TEST_F(ProjectMigrationsTest, DependencyMigrationAddsTheMissingDefaultsSorted) {
  ASSERT_FALSE(HasFatalFailure());
  // pandas in another version counts; Pandas and numpy[extra] do not.
  write(uploads() / "sales" / "pyproject.toml", [] {
    std::string all;
    for (auto d : DEFAULT_PROJECT_DEPENDENCIES) {
      // Drops one pandas row and one numpy row, so 18 of the 20 defaults remain and the project's
      // own spellings of the two names decide what is missing.
      if (d.starts_with("pandas") || d.starts_with("numpy")) continue;
      all += fmt::format("\"{}\", ", d);
    }
    return "[project]\nname = \"sales\"\ndependencies = [" + all +
           "\"zlib-ng\", \"pandas==1.5\", \"numpy[extra]\"]\n";
  }());
  write(uploads() / "nodeps" / "pyproject.toml", "[project]\nname = \"nodeps\"\n");
  write(uploads() / "noproject" / "pyproject.toml", "[tool.x]\nkey = \"v\"\n");
  write(uploads() / "broken" / "pyproject.toml", "[project\n");
  write(uploads() / "complete" / "pyproject.toml", [] {
    std::string all;
    for (auto d : DEFAULT_PROJECT_DEPENDENCIES) all += fmt::format("\"{}\", ", d);
    return "[project]\ndependencies = [" + all + "]\n";
  }());
  fs::create_directories(uploads() / "nofile");

  CaptureSink logs;
  ASSERT_TRUE(migrate_project_dependencies(context_));
  EXPECT_TRUE(logs.contains("Default dependencies to check: 20"));
  EXPECT_TRUE(logs.contains("Failed to parse pyproject.toml for project broken: "));
  EXPECT_TRUE(logs.contains("Project complete has all required dependencies"));
  EXPECT_TRUE(logs.contains("Project nofile has no pyproject.toml, skipping dependency migration"));
  EXPECT_TRUE(logs.contains(R"(Project sales is missing 1 dependencies: ["numpy>=1.23.0"])"));
  EXPECT_TRUE(
      logs.contains("Migrating dependencies for project noproject: adding 20 dependencies"));
  // The three are sales, nodeps and noproject. The broken file cannot be parsed, complete lacks
  // nothing, and nofile has no project file; none of these may raise the count.
  EXPECT_EQ(events_.front(),
            Event("migration:project-deps-started", "Updating 3 project dependencies..."));
  EXPECT_EQ(events_.back(),
            Event("migration:project-deps-complete", "3 project dependencies updated"));

  auto sales = deps_of(uploads() / "sales" / "pyproject.toml");
  // The whole list is sorted, the project's own entries included: zlib-ng was written ahead of
  // pandas and numpy[extra].
  EXPECT_TRUE(std::ranges::is_sorted(sales));
  // The 18 defaults kept, the project's three own entries and the one added numpy row make 22.
  EXPECT_EQ(sales.size(), 22u);
  EXPECT_NE(std::ranges::find(sales, "numpy>=1.23.0"), sales.end());
  EXPECT_NE(std::ranges::find(sales, "numpy[extra]"), sales.end());
  EXPECT_NE(std::ranges::find(sales, "pandas==1.5"), sales.end());
  auto nodeps = deps_of(uploads() / "nodeps" / "pyproject.toml");
  auto all = missing_default_dependencies({}, default_dependency_names());
  EXPECT_EQ(nodeps, all);
  // Without a [project] table nothing is added, yet the file is rewritten and synced.
  auto noproject =
      kestrin::environments::parse_toml_document(read(uploads() / "noproject" / "pyproject.toml"));
  ASSERT_TRUE(noproject);
  EXPECT_FALSE(noproject->contains("project"));
  // One such line each for sales and nodeps; noproject gets none although it counts as updated.
  EXPECT_EQ(logs.count("Added "), 2u);
  EXPECT_TRUE(logs.contains("✓ Successfully synced dependencies for project: noproject"));
  EXPECT_EQ(read(uploads() / "broken" / "pyproject.toml"), "[project\n");
}

// The backend can be gone by the time the dependency migration calls it, as when the program is
// ending: the edit leaves the environment's mark of a pending sync, so the next start's
// environment migration takes the project up again and syncs it.
TEST_F(ProjectMigrationsTest, AnEditWhoseSyncNeverRanIsSyncedByTheNextEnvironmentMigration) {
  ASSERT_FALSE(HasFatalFailure());
  // A relative path, joined to each project folder below: the mark lies beside the project file
  // and not inside .venv, so it outlasts a removed environment.
  const fs::path mark = kestrin::environments::kPendingUvStepMark;
  write(uploads() / "edited" / "pyproject.toml", pyproject({"pandas"}));
  fs::create_directories(uploads() / "edited" / ".venv");
  // A creation that was cut before: its mark must still say so after the edit.
  write(uploads() / "halfmade" / "pyproject.toml", pyproject({}));
  write(uploads() / "halfmade" / ".venv" / "half", "");
  write(uploads() / "halfmade" / mark, "create\n");
  fs::create_directories(uploads() / "ready" / ".venv");
  std::string all;
  for (auto d : DEFAULT_PROJECT_DEPENDENCIES) all += fmt::format("\"{}\", ", d);
  // With an environment, all defaults and no mark, this project needs neither migration; the later
  // count of 2 succeeded therefore covers edited and halfmade alone.
  write(uploads() / "ready" / "pyproject.toml", "[project]\ndependencies = [" + all + "]\n");

  kestrin_client::ClientSettings refused = settings();
  refused.token = [] { return std::string(); };
  // This second client stands in for a backend that is gone: its sync calls fail, while the real
  // backend keeps running for the second half of the test.
  kestrin_client::KestrinClient gone(refused);
  gone.set_backend_grpc_port(backend_->grpc_port());
  // The context outlives this local client, so it is pointed back at shell() before the later
  // runs.
  context_.client = &gone;
  CaptureSink logs;
  // A project whose sync fails does not fail the migration; the failure shows only in the log and
  // in the mark left behind.
  ASSERT_TRUE(migrate_project_dependencies(context_));
  EXPECT_TRUE(logs.contains("✗ Failed to sync dependencies for project edited: "));
  // The bare pandas entry already counts as present by its name, so 19 rows are added to it and
  // not 20.
  EXPECT_EQ(deps_of(uploads() / "edited" / "pyproject.toml").size(), 20u);
  EXPECT_EQ(read(uploads() / "edited" / mark), "sync edit\n");
  EXPECT_EQ(read(uploads() / "halfmade" / mark), "create\n");

  // The file lists every default now; only the mark says that its environment lags behind.
  context_.client = &shell();
  logs.clear();
  events_.clear();
  // Even with a working client this migration finds nothing to add, so it cannot repair the missed
  // sync; that is left to the environment migration, which looks at the mark.
  ASSERT_TRUE(migrate_project_dependencies(context_));
  EXPECT_TRUE(events_.empty());
  ASSERT_TRUE(migrate_project_venvs(context_));
  EXPECT_TRUE(logs.contains(
      "Project edited needs venv migration: its last environment sync did not finish"));
  EXPECT_TRUE(logs.contains(
      "Project halfmade needs venv migration: its last environment sync did not finish"));
  EXPECT_TRUE(logs.contains("Project venv migration complete: 2 succeeded, 0 failed"));
  for (const char* project : {"edited", "halfmade"}) {
    SCOPED_TRACE(project);
    // The mark has to go once the sync succeeds, or each later start would take the project up
    // again.
    EXPECT_FALSE(fs::exists(uploads() / project / mark));
  }
  // The leftover file is gone, so the half-made environment was not simply kept and synced. Had
  // the edit replaced the `create` mark with `sync edit`, that difference would have been lost.
  EXPECT_FALSE(fs::exists(uploads() / "halfmade" / ".venv" / "half"));
}

TEST_F(ProjectMigrationsTest, FlarnPinsAreBroughtToTheDefaultsOverTheBackend) {
  ASSERT_FALSE(HasFatalFailure());
  write(uploads() / "old" / "pyproject.toml",
        pyproject({"flarn==4.3.0", "Flarn==4.3.0", "flarn-design-kit", "pandas>=2",
                   "flarn-ag-grid==31.0.0", "flarn[extra]==4.3.0"}));
  write(uploads() / "current" / "pyproject.toml",
        pyproject({"flarn~=4.4.0", "flarn-embedded==3.0.1"}));
  // A folder that the backend has never registered cannot be listed: skipped, not counted.
  write(uploads() / "stray" / "pyproject.toml", pyproject({"flarn==1"}));
  activate("old");
  activate("current");
  ASSERT_FALSE(HasFatalFailure());
  fs::create_directories(app_data() / "environments");

  CaptureSink logs;
  ASSERT_TRUE(migrate_flarn_package_versions(context_));
  // Entries keep their places here, unlike in the dependency migration, which sorts the list. Only
  // the two entries with pinned names change; Flarn, flarn-ag-grid and flarn[extra] are other
  // names.
  EXPECT_EQ(
      deps_of(uploads() / "old" / "pyproject.toml"),
      (std::vector<std::string>{"flarn~=4.4.0", "Flarn==4.3.0", "flarn-design-kit==3.0.0",
                                "pandas>=2", "flarn-ag-grid==31.0.0", "flarn[extra]==4.3.0"}));
  EXPECT_EQ(deps_of(uploads() / "current" / "pyproject.toml"),
            (std::vector<std::string>{"flarn~=4.4.0", "flarn-embedded==3.0.1"}));
  EXPECT_TRUE(logs.contains("Failed to list dependencies for project stray: "));
  // The stray project takes a step of the progress although its list cannot be read. At the end
  // only old counts as updated, because current already matches its pins.
  EXPECT_EQ(payloads(), (std::vector<std::string>{
                            "Checking projects for Flarn version updates...",
                            "Checking project 1 of 3",
                            "Checking project 2 of 3",
                            "Checking project 3 of 3",
                            "Updated Flarn/FDK versions for 1 projects",
                        }));
  // The start, the three steps and the end share this prefix, which makes five.
  EXPECT_EQ(names("migration:flarn-packages-").size(), 5u);
  EXPECT_TRUE(logs.contains("Flarn/FDK version migration complete: 1 succeeded"));

  // A second run finds everything pinned and writes nothing.
  events_.clear();
  logs.clear();
  ASSERT_TRUE(migrate_flarn_package_versions(context_));
  EXPECT_EQ(events_.back().second, "Updated Flarn/FDK versions for 0 projects");
  // Three projects are still checked, but none is written, so repeated starts leave the files
  // alone.
  EXPECT_EQ(logs.count("Updating dependencies for environment: "), 0u);
}

TEST_F(ProjectMigrationsTest, HotReloadRewritesEveryOldRunBlock) {
  ASSERT_FALSE(HasFatalFailure());
  std::string old_block(old_run_block());
  // The indentation stands before the block and not in it, so the replacement must leave those
  // four spaces where they are. Two copies show that it does not stop at the first match.
  std::string twice = "import os\nif __name__ == \"__main__\":\n    " + old_block +
                      "\n\ndef other():\n    " + old_block + "\n";
  write(uploads() / "twice" / "app.py", twice);
  std::string crlf;
  // Puts a carriage return before each line feed, which gives the same block with Windows line
  // ends.
  for (char c : old_block) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  write(uploads() / "windows" / "app.py", "    " + crlf + "\r\n");
  write(uploads() / "modern" / "app.py", "app.run(use_reloader=False)\n");
  fs::create_directories(uploads() / "noapp");
  // A link planted as a project folder: its target outside the data folder is never rewritten.
  write(dir_.path() / "elsewhere" / "app.py", old_block);
  fs::create_directory_symlink(dir_.path() / "elsewhere", uploads() / "linked");

  CaptureSink logs;
  ASSERT_TRUE(migrate_hot_reload(context_));
  EXPECT_EQ(read(dir_.path() / "elsewhere" / "app.py"), old_block);
  EXPECT_TRUE(logs.contains("✗ Failed to write app.py for project linked: "));
  std::string new_block(new_run_block());
  EXPECT_EQ(read(uploads() / "twice" / "app.py"), "import os\nif __name__ == \"__main__\":\n    " +
                                                      new_block + "\n\ndef other():\n    " +
                                                      new_block + "\n");
  // The carriage returns keep this block from matching, and the file must then stay as it was,
  // byte for byte, with its line ends not converted.
  EXPECT_EQ(read(uploads() / "windows" / "app.py"), "    " + crlf + "\r\n");
  EXPECT_EQ(read(uploads() / "modern" / "app.py"), "app.run(use_reloader=False)\n");
  EXPECT_EQ(events_.front(),
            Event("migration:hot-reload-started", "Updating 3 project configurations..."));
  // The failure is linked. The two others count as updated, although among the real project
  // folders only twice changes on disk; the count tells of projects processed without error and
  // not of changed text.
  EXPECT_EQ(events_.back(),
            Event("migration:hot-reload-complete", "2 of 3 project configurations updated"));
  EXPECT_TRUE(logs.contains("Hot reload migration complete: 2 succeeded, 1 failed"));
  EXPECT_NE(new_block.find("use_reloader=False,  # Disabled - managed by kestrin"),
            std::string::npos);
  // Being a raw string, this looks for both backslashes. A block holding only one would no longer
  // match project files that hold two, and those would silently keep the old settings.
  EXPECT_NE(old_block.find(R"(r"\\.py$")"), std::string::npos);
}

TEST_F(ProjectMigrationsTest, TheFourRunInOrderAndAFailedOneLetsTheNextRun) {
  ASSERT_FALSE(HasFatalFailure());
  write(uploads() / "one" / "pyproject.toml", pyproject({"flarn==4.3.0"}));
  write(uploads() / "one" / "app.py", "    " + std::string(old_run_block()));
  // The environment migration ends in error on the first call; the others resolve anew.
  int calls = 0;
  // The copy must be taken before the member is replaced: calling context_.app_data_dir from
  // inside its own replacement would recurse without end.
  auto resolve = context_.app_data_dir;
  context_.app_data_dir = [&]() -> std::expected<fs::path, std::string> {
    // Call 0 fails and each later call resolves normally, so just the first migration of the four
    // is hit.
    if (calls++ == 0) return std::unexpected(std::string("no data folder"));
    return resolve();
  };
  CaptureSink logs;
  run_project_migrations(context_);
  EXPECT_TRUE(logs.contains("Project venv migration failed: no data folder", "vexora_studio_lib"));
  // The folder is resolved before anything is sent, so a failure there leaves the page without a
  // start event that no end event would follow. The prefix covers both the project-venvs and the
  // project-venv names.
  EXPECT_EQ(names("migration:project-venv").size(), 0u);
  std::vector<std::string> order;
  for (const auto& [name, _] : events_) {
    if (name.ends_with("-started")) order.push_back(name);
  }
  // The dependency migration's activation registers the project, so the pins can follow.
  EXPECT_EQ(order, (std::vector<std::string>{"migration:project-deps-started",
                                             "migration:flarn-packages-started",
                                             "migration:hot-reload-started"}));
  auto deps = deps_of(uploads() / "one" / "pyproject.toml");
  EXPECT_NE(std::ranges::find(deps, "flarn~=4.4.0"), deps.end());
  // The two prefixes leave out names such as flarn-ag-grid. A count of one shows that the old
  // flarn==4.3.0 was replaced in place: the dependency migration took it as present and added no
  // second row, and the pins then rewrote it.
  EXPECT_EQ(
      std::ranges::count_if(
          deps, [](const auto& d) { return d.starts_with("flarn=") || d.starts_with("flarn~"); }),
      1);
  EXPECT_EQ(read(uploads() / "one" / "app.py"), "    " + std::string(new_run_block()));
}

}  // namespace
}  // namespace vexora_studio::venv_migrations
