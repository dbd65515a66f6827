// A data folder copied with `cp -a` to another path, its own uv cache and a project environment
// with a package from the index in it, started there while the original stands and after it is
// gone: the start takes the copy in as it is now.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "environments/moved_data_folder.hpp"
#include "environments/project_dependencies.hpp"
#include "environments/sync_venv.hpp"
#include "support/python_env.hpp"
#include "uv_commands/cache_prune.hpp"

namespace kestrin::environments {
namespace {

namespace fs = std::filesystem;

class MovedFolderTest : public test::PythonEnvTest {
 protected:
  void SetUp() override { prepare(Uv::Real); }

  // The unpacked archives of the data folder's cache.
  static size_t archives(const fs::path& data) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(data / "uv-cache" / "archive-v0"))
      ++n;
    return n;
  }

  // What Python prints run in the environment the registry names for `name`.
  std::string run_in(const std::string& name, const std::string& code) {
    const fs::path env = registry().environments.at(name).path;
    const fs::path script = root_ / "probe.py";
    test::write_text(script, code);
    uv_commands::PythonRun r;
    r.env_dir = env.string();
    r.script_path = script;
    r.working_dir = env;
    auto out = uv_commands::run_python(r, children_, python_runs_);
    EXPECT_TRUE(out.has_value());
    if (!out) return {};
    EXPECT_EQ(out->exit_code, 0) << out->stderr_text;
    return out->stdout_text;
  }
};

TEST_F(MovedFolderTest, ACopiedDataFolderUsesItsOwnEnvironmentsAndCacheAndInstallsFromIt) {
  const fs::path a = root_ / "A";
  fs::create_directories(a / "uv-cache");
  set_app_data_path(a.string());
  ASSERT_TRUE(metadata::initialize_metadata(a).has_value());
  const fs::path project = a / "projects" / "p1";
  fs::create_directories(project);
  ASSERT_TRUE(make_env_as_product(project, "p1", "\"six==1.17.0\""));
  register_env("p1", EnvType::ResearchProject, project, "");
  const size_t made = archives(a);
  ASSERT_GE(made, 1u);

  const fs::path b = root_ / "B";
  platform::ProcessSpec copy;
  copy.argv = {"cp", "-a", a.string(), b.string()};
  auto copied = platform::run_process(copy, children_);
  ASSERT_TRUE(copied && copied->succeeded());

  // The copy's start, while the original stands: its registry, its cache and its prune.
  set_app_data_path(b.string());
  ASSERT_TRUE(metadata::initialize_metadata(b).has_value());
  const MovedDataFolder taken = take_in_moved_data_folder(b);
  EXPECT_EQ(taken.entries_renamed, 1u);
  EXPECT_GE(taken.links_repointed, 1u);
  EXPECT_EQ(taken.envs_to_remake, 1u);
  uv_commands::prune_uv_cache(children_, stop_.get_token());
  EXPECT_EQ(archives(b), made);
  EXPECT_EQ(registry().environments.at("p1").path, (b / "projects" / "p1").string());
  // A second start finds nothing more to take in.
  const MovedDataFolder again = take_in_moved_data_folder(b);
  EXPECT_EQ(again.entries_renamed + again.links_repointed + again.envs_to_remake, 0u);

  // Code runs in the copy's environment, made again from the copy's cache alone.
  ::setenv("UV_OFFLINE", "1", 1);
  struct Online {
    ~Online() { ::unsetenv("UV_OFFLINE"); }
  } online;
  ASSERT_TRUE(finish_cut_sync(ctx(), "p1", b / "projects" / "p1"));
  const std::string where =
      run_in("p1", "import sys, six\nprint(sys.prefix)\nprint(six.__file__)\n");
  EXPECT_EQ(where.find(a.string() + "/"), std::string::npos) << where;
  EXPECT_NE(where.find((b / "projects" / "p1" / ".venv").string()), std::string::npos) << where;

  // With the original gone, a package removed and installed again comes from the copy's cache.
  fs::remove_all(a);
  using Op = DependencyOperation;
  ASSERT_EQ(execute_dependency_operation(ctx(), "p1", Op{Op::Kind::Remove, {"six"}, {}}).status,
            "success");
  auto installed =
      execute_dependency_operation(ctx(), "p1", Op{Op::Kind::Install, {"six==1.17.0"}, {}});
  EXPECT_EQ(installed.status, "success") << installed.output;
  EXPECT_NE(run_in("p1", "import six\nprint(six.__file__)\n").find(b.string()), std::string::npos);
}

}  // namespace
}  // namespace kestrin::environments
