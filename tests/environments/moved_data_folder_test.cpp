// The take-in of a moved data folder over registries of both kinds of entries: those that name
// this folder's environments as written, and those that name another folder's. A folder that
// never moved is left as it is; once one entry names another folder, an environment of an entry
// that names this folder is checked all the same, and a path that names this folder in another
// spelling counts as this folder.
#include "environments/moved_data_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "environments/create_env.hpp"
#include "environments/interrupted_sync.hpp"
#include "support/python_env.hpp"

namespace kestrin::environments {
namespace {

namespace fs = std::filesystem;

class MovedDataFolderTest : public test::PythonEnvTest {
 protected:
  void SetUp() override { prepare(Uv::Fake); }

  // An environment folder with a ".venv" whose configuration names `home`.
  static fs::path env_with_venv(const fs::path& folder, const fs::path& home) {
    test::write_text(folder / ".venv" / "pyvenv.cfg", "home = " + (home / "bin").string() + "\n");
    return folder;
  }

  // The registry's entry `id` naming `path` as written.
  static void name_in_registry(const std::string& id, const std::string& path) {
    metadata::EnvDetails d;
    d.path = path;
    d.env_type = EnvType::ResearchProject;
    d.services = std::vector<metadata::Service>{metadata::Service{}};
    metadata::add_environment_to_metadata(id, d);
  }

  static ino_t registry_inode() {
    struct stat st {};
    EXPECT_EQ(::stat(metadata::metadata_path().c_str(), &st), 0);
    return st.st_ino;
  }
};

TEST_F(MovedDataFolderTest, AFolderThatNeverMovedIsLeftAsItIs) {
  const fs::path other = root_ / "other";
  // Its configuration names another folder, but no entry of the registry does.
  const fs::path p1 = env_with_venv(app_ / "projects" / "p1", other);
  name_in_registry("p1", p1.string());
  fs::create_directories(app_ / "sessions" / "s1");
  name_in_registry("s1", (app_ / "sessions" / "s1").string());
  name_in_registry("gone", (app_ / "projects" / "gone").string());
  const ino_t before = registry_inode();

  const MovedDataFolder taken = take_in_moved_data_folder(app_);
  EXPECT_EQ(
      taken.entries_renamed + taken.links_repointed + taken.entries_dropped + taken.envs_to_remake,
      0u);
  EXPECT_TRUE(fs::exists(p1 / ".venv" / "pyvenv.cfg"));
  EXPECT_FALSE(fs::exists(p1 / kPendingUvStepMark));
  EXPECT_EQ(registry_inode(), before);
}

TEST_F(MovedDataFolderTest, OnceAnEntryNamesAnotherFolderEveryEnvironmentHereIsChecked) {
  const fs::path other = root_ / "other";
  fs::create_directories(other / "projects" / "moved");
  fs::create_directories(app_ / "projects" / "moved");
  name_in_registry("moved", (other / "projects" / "moved").string());
  // Entries that name this folder: as written, and in spellings that need normalising. Each
  // environment was made in the other folder.
  const fs::path here = env_with_venv(app_ / "projects" / "here", other);
  name_in_registry("here", here.string());
  const fs::path dotted = env_with_venv(app_ / "sessions" / "dotted", other);
  name_in_registry("dotted", (app_ / "." / "sessions" / "dotted").string());
  const fs::path trailing = env_with_venv(app_ / "uploads" / "trailing", other);
  name_in_registry("trailing", trailing.string() + "/");
  // Made here: kept.
  const fs::path own = env_with_venv(app_ / "environments" / "own", app_);
  name_in_registry("own", own.string());

  const MovedDataFolder taken = take_in_moved_data_folder(app_);
  EXPECT_EQ(taken.entries_renamed, 1u);
  EXPECT_EQ(taken.envs_to_remake, 3u);
  const metadata::EnvData data = registry();
  EXPECT_EQ(data.environments.at("moved").path, (app_ / "projects" / "moved").string());
  EXPECT_EQ(data.environments.at("dotted").path, (app_ / "." / "sessions" / "dotted").string());
  EXPECT_EQ(data.environments.at("trailing").path, trailing.string() + "/");
  for (const fs::path& remade : {here, dotted, trailing}) {
    EXPECT_FALSE(fs::exists(remade / ".venv")) << remade;
    EXPECT_TRUE(fs::exists(remade / kPendingUvStepMark)) << remade;
  }
  EXPECT_TRUE(fs::exists(own / ".venv" / "pyvenv.cfg"));
  EXPECT_FALSE(fs::exists(own / kPendingUvStepMark));

  const MovedDataFolder again = take_in_moved_data_folder(app_);
  EXPECT_EQ(again.entries_renamed + again.envs_to_remake, 0u);
}

}  // namespace
}  // namespace kestrin::environments
