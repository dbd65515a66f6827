/*
 * Builds small folder trees with an executable or a plain uv file and runs get_sidecar_path over a
 * table of locations. A success must return the folder that holds uv, not the file; a failure must
 * return the whole message with the path tried.
 */
#include "process/sidecar.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace vexora_studio {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of its statement, so the text is on file before the
// permissions are replaced.
void program(const fs::path& path, fs::perms perms) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, perms);
}

TEST(SidecarLookup, FindsTheUvFolderGivenOrBesideTheProgram) {
  kestrin::test::TempDir dir("sidecar");
  const fs::path spaced = dir / "Vexora Studio" / "side cars";
  program(spaced / "uv", fs::perms::owner_all);
  program(dir / "app" / "vexora-studio", fs::perms::owner_all);
  program(dir / "app" / "uv", fs::perms::owner_all);
  // No execute bit: the file exists, yet the lookup must report it as not found.
  program(dir / "plain" / "uv", fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    const char* name;
    SidecarLocation location;
    std::optional<fs::path> folder;  // none: the lookup fails
    std::string error = "";
  };
  // The "empty" folder is never created, so its case covers a missing folder too.
  const std::vector<Case> cases = {
      {"given folder with blanks", {spaced, std::nullopt}, spaced},
      {"beside the program", {std::nullopt, dir / "app" / "vexora-studio"}, dir / "app"},
      {"given folder without uv",
       {dir / "empty", std::nullopt},
       std::nullopt,
       "Failed to create sidecar command: sidecar program not found: " +
           (dir / "empty" / "uv").string()},
      {"uv not executable",
       {dir / "plain", std::nullopt},
       std::nullopt,
       "Failed to create sidecar command: sidecar program not found: " +
           (dir / "plain" / "uv").string()},
  };
  for (const auto& c : cases) {
    auto got = get_sidecar_path(c.location);
    if (c.folder) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.folder) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace vexora_studio
