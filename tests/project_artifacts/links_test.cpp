// Links planted in place of a project's folders, through the real server: every route that lists,
// reads or writes below the project folder refuses to pass through the link, and the folder the
// link points to ends the test exactly as it began.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "artifacts/version_writer.hpp"
#include "environments/shared_session_venv.hpp"
#include "fixture.hpp"
#include "metadata/store.hpp"

namespace kestrin::test {
namespace {

namespace fs = std::filesystem;

class LinksTest : public ProjectArtifactsTest {
 protected:
  // Every file below `root` with its content (its size when long), and every folder as "<dir>".
  static std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string name = e.path().lexically_relative(root).string();
      std::string content = e.is_directory() ? "<dir>" : read_file(e.path());
      if (content.size() > 40) content = "<" + std::to_string(content.size()) + " bytes>";
      out[name] = std::move(content);
    }
    return out;
  }

  void SetUp() override {
    // No runner program: a run that gets as far as starting Python fails to start it.
    config_.sidecar_path = dir_ / "no-uv";
    start();
    // Registered environments let the run reach the writing of its files.
    fs::create_directories(dir_ / "env");
    for (const std::string& name :
         {std::string("p1"), std::string(environments::kSharedSessionEnvName)}) {
      metadata::EnvDetails details;
      details.path = (dir_ / "env").string();
      details.env_type = metadata::EnvType::ResearchProject;
      ASSERT_EQ(metadata::try_add_environment_to_metadata(name, details),
                metadata::WriteOutcome::Written);
    }
  }

  // An outside folder shaped like a project, so that any route passing through a link finds
  // something to list, read or overwrite.
  fs::path make_outside() {
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside / "artifacts");
    fs::create_directories(outside / "uploads");
    fs::create_directories(outside / "utils");
    std::ofstream(outside / "secret.txt") << "outside";
    std::ofstream(outside / "analysis.py") << "outside";
    std::ofstream(outside / "artifacts" / "analysis.py") << "outside";
    std::ofstream(outside / "uploads" / "secret.txt") << "outside";
    std::ofstream(outside / "utils" / "display_util.py") << "outside";
    return outside;
  }
};

TEST_F(LinksTest, NoRouteListsReadsOrWritesThroughAPlantedLink) {
  struct Case {
    const char* linked;  // below the project folder; "" for the project folder itself
    int revert;
    int run;  // 0: not a refusal of the run's own files (its child then fails to start)
  };
  const Case cases[] = {
      {"", 500, 500},
      {"artifacts", 500, 500},
      {"uploads", 201, 0},
      {"utils", 201, 0},
  };
  const fs::path project = app_ / "projects" / "p1";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("linked: ") + c.linked);
    fs::remove_all(project);
    fs::remove_all(dir_ / "outside");
    const fs::path outside = make_outside();
    const fs::path link = std::string(c.linked).empty() ? project : project / c.linked;
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(outside, link);
    const auto before = tree(outside);

    auto listed = get("/api/research-projects/p1/uploads");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body, R"({"uploads":[]})");
    auto read = get("/api/research-projects/p1/uploads/content?path=secret.txt");
    EXPECT_EQ(read.status, 404) << read.body;

    auto reverted = post(kP1 + "/A/revert/1");
    EXPECT_EQ(reverted.status, c.revert) << reverted.body;
    auto ran = post(kP1 + "/A/run");
    if (c.run != 0) {
      EXPECT_EQ(ran.status, c.run) << ran.body;
      EXPECT_NE(ran.body.find("Too many levels of symbolic links"), std::string::npos) << ran.body;
    }
    {
      // A new version from the agent's side.
      auto conn = backend_->state()->global_pool.get();
      ASSERT_OK(conn);
      auto written = artifacts::version_writer::create_or_append_artifact_version(
          conn->get(), "p1", "lib/new.py", "x = 1\n", std::nullopt, "agent_generated");
      EXPECT_EQ(written.has_value(), c.revert == 201);
    }

    EXPECT_EQ(tree(outside), before);
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

}  // namespace
}  // namespace kestrin::test
