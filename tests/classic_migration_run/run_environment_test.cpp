/*
 * Runs the step that turns a classic project's pyproject.toml and uv.lock into the environment of
 * its new research project. Each test writes seed files into the classic folder, calls the step
 * and then inspects the new project folder, the recorded uv calls, the environment registry and
 * the log. Seed files are copied first, then the copied pyproject.toml is completed with required
 * packages and find-links, and after that uv creates and syncs the environment. A file that cannot
 * be completed leads to a warning, while missing seed files or a failing sync end the step with an
 * error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classic_migration/environment.hpp"
#include "common/logging.hpp"
#include "environments/pyproject.hpp"
#include "environments/templates.hpp"
#include "support/python_env.hpp"

namespace kestrin::classic_migration {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// The studio's wheel folder as a TOML string.
std::string studio_links() {
  // JSON escapes quotes and backslashes in a way that TOML basic strings also accept, so the
  // dumped path can be pasted into a TOML file.
  return nlohmann::json((test::test_resources() / "resources").string()).dump();
}

// The shared start of the warning; the reason that follows differs from case to case and is
// checked separately.
constexpr std::string_view kWarnFailed =
    "warning: failed to add required agentic dependencies to migrated pyproject.toml: ";

// Ties the classic project "c-1" to the research project "r-1". The fake uv records its calls, so
// tests can check which commands ran and plan their results.
class MigratedEnvironmentTest : public test::PythonEnvTest {
 protected:
  void SetUp() override { prepare(Uv::Fake); }
  fs::path classic() const { return app_ / "uploads" / "c-1"; }
  fs::path project() const { return app_ / "projects" / "r-1"; }
  auto prepare_env() { return prepare_migrated_environment(ctx(), app_, "c-1", "r-1"); }
};

TEST_F(MigratedEnvironmentTest, TheClassicFilesSeedTheEnvironmentAndTheRequiredPackagesAreAdded) {
  // "Flarn_Embedded" differs from the required package's spelling in case and separator but still
  // counts as present. The inline table has no package name and must survive the edit.
  write_text(classic() / "pyproject.toml",
             "# the classic project\n[project]\nname = \"classic\"\nversion = \"0.1.0\"\n"
             "dependencies = [\"Flarn_Embedded>=2\", {path = \"x\"}]\n");
  write_text(classic() / "uv.lock", "version = 1\n");
  log::CaptureSink logs;
  auto made = prepare_env();
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(*made, project());
  EXPECT_EQ(read_text(project() / "uv.lock"), "version = 1\n");
  auto doc = environments::parse_toml_document(read_text(project() / "pyproject.toml"));
  ASSERT_TRUE(doc.has_value());
  const toml::array& deps = *(*doc)["project"]["dependencies"].as_array();
  // Two classic entries plus the three missing packages make five; a second entry for the embedded
  // package would make six.
  ASSERT_EQ(deps.size(), 5u);
  // The classic entries keep their place and form; a present package keeps its constraint.
  EXPECT_EQ(deps[0].value<std::string>(), "Flarn_Embedded>=2");
  EXPECT_TRUE(deps[1].is_table());
  EXPECT_EQ(deps[2].value<std::string>(), "flarn~=4.4.0");
  EXPECT_EQ(deps[3].value<std::string>(), "pictrel");
  EXPECT_EQ(deps[4].value<std::string>(), "vexora>=6.5.0,<7");
  // The completed file is written from the parsed document, which does not carry comments, so the
  // comment is gone from the copy.
  EXPECT_EQ(read_text(project() / "pyproject.toml").find("# the classic project"),
            std::string::npos);
  EXPECT_TRUE(
      logs.contains("Added missing required dependency/dependencies to migrated "
                    "project's pyproject.toml: flarn~=4.4.0, pictrel, vexora>=6.5.0,<7"));
  // uv made and synced the environment in the project folder, which is then registered.
  auto all = calls();
  // The order matters: the environment has to exist before packages can be synced into it.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(argv_of(all[0])[0], "venv");
  EXPECT_EQ(argv_of(all[1])[0], "sync");
  EXPECT_EQ(registry().environments.at("r-1").path, project().string());
  EXPECT_EQ(registry().environments.at("r-1").env_type, metadata::EnvType::ResearchProject);
  // The classic folder is only read.
  EXPECT_TRUE(read_text(classic() / "pyproject.toml").starts_with("# the classic project"));
}

// Completion is all or nothing. When there is nothing to add, or some part has the wrong shape,
// the copy keeps its exact bytes and the step goes on to uv.
TEST_F(MigratedEnvironmentTest, ACopiedFileThatCannotBeCompletedIsSyncedAsItIs) {
  struct Case {
    const char* name;
    std::string pyproject;
    std::string warning;  // empty: no warning, and the file stays byte for byte
  };
  // In the first case the four spellings differ in case, separator, extras or version limits, yet
  // each matches a required package, and the find-links are already right. In the second the empty
  // dependency list could have been filled, but the bad find-links value leaves the file
  // untouched.
  const std::vector<Case> cases = {
      {"all present in other spellings, with the studio's find-links",
       "[project]\nname = \"c\"\ndependencies = [\"FLARN>=4\", \"flarn.embedded\", "
       "\"Pictrel[x]\", \"vexora\"]\n\n[tool.uv]\nfind-links = [" +
           studio_links() + "]\n",
       ""},
      {"find-links not an array",
       "[project]\nname = \"c\"\ndependencies = []\n[tool.uv]\nfind-links = \"x\"\n",
       "[tool.uv.find-links] is not an array"},
      {"dependencies not an array", "[project]\nname = \"c\"\ndependencies = \"pandas\"\n",
       "[project.dependencies] is not an array"},
      {"no project table", "[tool.x]\na = 1\n", "pyproject.toml is missing a [project] section"},
      {"not TOML", "[project\n", "as TOML: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder and the recorded calls are cleared for each case; otherwise an earlier copy could
    // remain and the count of two calls below would keep growing.
    fs::remove_all(project());
    reset_fake();
    write_text(classic() / "pyproject.toml", c.pyproject);
    log::CaptureSink logs;
    auto made = prepare_env();
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(read_text(project() / "pyproject.toml"), c.pyproject);
    // The warning must appear exactly when the case names one, so the complete file also proves
    // that no needless warning is logged.
    EXPECT_EQ(logs.contains(kWarnFailed), !c.warning.empty());
    if (!c.warning.empty()) {
      EXPECT_TRUE(logs.contains(c.warning));
    }
    EXPECT_FALSE(logs.contains("Added missing required"));
    EXPECT_TRUE(logs.contains("classic project has no uv.lock"));
    EXPECT_EQ(calls().size(), 2u);
  }
}

TEST_F(MigratedEnvironmentTest, TheStudiosFindLinksReplaceTheOnesThatNameNothingHere) {
  const std::string studio = (test::test_resources() / "resources").string();
  // This folder really exists, so a find-links entry that names it has to be kept.
  fs::create_directories(root_ / "wheels-here");
  struct Case {
    const char* name;
    std::string uv_table;  // the classic file's [tool.uv], if any
    std::vector<std::string> links;
  };
  // In the second case four entries become three: "./wheels" and the "/opt" path name nothing on
  // this machine and are dropped, the URL and the existing folder stay in their order, and the
  // studio's folder is added last. The third case shows that an entry already present is not added
  // twice.
  const std::vector<Case> cases = {
      {"none", "", {studio}},
      {"stale and kept entries",
       "[tool.uv]\nfind-links = [\"./wheels\", \"/opt/classic-studio/resources\", "
       "\"https://example.com/wheels/\", " +
           nlohmann::json((root_ / "wheels-here").string()).dump() + "]\n",
       {"https://example.com/wheels/", (root_ / "wheels-here").string(), studio}},
      {"the studio's already", "[tool.uv]\nfind-links = [" + studio_links() + "]\n", {studio}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(project());
    reset_fake();
    write_text(classic() / "pyproject.toml",
               "[project]\nname = \"c\"\ndependencies = [\"pandas\"]\n" + c.uv_table);
    ASSERT_TRUE(prepare_env().has_value());
    auto doc = environments::parse_toml_document(read_text(project() / "pyproject.toml"));
    ASSERT_TRUE(doc.has_value());
    std::vector<std::string> links;
    const toml::array* listed = (*doc)["tool"]["uv"]["find-links"].as_array();
    // The checks on a missing array stop the test here, before the loop would dereference a null
    // pointer.
    ASSERT_NE(listed, nullptr);
    for (const auto& l : *listed) links.push_back(*l.value<std::string>());
    EXPECT_EQ(links, c.links);
  }
}

TEST_F(MigratedEnvironmentTest, ADependencyListIsAddedWhereTheProjectTableHasNone) {
  write_text(classic() / "pyproject.toml", "[project]\nname = \"c\"\n");
  ASSERT_TRUE(prepare_env().has_value());
  auto doc = environments::parse_toml_document(read_text(project() / "pyproject.toml"));
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string> deps;
  for (const auto& d : *(*doc)["project"]["dependencies"].as_array()) {
    deps.push_back(*d.value<std::string>());
  }
  // With no list to start from, the result is exactly the required packages in their declared
  // order.
  EXPECT_EQ(deps, std::vector<std::string>(environments::REQUIRED_PACKAGES.begin(),
                                           environments::REQUIRED_PACKAGES.end()));
}

// With no pyproject.toml to copy, the step warns and lets environment creation write its own
// template. The classic lock file is still carried over.
TEST_F(MigratedEnvironmentTest, OnlyALockFileLeavesTheTemplateToCreateEnv) {
  write_text(classic() / "uv.lock", "version = 1\n");
  log::CaptureSink logs;
  ASSERT_TRUE(prepare_env().has_value());
  EXPECT_TRUE(logs.contains("warning: classic project has no pyproject.toml at " +
                            (classic() / "pyproject.toml").string()));
  // The file equals the rendered template exactly, so no separate completion changed it
  // afterwards.
  EXPECT_EQ(read_text(project() / "pyproject.toml"),
            environments::render_pyproject(metadata::EnvType::ResearchProject,
                                           (test::test_resources() / "resources").string()));
  EXPECT_EQ(read_text(project() / "uv.lock"), "version = 1\n");
}

TEST_F(MigratedEnvironmentTest, NeitherSeedFileMakesNoEnvironment) {
  fs::create_directories(classic());
  // A link is no seed file: the classic folder's own files only.
  write_text(root_ / "elsewhere.toml", "[project]\nname = \"x\"\n");
  // The link's target is a valid project file, so following it would let the step succeed and fail
  // this test.
  fs::create_symlink(root_ / "elsewhere.toml", classic() / "pyproject.toml");
  auto made = prepare_env();
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), "classic project at " + classic().string() +
                              " has neither pyproject.toml nor uv.lock to seed the new venv from");
  // is_empty throws for a path that does not exist, so this also shows that the project folder was
  // created before the step gave up. No uv call and no registry entry follow.
  EXPECT_TRUE(fs::is_empty(project()));
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(registry().environments.contains("r-1"));
}

TEST_F(MigratedEnvironmentTest, AFailingSyncIsTheStepsError) {
  write_text(classic() / "pyproject.toml", "[project]\nname = \"c\"\n");
  const nlohmann::json fail = {{"exit", 2}, {"stderr", "no index"}};
  // The planned results are used in order: the empty object lets the first call, venv, succeed,
  // and the four failures answer the sync and any repeated attempts.
  plan(nlohmann::json::array({nlohmann::json::object(), fail, fail, fail, fail}));
  auto made = prepare_env();
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().starts_with("create_env failed: ")) << made.error();
  // Registration comes after a successful sync, so a failed one leaves no entry that points to a
  // half-made environment.
  EXPECT_FALSE(registry().environments.contains("r-1"));
}

}  // namespace
}  // namespace kestrin::classic_migration
