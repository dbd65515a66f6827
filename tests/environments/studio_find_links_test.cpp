#include "environments/studio_find_links.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "environments/create_env.hpp"
#include "environments/pyproject.hpp"
#include "environments/sync_venv.hpp"
#include "support/python_env.hpp"

namespace kestrin::environments {
namespace {

namespace fs = std::filesystem;

class StudioFindLinksTest : public test::PythonEnvTest {
 protected:
  void SetUp() override { prepare(Uv::Fake); }

  static std::vector<std::string> find_links(const std::string& text) {
    auto doc = parse_toml_document(text);
    EXPECT_TRUE(doc.has_value()) << text;
    std::vector<std::string> out;
    if (!doc) return out;
    if (const toml::array* links = (*doc)["tool"]["uv"]["find-links"].as_array()) {
      for (const toml::node& n : *links) out.push_back(n.value_or(std::string()));
    }
    return out;
  }
};

// Before uv syncs an environment the studio made, its file names the studio's wheel folder as it
// is now in place of the one it had, which names nothing any more; URLs, the user's own folders
// (there or not), the packages and their sources stay, and a file that needs nothing is left
// byte for byte.
TEST_F(StudioFindLinksTest, ASyncFindsTheStudioWheelsWhereTheyAreNow) {
  const std::string current = (test::test_resources() / "resources").string();
  const fs::path mine = root_ / "my wheels";
  fs::create_directories(mine);
  const fs::path folder = app_ / "environments" / "e";
  struct Case {
    const char* name;
    std::string links;
    std::optional<std::vector<std::string>> healed;  // none: the file stays as it was
  };
  const Case cases[] = {
      {"the studio's folder before it moved", "[\"/gone/studio/resources\"]", {{current}}},
      {"the studio's folder by a relative path, a URL and the user's own folders",
       "[\"build/resources/resources/\", \"https://wheels.example.com/simple\", \"" +
           mine.string() + "\", \"/gone/mine\"]",
       {{"https://wheels.example.com/simple", mine.string(), "/gone/mine", current}}},
      {"the current folder and the studio's earlier one",
       "[\"" + current + "\", \"/old/studio/resources\"]",
       {{current}}},
      {"only folders that are there", "[\"" + mine.string() + "\"]", std::nullopt},
      {"a folder of the user's that is gone", "[\"/gone/mine\"]", std::nullopt},
      {"no find-links", "", std::nullopt},
      {"find-links that are no list", "\"/gone/resources\"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_fake();
    const std::string before =
        "# the user's own\n[project]\nname = \"e\"\ndependencies = [\"pandas>=2\", \"mine\"]\n\n"
        "[tool.uv]\n" +
        (c.links.empty() ? std::string() : "find-links = " + c.links + "\n") +
        "\n[tool.uv.sources]\nmine = { path = \"" + (mine / "mine-1.0-py3-none-any.whl").string() +
        "\" }\n";
    register_env("e", metadata::EnvType::DataView, folder, before);
    ASSERT_TRUE(sync_venv(ctx(), "e").has_value());
    ASSERT_EQ(calls().size(), 1u);
    const std::string after = test::read_text(folder / "pyproject.toml");
    if (!c.healed) {
      EXPECT_EQ(after, before);
      continue;
    }
    EXPECT_EQ(find_links(after), *c.healed);
    auto doc = parse_toml_document(after);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(read_project_dependencies(*doc), (std::vector<std::string>{"pandas>=2", "mine"}));
    EXPECT_EQ((*doc)["tool"]["uv"]["sources"]["mine"]["path"].value_or(std::string()),
              (mine / "mine-1.0-py3-none-any.whl").string());
  }

  // The creation of an environment whose folder holds a file of its own does the same, before
  // its first uv run.
  reset_fake();
  const fs::path project = app_ / "projects" / "p1";
  test::write_text(project / "pyproject.toml",
                   "[project]\nname = \"p\"\ndependencies = []\n\n[tool.uv]\nfind-links = "
                   "[\"/gone/studio/resources\"]\n");
  ASSERT_TRUE(create_env(ctx(), "p1", metadata::EnvType::ResearchProject, false).has_value());
  EXPECT_EQ(find_links(test::read_text(project / "pyproject.toml")),
            std::vector<std::string>{current});
}

}  // namespace
}  // namespace kestrin::environments
